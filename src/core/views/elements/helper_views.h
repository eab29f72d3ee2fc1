#pragma once
// The shared view helpers (gtkmm side) of ui/elements/helper.h: the tab page
// whose title is a drop-down of its tabs, the scrollable text field, the
// selectable wrapper, measuring, and the guard that makes a field ignore undo.
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/elements/helper.h"

namespace elements {

// The frame of a settings page: `page` scrolls vertically over `list`, which
// starts with the large `title`; names "<area>.page" and "<area>.title".
void buildSettingsPage(Gtk::ScrolledWindow& page, Gtk::Box& list, Gtk::Label& title, const std::string& area,
                       const std::string& titleText);

// A row of a settings page in `list`: title (and subtitle, when not empty)
// on the left, `control` on the right; names `name`, "<name>.title" and
// "<name>.subtitle".
void addSettingsRow(Gtk::Box& list, const std::string& titleText, const std::string& subtitleText,
                    Gtk::Widget& control, const std::string& name);

// A view follows its model: each batch of `notifier` redraws `view` at once
// while it is mapped; a hidden view is marked stale and redraws when mapped
// again. The view cancels with notifier.deregister(key) when it goes.
template <typename N>
void redrawWhileMapped(Gtk::Widget& view, N& notifier, CallbackKey key, std::function<void()> redraw) {
  auto stale = std::make_shared<bool>(false);
  notifier.registerVoid(key, [&view, stale, redraw] {
    if (view.get_mapped()) {
      redraw();
    } else {
      *stale = true;
    }
  });
  view.signal_map().connect([stale, redraw] {
    if (!*stale) return;
    *stale = false;
    redraw();
  });
}

// The tab page: a title bar ("tabs.titleBar") over the tab views
// ("tabs.body", a stack following the controller). Without a controller an
// empty page. `getTitleTail` gives the elements after the title for the
// current index (the title then takes the free width). The result is
// managed (Gtk::manage); so are the tab views, which it takes.
Gtk::Widget* buildComboBoxTabWidget(TabController* controller, std::function<void()> onChanged,
                                    std::vector<Gtk::Widget*> tabViews, std::vector<std::string> titles,
                                    std::function<std::vector<Gtk::Widget*>(int)> getTitleTail = nullptr,
                                    std::vector<TabEntry> tabEntries = {});

// The title: one title is a plain label ("tabs.title"), more a drop-down
// ("tabs.combo") whose choice switches the tab and then calls `onChanged`.
Gtk::Widget* buildTitleComboBox(TabController& controller, std::function<void()> onChanged,
                                std::vector<TabEntry> tabEntries, std::vector<std::string> titles);

// Applies a TextStyle to a label.
void applyTextStyle(Gtk::Widget& label, const TextStyle& style);

// A multi-line field 800 wide with both scroll bars always shown: the
// vertical one beside it, the horizontal one (16 high) under it, linked both
// ways. `hint` is shown above the field when not empty. Managed.
Gtk::Widget* createScrollableTextField(const std::string& hint, Glib::RefPtr<Gtk::TextBuffer> buffer,
                                       bool readOnly = false);

// From now on `follower` jumps to `source`'s value on every change.
void syncScrollController(Glib::RefPtr<Gtk::Adjustment> source, Glib::RefPtr<Gtk::Adjustment> follower);

// Makes the labels in `element` selectable (unless `selectable` is false);
// `onSelectionChanged` hears selection changes. Gives `element`.
Gtk::Widget& wrapSelectable(Gtk::Widget& element, std::function<void()> onSelectionChanged = nullptr,
                            bool selectable = true);

// Pango markup of a number with every occurrence of `searched` in bold
// (white in the dark theme, black in the light one).
std::string searchedNumberMarkup(const std::string& text, const std::string& searched);

// A handle on the widget that is currently behind it.
class GlobalKey {
 public:
  GlobalKey() = default;
  GlobalKey(const GlobalKey&) = delete;
  GlobalKey& operator=(const GlobalKey&) = delete;
  ~GlobalKey();
  void attach(Gtk::Widget& widget);
  Gtk::Widget* widget() const { return widget_; }

 private:
  void detach();
  Gtk::Widget* widget_ = nullptr;
};

// The laid-out height of the widget behind `key`; 0 when there is none or
// it is not laid out (not mapped).
int getKeyHeight(const GlobalKey& key);

// The size the page body has in `view` (see getWidgetSize(Size)).
Size getWidgetSize(const Gtk::Widget& view);

// Undo on a text field: Ctrl+Z and Meta+Z (left or right modifier, no other
// key held) are taken and change nothing. Fields not wrapped undo as usual.
class DisabledUndoAction {
 public:
  // The intent's handler: does nothing, always enabled.
  void invoke() const {}
  static bool isUndoShortcut(unsigned keyval, unsigned modifiers);
  static void wrap(Gtk::Widget& field);
};

}  // namespace elements
