#pragma once
// What a view-model may ask of the view that shows it: its texts, toasts,
// dialogs, and whether it is still shown. The GTK frame gives the real one;
// headless tests give a recording one (tests/support/ui/recording_context.h).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"

class S;

struct DialogRequest {
  std::string title;
  std::string text;
  // Labels of the buttons, left to right; the answer is the index chosen,
  // none when the dialog was dismissed.
  std::vector<std::string> buttons;
  std::function<void(std::optional<int>)> onAnswer;
};

class ViewContext {
 public:
  static constexpr rt::Duration kDefaultToast = std::chrono::seconds(4);

  virtual ~ViewContext() = default;
  // The texts in the language of the view.
  virtual const S& texts() const = 0;
  virtual void showToast(const std::string& text, rt::Duration duration = kDefaultToast) = 0;
  virtual void showDialog(DialogRequest request) = 0;
  // False once the view is gone: results of waits are then dropped.
  virtual bool mounted() const = 0;
};
