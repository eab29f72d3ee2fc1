#pragma once
// The text of a number field and its cursor, shared by the field's owner
// (the dial screen) and the pad that edits it. Positions count characters.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "config/enum_names.h"
#include "helper/observe.h"

// The cursor or selection: base where it started, extent where it ends (a
// selection made leftwards has extent < base). Negative: no cursor, which is
// the state after the text was set from outside.
struct TextSelection {
  int base = -1;
  int extent = -1;

  static TextSelection collapsed(int at) { return {at, at}; }
  bool valid() const { return base >= 0 && extent >= 0; }
  bool isCollapsed() const { return base == extent; }
  int start() const { return std::min(base, extent); }
  int end() const { return std::max(base, extent); }
  bool operator==(const TextSelection&) const = default;
};

enum class NumberChange { value };

template <>
struct EnumInfo<NumberChange> {
  static constexpr std::string_view typeName = "NumberChange";
  static constexpr std::array<std::string_view, 1> names{"value"};
};

class NumberController : public Notifier<ChangeEvent<NumberChange>> {
 public:
  const std::string& text() const { return text_; }
  TextSelection selection() const { return selection_; }
  // From outside: the cursor is dropped, so the next key appends.
  void setText(std::string text) { setValue(std::move(text), TextSelection{}); }
  // Announces only a real change.
  void setValue(std::string text, TextSelection selection);

 private:
  std::string text_;
  TextSelection selection_;
};

// Character counts and offsets of UTF-8 text.
namespace text_offsets {
int length(std::string_view text);
// The byte index of character `offset` (clamped to the text).
size_t byteIndex(std::string_view text, int offset);
// Characters [from, to) replaced by `insert`.
std::string replaceRange(std::string_view text, int from, int to, std::string_view insert);
}  // namespace text_offsets
