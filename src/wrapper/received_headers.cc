/*
 * Keeps recent SIP messages' headers as printed text, so that they can be looked up without the
 * stack's message objects. rememberReceived files the headers, the From address and, for a
 * request, a body containing a NUL under a key; receivedMessage rebuilds that key from its
 * arguments and returns a copy. The queue is bounded and drops its oldest entry, so a late lookup
 * may find nothing.
 */
#include "received_headers.h"

#include <strings.h>

#include <cstdlib>
#include <deque>
#include <sstream>
#include <string_view>

#include "inbound/request_screen.h"

namespace pjw {
namespace {

struct Received {
  std::string key;
  ReceivedMessage message;
};

// Engine thread only; the newest last.
std::deque<Received> remembered;

// Call-ID, CSeq number and method, and the answer's code.
std::string keyOf(const std::string& callId, unsigned long seq, const std::string& method, std::optional<int> code) {
  // An INVITE, its 180 and its 200 share Call-ID and CSeq; the last part keeps them apart: "1
  // INVITE" is followed by "request", "180" or "200".
  return callId + "\n" + std::to_string(seq) + " " + method + "\n" + (code ? std::to_string(*code) : "request");
}

// Builds a new address from display name and URI alone, so the From header's tag and other header
// parameters stay out of the text.
std::string nameAddrOf(const belle_sip_header_from_t* from) {
  const belle_sip_header_address_t* address = BELLE_SIP_HEADER_ADDRESS(from);
  const belle_sip_uri_t* uri = belle_sip_header_address_get_uri(address);
  if (uri == nullptr) return {};
  return printedOnce(BELLE_SIP_OBJECT(belle_sip_header_address_create(
      belle_sip_header_address_get_displayname(address), BELLE_SIP_URI(belle_sip_object_clone(BELLE_SIP_OBJECT(uri))))));
}

}  // namespace

// Takes a freshly made object nobody holds a reference to: the ref and unref around the printing
// free it, so the caller must not use it afterwards.
std::string printedOnce(belle_sip_object_t* made) {
  belle_sip_object_ref(made);
  char* text = belle_sip_object_to_string(made);
  std::string printed = text ? text : "";
  belle_sip_free(text);
  belle_sip_object_unref(made);
  return printed;
}

std::vector<PrintedHeader> printedHeaders(const belle_sip_message_t* message, bool dropSourceHeader) {
  std::vector<PrintedHeader> headers;
  auto print = [](belle_sip_header_t* header) {
    char* line = belle_sip_object_to_string(header);
    std::string text = line ? line : "";
    belle_sip_free(line);
    return text;
  };
  // The screen's own source header comes first, whatever the sender put
  // before it.
  if (!dropSourceHeader) {
    if (belle_sip_header_t* source = belle_sip_message_get_header(message, kSourceHeader)) {
      headers.emplace_back(kSourceHeader, print(source));
    }
  }
  std::size_t bytes = 0;
  // belle-sip adds the Content-Type and Content-Length of the body handler
  // it makes for a multipart body to the message's own, which the gates
  // let through once (a resource list's NOTIFY showed both twice): a
  // second line equal to the first is the same header.
  std::string bodyLines[2];
  belle_sip_list_t* all = belle_sip_message_get_all_headers(message);
  for (belle_sip_list_t* it = all; it != nullptr && headers.size() < kMaxHeaders; it = it->next) {
    auto* header = static_cast<belle_sip_header_t*>(it->data);
    const char* name = belle_sip_header_get_name(header);
    // A header of this name is skipped here in either case: the source header was handled above,
    // and with dropSourceHeader none may appear.
    if (name == nullptr || strcasecmp(name, kSourceHeader) == 0) continue;
    std::string text = print(header);
    const int body = strcasecmp(name, "Content-Type") == 0 ? 0 : strcasecmp(name, "Content-Length") == 0 ? 1 : -1;
    if (body >= 0) {
      // Only a repeat of the first line is dropped; a second Content-Type with another value is
      // still listed.
      if (bodyLines[body] == text) continue;
      if (bodyLines[body].empty()) bodyLines[body] = text;
    }
    // Stops at the first header over the limit, so smaller ones after it are left out too. The
    // source header is not counted in these bytes.
    if (bytes + text.size() > kMaxHeaderBytes) break;
    bytes += text.size();
    headers.emplace_back(name, std::move(text));
  }
  belle_sip_list_free(all);
  return headers;
}

void rememberReceived(const belle_sip_message_t* message) {
  auto* callId = belle_sip_message_get_header_by_type(message, belle_sip_header_call_id_t);
  auto* cseq = belle_sip_message_get_header_by_type(message, belle_sip_header_cseq_t);
  if (callId == nullptr || cseq == nullptr) return;
  const char* id = belle_sip_header_call_id_get_call_id(callId);
  const char* method = belle_sip_header_cseq_get_method(cseq);
  std::optional<int> code;
  if (BELLE_SIP_OBJECT_IS_INSTANCE_OF(message, belle_sip_response_t)) {
    code = belle_sip_response_get_status_code(BELLE_SIP_RESPONSE(message));
  }
  std::string key = keyOf(id ? id : "", belle_sip_header_cseq_get_seq_number(cseq), method ? method : "", code);
  // A retransmission replaces what an earlier copy left.
  for (auto it = remembered.begin(); it != remembered.end(); ++it) {
    if (it->key == key) {
      remembered.erase(it);
      break;
    }
  }
  ReceivedMessage kept{printedHeaders(message, code.has_value()), {}, {}};
  if (auto* from = belle_sip_message_get_header_by_type(message, belle_sip_header_from_t)) kept.from = nameAddrOf(from);
  if (!code) {
    auto* writable = const_cast<belle_sip_message_t*>(message);  // belle-sip's getter is not const
    if (const char* body = belle_sip_message_get_body(writable)) {
      // The view takes the stated size, since reading the body as a C string would stop at the
      // very NUL looked for.
      const std::string_view text(body, belle_sip_message_get_body_size(message));
      if (text.find('\0') != std::string_view::npos) kept.bodyWithNul = text;
    }
  }
  remembered.push_back({std::move(key), std::move(kept)});
  while (remembered.size() > kRememberedMessages) remembered.pop_front();
}

std::optional<ReceivedMessage> receivedMessage(const std::string& callId, const std::string& cseq,
                                               std::optional<int> code) {
  // Reads a CSeq value such as "20 INVITE" as 20 and INVITE; text without both gives no result.
  std::istringstream in(cseq);
  unsigned long seq = 0;
  std::string method;
  if (!(in >> seq >> method)) return std::nullopt;
  const std::string key = keyOf(callId, seq, method, code);
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
    if (it->key == key) return it->message;
  }
  return std::nullopt;
}

void forgetReceived() { remembered.clear(); }

}  // namespace pjw
