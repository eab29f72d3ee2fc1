// Text messages: "sendMessage", "sendMessageTypingIndication",
// "queryOptions" and the message events.
#include <algorithm>
#include <strings.h>

#include "engine.h"
#include "linphone_text.h"
#include "received_headers.h"
#include "received_texts.h"
#include "sip_message.h"

namespace pjw {
namespace {

constexpr int kNoAccount = 503;
// The answer to a text the engine took itself.
constexpr int kTaken = 200;

// U+FFFD, the replacement character, for each NUL.
std::string textWithoutNul(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if (ch == '\0') out += "\xEF\xBF\xBD";
    else out += ch;
  }
  return out;
}

// The address liblinphone names a text's sender or recipient by: scheme,
// user and host of the URI, its port and parameters left out.
std::string identityOf(const belle_sip_header_address_t* address) {
  const belle_sip_uri_t* uri = address ? belle_sip_header_address_get_uri(address) : nullptr;
  const char* host = uri ? belle_sip_uri_get_host(uri) : nullptr;
  if (host == nullptr) return {};
  belle_sip_uri_t* bare = belle_sip_uri_create(belle_sip_uri_get_user(uri), host);
  belle_sip_uri_set_secure(bare, belle_sip_uri_is_secure(uri));
  return printedOnce(BELLE_SIP_OBJECT(bare));
}

}  // namespace

OutOfDialogRequest Engine::ownRequest(const Account& account, const std::string& method,
                                        const std::string& target) {
  const LinphoneAccountParams* params = linphone_account_get_params(account.account);
  OutOfDialogRequest request;
  request.method = method;
  request.target = target;
  request.from = addressText(linphone_account_params_get_identity_address(params));
  // The account's routes, else its registrar: the way its calls take.
  for (const bctbx_list_t* it = linphone_account_params_get_routes_addresses(params); it; it = it->next) {
    request.routes.push_back(addressText(static_cast<const LinphoneAddress*>(it->data)));
  }
  if (request.routes.empty()) request.routes.push_back(addressText(linphone_account_params_get_server_address(params)));
  const char* userAgent = linphone_core_get_user_agent(core_);
  request.userAgent = userAgent ? userAgent : "";
  return request;
}

void Engine::doSendMessage(const Json& r) {
  const std::string target = r.value("target", std::string());
  const std::string msgId = r.value("msgId", std::string());
  const int accId = r.value("accId", -1);
  auto result = [this, accId, msgId, target](int status, const std::string& reason, const Json& answer) {
    emit({{"what", "onMessageStatus"}, {"accId", accId}, {"msgId", msgId}, {"to", target},
          {"status", status}, {"reason", reason}, {"message", answer}});
  };
  Account* account = findAccount(r);
  if (account == nullptr) {
    result(kNoAccount, "no account", nullptr);
    return;
  }
  // liblinphone's chat rooms would drop the target's port and transport and
  // report any refusal as 408: the MESSAGE goes out on belle-sip's layer.
  OutOfDialogRequest request = ownRequest(*account, "MESSAGE", target);
  request.contentType = r.value("mimeType", std::string());
  request.body = r.value("text", std::string());
  sendOutOfDialog(request, [result](const OutOfDialogResult& answer) {
    result(answer.code, answer.reason, answer.response ? answerMessage(answer.response) : Json(nullptr));
  });
}

int Engine::defaultAccountId() {
  LinphoneAccount* account = linphone_core_get_default_account(core_);
  const Account* a = account ? findAccount(account) : nullptr;
  return a ? a->id : -1;
}

void Engine::emitText(const HeaderLookup& lookup, const std::string& sender, const std::string& to,
                      const std::string& contentType, const std::string& text) {
  // liblinphone's address of the sender drops its port: a reply would not
  // reach a sender on a port of its own.
  const auto received = receivedMessageOf("MESSAGE", std::nullopt, lookup);
  const std::string from = received && !received->from.empty() ? received->from : sender;
  // liblinphone's text ends at a NUL byte; the whole text is kept, each NUL
  // replaced (an event and a store of texts take none).
  std::string whole = text;
  if (received && !received->bodyWithNul.empty() &&
      received->bodyWithNul.compare(0, received->bodyWithNul.find('\0'), text) == 0) {
    whole = received->bodyWithNul;
  }
  emit({{"what", "onMessage"}, {"accId", defaultAccountId()}, {"from", from}, {"to", to},
        {"contentType", contentType}, {"body", textWithoutNul(whole)},
        // The body travels once, as "body".
        {"message", buildSipMessage("MESSAGE", std::nullopt, std::nullopt, lookup, "")}});
}

void Engine::emitTyping(const std::string& sender, bool typing) {
  emit({{"what", "onTypingIndication"}, {"from", sender}, {"isTyping", typing}});
}

