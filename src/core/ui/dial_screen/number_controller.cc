/*
 * Keeps a number's text and selection together and turns character positions into byte positions,
 * so that edits cut between whole UTF-8 characters.
 */
#include "ui/dial_screen/number_controller.h"

#include <glib.h>

void NumberController::setValue(std::string text, TextSelection selection) {
  if (text == text_ && selection == selection_) return;
  text_ = std::move(text);
  selection_ = selection;
  // Sent after both fields are set, so listeners read a matching text and cursor.
  notify({NumberChange::value});
}

namespace text_offsets {

int length(std::string_view text) { return static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))); }

size_t byteIndex(std::string_view text, int offset) {
  if (offset <= 0) return 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < offset && p < end; i++) p = g_utf8_next_char(p);
  return static_cast<size_t>(std::min(p, end) - text.data());
}

// Needs from <= to, otherwise the characters between them appear twice. "12345" with 1, 3 and "+"
// gives "1+45"; equal positions insert without deleting.
std::string replaceRange(std::string_view text, int from, int to, std::string_view insert) {
  size_t a = byteIndex(text, from);
  size_t b = byteIndex(text, to);
  std::string out(text.substr(0, a));
  out += insert;
  out += text.substr(b);
  return out;
}

}  // namespace text_offsets
