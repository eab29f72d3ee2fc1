#include "received_body.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "content_type.h"
#include "header_names.h"
#include "multipart_body.h"
#include "sip_fields.h"
#include "sip_text.h"
#include "xml_body.h"

namespace pjw {
namespace {

enum class Kind { text, typing, xml, summary, sipfrag, sdp, cpim, multipart };

struct Taken {
  std::string_view media;  // "type/subtype"
  Kind kind;
};

// What a message takes: as its body, in the parts of a multipart body, and
// inside CPIM.
struct Takes {
  std::vector<Taken> whole;
  std::vector<Taken> parts;
  std::vector<Taken> wrapped;
};

constexpr Taken kText{"text/plain", Kind::text};
constexpr Taken kTyping{"application/im-iscomposing+xml", Kind::typing};
constexpr Taken kSdp{"application/sdp", Kind::sdp};
constexpr Taken kResourceList{"application/rlmi+xml", Kind::xml};
constexpr Taken kRelated{"multipart/related", Kind::multipart};
constexpr Taken kPresence{"application/pidf+xml", Kind::xml};
constexpr Taken kDialogs{"application/dialog-info+xml", Kind::xml};
constexpr Taken kSummary{"application/simple-message-summary", Kind::summary};
constexpr Taken kCheckSync{"application/xml", Kind::xml};
constexpr Taken kSipfrag{"message/sipfrag", Kind::sipfrag};

// A sipfrag is a status line (and perhaps a few short headers, which the
// stack does not get).
constexpr std::size_t kMaxSipfrag = 1024;
constexpr std::size_t kMaxReason = 256;
constexpr std::size_t kMaxContentId = 256;

bool takesSdp(std::string_view method) {
  return method == "INVITE" || method == "UPDATE" || method == "PRACK" || method == "ACK";
}

Takes takesOf(std::string_view method, bool answer, std::string_view event) {
  if (answer) return method != "ACK" && takesSdp(method) ? Takes{{kSdp}, {}, {}} : Takes{};
  if (method == "MESSAGE") {
    return {{kText, kTyping, {"message/cpim", Kind::cpim}, {"multipart/mixed", Kind::multipart}}, {kText, kTyping},
            {kText, kTyping}};
  }
  if (method == "NOTIFY") {
    Takes takes{{kText}, {}, {}};
    if (event == "presence" || event == "dialog") {
      const Taken document = event == "presence" ? kPresence : kDialogs;
      takes.whole.insert(takes.whole.end(), {document, kRelated});
      takes.parts = {kResourceList, document, kRelated};
    } else if (event == "message-summary") {
      takes.whole.push_back(kSummary);
    } else if (event == "check-sync") {
      takes.whole.push_back(kCheckSync);
    } else if (event == "refer") {
      takes.whole.push_back(kSipfrag);
    }
    return takes;
  }
  if (takesSdp(method)) return {{kSdp}, {}, {}};
  return {};
}

const Taken* find(const std::vector<Taken>& taken, std::string_view media) {
  const auto it = std::find_if(taken.begin(), taken.end(), [media](const Taken& t) { return t.media == media; });
  return it == taken.end() ? nullptr : &*it;
}

// A body (or part, or CPIM content) as the stack gets it, or why not.
struct Piece {
  std::string why;
  int status = kBadRequest;
  std::string contentType;
  std::string body;
};

Piece refused(std::string why, int status = kBadRequest) { return {std::move(why), status, {}, {}}; }

// The Content-Type as written here: type and subtype, and the parameters
// of these names (in lower case) as they came.
std::string writtenType(const ContentType& type, std::initializer_list<std::string_view> kept) {
  std::string out = type.media();
  for (const ContentType::Parameter& parameter : type.parameters) {
    if (std::any_of(kept.begin(), kept.end(), [&](std::string_view name) { return equalsLower(parameter.name, name); })) {
      out += ";" + lowerAscii(parameter.name) + "=" + std::string(parameter.value);
    }
  }
  return out;
}

// Why a parameter the written Content-Type keeps is there more than once.
bool keptTwice(const ContentType& type, std::initializer_list<std::string_view> kept) {
  return std::any_of(kept.begin(), kept.end(), [&](std::string_view name) { return type.named(name).size() > 1; });
}

// Text whose every line is read alone: no control character but a tab.
bool isLineText(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return (byte < 0x20 && ch != '\t') || byte == 0x7F;
  });
}

// An SDP body (RFC 4566): lines "x=..." ended by CRLF (or LF), written
// with CRLF, blank lines left out.
Piece readSdp(std::string_view body) {
  if (!isUtf8(body)) return refused("an SDP body that is not UTF-8", kUnsupportedMediaType);
  std::string written;
  written.reserve(body.size() + 2);
  for (std::size_t from = 0; from < body.size();) {
    std::size_t end = body.find('\n', from);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=' || !isLineText(line)) {
      return refused("an SDP line that is no type=value");
    }
    written.append(line);
    written.append("\r\n");
  }
  if (written.empty()) return refused("an SDP body without a line");
  return {{}, kBadRequest, "application/sdp", std::move(written)};
}

