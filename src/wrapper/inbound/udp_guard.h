#pragma once
// Puts admitDatagram (datagram_filter.h) between belle-sip and its UDP
// socket: belle-sip's calls of bctbx_recvfrom are redirected to
// a reader that takes each datagram whole, checks it (also that the stack
// will read it as one whole message, stack_framing.h), and hands on only
// what passes, its head unfolded and its times written anew
// (stack_numbers.h). A message refused while framed soundly
// reaches the stack as its stand-in (refusal_stand_in.h); any other dropped
// datagram reads as a keep-alive. The sender of every
// datagram read is recorded (packet_source.h). An answer in a datagram
// reaches the stack only when it answers a request the phone sent in one
// (its calls of bctbx_sendto are redirected to note their branches).
#include <functional>
#include <string>

namespace pjw {

// Redirects belle-sip's receive and send calls; true once they are
// redirected (also when an earlier call did it), else `missing` names what
// could not be.
// Called on the engine thread before the core starts; `onDrop` is called on
// that thread with a line for the log for each dropped datagram ("dropped a
// datagram: " and why) and each taken without a part of it ("took a
// datagram without " and what).
bool installUdpGuard(std::function<void(const std::string& line)> onDrop, std::string* missing = nullptr);

}  // namespace pjw
