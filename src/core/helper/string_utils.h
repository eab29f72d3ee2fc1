#pragma once
// Trimming and splitting of header texts.
#include <string>
#include <string_view>
#include <vector>

namespace helper {

class StringUtils {
 public:
  StringUtils() = delete;

  // Linear white space of SIP: blank, tab, carriage return and line feed.
  static constexpr std::string_view CS_LWS = " \t\r\n";
  // ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return).
  static constexpr std::string_view CS_WS = " \t\n\v\f\r";

  // The text without any run of the given characters at its start and end.
  static std::string trim(std::string_view text, std::string_view chars = CS_WS);
  static std::string trimLeft(std::string_view text, std::string_view chars = CS_WS);

  // Splits at commas outside double quotes; quotes stay in the parts, every
  // part is trimmed; an empty part between two commas is kept, a trailing
  // comma gives no empty last part.
  static std::vector<std::string> splitValueButNotInQuotas(std::string_view text);

  // Splits at every occurrence of the separator; "a," gives {"a", ""} and
  // the empty text gives {""}.
  static std::vector<std::string> split(std::string_view text, std::string_view separator);

  // Every occurrence of `from` (not empty) replaced by `to`, left to right;
  // inserted text is not searched again.
  static std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

  static std::string toLower(std::string_view text);
  static std::string toUpper(std::string_view text);
  // Whether the bytes are well-formed UTF-8 (GLib's check; NUL bytes allowed).
  static bool isValidUtf8(std::string_view bytes);
  // Whether the bytes are well-formed UTF-8 without NUL bytes, as every text
  // document read here is: UTF-16 without its byte order mark is valid
  // UTF-8 (ASCII and NUL bytes), and a library that looks at the bytes
  // itself may read it as UTF-16 after all.
  static bool isUtf8Text(std::string_view bytes);

  static bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
  // The bytes as UTF-8, every malformed sequence replaced by U+FFFD.
  static std::string validUtf8(std::string_view bytes);
};

}  // namespace helper