// A refer NOTIFY's sipfrag (RFC 3515): its status line, written alone.
Piece readSipfrag(std::string_view body) {
  if (body.size() > kMaxSipfrag) return refused("a sipfrag of " + std::to_string(body.size()) + " bytes");
  std::string_view line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::optional<StartLine> start = readStartLine(line);
  const bool status = start && start->answer && start->status >= 100 && start->status <= 699;
  if (!status || line.size() > 12 + kMaxReason || !isUtf8(line) || !isLineText(line)) {
    return refused("a sipfrag that is no status line");
  }
  return {{}, kBadRequest, "message/sipfrag", std::string(line) + "\r\n"};
}

// Its charset, when given, reads text as UTF-8 does.
std::string charsetRefusal(const ContentType& type) {
  for (const ContentType::Parameter& charset : type.named("charset")) {
    if (!namesUtf8(unquoted(charset.value))) return "a charset other than UTF-8";
  }
  return {};
}

Piece readPiece(const Taken& taken, const ContentType& type, std::string_view value, std::string_view body,
                const Takes& takes, const DatagramLimits& limits);

// A CPIM message (RFC 3862): its headers, a blank line, the content's
// headers, a blank line and the content, of which the stack gets the
// content alone.
Piece readCpim(std::string_view body, const Takes& takes, const DatagramLimits& limits) {
  const std::size_t headersEnd = body.find("\r\n\r\n");
  if (headersEnd == std::string_view::npos || headersEnd == 0) return refused("a CPIM message without its headers");
  const std::size_t contentHeaders = headersEnd + 4;
  const std::size_t contentHeadersEnd = body.find("\r\n\r\n", contentHeaders);
  if (contentHeadersEnd == std::string_view::npos || contentHeadersEnd == contentHeaders) {
    return refused("a CPIM message without its content's headers");
  }
  std::optional<std::string_view> contentType;
  const std::string_view heads = body.substr(0, contentHeadersEnd + 2);
  for (std::size_t from = 0; from < heads.size();) {
    const std::size_t end = heads.find("\r\n", from);
    const std::string_view line = heads.substr(from, end - from);
    const bool content = from >= contentHeaders;
    from = end + 2;
    if (line.empty() && from == contentHeaders) continue;  // the blank line between
    if (!isLineText(line)) return refused("a control character in a CPIM header line");
    // The message's own headers are not handed on; the content's are read.
    if (!content) continue;
    const std::optional<HeaderLine> header = headerLine(line);
    if (!header) return refused("a CPIM header line without a name and colon");
    if (equalsLower(header->name, "content-type")) {
      if (contentType) return refused("a CPIM message with two Content-Types");
      contentType = header->value();
    }
  }
  if (!contentType) return refused("a CPIM message without a Content-Type", kUnsupportedMediaType);
  const std::optional<ContentType> type = readContentType(*contentType);
  const Taken* taken = type ? find(takes.wrapped, type->media()) : nullptr;
  if (taken == nullptr) return refused("a CPIM message of a kind the phone does not take", kUnsupportedMediaType);
  return readPiece(*taken, *type, *contentType, body.substr(contentHeadersEnd + 4), Takes{}, limits);
}

// A part's head as the stack gets it, its lines each ended by CRLF: the
// Content-Type given, its Content-ID and Content-Transfer-Encoding.
Piece writtenPartHead(std::string_view head, const std::string& contentType) {
  std::string written;
  bool contentId = false, transferEncoding = false;
  for (std::size_t from = 0; from < head.size();) {
    const std::size_t end = head.find("\r\n", from);
    const std::optional<HeaderLine> header = headerLine(head.substr(from, end - from));
    from = end + 2;
    if (!header) continue;  // the split passed none such
    const std::string_view value = header->value();
    if (isStackHeader(header->name, "content-type")) {
      written += "Content-Type: " + contentType + "\r\n";
    } else if (equalsLower(header->name, "content-id")) {
      const bool messageId = value.size() >= 3 && value.size() <= kMaxContentId && value.front() == '<' &&
                             value.back() == '>' && std::all_of(value.begin() + 1, value.end() - 1, [](char ch) {
                               return ch > ' ' && ch < 0x7F && ch != '<' && ch != '>';
                             });
      if (!messageId || contentId) return refused("a body part with a malformed Content-ID");
      contentId = true;
      written += "Content-ID: " + std::string(value) + "\r\n";
    } else if (equalsLower(header->name, "content-transfer-encoding")) {
      const std::string coding = lowerAscii(value);
      if (coding != "binary" && coding != "8bit" && coding != "7bit") {
        return refused("a body part in a Content-Transfer-Encoding", kUnsupportedMediaType);
      }
      if (transferEncoding) return refused("a body part with two Content-Transfer-Encodings");
      transferEncoding = true;
      written += "Content-Transfer-Encoding: " + coding + "\r\n";
    }
  }
  return {{}, kBadRequest, {}, std::move(written)};
}

