#pragma once
// Guards the reveal of a password filled in from storage: it may be shown
// only when the field was empty, after the user emptied it, or after the
// user typed over the whole selected text. Fed with every change of the
// field (text or selection); filling the field from storage selects nothing.
#include <functional>
#include <string>

class PwdVisibilityCheck {
 public:
  explicit PwdVisibilityCheck(std::function<void()> onPwdViewAllowed) : onPwdViewAllowed_(std::move(onPwdViewAllowed)) {}

  // `selectionStart`/`selectionEnd` in characters; negative: no selection.
  void check(const std::string& text, int selectionStart, int selectionEnd);

 private:
  std::function<void()> onPwdViewAllowed_;
  std::string remembered_;
};
