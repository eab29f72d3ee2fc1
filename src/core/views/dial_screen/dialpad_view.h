#pragma once
// DialpadInput's view: the input area (group line, paste or close, the
// number field, backspace) over the twelve keys and the OK button. The
// owner names the area: "<area>.key_0" … "key_star", "key_hash", "field",
// "backspace", "ok", "paste", "close", "group", "fieldScroll".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/grid.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <array>
#include <memory>
#include <string>

#include "ui/app_colors.h"
#include "ui/dial_screen/clipboard_access.h"
#include "ui/dial_screen/dialpad_model.h"
#include "views/elements/helper_views.h"

class DialpadView : public Gtk::Box {
 public:
  DialpadView(DialpadModel& model, std::string area);
  ~DialpadView() override;

  // The OK button's colour ("#rrggbb" or "rgba(...)"), set by the owner.
  void setButtonColor(const std::string& css);
  // The same from a colour: its label then takes a text colour that stays
  // readable on it (4.5:1), the pad's own where that one does.
  void setButtonColor(Color background);
  Gtk::Widget& inputArea() { return inputArea_; }
  // Draws the model again (the owner's state changed).
  void refresh() { redraw(); }
  // Focus to the field with the cursor at the end, when it has none.
  void requestFocus();
  // Whether the owner shows the pad (at first it does). A pad it hides (the
  // closed in-call keypad, still mapped below the panel's edge) takes no
  // focus: a key typed there would go out unseen.
  void setShown(bool shown);
  // The size the owner shows of the pad, when it gives none at creation:
  // the pad's own allocation follows its keys' sizes and cannot say.
  void setRoom(int width, double height);

 private:
  struct Key {
    char digit;
    const char* letters;
    Gtk::Button button;
    Gtk::Label label;
  };

  void redraw();
  void applyButtonCss(const std::string& rules);
  void syncField();
  // The field's own scroll position keeps the cursor in view (after the
  // frame, when the field has its new width).
  void scheduleScrollToCursor();
  void scrollToCursor();
  void sizeKeys(int width, int height);
  void applySizing();
  void tryHeights();
  void sendHeights();
  bool onFieldKey(GdkEventKey* event);
  // A key typed while a key or button of the pad has the focus.
  bool onPadKey(GdkEventKey* event);
  void onInsert(const Glib::ustring& text, int* position);
  void onDelete(int start, int end);
  std::string name(const std::string& element) const { return area_ + "." + element; }

  DialpadModel& model_;
  std::string area_;
  Gtk::EventBox inputArea_;
  Gtk::Box inputBox_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label group_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button paste_;
  Gtk::Button close_;
  Gtk::Label leftSpacer_;
  // The field is as wide as its text and scrolls inside "<area>.fieldScroll".
  Gtk::ScrolledWindow fieldScroll_;
  Gtk::Entry field_;
  sigc::connection pendingScroll_;
  Gtk::Button backspace_;
  Gtk::Box keyPad_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Grid keys_;
  std::array<std::unique_ptr<Key>, 12> keyList_;
  Gtk::Button ok_;
  Glib::RefPtr<Gtk::CssProvider> css_;
  std::string buttonColor_;
  KeySizing sizing_;
  int roomWidth_ = 0;
  double room_ = 0;
  bool syncing_ = false;
  bool stale_ = false;
  bool shown_ = true;
  bool heightsSent_ = false;
  elements::GlobalKey inputKey_;
  elements::GlobalKey padKey_;
};

// The least height of a pad (kMinDialpadHeight, kMinDtmfPadHeight, set for
// 96 dpi) at the desktop's font resolution: the keys' labels are set in
// points and grow with it (at 144 dpi the Dial button lay below the pad's
// edge).
double padLeastHeight(Gtk::Widget& widget, double atNinetySixDpi);

// The desktop's clipboard for the pads (installed with the views).
std::shared_ptr<ClipboardAccess> makeGtkClipboardAccess();
