/*
 * Builds shared parts of views: settings pages, a tab page, a text field with linked scroll bars,
 * and helpers for selection, measuring and keys. In the tab page the TabController is the shared
 * state: a choice in TitleCombo goes to chooseTabEntry, and both the combo and TabPage read the
 * index again when the controller notifies them. Both hold it by reference and deregister when
 * destroyed, so it must outlive them. Call buildSettingsPage before addSettingsRow, or the rows
 * end up above the title.
 */
#include "views/elements/helper_views.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/textview.h>
#include <pangomm/attrlist.h>

#include <glibmm/markup.h>

#include "ui/app_colors.h"
#include "ui/elements/mark_searched_number.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace elements {

void buildSettingsPage(Gtk::ScrolledWindow& page, Gtk::Box& list, Gtk::Label& title, const std::string& area,
                       const std::string& titleText) {
  nameWidget(page, area + ".page");
  page.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  list.set_margin_start(16);
  list.set_margin_end(16);
  list.set_margin_top(8);
  list.set_margin_bottom(8);
  page.add(list);
  nameWidget(title, area + ".title");
  // Escaped because it is set as markup: a bare ampersand in the title would make Pango reject the
  // whole string.
  title.set_markup("<span size='x-large'>" + Glib::Markup::escape_text(titleText) + "</span>");
  title.set_xalign(0);
  wrapAnywhere(title);
  list.pack_start(title, Gtk::PACK_SHRINK);
}

void addSettingsRow(Gtk::Box& list, const std::string& titleText, const std::string& subtitleText,
                    Gtk::Widget& control, const std::string& name) {
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* title = Gtk::manage(new Gtk::Label(titleText));
  nameWidget(*title, name + ".title");
  title->set_xalign(0);
  wrapAnywhere(*title);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  tieLabel(*title, control);
  if (!subtitleText.empty()) {
    auto* subtitle = Gtk::manage(new Gtk::Label(subtitleText));
    nameWidget(*subtitle, name + ".subtitle");
    subtitle->set_xalign(0);
    wrapAnywhere(*subtitle);
    subtitle->get_style_context()->add_class("dim-label");
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  }
  line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(control, name);
  // Centred, the control keeps its own height; the default alignment would stretch it beside a
  // title that wraps over several lines.
  control.set_valign(Gtk::ALIGN_CENTER);
  line->pack_end(control, Gtk::PACK_SHRINK);
  list.pack_start(*line, Gtk::PACK_SHRINK);
}
namespace {

constexpr int kFieldWidth = 800;
constexpr int kBarHeight = 16;

// The drop-down title; follows the controller while it lives.
class TitleCombo : public Gtk::ComboBoxText {
 public:
  TitleCombo(TabController& controller, std::function<void()> onChanged, std::vector<TabEntry> entries)
      : controller_(controller), onChanged_(std::move(onChanged)), entries_(std::move(entries)) {
    nameWidget(*this, "tabs.combo");
    set_focus_on_click(false);
    set_can_focus(false);
    // Rows are appended in the order of entries_, so a row number is also an index into it; the
    // handler below and select() rely on that.
    for (const auto& entry : entries_) append(entry.label);
    if (auto* cell = get_cells().empty() ? nullptr : dynamic_cast<Gtk::CellRendererText*>(get_cells().front())) {
      TextStyle style = getComboBoxTabsTextStyle();
      cell->property_size_points() = style.fontSize;
      cell->property_foreground_rgba() = toRgba(style.color);
    }
    // A long title (a voicemail box's name) ends in "…" in a narrow window;
    // the opened list shows it whole.
    ellipsizeChoices(*this);
    select(controller_.index());
    signal_changed().connect([this] {
      int row = get_active_row_number();
      // Row -1 means nothing is active, and syncing_ means select() moved the row: neither is the
      // user's choice.
      if (syncing_ || row < 0 || row >= static_cast<int>(entries_.size())) return;
      chooseTabEntry(controller_, entries_[static_cast<std::size_t>(row)], onChanged_);
    });
    controller_.registerVoid({this}, [this] { select(controller_.index()); });
  }
  ~TitleCombo() override { controller_.deregister({this}); }

