/*
 * Allows the reveal when the text is empty or differs from one remembered as fully selected;
 * partial selections clear that memory.
 */
#include "ui/setup/pwd_visibility_check.h"

#include <glib.h>

void PwdVisibilityCheck::check(const std::string& text, int selectionStart, int selectionEnd) {
  if ((!remembered_.empty() && remembered_ != text) || text.empty()) onPwdViewAllowed_();
  const long length = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  remembered_ = selectionStart == 0 && selectionEnd == length ? text : std::string();
}
