// The engine's reading of received bodies (src/wrapper/received_body.h).
// The input's first byte picks the message (a MESSAGE, a NOTIFY of one of
// the phone's event packages, an INVITE, an ACK, an answer...), its first
// line is the Content-Type value and the rest the body. Each reading must
// end quickly without a fault; what the engine writes must read as it is
// when read again, and belle-sip must split a multipart body it wrote into
// parts that each have a Content-Type. A difference stops the fuzzer.
#include <belle-sip/belle-sip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inbound/received_body.h"
#include "stack_turn.h"

namespace {

const char* const kHeads[] = {
    "MESSAGE sip:a@h SIP/2.0\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\nEvent: presence\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\nEvent: dialog\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\no: message-summary\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\nEvent: check-sync\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\nEvent: refer\r\n",
    "NOTIFY sip:a@h SIP/2.0\r\nEvent: x-resume\r\n",
    "INVITE sip:a@h SIP/2.0\r\n",
    "ACK sip:a@h SIP/2.0\r\n",
    "BYE sip:a@h SIP/2.0\r\n",
    "OPTIONS sip:a@h SIP/2.0\r\n",
    "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n",
    "SIP/2.0 200 OK\r\nCSeq: 1 MESSAGE\r\n",
};

// The boundary of a Content-Type value the engine wrote.
std::string boundaryOf(std::string_view type) {
  const std::size_t at = type.find(";boundary=");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = type.substr(at + 10);
  return std::string(rest.substr(0, rest.find(';')));
}

// belle-sip splits the multipart body the engine wrote into parts that all
// carry a Content-Type.
void expectStackSplits(const std::string& type, const std::string& body) {
  if (type.rfind("multipart/", 0) != 0) return;
  const std::string boundary = boundaryOf(type);
  if (boundary.empty()) __builtin_trap();
  belle_sip_multipart_body_handler_t* split =
      belle_sip_multipart_body_handler_new_from_buffer(body.data(), body.size(), boundary.c_str());
  if (split == nullptr) __builtin_trap();
  belle_sip_object_ref(split);
  const belle_sip_list_t* parts = belle_sip_multipart_body_handler_get_parts(split);
  if (parts == nullptr) __builtin_trap();
  for (const belle_sip_list_t* it = parts; it != nullptr; it = it->next) {
    bool typed = false;
    for (const belle_sip_list_t* h = belle_sip_body_handler_get_headers(static_cast<belle_sip_body_handler_t*>(it->data));
         h != nullptr; h = h->next) {
      typed = typed || std::string_view(belle_sip_header_get_name(static_cast<belle_sip_header_t*>(h->data))) ==
                           "Content-Type";
    }
    if (!typed) __builtin_trap();
  }
  belle_sip_object_unref(split);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  belle_sip_set_log_level(BELLE_SIP_LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const StackTurn turn;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) return 0;
  std::string_view type = input.substr(0, lineEnd);
  if (!type.empty() && type.back() == '\r') type.remove_suffix(1);
  // A header value holds no line break (the gates unfold the head first).
  if (type.find_first_of("\r\n") != std::string_view::npos) return 0;
  const std::string head = std::string(kHeads[data[0] % (sizeof kHeads / sizeof kHeads[0])]) + "Content-Type: " +
                           std::string(type) + "\r\n";
  const std::string_view body = input.substr(lineEnd + 1);
  const pjw::BodyReading read = pjw::readBody(head, body, {});
  // No body: nothing is read, the head passes as it came.
  if (body.empty()) return 0;
  if (!read.why.empty()) return 0;
  if (!read.contentType) {
    // Taken as it came: it was already in the form the engine writes.
    expectStackSplits(std::string(type), std::string(body));
    return 0;
  }
  // Read again, what the engine wrote is taken as it is.
  const std::string message = pjw::withBodyRead(head, read);
  const std::size_t blank = message.find("\r\n\r\n");
  if (blank == std::string::npos) __builtin_trap();
  const pjw::BodyReading again = pjw::readBody(message.substr(0, blank + 2), message.substr(blank + 4), {});
  if (!again.why.empty() || again.contentType) __builtin_trap();
  expectStackSplits(*read.contentType, read.body);
  return 0;
}
