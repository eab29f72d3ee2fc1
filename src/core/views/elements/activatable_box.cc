/*
 * Lets an event box be operated from the keyboard and by assistive technology. Enter or Space in
 * on_key_press_event() and the ATK "click" in doAction() both end in runAction(), which calls the
 * action the owner stored. The accessible behind "click" is a GObject type registered by hand,
 * created when first asked for and detached from the widget in the destructor. Mouse clicks are
 * not handled here: the owner connects them to runAction() itself.
 */
#include "views/elements/activatable_box.h"

#include <atkmm/object.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

namespace elements {
namespace {

// The box's accessible: a container (its children stay readable) with the
// one action "click", as a button's has.
struct ActivatableAccessible {
  // Has to be the first member: GObject casts between the two types by address.
  GtkContainerAccessible parent;
};
struct ActivatableAccessibleClass {
  GtkContainerAccessibleClass parent_class;
};

GType activatableAccessibleType();

// Finds the way back from the accessible to the C++ box. The widget is null once the destructor
// has detached it, and the action then reports FALSE.
gboolean doAction(AtkAction* action, gint index) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (index != 0 || !widget) return FALSE;
  auto* box = dynamic_cast<ActivatableBox*>(Glib::wrap(widget));
  return box && box->runAction();
}

gint actionCount(AtkAction*) { return 1; }

const gchar* actionName(AtkAction*, gint index) { return index == 0 ? "click" : nullptr; }

void initAction(gpointer iface, gpointer) {
  auto* action = static_cast<AtkActionIface*>(iface);
  action->do_action = doAction;
  action->get_n_actions = actionCount;
  action->get_name = actionName;
}

GType activatableAccessibleType() {
  // A type name can be registered only once in a process, so the result is kept in a static.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(ActivatableAccessibleClass);
    info.instance_size = sizeof(ActivatableAccessible);
    GType t = g_type_register_static(GTK_TYPE_CONTAINER_ACCESSIBLE, "SoftphoneActivatableAccessible", &info,
                                     static_cast<GTypeFlags>(0));
    const GInterfaceInfo actionInfo{initAction, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_ACTION, &actionInfo);
    return t;
  }();
  return type;
}

bool isActivationKey(const GdkEventKey* event) {
  // Shift and the lock keys are not in the mask: Shift+Space still activates, while Ctrl+Enter is
  // left for others to handle.
  constexpr guint kModifiers = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  if (event->state & kModifiers) return false;
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool clickCameFromPointer() {
  GdkEvent* event = gtk_get_current_event();
  if (!event) return false;
  const bool pointer = event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE ||
                       event->type == GDK_TOUCH_BEGIN || event->type == GDK_TOUCH_END;
  // gtk_get_current_event() hands out a copy that the caller owns, so the type is read before it
  // is freed.
  gdk_event_free(event);
  return pointer;
}

ActivatableBox::ActivatableBox() { set_can_focus(true); }

ActivatableBox::~ActivatableBox() {
  // A screen reader may keep the accessible longer than the box.
  if (accessible_) gtk_accessible_set_widget(GTK_ACCESSIBLE(accessible_->gobj()), nullptr);
}

bool ActivatableBox::runAction() {
  // is_sensitive() takes insensitive parents into account, get_visible() only the box's own flag.
  if (!action_ || !is_sensitive() || !get_visible()) return false;
  // The action may rebuild the owner and so destroy this box.
  auto action = action_;
  // The local copy keeps the closure alive while it runs; after it, no member may be touched.
  action();
  return true;
}

bool ActivatableBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const bool drawn = Gtk::EventBox::on_draw(cr);
  // Drawn after the children, so that their backgrounds do not cover the ring.
  if (has_visible_focus()) {
    get_style_context()->render_focus(cr, 0, 0, get_allocated_width(), get_allocated_height());
  }
  return drawn;
}

bool ActivatableBox::on_key_press_event(GdkEventKey* event) {
  // Keys that a control inside the box did not take pass by here too.
  if (has_focus() && isActivationKey(event) && runAction()) return true;
  return Gtk::EventBox::on_key_press_event(event);
}

Glib::RefPtr<Atk::Object> ActivatableBox::get_accessible_vfunc() {
  if (!accessible_) {
    auto* object = ATK_OBJECT(g_object_new(activatableAccessibleType(), "widget", gobj(), nullptr));
    atk_object_initialize(object, gobj());
    // wrap() takes over the reference from g_object_new(), so accessible_ owns the object and
    // later calls return the same one.
    accessible_ = Glib::wrap(object);
  }
  return accessible_;
}

}  // namespace elements
