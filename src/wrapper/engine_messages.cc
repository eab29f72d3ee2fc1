// Text messages: "sendMessage", "sendMessageTypingIndication",
// "queryOptions" and the message events.
#include "engine.h"
#include "linphone_text.h"
#include "sip_message.h"

namespace pjw {
namespace {

constexpr int kNoAccount = 503;

// The body of a MESSAGE with the content type as given ("type/subtype" with
// parameters); text/plain when none is given.
LinphoneContent* messageContent(LinphoneCore* core, const std::string& mimeType, const std::string& text) {
  LinphoneContent* content = linphone_core_create_content(core);
  std::string type = mimeType.empty() ? "text/plain" : mimeType;
  std::string params;
  if (const auto semicolon = type.find(';'); semicolon != std::string::npos) {
    params = type.substr(semicolon + 1);
    type.resize(semicolon);
  }
  const auto slash = type.find('/');
  linphone_content_set_type(content, type.substr(0, slash).c_str());
  linphone_content_set_subtype(content, slash == std::string::npos ? "plain" : type.substr(slash + 1).c_str());
  while (!params.empty()) {
    const auto end = params.find(';');
    const std::string param = params.substr(0, end);
    params = end == std::string::npos ? "" : params.substr(end + 1);
    const auto equals = param.find('=');
    if (equals == std::string::npos) continue;
    linphone_content_add_content_type_parameter(content, param.substr(0, equals).c_str(),
                                                param.substr(equals + 1).c_str());
  }
  linphone_content_set_utf8_text(content, text.c_str());
  return content;
}

// liblinphone's chat rooms keep only user and host of the peer, so a target
// with a port or transport is reached through a Route header naming them.
std::string routeTo(const std::string& target) {
  LinphoneAddress* address = parsedAddress(target);
  if (address == nullptr) return {};
  const int port = linphone_address_get_port(address);
  const char* transport = linphone_address_get_uri_param(address, "transport");
  std::string route;
  if (port > 0 || transport != nullptr) {
    const char* scheme = linphone_address_get_scheme(address);
    const char* host = linphone_address_get_domain(address);
    route = std::string("<") + (scheme ? scheme : "sip") + ":" + (host ? host : "");
    if (port > 0) route += ":" + std::to_string(port);
    if (transport != nullptr) route += std::string(";transport=") + transport;
    route += ";lr>";
  }
  linphone_address_unref(address);
  return route;
}

}  // namespace

LinphoneChatRoom* Engine::chatRoom(Account& account, const std::string& target) {
  LinphoneAddress* peer = parsedAddress(target);
  if (peer == nullptr) return nullptr;
  const LinphoneAddress* local =
      linphone_account_params_get_identity_address(linphone_account_get_params(account.account));
  // A basic (non-group) room is what a plain SIP MESSAGE needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  LinphoneChatRoom* room = linphone_core_get_chat_room_2(core_, peer, local);
#pragma GCC diagnostic pop
  linphone_address_unref(peer);
  return room;
}

void Engine::doSendMessage(const Json& r) {
  const std::string target = r.value("target", std::string());
  const std::string msgId = r.value("msgId", std::string());
  Account* account = findAccount(r);
  auto result = [&](int status, const std::string& reason) {
    emit({{"what", "onMessageStatus"}, {"accId", r.value("accId", -1)}, {"msgId", msgId},
          {"to", target}, {"status", status}, {"reason", reason}});
  };
  if (account == nullptr) {
    result(kNoAccount, "no account");
    return;
  }
  LinphoneChatRoom* room = chatRoom(*account, target);
  if (room == nullptr) {
    result(400, "invalid target");
    return;
  }
  LinphoneChatMessage* message = linphone_chat_room_create_empty_message(room);
  LinphoneContent* content =
      messageContent(core_, r.value("mimeType", std::string()), r.value("text", std::string()));
  linphone_chat_message_add_content(message, content);
  linphone_content_unref(content);
  if (const std::string route = routeTo(target); !route.empty()) {
    linphone_chat_message_add_custom_header(message, "Route", route.c_str());
  }
  LinphoneChatMessageCbs* cbs = linphone_factory_create_chat_message_cbs(linphone_factory_get());
  linphone_chat_message_cbs_set_msg_state_changed(cbs, &Engine::onMessageState);
  linphone_chat_message_add_callbacks(message, cbs);
  linphone_chat_message_cbs_unref(cbs);
  messages_[message] = {account->id, msgId, target};  // keeps the reference until the result
  linphone_chat_message_send(message);
}

void Engine::onMessageState(LinphoneChatMessage* message, LinphoneChatMessageState state) {
  Engine& self = instance();
  auto it = self.messages_.find(message);
  if (it == self.messages_.end()) return;
  int status = 0;
  std::string reason;
  if (state == LinphoneChatMessageStateDelivered) {
    status = 200;
    reason = "OK";
  } else if (state == LinphoneChatMessageStateNotDelivered) {
    const LinphoneErrorInfo* info = linphone_chat_message_get_error_info(message);
    status = info ? linphone_error_info_get_protocol_code(info) : 0;
    const char* phrase = info ? linphone_error_info_get_phrase(info) : nullptr;
    reason = phrase ? phrase : "";
    if (status == 0) {
      status = 408;
      if (reason.empty()) reason = "Request Timeout";
    }
  } else {
    return;
  }
  const PendingMessage pending = it->second;
  self.messages_.erase(it);
  self.emit({{"what", "onMessageStatus"}, {"accId", pending.accId}, {"msgId", pending.msgId},
             {"to", pending.target}, {"status", status}, {"reason", reason}});
  linphone_chat_message_unref(message);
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
  (void)room;
  if (LinphoneAccount* account = linphone_core_get_default_account(self.core_)) {
    if (Account* a = self.findAccount(account)) accId = a->id;
  }
  self.emit({{"what", "onMessage"}, {"accId", accId},
             {"from", addressText(linphone_chat_message_get_from_address(message))},
             {"to", addressText(linphone_chat_message_get_to_address(message))},
             {"contentType", type ? type : ""}, {"body", body},
             // The body travels once, as "body".
             {"message", buildSipMessage("MESSAGE", std::nullopt, std::nullopt, lookup, "")}});
}

void Engine::onComposing(LinphoneCore*, LinphoneChatRoom* room) {
  instance().emit({{"what", "onTypingIndication"},
                   {"from", addressText(linphone_chat_room_get_peer_address(room))},
                   {"isTyping", static_cast<bool>(linphone_chat_room_is_remote_composing(room))}});
}

void Engine::doTyping(const Json& r) {
  Account* account = findAccount(r);
  if (account == nullptr || !r.value("typing", false)) {
    // liblinphone ends a typing indication by itself once composing stops.
    return;
  }
  if (LinphoneChatRoom* room = chatRoom(*account, r.value("target", std::string()))) {
    linphone_chat_room_compose(room);
  }
}

void Engine::doQueryOptions(const Json& r) {
  // liblinphone's API has no out-of-dialog OPTIONS; the answer is reported as
  // absent, which the account reads as "no list subscriptions".
  emit({{"what", "onOptionsResponse"}, {"accId", r.value("accId", -1)},
        {"target", r.value("target", std::string())}, {"message", nullptr}});
}

}  // namespace pjw
