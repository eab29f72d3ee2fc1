#include "pj/types/encode_decode.h"

#include <string>
#include <unordered_map>

namespace pj {

const EncodeDecode::CharSet& EncodeDecode::canonicalTable(std::string_view allowed) {
  thread_local std::unordered_map<std::string, CharSet> tables;
  auto it = tables.find(std::string(allowed));
  if (it != tables.end()) return it->second;
  CharSet set{};
  auto add = [&set](unsigned char c) {
    if (c < 128) set[c / 16] |= uint16_t(1u << (c % 16));
  };
  for (unsigned char c = '0'; c <= '9'; ++c) add(c);
  for (unsigned char c = 'a'; c <= 'z'; ++c) add(c);
  for (unsigned char c = 'A'; c <= 'Z'; ++c) add(c);
  for (char c : allowed) add(static_cast<unsigned char>(c));
  return tables.emplace(std::string(allowed), set).first->second;
}

void EncodeDecode::uriEncodeBytes(const CharSet& set, std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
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
    if (i + 2 >= text.size()) throw UriDecodeError("Truncated URI");
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) throw UriDecodeError("Invalid URL encoding");
    out += char(hi * 16 + lo);
    i += 2;
  }
  if (!isValidUtf8(out)) throw UriDecodeError("Invalid UTF-8 in URI");
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > bytes.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace pj
