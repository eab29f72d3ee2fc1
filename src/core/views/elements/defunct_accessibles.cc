#include "views/elements/defunct_accessibles.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <array>
#include <utility>
#include <cstddef>

namespace elements {
namespace {

using RefStateSet = AtkStateSet* (*)(AtkObject*);

// The accessible types whose state set is null without a widget, each with
// the toolkit's own function, called while the widget lives.
struct Patched {
  GType (*type)();
  RefStateSet original;
};
std::array<Patched, 8> patched{{
    {gtk_label_accessible_get_type, nullptr},
    {gtk_button_accessible_get_type, nullptr},
    {gtk_toggle_button_accessible_get_type, nullptr},
    {gtk_check_menu_item_accessible_get_type, nullptr},
    {gtk_entry_accessible_get_type, nullptr},
    {gtk_expander_accessible_get_type, nullptr},
    {gtk_icon_view_accessible_get_type, nullptr},
    {gtk_window_accessible_get_type, nullptr},
}};

// One function per type: a subclass's own function calls its parent's
// through the parent's class, which must reach the parent's original.
template <std::size_t I>
AtkStateSet* refStateSet(AtkObject* object) {
  if (!GTK_IS_ACCESSIBLE(object) || !gtk_accessible_get_widget(GTK_ACCESSIBLE(object))) {
    AtkStateSet* set = atk_state_set_new();
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  return patched[I].original(object);
}

template <std::size_t... I>
void patchAll(std::index_sequence<I...>) {
  (
      [] {
        // Kept for the process: the class must stay as patched.
        auto* klass = ATK_OBJECT_CLASS(g_type_class_ref(patched[I].type()));
        if (klass->ref_state_set != refStateSet<I>) {
          patched[I].original = klass->ref_state_set;
          klass->ref_state_set = refStateSet<I>;
        }
      }(),
      ...);
}

}  // namespace

void answerDefunctAccessibles() {
  static const bool done = [] {
    patchAll(std::make_index_sequence<patched.size()>());
    return true;
  }();
  (void)done;
}

}  // namespace elements
