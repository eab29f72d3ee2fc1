#pragma once
// What checkHead's concerns share while they read one head (head_check.h):
// the start line, the verdict so far, and the head as the stack is to read
// it. Each concern is told every header line once, in the head's order,
// and the end of the head; the first refusal noted is the one told. Only
// the engine's head checks use it.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "head_check.h"
#include "sip_fields.h"
#include "sip_text.h"

namespace pjw {

// One header line of the head under check, where it stands.
struct ScannedLine {
  std::string_view line;  // without its CRLF
  std::size_t start = 0;  // in the head
  std::size_t next = 0;   // where the next line starts (after the CRLF)
  HeaderLine header;
};

class HeadScan {
 public:
  HeadScan(std::string_view head, const DatagramLimits& limits);

  std::string_view head() const { return head_; }
  const DatagramLimits& limits() const { return limits_; }
  // The start line as read; nothing when the head has no SIP start line.
  const std::optional<StartLine>& start() const { return start_; }
  bool answer() const { return start_ && start_->answer; }
  bool request() const { return start_ && !start_->answer; }

  HeadVerdict& verdict() { return verdict_; }
  const HeadVerdict& verdict() const { return verdict_; }

  // A limit passed or a value refused: the message is framed soundly and
  // answered through its stand-in (`status` for a request). The first is
  // kept; the scan goes on, as a fault of the framing further on still
  // makes the message one whose end is not known.
  void beyond(std::string why, int status = kBadRequest);
  // Faults that hide where the message ends unless a sound Content-Length
  // says it; and a Content-Length that is itself unsound.
  void unframed(std::string why);
  void lengthFault(std::string why);
  bool lengthFaulted() const { return !lengthFault_.empty(); }

  // The line as the stack is to read it, in place of `at`; an empty line
  // takes it out of the head with its CRLF.
  void write(const ScannedLine& at, std::string_view line);
  void remove(const ScannedLine& at);
  // Whether a concern wrote or removed the line already.
  bool written(const ScannedLine& at) const { return copied_ > at.start; }
  // Appends a header line (without CRLF) at the end of the head.
  void append(std::string_view line);

  // Once every line was read: the head written anew, when any line was,
  // becomes the verdict's `written` (which answer_policies.cc may still
  // cut); then the verdict, with the refusal noted first.
  void finishWriting();
  HeadVerdict finish();

 private:
  std::string_view head_;
  const DatagramLimits& limits_;
  std::optional<StartLine> start_;
  HeadVerdict verdict_;
  std::string refusal_;
  int status_ = kBadRequest;
  std::string unframed_;
  std::string lengthFault_;
  std::string written_;
  std::size_t copied_ = 0;
};

// The concerns, each with its state for one head.

// The framing: Transfer-Encoding, Content-Encoding, Content-Type,
// Content-Length; a request without header lines (head_framing.cc).
void checkFramingLine(HeadScan& scan, const ScannedLine& at);
void checkFramingEnd(HeadScan& scan, std::size_t lines);

// The times and counts the stack computes with, and the CSeq's method
// (head_numbers.cc).
struct NumbersState {
  bool expiresSeen = false;
  bool cseqSeen = false;
};
void checkNumbersLine(HeadScan& scan, NumbersState& state, const ScannedLine& at);
void checkNumbersEnd(HeadScan& scan, const NumbersState& state);

// The Call-ID and a request's Replaces (head_dialog.cc).
struct DialogState {
  bool replacesSeen = false;
};
void checkDialogLine(HeadScan& scan, DialogState& state, const ScannedLine& at);

// The Vias: the top one read strictly, the ones below as far as the stack
// reads them (head_vias.cc).
struct ViasState {
  bool topSeen = false;  // a request's top Via says where its answers go
  bool viaSeen = false;
  bool lowerLeftOut = false;
};
void checkViasLine(HeadScan& scan, ViasState& state, const ScannedLine& at);

// The challenges of a 401 or 407 (head_challenges.cc).
struct ChallengesState {
  int answerable = 0;
};
void checkChallengesLine(HeadScan& scan, ChallengesState& state, const ScannedLine& at);

// The answers the phone refuses or takes without a part (answer_policies.cc).
struct AnswerState {
  // The headers every answer carries (RFC 3261, 8.2.6.2), full or compact.
  std::array<bool, 5> carried{};
};
void noteAnswerLine(HeadScan& scan, AnswerState& state, const ScannedLine& at);
void checkAnswerEnd(HeadScan& scan, const AnswerState& state, const ChallengesState& challenges);
// After the head is written: what of an answer is left out.
void leaveOutOfAnswer(HeadScan& scan);

}  // namespace pjw
