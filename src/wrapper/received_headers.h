#pragma once
// Every header of the SIP messages the stack received lately, as belle-sip
// printed them.
//
// liblinphone hands out a received message's headers by name only, so the
// engine could report only names it knew beforehand. The request screen
// (request_screen.h) sees each received request, and each answer to the
// stack's own requests, before liblinphone does and keeps its headers here;
// the events find them again by Call-ID and CSeq (and status code, for an
// answer), which liblinphone does hand out.
//
// Bounded against a peer that sends many or long headers: at most
// kMaxHeaders headers and kMaxHeaderBytes bytes of one message are kept
// (the rest is left out), and only the last kRememberedMessages messages.
// Only the screen's own "X-Pjw-Received-From" header, on requests, says
// where a message came from: it comes first and outside the bounds, and an
// answer keeps none.
#include <belle-sip/belle-sip.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pjw {

inline constexpr std::size_t kMaxHeaders = 128;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kRememberedMessages = 32;

// A header's name and its whole line ("Name: value").
using PrintedHeader = std::pair<std::string, std::string>;

// The headers of a message, within the bounds above; the source header
// first, or left out when `dropSourceHeader`.
std::vector<PrintedHeader> printedHeaders(const belle_sip_message_t* message, bool dropSourceHeader);

// The print of a belle-sip object the caller just made; the object goes.
std::string printedOnce(belle_sip_object_t* made);

// Engine thread: keeps the headers of a received request or answer.
void rememberReceived(const belle_sip_message_t* message);

struct ReceivedMessage {
  std::vector<PrintedHeader> headers;
  // The From header's name-addr without its tag, port and parameters
  // kept (liblinphone's addresses drop the port).
  std::string from;
  // The whole body of a request whose body holds a NUL byte (liblinphone
  // hands its texts out as C strings, which end there); else empty.
  std::string bodyWithNul;
};

// The received request (no `code`) or answer whose Call-ID and CSeq
// ("1 MESSAGE") are given; none when it was not kept.
std::optional<ReceivedMessage> receivedMessage(const std::string& callId, const std::string& cseq,
                                               std::optional<int> code);

// Forgets every message (a new core).
void forgetReceived();

}  // namespace pjw
