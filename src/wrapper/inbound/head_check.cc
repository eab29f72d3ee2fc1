#include "head_check.h"

#include "head_scan.h"
#include "uri_cost.h"

namespace pjw {

HeadScan::HeadScan(std::string_view head, const DatagramLimits& limits)
    : head_(head), limits_(limits), start_(startLineOf(head)) {}

void HeadScan::beyond(std::string why, int status) {
  if (refusal_.empty()) {
    refusal_ = std::move(why);
    status_ = status;
  }
}

void HeadScan::unframed(std::string why) {
  if (unframed_.empty()) unframed_ = std::move(why);
}

void HeadScan::lengthFault(std::string why) {
  if (lengthFault_.empty()) lengthFault_ = std::move(why);
}

void HeadScan::write(const ScannedLine& at, std::string_view line) {
  if (written(at)) return;  // each line is one concern's
  written_.append(head_.substr(copied_, at.start - copied_));
  written_.append(line);
  copied_ = line.empty() ? at.next : at.start + at.line.size();
}

void HeadScan::remove(const ScannedLine& at) { write(at, {}); }

void HeadScan::append(std::string_view line) {
  written_.append(head_.substr(copied_));
  if (!written_.empty() && !written_.ends_with("\r\n")) written_.append("\r\n");
  written_.append(line).append("\r\n");
  copied_ = head_.size();
}

void HeadScan::finishWriting() {
  if (copied_ > 0) verdict_.written = written_.append(head_.substr(copied_));
}

HeadVerdict HeadScan::finish() {
  if (!lengthFault_.empty()) {
    verdict_.why = std::move(lengthFault_);
    verdict_.framed = false;
  } else if (!unframed_.empty()) {
    // A registrar frames what it relays by its one Content-Length: where it
    // says, the message ends.
    verdict_.why = std::move(unframed_);
    verdict_.framed = verdict_.contentLength.has_value();
  } else if (!refusal_.empty()) {
    verdict_.why = std::move(refusal_);
    verdict_.framed = true;
    verdict_.status = status_;
  }
  return std::move(verdict_);
}

std::string unfoldedHead(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  const std::size_t startEnd = head.find("\r\n");
  if (startEnd == std::string_view::npos) return std::string(head);
  // The start line and the first line after it stay apart.
  std::size_t copied = startEnd + 2;
  out.append(head.substr(0, copied));
  for (std::size_t at = head.find("\r\n", copied); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && isBlank(head[at + 2])) {
      out.append(head.substr(copied, at - copied));  // the line break goes; its blanks stay (one space to SIP)
      copied = at + 2;
    }
  }
  out.append(head.substr(copied));
  return out;
}

HeadVerdict checkHead(std::string_view head, const DatagramLimits& limits) {
  HeadScan scan(head, limits);
  // belle-sip looks for the end of the head with strstr (behind a NUL it
  // never finds it and joins what follows to it), and for a message start
  // further on when the first line is none. No head may hold a NUL; a
  // body may.
  if (head.find('\0') != std::string_view::npos) scan.unframed("a NUL byte in the head");
  if (!scan.start()) scan.unframed("no SIP start line");
  if (head.size() > limits.head) scan.beyond("a head longer than " + std::to_string(limits.head));
  UriCost cost(limits, [&scan](std::string why) { scan.beyond(std::move(why)); });
  NumbersState numbers;
  DialogState dialog;
  ViasState vias{.topSeen = !scan.request()};
  ChallengesState challenges;
  AnswerState answer;
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t eol = head.find("\r\n", pos);
    ScannedLine at;
    at.line = head.substr(pos, eol - pos);
    at.start = pos;
    at.next = eol == std::string_view::npos ? head.size() : eol + 2;
    pos = at.next;
    if (++lines == limits.headerLines + 2) scan.beyond("more than " + std::to_string(limits.headerLines) + " header lines");
    if (at.start == 0) {
      if (scan.start()) {
        cost.startHeader("");
        cost.read(at.line);
      }
      continue;
    }
    // belle-sip cannot parse a line that is no header line (a name that is
    // no token stops its parse at the start), and a TCP connection that
    // carried one (with folded lines) crashed it when it was closed.
    const std::optional<HeaderLine> header = headerLine(at.line);
    if (!header) {
      scan.beyond("a header line without a name and colon");
      continue;
    }
    at.header = *header;
    noteAnswerLine(scan, answer, at);
    if (UriCost::carriesUris(at.header.name)) {
      cost.startHeader(at.header.name);
      cost.read(at.header.text);
    }
    checkFramingLine(scan, at);
    checkNumbersLine(scan, numbers, at);
    checkDialogLine(scan, dialog, at);
    checkViasLine(scan, vias, at);
    checkChallengesLine(scan, challenges, at);
    // Every other line as the engine writes one: its name, a colon, one
    // space and the value read. belle-sip's own parsers of some headers
    // take no tab after the colon (legal SIP): a text whose
    // "Content-Type:<tab>text/plain" passed the check lost its
    // Content-Type in the stack and was answered 500.
    if (!scan.written(at)) {
      std::string canonical = std::string(at.header.name) + ":";
      if (!at.header.value().empty()) canonical.append(" ").append(at.header.value());
      if (canonical != at.line) scan.write(at, canonical);
    }
  }
  cost.endHeader();
  checkFramingEnd(scan, lines);
  checkAnswerEnd(scan, answer, challenges);
  checkNumbersEnd(scan, numbers);
  scan.finishWriting();
  leaveOutOfAnswer(scan);
  return scan.finish();
}

}  // namespace pjw
