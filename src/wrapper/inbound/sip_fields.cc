/*
 * Turns raw SIP text into the start line, CSeq and Call-ID, or into nothing when the text departs
 * from the accepted form. startLineOf, cseqOf and callIdOf find the line or value in a larger text
 * and hand it to the matching reader, which alone decides on its form. Nothing is copied: the
 * views returned point into the caller's text, which must outlive them.
 */
#include "sip_fields.h"

#include <algorithm>

#include "header_names.h"
#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::string_view kVersion = "SIP/2.0";

// The value of the first header line of `head` named `lowerName` (as the
// stack names headers: compact names too); nothing when none.
std::optional<std::string_view> firstValue(std::string_view head, std::string_view lowerName) {
  // Starting at the first CRLF skips the start line. An empty line does not end the search, so
  // `head` must not carry a body, whose lines would be read as headers.
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
    const std::size_t start = pos + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    pos = end == head.size() ? std::string_view::npos : end;
    const std::optional<HeaderLine> header = headerLine(head.substr(start, end - start));
    if (header && isStackHeader(header->name, lowerName)) return header->value();
  }
  return std::nullopt;
}

// A word of a Call-ID (RFC 3261, 25.1), not empty.
bool isCallIdWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
    return isSipTokenChar(ch) || std::string_view("()<>:\\\"/[]?{}").find(ch) != std::string_view::npos;
  });
}

}  // namespace

std::optional<StartLine> readStartLine(std::string_view line) {
  StartLine read;
  if (line.substr(0, kVersion.size() + 1) == "SIP/2.0 ") {
    const std::string_view rest = line.substr(kVersion.size() + 1);
    // Text that begins like an answer is never tried as a request.
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) return std::nullopt;
    read.answer = true;
    // "SIP/2.0 2000 OK" stays an answer but keeps status 0, as its fourth character is neither a
    // blank nor the end.
    if (rest.size() >= 3 && allDigits(rest.substr(0, 3)) && (rest.size() == 3 || rest[3] == ' ')) {
      read.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    }
    return read;
  }
  const std::size_t methodEnd = line.find(' ');
  // The index of the first space is also the method's length.
  if (methodEnd == 0 || methodEnd == std::string_view::npos || methodEnd > 16) return std::nullopt;
  read.method = line.substr(0, methodEnd);
  if (!std::all_of(read.method.begin(), read.method.end(), isSipTokenChar)) return std::nullopt;
  const std::size_t uriEnd = line.find(' ', methodEnd + 1);
  if (uriEnd == methodEnd + 1 || uriEnd == std::string_view::npos) return std::nullopt;
  const std::string_view uri = line.substr(methodEnd + 1, uriEnd - methodEnd - 1);
  // The cast matters: std::isspace is undefined for negative char values, which bytes above 127
  // can give.
  if (std::any_of(uri.begin(), uri.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }) ||
      line.substr(uriEnd + 1) != kVersion) {
    return std::nullopt;
  }
  return read;
}

std::optional<StartLine> startLineOf(std::string_view text) {
  return readStartLine(text.substr(0, std::min(text.find("\r\n"), text.size())));
}

std::optional<CSeq> readCSeq(std::string_view value) {
  value = trimmedBlanks(value);
  std::size_t numberEnd = 0;
  while (numberEnd < value.size() && !isBlank(value[numberEnd])) ++numberEnd;
  const std::size_t methodStart = skipBlanks(value, numberEnd);
  // Equal positions mean that no blank follows the number: "20REGISTER" gives 10 for both. An
  // empty value gives 0 for both.
  if (methodStart == numberEnd || methodStart == value.size()) return std::nullopt;
  const std::string_view method = value.substr(methodStart);
  // The limit makes the narrowing to 32 bits below lossless.
  const std::optional<std::size_t> number = decimalNumber(value.substr(0, numberEnd), kLargestSequence);
  if (!number || !std::all_of(method.begin(), method.end(), isSipTokenChar)) return std::nullopt;
  return CSeq{static_cast<std::uint32_t>(*number), method};
}

std::optional<CSeq> cseqOf(std::string_view head) {
  const std::optional<std::string_view> value = firstValue(head, "cseq");
  return value ? readCSeq(*value) : std::nullopt;
}

std::optional<std::string_view> readCallId(std::string_view value) {
  value = trimmedBlanks(value);
  // Splitting at the first "@" is enough: a second one is no word character, so "a@b@c" is
  // refused, as is "@b" for its empty word.
  const std::size_t at = value.find('@');
  const bool read = at == std::string_view::npos
                        ? isCallIdWord(value)
                        : isCallIdWord(value.substr(0, at)) && isCallIdWord(value.substr(at + 1));
  return read ? std::optional<std::string_view>(value) : std::nullopt;
}

std::optional<std::string_view> callIdOf(std::string_view head) {
  const std::optional<std::string_view> value = firstValue(head, "call-id");
  return value ? readCallId(*value) : std::nullopt;
}

}  // namespace pjw
