#include "multipart_body.h"

#include <algorithm>
#include <optional>

#include "sip_text.h"
#include "uri_cost.h"

namespace pjw {
namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046

// The parameters of a Content-Type value ("type/sub; a=b; c=\"d;e\""), each
// "name=value" with its value as written; a ';' inside quotes separates
// nothing.
std::vector<std::string_view> parametersOf(std::string_view contentType) {
  std::vector<std::string_view> parameters;
  bool quoted = false;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= contentType.size(); ++i) {
    const char ch = i < contentType.size() ? contentType[i] : ';';
    if (quoted) {
      if (ch == '\\') ++i;
      else if (ch == '"') quoted = false;
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch != ';') continue;
    if (start != std::string_view::npos) parameters.push_back(trimmedBlanks(contentType.substr(start, i - start)));
    start = i + 1;
  }
  return parameters;
}

// Quotes stay part of the boundary for belle-sip, so that it never finds
// it in the body.
bool isBoundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= kMaxBoundary &&
         std::all_of(boundary.begin(), boundary.end(), isSipTokenChar);
}

// Whether a Content-Type value is of a multipart type.
bool isMultipart(std::string_view contentType) {
  const std::string_view type = trimmedBlanks(contentType.substr(0, contentType.find(';')));
  return equalsLower(trimmedBlanks(type.substr(0, type.find('/'))), "multipart");
}

// The boundary as belle-sip reads it, or why there is none it can use.
std::optional<std::string_view> boundaryOf(std::string_view contentType, std::string& why) {
  std::optional<std::string_view> boundary;
  for (const std::string_view parameter : parametersOf(contentType)) {
    const std::size_t equals = parameter.find('=');
    const std::string_view name = trimmedBlanks(parameter.substr(0, equals));
    if (!equalsLower(name, "boundary")) continue;
    // belle-sip looks the parameter up by this name only, and takes the
    // last of two.
    if (name != "boundary" || boundary) {
      why = "a multipart boundary given otherwise than once as \"boundary\"";
      return std::nullopt;
    }
    boundary = equals == std::string_view::npos ? std::string_view() : trimmedBlanks(parameter.substr(equals + 1));
  }
  if (!boundary) {
    why = "a multipart body without a boundary";
    return std::nullopt;
  }
  if (!isBoundary(*boundary)) {
    why = "a multipart boundary that is no token of 1 to " + std::to_string(kMaxBoundary) + " characters";
    return std::nullopt;
  }
  return boundary;
}

// One walk over a body and its nested parts; the costs of all part heads
// add up.
class PartWalk {
 public:
  // `limits` outlives the walk; without them, the parts are split alone
  // and their heads not checked.
  PartWalk(const DatagramLimits* limits, std::vector<BodyPart>* parts) : parts_(parts) {
    if (limits != nullptr) cost_.emplace(*limits, [this](std::string why) { note(std::move(why)); });
  }

  // Walks the body; the first reason found, empty when none.
  std::string walk(std::string_view boundary, std::string_view body) {
    split(boundary, body, 1);
    if (cost_) cost_->endHeader();
    return why_;
  }

  // As walk, with the boundary of the Content-Type value.
  std::string walkTyped(std::string_view contentType, std::string_view body) {
    std::string why;
    const std::optional<std::string_view> boundary = boundaryOf(contentType, why);
    return boundary ? walk(*boundary, body) : why;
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
    if (cost_ && head.size() > kMaxPartHead) {
      return note("a body part's head longer than " + std::to_string(kMaxPartHead));
    }
    std::size_t lines = 0;
    std::optional<std::string_view> contentType;
    for (std::size_t pos = 0; pos < head.size() && why_.empty();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, eol - pos);
      pos = eol + 2;
      if (cost_ && ++lines > kMaxPartHeadLines) {
        return note("a body part's head of more than " + std::to_string(kMaxPartHeadLines) + " lines");
      }
      // No folded line: belle-sip parses each line alone.
      const std::optional<HeaderLine> header = headerLine(line);
      if (!header) {
        if (cost_) return note("a body part's header line without a name and colon");
        continue;
      }
      if (cost_ && UriCost::carriesUris(header->name)) {
        cost_->startHeader(header->name);
        cost_->read(header->text);
      }
      if (equalsLower(header->name, "content-type") || equalsLower(header->name, "c")) {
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
  std::optional<UriCost> cost_;  // when the parts' heads are checked
  std::string why_;
  std::size_t count_ = 0;
};

}  // namespace

MediaType mediaTypeOf(std::string_view contentType) {
  const std::string_view type = trimmedBlanks(contentType.substr(0, contentType.find(';')));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return {lowerAscii(type), {}};
  return {lowerAscii(trimmedBlanks(type.substr(0, slash))), lowerAscii(trimmedBlanks(type.substr(slash + 1)))};
}

std::string multipartRefusal(std::string_view contentType, std::string_view body, const DatagramLimits& limits,
                             std::vector<BodyPart>* parts) {
  return PartWalk(&limits, parts).walkTyped(contentType, body);
}

std::vector<BodyPart> multipartParts(std::string_view boundary, std::string_view body) {
  std::vector<BodyPart> parts;
  if (!isBoundary(boundary) || !PartWalk(nullptr, &parts).walk(boundary, body).empty()) return {};
  return parts;
}

std::string bodyRefusal(std::optional<std::string_view> contentType, std::string_view body,
                        const DatagramLimits& limits) {
  if (!contentType || !isMultipart(*contentType)) return {};
  return multipartRefusal(*contentType, body, limits);
}

}  // namespace pjw