  static Gdk::RGBA toRgba(Color c) {
    Gdk::RGBA rgba;
    rgba.set_rgba(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
    return rgba;
  }

 private:
  // Finds the row by the entry's value, not its position: with values 3, 5, 7 an index of 5
  // activates row 1. No match leaves no row active; of equal values the last wins. set_active
  // emits the changed signal at once, so without syncing_ a change from the controller would come
  // back as a choice.
  void select(int index) {
    syncing_ = true;
    int row = -1;
    for (std::size_t i = 0; i < entries_.size(); i++) {
      if (entries_[i].value == index) row = static_cast<int>(i);
    }
    set_active(row);
    syncing_ = false;
  }

  TabController& controller_;
  std::function<void()> onChanged_;
  std::vector<TabEntry> entries_;
  bool syncing_ = false;
};

// The page: title bar over the tab views.
class TabPage : public Gtk::Box {
 public:
  TabPage(TabController& controller, Gtk::Widget& title, std::vector<Gtk::Widget*> tabViews,
          std::function<std::vector<Gtk::Widget*>(int)> getTitleTail)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL), controller_(controller), getTitleTail_(std::move(getTitleTail)) {
    nameWidget(titleBar_, "tabs.titleBar");
    nameWidget(body_, "tabs.body");
    titleBar_.pack_start(title, getTitleTail_ ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
    pack_start(titleBar_, Gtk::PACK_SHRINK);
    for (std::size_t i = 0; i < tabViews.size(); i++) body_.add(*tabViews[i], "tab" + std::to_string(i));
    body_.set_vexpand(true);
    pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
    // Moved only after the loop has used tabViews, and before sync(), which reads views_.
    views_ = std::move(tabViews);
    sync();
    controller_.registerVoid({this}, [this] { sync(); });
  }
  ~TabPage() override { controller_.deregister({this}); }

 private:
  // An index outside the views, such as 3 with three views, leaves the shown page as it is, yet
  // the tail is still asked for with that index, so getTitleTail_ has to accept it.
  void sync() {
    int index = controller_.index();
    if (index >= 0 && index < static_cast<int>(views_.size())) {
      // A stack does not switch to a hidden child, so the view is shown first.
      views_[static_cast<std::size_t>(index)]->show();
      body_.set_visible_child(*views_[static_cast<std::size_t>(index)]);
    }
    if (!getTitleTail_) return;
    // The tail's widgets are managed: taking one out of the bar frees it unless something else
    // holds a reference. getTitleTail_ must therefore give new widgets on each call.
    for (auto* w : tail_) titleBar_.remove(*w);
    tail_ = getTitleTail_(index);
    for (auto* w : tail_) {
      titleBar_.pack_start(*Gtk::manage(w), Gtk::PACK_SHRINK);
      w->show_all();
    }
  }

  TabController& controller_;
  std::function<std::vector<Gtk::Widget*>(int)> getTitleTail_;
  Gtk::Box titleBar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Stack body_;
  std::vector<Gtk::Widget*> views_;
  std::vector<Gtk::Widget*> tail_;
};

}  // namespace

void applyTextStyle(Gtk::Widget& widget, const TextStyle& style) {
  auto* label = dynamic_cast<Gtk::Label*>(&widget);
  if (!label) return;
  Pango::AttrList attrs;
  auto size = Pango::Attribute::create_attr_size(static_cast<int>(style.fontSize * PANGO_SCALE));
  attrs.insert(size);
  auto weight = Pango::Attribute::create_attr_weight(static_cast<Pango::Weight>(style.fontWeight));
  attrs.insert(weight);
  // Multiplying by 257 spreads 0 to 255 over the full 16 bits: 255 * 257 = 65535. The style's
  // alpha is not applied.
  auto colour = Pango::Attribute::create_attr_foreground(static_cast<guint16>(style.color.red() * 257),
                                                         static_cast<guint16>(style.color.green() * 257),
                                                         static_cast<guint16>(style.color.blue() * 257));
  attrs.insert(colour);
  label->set_attributes(attrs);
  // Line height 2.0: the line's extra half above and below.
  int extra = static_cast<int>(style.fontSize * (style.lineHeight - 1.0) / 2.0);
  label->set_margin_top(extra);
  label->set_margin_bottom(extra);
}

Gtk::Widget* buildTitleComboBox(TabController& controller, std::function<void()> onChanged,
                                std::vector<TabEntry> tabEntries, std::vector<std::string> titles) {
  checkedTitleIndex(controller, titles.size());
  Gtk::Widget* title = nullptr;
  if (titles.size() == 1) {
    auto* label = Gtk::manage(new Gtk::Label(titles.front()));
    label->set_halign(Gtk::ALIGN_START);
    applyTextStyle(*label, getComboBoxTabsTextStyle());
    nameWidget(*label, "tabs.title");
    title = label;
  } else {
    title = Gtk::manage(new TitleCombo(controller, std::move(onChanged), titleEntries(tabEntries, titles)));
  }
  // The tooltip's message is empty: none shows.
  title->set_has_tooltip(false);
  // Unless a single title is cut: then it shows whole there.
  if (auto* label = dynamic_cast<Gtk::Label*>(title)) ellipsizeWithTooltip(*label);
  return title;
}

Gtk::Widget* buildComboBoxTabWidget(TabController* controller, std::function<void()> onChanged,
                                    std::vector<Gtk::Widget*> tabViews, std::vector<std::string> titles,
                                    std::function<std::vector<Gtk::Widget*>(int)> getTitleTail,
                                    std::vector<TabEntry> tabEntries) {
  if (!controller) {
    // The views were handed over with the call and no container takes them here, so they are
    // deleted directly.
    for (auto* view : tabViews) delete view;
    auto* empty = Gtk::manage(new Gtk::Box());
    nameWidget(*empty, "tabs.empty");
    return empty;
  }
  for (auto* view : tabViews) Gtk::manage(view);
  Gtk::Widget* title = buildTitleComboBox(*controller, std::move(onChanged), std::move(tabEntries), std::move(titles));
  return Gtk::manage(new TabPage(*controller, *title, std::move(tabViews), std::move(getTitleTail)));
}

// The slot captures raw pointers: a RefPtr in it would let two adjustments linked both ways keep
// each other alive. The follower keeps its value until the source next changes.
void syncScrollController(Glib::RefPtr<Gtk::Adjustment> source, Glib::RefPtr<Gtk::Adjustment> follower) {
  Gtk::Adjustment* src = source.get();
  Gtk::Adjustment* dst = follower.get();
  // Held by neither side: the link goes with the follower.
  source->signal_value_changed().connect(sigc::track_obj(
      [src, dst] {
        // Setting only a differing value ends the echo between two adjustments linked both ways: a
        // source moved to 40 sets the follower to 40, whose own signal then finds both equal and
        // stops.
        if (dst->get_value() != src->get_value()) dst->set_value(src->get_value());
      },
      *dst));
}

Gtk::Widget* createScrollableTextField(const std::string& hint, Glib::RefPtr<Gtk::TextBuffer> buffer, bool readOnly) {
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  if (!hint.empty()) {
    auto* label = Gtk::manage(new Gtk::Label(hint));
    label->set_halign(Gtk::ALIGN_START);
    column->pack_start(*label, Gtk::PACK_SHRINK);
  }
  auto* text = Gtk::manage(new Gtk::TextView(buffer));
  nameWidget(*text, "scrollField.text");
  text->set_size_request(kFieldWidth, -1);
  text->set_wrap_mode(Gtk::WRAP_NONE);
  text->set_editable(!readOnly);
  text->set_cursor_visible(!readOnly);
  auto* upper = Gtk::manage(new Gtk::ScrolledWindow());
  nameWidget(*upper, "scrollField.view");
  // Horizontal scrolling without a bar of its own: the bar below drives it.
  upper->set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_ALWAYS);
  upper->set_overlay_scrolling(false);
  upper->add(*text);
  upper->set_vexpand(true);
  column->pack_start(*upper, Gtk::PACK_EXPAND_WIDGET);
  // This second scrolled window is there for its bar alone. The spacer, 1 pixel high, gives it
  // something as wide as the text view's requested width to scroll over.
  auto* lower = Gtk::manage(new Gtk::ScrolledWindow());
  nameWidget(*lower, "scrollField.hbar");
  lower->set_policy(Gtk::POLICY_ALWAYS, Gtk::POLICY_NEVER);
  lower->set_overlay_scrolling(false);
  auto* spacer = Gtk::manage(new Gtk::DrawingArea());
  spacer->set_size_request(kFieldWidth, 1);
  lower->add(*spacer);
  lower->set_size_request(-1, kBarHeight);
  column->pack_start(*lower, Gtk::PACK_SHRINK);
  syncScrollController(lower->get_hadjustment(), upper->get_hadjustment());
  syncScrollController(upper->get_hadjustment(), lower->get_hadjustment());
  return column;
}

