#pragma once
// What a view-model may ask of the view that shows it: its texts, toasts,
// dialogs, and whether it is still shown. The GTK frame gives the real one;
// headless tests give a recording one (tests/support/ui/recording_context.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"

class S;
namespace Gtk {
class Widget;
}

// A one-line text field of a dialog. The view keeps `text` current while
// the dialog is shown; Enter in the field answers `submitButton`.
struct DialogField {
  std::string hint;
  std::string text;
  int submitButton = 0;
  // The field takes the focus once, after the dialog's first frame; later
  // rebuilds do not take it again.
  bool focusTaken = false;
  // A multi-line field in a scrolled area without border; read-only unless
  // `editable`.
  bool multiLine = false;
  bool editable = true;
  // Width in pixels; 0 takes the card's width.
  int width = 0;
};

struct DialogRequest {
  std::string title;
  std::string text;
  // Labels of the buttons, left to right; the answer is the index chosen,
  // none when the dialog was dismissed.
  std::vector<std::string> buttons;
  std::function<void(std::optional<int>)> onAnswer;
  // A dismissible dialog closes (with none) on a click beside its card and
  // on Escape; the exit dialog is not dismissible.
  bool dismissible = true;
  // The button Escape answers in a dialog that is not dismissible (the exit
  // dialog's "No"); none: Escape does nothing there.
  std::optional<int> escapeButton = std::nullopt;
  // A text field under the text, when set.
  std::shared_ptr<DialogField> field = nullptr;
  // Work under way: a progress indicator beside the text.
  bool busy = false;
  // An HTML document above the text, drawn in a scrolled area whose bar is
  // always shown.
  std::string html = std::string();
  // The text in the theme's error colour.
  bool textIsWarning = false;
  // Whether a button closes the dialog; when it says false the dialog stays
  // and nothing is answered. Unset: every button closes.
  std::function<bool(int)> closesOn = nullptr;
  // When set, the one showing the dialog fills it with a call that closes
  // the dialog with none (a dialog without buttons closed by its owner).
  std::shared_ptr<std::function<void()>> closer = nullptr;
  // Widget names of the buttons; "dialog.button<i>" where none is given.
  std::vector<std::string> buttonNames = {};
  // Content of the dialog's own between its text and its buttons (a code
  // with its copy button): the frame calls it on every build of the card
  // and manages the widget it returns.
  std::function<Gtk::Widget*()> body = nullptr;
  // The card's widget name; "dialog.card" where empty.
  std::string name = std::string();
};

class ViewContext {
 public:
  static constexpr rt::Duration kDefaultToast = std::chrono::seconds(4);

  virtual ~ViewContext() = default;
  // The texts in the language of the view.
  virtual const S& texts() const = 0;
  virtual void showToast(const std::string& text, rt::Duration duration = kDefaultToast) = 0;
  virtual void showDialog(DialogRequest request) = 0;
  // The window's banner queue: banners show one at a time, in the order
  // asked; `onClosed` runs once the banner has gone. This form shows the
  // banner at once and closes it after its time; the frame's context queues.
  virtual void queueBanner(const std::string& text, rt::Duration duration, std::function<void()> onClosed) {
    showToast(text, duration);
    if (onClosed) rt::startTimer(duration, std::move(onClosed));
  }
  // False once the view is gone: results of waits are then dropped.
  virtual bool mounted() const = 0;
};
