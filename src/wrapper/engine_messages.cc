// Text messages: "sendMessage", "sendMessageTypingIndication",
// "queryOptions" and the message events.
#include <algorithm>

#include "engine.h"
#include "linphone_text.h"
#include "sip_message.h"

namespace pjw {
namespace {

constexpr int kNoAccount = 503;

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

void Engine::onMessageReceived(LinphoneCore*, LinphoneChatRoom* room, LinphoneChatMessage* message) {
  Engine& self = instance();
  const char* text = linphone_chat_message_get_utf8_text(message);
  const char* type = linphone_chat_message_get_content_type(message);
  const std::string body = text ? text : "";
  HeaderLookup lookup = [message](const char* name) {
    return linphone_chat_message_get_custom_header(message, name);
  };
  int accId = -1;
  if (LinphoneAccount* account = linphone_core_get_default_account(self.core_)) {
    if (Account* a = self.findAccount(account)) accId = a->id;
  }
  // liblinphone's address of the sender drops its port: a reply would not
  // reach a sender on a port of its own.
  const auto received = receivedMessageOf("MESSAGE", std::nullopt, lookup);
  const std::string from = received && !received->from.empty()
                               ? received->from
                               : addressText(linphone_chat_message_get_from_address(message));
  // liblinphone's text ends at a NUL byte; the whole text is kept, each NUL
  // replaced (an event and a store of texts take none).
  std::string whole = body;
  if (received && !received->bodyWithNul.empty() &&
      received->bodyWithNul.compare(0, received->bodyWithNul.find('\0'), body) == 0) {
    whole = textWithoutNul(received->bodyWithNul);
  }
  self.emit({{"what", "onMessage"}, {"accId", accId}, {"from", from},
             {"to", addressText(linphone_chat_message_get_to_address(message))},
             {"contentType", type ? type : ""}, {"body", whole},
             // The body travels once, as "body".
             {"message", buildSipMessage("MESSAGE", std::nullopt, std::nullopt, lookup, "")}});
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
