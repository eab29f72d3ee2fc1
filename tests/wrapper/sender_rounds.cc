/*
 * Sends MESSAGE requests in batches through the registrar, each with its own Call-ID and From
 * user, and paces them by the answers. send() joins up to kBatch requests into one write, then
 * polls answeredOk() for the batch's last Call-ID before it clears the history and builds the
 * next. The total in sent_ carries over between calls, so names do not repeat.
 */
#include "sender_rounds.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "raw_sip.h"
#include "stream_refusals.h"

namespace wrapper_test {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 50;

// The first response with this Call-ID decides: a code other than 200 gives false, just as no
// response does.
bool answeredOk(const StandInRegistrar& registrar, const std::string& callId) {
  for (const auto& m : registrar.received()) {
    if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return std::atoi(m.text.c_str() + 8) == 200;
  }
  return false;
}

}  // namespace

bool SenderRounds::send(int count, long refreshSeconds) {
  const std::string kind = refreshSeconds > 0 ? "typing" : "text";
  for (int done = 0; done < count; done += kBatch) {
    std::string batch;
    std::string last;
    for (int i = 0; i < kBatch && done + i < count; ++i) {
      last = "sender-" + kind + "-" + std::to_string(sent_ + i);
      std::string request;
      if (refreshSeconds > 0) {
        request = relayedRequest("MESSAGE", userUri_, last, {"Content-Type: application/im-iscomposing+xml"},
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                 "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state>"
                                 "<contenttype>text/plain</contenttype><refresh>" +
                                     std::to_string(refreshSeconds) + "</refresh></isComposing>");
      } else {
        request = relayedRequest("MESSAGE", userUri_, last, {"Content-Type: text/plain"}, "hello from " + last);
      }
      // This text must occur exactly in the built request, since replace() throws
      // std::out_of_range when find() returns npos.
      const std::string from = "From: <sip:caller@example.org>";
      request.replace(request.find(from), from.size(), "From: <sip:" + last + "@example.org>");
      batch += request;
    }
    if (!registrar_.write(batch)) return false;
    // A count of 120 adds 50, 50, then 20; adding before the wait keeps a timed-out batch's names
    // from being reused.
    sent_ += std::min(kBatch, count - done);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!answeredOk(registrar_, last)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    // A registrar that runs for weeks keeps no history, nor does the host.
    registrar_.forgetReceived();
    if (!keepEvents_) driver_.forgetEvents();
  }
  return true;
}

}  // namespace wrapper_test