Refusal Engine::takeText(const ReceivedRequest& request) {
  if (request.parsed == nullptr) return {};
  auto* message = BELLE_SIP_MESSAGE(const_cast<belle_sip_request_t*>(request.parsed));
  auto* type = belle_sip_message_get_header_by_type(message, belle_sip_header_content_type_t);
  std::string contentType;
  if (type != nullptr) {
    const char* name = belle_sip_header_content_type_get_type(type);
    const char* subtype = belle_sip_header_content_type_get_subtype(type);
    contentType = std::string(name ? name : "") + "/" + (subtype ? subtype : "");
    const char* boundary = belle_sip_parameters_get_parameter(BELLE_SIP_PARAMETERS(type), "boundary");
    if (boundary != nullptr) contentType += std::string(";boundary=") + boundary;
  }
  const char* body = belle_sip_message_get_body(message);
  const std::optional<ReceivedText> read =
      readReceivedText(contentType, body ? std::string_view(body, belle_sip_message_get_body_size(message)) : "");
  if (!read) return {};
  const std::string sender = identityOf(BELLE_SIP_HEADER_ADDRESS(belle_sip_message_get_header_by_type(message, belle_sip_header_from_t)));
  if (sender.empty()) return {};
  switch (read->kind) {
    case ReceivedText::Kind::typing:
      if (auto pushedOut = typingSenders_.start(sender, read->refresh, std::chrono::steady_clock::now())) {
        emitTyping(*pushedOut, false);
      }
      emitTyping(sender, true);
      break;
    case ReceivedText::Kind::idle:
      typingSenders_.stop(sender);
      emitTyping(sender, false);
      break;
    case ReceivedText::Kind::text: {
      // A text ends its sender's typing, as in liblinphone.
      typingSenders_.stop(sender);
      emitTyping(sender, false);
      auto* cseq = belle_sip_message_get_header_by_type(message, belle_sip_header_cseq_t);
      const std::string cseqText = cseq ? std::to_string(belle_sip_header_cseq_get_seq_number(cseq)) + " MESSAGE" : "";
      HeaderLookup lookup = [&request, &cseqText](const char* name) -> const char* {
        if (strcasecmp(name, "Call-ID") == 0) return request.callId.c_str();
        if (strcasecmp(name, "CSeq") == 0) return cseqText.c_str();
        return nullptr;
      };
      const std::string to = identityOf(BELLE_SIP_HEADER_ADDRESS(belle_sip_message_get_header_by_type(message, belle_sip_header_to_t)));
      emitText(lookup, sender, to, read->contentType, read->body);
      break;
    }
  }
  return {kTaken, {}};
}

void Engine::expireTyping() {
  for (const std::string& sender : typingSenders_.expired(std::chrono::steady_clock::now())) emitTyping(sender, false);
}

void Engine::onMessageReceived(LinphoneCore*, LinphoneChatRoom* room, LinphoneChatMessage* message) {
  Engine& self = instance();
  const char* text = linphone_chat_message_get_utf8_text(message);
  const char* type = linphone_chat_message_get_content_type(message);
  HeaderLookup lookup = [message](const char* name) {
    return linphone_chat_message_get_custom_header(message, name);
  };
  self.emitText(lookup, addressText(linphone_chat_message_get_from_address(message)),
                addressText(linphone_chat_message_get_to_address(message)), type ? type : "", text ? text : "");
  self.releaseChatRoomLater(room);
}

void Engine::onComposing(LinphoneCore*, LinphoneChatRoom* room) {
  Engine& self = instance();
  const bool typing = linphone_chat_room_is_remote_composing(room);
  self.emit({{"what", "onTypingIndication"},
             {"from", addressText(linphone_chat_room_get_peer_address(room))},
             {"isTyping", typing}});
  // While the sender types, its room times the notice's refresh out.
  if (!typing) self.releaseChatRoomLater(room);
}

// The worker keeps the history of texts; liblinphone kept a chat room with
// its messages for every sender it ever heard from (about 11 KB each, and
// each new text was slower), as it kept call logs (engine_calls.cc). The
// room goes once liblinphone is done with the text: not inside its own
// callback, which still uses the room after it returns.
void Engine::releaseChatRoomLater(LinphoneChatRoom* room) {
  if (room == nullptr || std::find(spentChatRooms_.begin(), spentChatRooms_.end(), room) != spentChatRooms_.end()) {
    return;
  }
  spentChatRooms_.push_back(linphone_chat_room_ref(room));
}

void Engine::releaseChatRooms() {
  std::vector<LinphoneChatRoom*> spent;
  spent.swap(spentChatRooms_);
  for (LinphoneChatRoom* room : spent) {
    // A room that has since seen a typing notice stays while it lasts.
    if (!linphone_chat_room_is_remote_composing(room)) linphone_core_delete_chat_room(core_, room);
    linphone_chat_room_unref(room);
  }
}

void Engine::doTyping(const Json& r) {
  Account* account = findAccount(r);
  if (account == nullptr) {
    log(2, "sendMessageTypingIndication: unknown account");
    return;
  }
  // Sent like a text message, so the target's port and transport stay
  // (liblinphone's chat rooms dropped them): an RFC 3994 composing state,
  // "active" while typing, "idle" when it stops.
  const bool typing = r.value("typing", false);
  OutOfDialogRequest request = ownRequest(*account, "MESSAGE", r.value("target", std::string()));
  request.contentType = "application/im-iscomposing+xml";
  request.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                 "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">" +
                 "<state>" + (typing ? "active" : "idle") + "</state>" +
                 "<contenttype>text/plain</contenttype>" + (typing ? "<refresh>60</refresh>" : "") +
                 "</isComposing>";
  sendOutOfDialog(request, [this](const OutOfDialogResult& answer) {
    if (answer.code >= 300) log(3, "typing indication answered " + std::to_string(answer.code) + " " + answer.reason);
  });
}

void Engine::doQueryOptions(const Json& r) {
  const std::string target = r.value("target", std::string());
  const int accId = r.value("accId", -1);
  auto result = [this, accId, target](int status, const std::string& reason, const Json& answer) {
    emit({{"what", "onOptionsResponse"}, {"accId", accId}, {"target", target}, {"status", status},
          {"reason", reason}, {"message", answer}});
  };
  Account* account = findAccount(r);
  if (account == nullptr) {
    result(kNoAccount, "no account", nullptr);
    return;
  }
  // "message" is the answer with every header (the account reads its
  // Supported header); null when none came.
  sendOutOfDialog(ownRequest(*account, "OPTIONS", target), [result](const OutOfDialogResult& answer) {
    result(answer.code, answer.reason, answer.response ? answerMessage(answer.response) : Json(nullptr));
  });
}

}  // namespace pjw
