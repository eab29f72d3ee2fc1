/*
 * Percent-encodes URI parts against a set of permitted characters and decodes them again. Encoding
 * fetches or builds a bit set for the permitted characters, then copies or escapes byte by byte;
 * decoding is strict and throws on malformed input.
 */
#include "pj/types/encode_decode.h"

#include <string>
#include <unordered_map>

#include "helper/string_utils.h"

namespace pj {

const EncodeDecode::CharSet& EncodeDecode::canonicalTable(std::string_view allowed) {
  thread_local std::unordered_map<std::string, CharSet> tables;
  auto it = tables.find(std::string(allowed));
  if (it != tables.end()) return it->second;
  CharSet set{};
  auto add = [&set](unsigned char c) {
    // "A" is code 65: 65 / 16 = 4 and 65 % 16 = 1, so bit 1 of word 4 is set. Codes from 128 up
    // have no place in the eight words.
    if (c < 128) set[c / 16] |= uint16_t(1u << (c % 16));
  };
  for (unsigned char c = '0'; c <= '9'; ++c) add(c);
  for (unsigned char c = 'a'; c <= 'z'; ++c) add(c);
  for (unsigned char c = 'A'; c <= 'Z'; ++c) add(c);
  for (char c : allowed) add(static_cast<unsigned char>(c));
  // References into an unordered_map stay valid when it grows, so a returned set can be used while
  // others are added.
  return tables.emplace(std::string(allowed), set).first->second;
}

void EncodeDecode::uriEncodeBytes(const CharSet& set, std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 128 up are escaped whatever the set holds: "ü" becomes "%c3%bc".
    if (c < 128 && (set[c / 16] & (1u << (c % 16))) != 0) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string EncodeDecode::percentEnc(std::string_view text, std::string_view allowed) {
  std::string out;
  out.reserve(text.size());
  uriEncodeBytes(canonicalTable(allowed), text, out);
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string EncodeDecode::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c > 127) throw UriDecodeError("Illegal percent encoding in URI");
    if (c != '%') {
      out += char(c);
      continue;
    }
    // Both digits must be there: for "%4" i + 2 equals the size 2 and this throws, while "%41" has
    // size 3 and gives "A".
    if (i + 2 >= text.size()) throw UriDecodeError("Truncated URI");
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) throw UriDecodeError("Invalid URL encoding");
    out += char(hi * 16 + lo);
    i += 2;
  }
  // Tested on the whole result, because one character may be spread over several escapes, as in
  // "%c3%bc".
  if (!helper::StringUtils::isValidUtf8(out)) throw UriDecodeError("Invalid UTF-8 in URI");
  return out;
}

}  // namespace pj
