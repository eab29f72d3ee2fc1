#pragma once
// Percent-encoding and decoding of URI parts.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pj {

// A text that cannot be percent-decoded (bad escape, raw non-ASCII
// character, or bytes that are no UTF-8).
class UriDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class EncodeDecode {
 public:
  EncodeDecode() = delete;

  // Characters allowed unencoded besides ASCII letters and digits.
  static constexpr std::string_view kUserChars = "_-!.~'()*&=+$,;?/";
  static constexpr std::string_view kPasswordChars = "_-!.~'()*&=+$,";
  static constexpr std::string_view kParamChars = "_-!.~'()*[]/:&+$";
  // Header names and values behind "?": like parameters but "&" is encoded,
  // since it separates the headers.
  static constexpr std::string_view kHeaderChars = "_-!.~'()*[]/:+$";

  // 128-bit set over the ASCII codes: code c is bit c % 16 of word c / 16.
  using CharSet = std::array<uint16_t, 8>;

  // The set for the allowed characters, built on first use and kept for the
  // life of the worker (thread).
  static const CharSet& canonicalTable(std::string_view allowed);

  static std::string percentEnc(std::string_view text, std::string_view allowed);
  static void uriEncodeBytes(const CharSet& set, std::string_view bytes, std::string& out);

  // "%" + two hex digits become one byte; "+" stays; throws UriDecodeError.
  static std::string percentDecode(std::string_view text);
};

}  // namespace pj