namespace {
// Reaches the labels present now; one added to the tree later stays unselectable, so the element
// should be complete first.
void makeSelectable(Gtk::Widget& widget, const std::function<void()>& onSelectionChanged) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    label->set_selectable(true);
    if (onSelectionChanged) {
      // A selection lies between the bound and the cursor, and either may move alone: dragging
      // from 3 to 7 leaves the bound at 3 and the cursor at 7. One gesture may therefore call the
      // handler more than once.
      label->property_selection_bound().signal_changed().connect(onSelectionChanged);
      label->property_cursor_position().signal_changed().connect(onSelectionChanged);
    }
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) makeSelectable(*child, onSelectionChanged);
  }
}
}  // namespace

Gtk::Widget& wrapSelectable(Gtk::Widget& element, std::function<void()> onSelectionChanged, bool selectable) {
  if (selectable) makeSelectable(element, onSelectionChanged);
  return element;
}

GlobalKey::~GlobalKey() { detach(); }

// The widget knows this key by its address, which is why a key cannot be copied. When the widget
// is destroyed the callback clears widget_, so widget() answers null and not a dangling pointer.
void GlobalKey::attach(Gtk::Widget& widget) {
  detach();
  widget_ = &widget;
  widget.add_destroy_notify_callback(this, [](void* key) -> void* {
    static_cast<GlobalKey*>(key)->widget_ = nullptr;
    return nullptr;
  });
}

