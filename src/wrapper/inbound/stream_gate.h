#pragma once
// The per-message check of datagrams (datagram_filter.h) for the stream
// transports: TCP, and TLS once decrypted.
//
// Over a stream, belle-sip parsed whatever the registrar relayed: a 10,000
// character URI held the engine thread for seconds. The gate frames the
// stream itself (head, then as many body bytes as its Content-Length says)
// and hands the stack each message whose head, unfolded, passes the limits
// (a head may be 32 KiB of 256 lines here, a datagram's 8 KiB of 128; a
// body 512 KiB), that the stack parses as the gate framed it
// (stack_framing.h; a request line not seen to parse on the stream before
// is tried), and whose whole body passes the body check (multipart_body.h:
// belle-sip splits a multipart body as it reads it). A message that is
// framed soundly but refused (a limit, a header line without a colon, a
// head the stack cannot parse, a Content-Encoding, a body the stack would
// split wrongly) reaches the stack as its stand-in (refusal_stand_in.h) or
// is left out, its body with it, and the connection goes on: where a head
// has one Content-Length that is a sound number, the message ends there
// however wrong it is otherwise (a NUL in its head, a Transfer-Encoding, no
// start line), as the registrar that relayed it framed it. Only a message
// whose end cannot be known (a Content-Length that is no number, two of
// them or one beyond 8 MiB; a NUL, a Transfer-Encoding or no start line
// without one; a head beyond 64 KiB) ends the stream: whatever its body
// holds would otherwise be read as the next message, as the sender's own
// (RFC 3261, 18.3). The connection is closed, and the account connects
// again; so it is when a message has not come whole in kMessageTime. The
// times the stack computes with are handed on written anew
// (stack_numbers.h). Every refusal is reported.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

// One direction of one connection: bytes in, the bytes the stack may read
// out.
class StreamGate {
 public:
  // The longest head kept while it is incomplete; a longer one ends the
  // stream.
  static constexpr std::size_t kMaxPendingHead = 64 * 1024;

  // Takes received bytes; appends what the stack may read to `out`: whole
  // messages (a body only once all of it came and passed), keep-alives and
  // stand-ins. Once the stream has ended, nothing more is taken.
  void take(std::string_view in, std::string& out, const std::function<void(const std::string&)>& dropped);
  // Bytes of a message taken but not handed on yet (its head, or its head
  // and the body gathered so far).
  std::size_t pending() const { return head_.size() + lines_.size() + body_.size(); }
  // A message's framing could not be trusted: nothing after it may reach
  // the stack, and the connection is to be closed.
  bool ended() const { return ended_; }
  // Ends the stream for `why` (reported once).
  void endStream(const std::string& why, const std::function<void(const std::string&)>& dropped);
  // Since the last 2xx to a REGISTER handed on, no answer to another
  // request the phone wrote on this stream after it came: a close right now is the
  // registrar's, right after a registration. An answer to another request
  // of the phone's (kamailio's 478 to a SUBSCRIBE it cannot relay, then a
  // close) makes it not; requests of the peer and answers to nothing the
  // phone asked (a 100 after the 200, an answer to a request never sent)
  // leave it: such stray answers made it register again at once, 2,000
  // times in 5 s.
  bool lastAnswerWasRegistration() const { return lastAnswerWasRegistration_; }
  // The phone wrote `written` on this stream (a whole message or its
  // first part): a request other than REGISTER is noted by its top Via's
  // branch, which answers to it carry.
  void noteOwnWrite(std::string_view written);

  // How long a message may take to come whole, from its first byte to the
  // last of its body. Every message behind it on the connection waits for
  // it: a head that announced 512 KiB and then dripped its body held them
  // all without end. A registrar relays a message once it has it whole, and
  // 512 KiB take 8 s at 512 kbit/s.
  static constexpr std::chrono::seconds kMessageTime{10};
  // A message has taken longer than kMessageTime by `now`.
  bool overdue(std::chrono::steady_clock::time_point now) const {
    return !ended_ && messageSince_ && now - *messageSince_ > kMessageTime;
  }
  // Then the stream ends: the framing of a connection whose message never
  // ends cannot be trusted. The connection is closed, and the account
  // registers again on a new one.
  void endIfOverdue(std::chrono::steady_clock::time_point now, const std::function<void(const std::string&)>& dropped);

 private:
  // Request lines the stack parsed before on this stream: the registrar's
  // requests name the phone's contact in a few ways (a parse costs the
  // stack's own, about half a millisecond).
  static constexpr std::size_t kParsedStarts = 8;

  void finishHead(std::string& out, const std::function<void(const std::string&)>& dropped);
  void finishMessage(std::string& out, const std::function<void(const std::string&)>& dropped);
  // Hands on the message whose head lines (without the blank line) and body
  // passed; `registrationAnswer`: a 2xx answer to a REGISTER.
  void handOn(const std::string& lines, const std::string& body, bool registrationAnswer, std::string& out);
  // The stand-in of a message refused for `why` (its body is left out by
  // the caller), or nothing.
  void refuse(const std::string& lines, const std::string& why, int status, std::string& out,
              const std::function<void(const std::string&)>& dropped);
  // The stack is known to parse a head with this start line, as checkHead
  // passed it, as framed here.
  bool parsesAsFramed(std::string_view start) const;

  std::string head_;   // a head not yet complete
  // The head of the message whose body is gathered (empty while a refused
  // message's body is left out; its body is read by it, received_body.h),
  // and whether it is a 2xx answer to a REGISTER.
  std::string lines_;
  bool registrationAnswer_ = false;
  std::string body_;
  std::size_t bodyLeft_ = 0;
  bool ended_ = false;
  bool lastAnswerWasRegistration_ = false;
  // When the first byte of the message under way came (none between messages).
  std::optional<std::chrono::steady_clock::time_point> messageSince_;
  std::vector<std::string> parsedStarts_;
  // The branches of the phone's latest requests other than REGISTER on
  // this stream since the last registration's 200, the newest last.
  static constexpr std::size_t kOwnBranches = 16;
  std::vector<std::string> ownBranches_;
};

// Redirects belle-sip's stream reads and writes (TCP, the plain text of
// TLS and the TLS layer's own), its freeing of TLS sessions and its poll,
// through the gate; the peer of every message handed on is recorded
// (packet_source.h). Whether a connection carries TLS is decided by what
// it was opened for (the TLS layer reads and writes it), whether it is
// belle-sip's HTTP client's by the phone's own first bytes on it (an HTTP
// request): never by what arrives on it. Every other connection is gated,
// also those the stack opens itself (a BYE to a caller's Contact). `onDrop`
// gets a line for the log: why something was left out or a connection
// closed ("left out a stream message: " and why), or what a message taken
// was taken without ("took a stream message without " and what). True once every
// redirect is in place; else `missing` names the functions that could not
// be redirected, and the gate must not be relied on.
bool installStreamGate(std::function<void(const std::string& line)> onDrop, std::string* missing = nullptr);

// belle-sip's poll, through the gate (a connection whose messages came whole
// is readable though its socket is not), reports what it found ready to
// the observer (stack_wait.h). Engine thread.
void setStackPollObserver(void (*observer)(int ready));

// Engine thread: whether a stream connection was closed by its peer right
// after the 2xx answer to a REGISTER it carried (no other answer read on
// it since; requests of the peer may have come) within `within`, or the
// gate ended the stream there for what the peer sent. Such a close is told
// once; closes after another answer never.
bool takeCloseAfterRegistration(std::chrono::steady_clock::duration within);

}  // namespace pjw
