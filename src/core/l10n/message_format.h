#pragma once
// A small evaluator for the message patterns of the text tables:
//
//   literal text      copied as it stands (no quoting: apostrophes are plain text)
//   {name}            the argument's value: a text unchanged, an integer in
//                     decimal digits, a truth value as true/false
//   {name, select, a{...} b{...} other{...}}
//                     the case keyed by the argument's text form, else by that
//                     form cut after its last '.', else "other"
//   {name, plural, zero{...} one{...} two{...} few{...} many{...} other{...}}
//                     0, 1 and 2 take zero, one and two when present; any other
//                     count takes the CLDR plural category of the language
//
// Cases may nest further arguments. Literal braces cannot be written.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace l10n {

using MessageArg = std::variant<std::string, std::int64_t, bool>;

// The text form of an argument as it is put into a text or matched by a select.
std::string argText(const MessageArg& arg);

class MessageFormat {
 public:
  // Parses a pattern whose arguments are named by paramNames (their position
  // is the position in the argument list). Throws std::invalid_argument on a
  // malformed pattern, an unknown name or a select/plural without "other".
  MessageFormat(std::string_view pattern, const std::vector<std::string>& paramNames);

  // Builds the text. pluralLocale chooses the CLDR plural rules for counts
  // that have no explicit form. Throws std::invalid_argument when an argument
  // is missing or a plural count is not an integer.
  std::string format(const std::vector<MessageArg>& args, const std::string& pluralLocale) const;

 private:
  struct Node;
  using Sequence = std::vector<Node>;
  struct Node {
    enum class Kind { literal, value, select, plural };
    Kind kind = Kind::literal;
    std::string text;  // the literal
    std::size_t arg = 0;
    std::vector<std::pair<std::string, Sequence>> cases;
  };

  class Parser;
  void append(const Sequence& seq, const std::vector<MessageArg>& args, const std::string& pluralLocale,
              std::string& out) const;

  Sequence root_;
};

// The CLDR plural category ("zero", "one", "two", "few", "many", "other") of a
// count in a language, by ICU's plural rules; "other" when ICU has none.
std::string pluralCategory(const std::string& localeName, std::int64_t count);

}  // namespace l10n