// Without the removal, a widget that outlives the key would write to the key's old address when it
// is destroyed.
void GlobalKey::detach() {
  if (widget_) widget_->remove_destroy_notify_callback(this);
  widget_ = nullptr;
}

int getKeyHeight(const GlobalKey& key) {
  Gtk::Widget* widget = key.widget();
  if (!widget || !widget->get_mapped()) return 0;
  return widget->get_allocated_height();
}

Size getWidgetSize(const Gtk::Widget& view) {
  return getWidgetSize(Size{view.get_allocated_width(), view.get_allocated_height()});
}

// The lock keys are masked out of the state: Ctrl+Z with Num Lock on leaves only the Ctrl bit and
// matches. Caps Lock turns z into Z, hence both key values. Ctrl+Shift+Z leaves two bits and does
// not match.
bool DisabledUndoAction::isUndoShortcut(unsigned keyval, unsigned modifiers) {
  if (keyval != GDK_KEY_z && keyval != GDK_KEY_Z) return false;
  unsigned held = modifiers & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK |
                               GDK_META_MASK);
  // Exactly the modifier and Z: Shift or a second modifier is another shortcut.
  // The Super key may also carry the Meta bit on X11.
  return held == GDK_CONTROL_MASK || held == GDK_META_MASK || held == GDK_SUPER_MASK ||
         held == (GDK_SUPER_MASK | GDK_META_MASK);
}

// The closing false connects the handler ahead of the field's own, so returning true stops the key
// before the field can undo; other keys return false and go on as usual.
void DisabledUndoAction::wrap(Gtk::Widget& field) {
  field.signal_key_press_event().connect(
      [](GdkEventKey* event) {
        if (!isUndoShortcut(event->keyval, event->state)) return false;
        DisabledUndoAction().invoke();
        return true;
      },
      false);
}

// Matching runs on the raw text and each span is escaped afterwards, so a search cannot hit the
// letters of an entity. The theme is read at the call: markup built before a theme change keeps
// its old colour.
std::string searchedNumberMarkup(const std::string& text, const std::string& searched) {
  bool dark = Calors::currentMode() == Brightness::dark;
  std::string out;
  for (const auto& span : markSearchedNumber(text, searched)) {
    std::string escaped = Glib::Markup::escape_text(span.text);
    out += span.bold ? "<span weight=\"bold\" foreground=\"" + std::string(dark ? "white" : "black") + "\">" +
                           escaped + "</span>"
                     : escaped;
  }
  return out;
}

}  // namespace elements
