#pragma once
// A multipart body (RFC 2046) checked before belle-sip splits it.
//
// belle-sip splits the body of every message whose Content-Type is
// multipart as the message is read, before any listener sees it, and
// liblinphone takes the parts it found: a MESSAGE whose one part was never
// closed ("--XbX\r\nContent-Type: text/plain\r\n\r\nhello") left none, and
// that text of 40 bytes ended the process. belle-sip takes the boundary as
// the Content-Type writes it (quotes kept, the parameter's name in lower
// case only), wants the body to start with it, finds each next one with
// strstr (a NUL ends its search), and parses each part's header lines with
// its header parser (no folded line; URIs in time growing with their
// square). So a multipart body reaches the stack only when it is what
// belle-sip splits as the sender meant it, within bounds: one unquoted
// boundary of token characters, the body starting with it and every part
// closed by it, the last with "--"; no NUL; the boundary nowhere else; each
// part with a head of header lines (a name, a colon) and its blank line;
// at most kMaxBodyParts parts in all, nested multipart parts checked alike
// down to kMaxMultipartLevels; the parts' heads within kMaxPartHead bytes
// and kMaxPartHeadLines lines each, their URIs within the message's
// limits (uri_cost.h) summed over all parts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "head_check.h"

namespace pjw {

// A resource list's NOTIFY names one part per resource, a company's list a
// few hundred; lists in lists nest a level each.
inline constexpr std::size_t kMaxBodyParts = 1024;
inline constexpr int kMaxMultipartLevels = 4;
inline constexpr std::size_t kMaxPartHead = 4096;
inline constexpr std::size_t kMaxPartHeadLines = 16;

struct BodyPart {
  std::string_view head;     // its header lines, each ended by CRLF
  std::string_view content;  // what follows its blank line
  int level = 1;             // 1 in the message's body, 2 in a part of it, ...
  std::optional<std::string_view> contentType;  // the value of its Content-Type
};

// Why the body, of the Content-Type value given (a multipart one), must not
// reach the stack; empty when it may. `parts`, when given, gets every part
// of every level, outer ones first.
std::string multipartRefusal(std::string_view contentType, std::string_view body, const DatagramLimits& limits,
                             std::vector<BodyPart>* parts = nullptr);

}  // namespace pjw