// A multipart body: split as belle-sip splits it (multipart_body.h), each
// part read as what it is, and written anew. The parts come outer ones
// first; a multipart part's own parts follow it, one level deeper.
Piece readMultipart(const ContentType& type, std::string_view value, std::string_view body, const Takes& takes,
                    const DatagramLimits& limits) {
  std::vector<BodyPart> parts;
  if (std::string why = multipartRefusal(value, body, limits, &parts); !why.empty()) return refused(std::move(why));
  const std::initializer_list<std::string_view> kKept = {"type", "start", "boundary"};
  // The body of a multipart being written: its boundary, the head of the
  // part that holds it (none for the message's), what is written so far.
  struct Open {
    std::string boundary;
    std::string head;
    std::string written;
  };
  std::vector<Open> open{{std::string(type.named("boundary").front().value), {}, {}}};
  if (keptTwice(type, kKept)) return refused("a multipart Content-Type parameter given twice");
  auto add = [](Open& into, const std::string& head, const std::string& content) {
    into.written += "--" + into.boundary + "\r\n" + head + "\r\n" + content + "\r\n";
  };
  auto close = [&open, &add] {
    Open done = std::move(open.back());
    open.pop_back();
    add(open.back(), done.head, done.written + "--" + done.boundary + "--");
  };
  for (const BodyPart& part : parts) {
    while (open.size() > static_cast<std::size_t>(part.level)) close();
    if (!part.contentType) return refused("a body part without a Content-Type", kUnsupportedMediaType);
    const std::optional<ContentType> partType = readContentType(*part.contentType);
    const Taken* taken = partType ? find(takes.parts, partType->media()) : nullptr;
    if (taken == nullptr) return refused("a body part of a kind the phone does not take", kUnsupportedMediaType);
    if (taken->kind == Kind::multipart) {
      if (keptTwice(*partType, kKept)) return refused("a multipart Content-Type parameter given twice");
      Piece head = writtenPartHead(part.head, writtenType(*partType, kKept));
      if (!head.why.empty()) return head;
      open.push_back({std::string(partType->named("boundary").front().value), std::move(head.body), {}});
      continue;
    }
    // belle-sip's printing of a multipart body recursed without end on a
    // part of zero bytes (SIGSEGV, one datagram from any host): the stack
    // gets no such part.
    if (part.content.empty()) return refused("an empty body part");
    Piece read = readPiece(*taken, *partType, *part.contentType, part.content, Takes{}, limits);
    if (!read.why.empty()) return read;
    if (read.body.empty()) return refused("an empty body part");
    Piece head = writtenPartHead(part.head, read.contentType);
    if (!head.why.empty()) return head;
    add(open.back(), head.body, read.body);
  }
  while (open.size() > 1) close();
  return {{}, kBadRequest, writtenType(type, kKept), open.front().written + "--" + open.front().boundary + "--\r\n"};
}

Piece readPiece(const Taken& taken, const ContentType& type, std::string_view value, std::string_view body,
                const Takes& takes, const DatagramLimits& limits) {
  const std::string media(taken.media);
  switch (taken.kind) {
    case Kind::text:
      if (std::string why = charsetRefusal(type); !why.empty()) return refused(std::move(why), kUnsupportedMediaType);
      if (keptTwice(type, {"charset"})) return refused("a Content-Type parameter given twice");
      if (!isUtf8(body)) return refused("a text that is not UTF-8", kUnsupportedMediaType);
      return {{}, kBadRequest, writtenType(type, {"charset"}), std::string(body)};
    case Kind::typing:
    case Kind::xml: {
      if (std::string why = charsetRefusal(type); !why.empty()) return refused(std::move(why), kUnsupportedMediaType);
      if (keptTwice(type, {"charset"})) return refused("a Content-Type parameter given twice");
      XmlReading read = taken.kind == Kind::typing ? readTypingNotice(body) : readXmlDocument(body);
      if (!read.why.empty()) return refused(std::move(read.why), read.status);
      return {{}, kBadRequest, taken.kind == Kind::typing ? media : writtenType(type, {"charset"}),
              std::move(read.document)};
    }
    case Kind::summary:
      if (!isUtf8(body) || body.find('\0') != std::string_view::npos) {
        return refused("a message summary that is not UTF-8 text", kUnsupportedMediaType);
      }
      return {{}, kBadRequest, media, std::string(body)};
    case Kind::sipfrag:
      return readSipfrag(body);
    case Kind::sdp:
      return readSdp(body);
    case Kind::cpim:
      return readCpim(body, takes, limits);
    case Kind::multipart:
      return readMultipart(type, value, body, takes, limits);
  }
  return refused("a body of a kind the phone does not take", kUnsupportedMediaType);
}

