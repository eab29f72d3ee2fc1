#include "multipart_body.h"

#include <algorithm>
#include <optional>

#include "content_type.h"
#include "header_names.h"
#include "sip_text.h"
#include "uri_cost.h"

namespace pjw {
namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046

// Quotes stay part of the boundary for belle-sip, so that it never finds
// it in the body.
bool isBoundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= kMaxBoundary &&
         std::all_of(boundary.begin(), boundary.end(), isSipTokenChar);
}

// Whether a Content-Type value is of a multipart type.
bool isMultipart(std::string_view contentType) {
  const std::optional<ContentType> type = readContentType(contentType);
  return type && type->type == "multipart";
}

// The boundary as belle-sip reads it, or why there is none it can use.
std::optional<std::string_view> boundaryOf(std::string_view contentType, std::string& why) {
  const std::optional<ContentType> type = readContentType(contentType);
  if (!type) {
    why = "a multipart Content-Type that does not read";
    return std::nullopt;
  }
  const std::vector<ContentType::Parameter> boundaries = type->named("boundary");
  if (boundaries.empty()) {
    why = "a multipart body without a boundary";
    return std::nullopt;
  }
  // belle-sip looks the parameter up by this name only, and takes the
  // last of two.
  if (boundaries.size() > 1 || boundaries.front().name != "boundary") {
    why = "a multipart boundary given otherwise than once as \"boundary\"";
    return std::nullopt;
  }
  if (!isBoundary(boundaries.front().value)) {
    why = "a multipart boundary that is no token of 1 to " + std::to_string(kMaxBoundary) + " characters";
    return std::nullopt;
  }
  return boundaries.front().value;
}

// One walk over a body and its nested parts; the costs of all part heads
// add up.
class PartWalk {
 public:
  // `limits` outlive the walk.
  PartWalk(const DatagramLimits& limits, std::vector<BodyPart>* parts)
      : parts_(parts), cost_(limits, [this](std::string why) { note(std::move(why)); }) {}

  // Walks the body by the boundary of the Content-Type value; the first
  // reason found, empty when none.
  std::string walk(std::string_view contentType, std::string_view body) {
    const std::optional<std::string_view> boundary = boundaryOf(contentType, why_);
    if (!boundary) return why_;
    split(*boundary, body, 1);
    cost_.endHeader();
    return why_;
  }

 private:
  void note(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }

  void split(std::string_view boundary, std::string_view body, int level) {
    if (body.find('\0') != std::string_view::npos) return note("a NUL byte in a multipart body");
    const std::string delimiter = "--" + std::string(boundary);
    if (body.substr(0, delimiter.size() + 2) != delimiter + "\r\n") {
      return note("a multipart body that does not start with its boundary");
    }
    const std::string next = "\r\n" + delimiter;
    std::size_t cursor = delimiter.size() + 2;
    while (why_.empty()) {
      const std::size_t end = body.find(next, cursor);
      if (end == std::string_view::npos) return note("a body part that is never closed");
      const std::string_view part = body.substr(cursor, end - cursor);
      // belle-sip finds the boundary without the line break before it.
      if (part.find(delimiter) != std::string_view::npos) return note("a multipart boundary inside a body part");
      if (++count_ > kMaxBodyParts) return note("more than " + std::to_string(kMaxBodyParts) + " body parts");
      take(part, level);
      const std::string_view after = body.substr(end + next.size(), 2);
      if (after == "--") return;
      if (after != "\r\n") return note("a multipart boundary not followed by a line break");
      cursor = end + next.size() + 2;
    }
  }

  void take(std::string_view part, int level) {
    const std::size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || headEnd == 0) return note("a body part without a head");
    const std::string_view head = part.substr(0, headEnd + 2);
    if (head.size() > kMaxPartHead) {
      return note("a body part's head longer than " + std::to_string(kMaxPartHead));
    }
    std::size_t lines = 0;
    std::optional<std::string_view> contentType;
    for (std::size_t pos = 0; pos < head.size() && why_.empty();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (++lines > kMaxPartHeadLines) {
        return note("a body part's head of more than " + std::to_string(kMaxPartHeadLines) + " lines");
      }
      // No folded line: belle-sip parses each line alone.
      const std::optional<HeaderLine> header = headerLine(line);
      if (!header) return note("a body part's header line without a name and colon");
      if (UriCost::carriesUris(header->name)) {
        cost_.startHeader(header->name);
        cost_.read(header->text);
      }
      if (isStackHeader(header->name, "content-type")) {
        if (contentType) return note("a body part with two Content-Types");
        contentType = header->value();
      }
    }
    if (!why_.empty()) return;
    const std::string_view content = part.substr(headEnd + 4);
    if (parts_ != nullptr) parts_->push_back({head, content, level, contentType});
    if (contentType && isMultipart(*contentType)) {
      if (level == kMaxMultipartLevels) {
        return note("multipart bodies nested deeper than " + std::to_string(kMaxMultipartLevels) + " levels");
      }
      std::string why;
      const std::optional<std::string_view> boundary = boundaryOf(*contentType, why);
      if (!boundary) return note(std::move(why));
      split(*boundary, content, level + 1);
    }
  }

  std::vector<BodyPart>* parts_;
  UriCost cost_;  // of the URIs in all parts' heads
  std::string why_;
  std::size_t count_ = 0;
};

}  // namespace

std::string multipartRefusal(std::string_view contentType, std::string_view body, const DatagramLimits& limits,
                             std::vector<BodyPart>* parts) {
  return PartWalk(limits, parts).walk(contentType, body);
}

}  // namespace pjw