struct Head {
  std::string_view method;  // the request's, or for an answer its CSeq's
  bool answer = false;
  std::string event;  // the event package, in lower case
  std::optional<std::string_view> contentType;
};

Head headOf(std::string_view head) {
  Head read;
  // An answer's body is read by the request it answers, as the stack
  // reads that: the CSeq's method.
  const std::optional<StartLine> start = startLineOf(head);
  read.answer = start && start->answer;
  if (read.answer) {
    if (const std::optional<CSeq> cseq = cseqOf(head)) read.method = cseq->method;
  } else if (start) {
    read.method = start->method;
  }
  if (const std::vector<std::string_view> event = headerValues(head, {"event", "o"}); !event.empty()) {
    read.event = lowerAscii(trimmedBlanks(event.front().substr(0, event.front().find(';'))));
  }
  if (const std::vector<std::string_view> type = headerValues(head, {"content-type", "c"}); !type.empty()) {
    read.contentType = type.front();
  }
  return read;
}

}  // namespace

BodyReading readBody(std::string_view head, std::string_view body, const DatagramLimits& limits) {
  const Head read = headOf(head);
  if (body.empty()) {
    // No body is read by the stack as one of no kind, but for plain text
    // and a session description (an empty offer): liblinphone read a
    // multipart/mixed of no boundary and no parts on a text and ended the
    // process (SIGSEGV in belle_sip_body_handler_get_headers, found by
    // fuzzing).
    if (!read.contentType) return {};
    const std::optional<ContentType> type = readContentType(*read.contentType);
    if (type && (type->media() == "text/plain" || type->media() == "application/sdp")) return {};
    return {{}, kBadRequest, std::string(), {}};
  }
  // These end a call or a ringing: a refusal would leave it up.
  const bool leaveOut = read.answer || read.method == "ACK" || read.method == "BYE" || read.method == "CANCEL";
  auto notTaken = [leaveOut](std::string why, int status) -> BodyReading {
    if (leaveOut) return {{}, kBadRequest, std::string(), {}};
    return {std::move(why), status, std::nullopt, {}};
  };
  if (!read.contentType) return notTaken("a body without a Content-Type", kUnsupportedMediaType);
  const Takes takes = takesOf(read.method, read.answer, read.event);
  const std::optional<ContentType> type = readContentType(*read.contentType);
  const Taken* taken = type ? find(takes.whole, type->media()) : nullptr;
  if (taken == nullptr) return notTaken("a body of a kind the phone does not take", kUnsupportedMediaType);
  Piece piece = readPiece(*taken, *type, *read.contentType, body, takes, limits);
  if (!piece.why.empty()) return notTaken(std::move(piece.why), piece.status);
  if (piece.contentType == *read.contentType && piece.body == body) return {};
  return {{}, kBadRequest, std::move(piece.contentType), std::move(piece.body)};
}

std::string withBodyRead(std::string_view head, const BodyReading& reading) {
  std::string out;
  out.reserve(head.size() + reading.body.size() + 64);
  for (std::size_t from = 0; from < head.size();) {
    std::size_t end = head.find("\r\n", from);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(from, end - from);
    const std::optional<HeaderLine> header = from == 0 ? std::nullopt : headerLine(line);
    from = end + 2;
    if (header && (isStackHeader(header->name, "content-type") || isStackHeader(header->name, "content-length"))) {
      continue;
    }
    out.append(line);
    out.append("\r\n");
  }
  const std::string type = reading.contentType.value_or("");
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(reading.body.size()) + "\r\n\r\n";
  out += reading.body;
  return out;
}

std::string acceptedBodies(std::string_view method) {
  std::vector<std::string_view> media;
  auto add = [&media](const Takes& takes) {
    for (const Taken& taken : takes.whole) {
      if (std::find(media.begin(), media.end(), taken.media) == media.end()) media.push_back(taken.media);
    }
  };
  if (method == "NOTIFY") {
    for (const std::string_view event : {"presence", "dialog", "message-summary", "check-sync", "refer"}) {
      add(takesOf(method, false, event));
    }
  } else {
    add(takesOf(method, false, {}));
  }
  std::string list;
  for (const std::string_view each : media) list += (list.empty() ? "" : ", ") + std::string(each);
  return list;
}

}  // namespace pjw
