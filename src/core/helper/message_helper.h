#pragma once
// The main worker's keeper of text messages and of the peers' typing
// indications. The "messages" box holds one list per conversation, keyed by
// the peer's user@host, in the order the messages were filed. Writes to one
// conversation run one after the other, so two messages arriving back to
// back cannot overwrite each other's list.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/message_data.h"
#include "helper/observe.h"
#include "pj/types/named_uri.h"
#include "runtime/async.h"
#include "runtime/clock.h"

enum class MessageChange { typing };

template <>
struct EnumInfo<MessageChange> {
  static constexpr std::string_view typeName = "MessageChange";
  static constexpr std::array<std::string_view, 1> names{"typing"};
};

using MessageEvent = ChangeEvent<MessageChange>;

class MessageHelper : public Notifier<MessageEvent> {
 public:
  static constexpr std::chrono::seconds kTypingFor{30};

  // The calling worker's helper, made on first use.
  static MessageHelper& instance();

  // Files a received message: a known id (from the same peer) gets the new
  // text, anything else is a new incoming message marked new; no id gives
  // a new random one. A new message raises the notification with the
  // unread counts. Without a box nothing is stored (logged).
  rt::Task<void> append(pj::NamedUri sender, std::optional<std::string> id, std::string body);
  // Adds a sent message to the end of the conversation; failures are logged.
  rt::Task<void> storeData(std::string key, MessageData record);

  // Clears the new flags of a conversation's incoming messages with one
  // write, in the conversation's write order (a message filed meanwhile is
  // kept); gives the list as stored afterwards, oldest first.
  rt::Task<std::vector<MessageData>> markRead(std::string key);

  // The peer counts as typing for 30 s after its last indication; an event
  // only when the answer of isTyping changes with this call.
  void setTyping(const pj::SipUri& peer, bool typing);
  bool isTyping(const pj::SipUri& peer) const;
  // When the peer's typing ends without a further notice; none when not typing.
  std::optional<rt::TimePoint> typingEnds(const pj::SipUri& peer) const;

  // (unread incoming messages, conversations holding one); (0, 0) without a box.
  rt::Task<std::pair<int, int>> getUnreadMessageCount();

 private:
  MessageHelper() : Notifier(oneCbPerEvtType(5)) {}
  rt::SequentialTaskQueue& queueFor(const std::string& key);

  std::map<std::string, rt::TimePoint> typingUntil_;
  std::map<std::string, std::shared_ptr<rt::SequentialTaskQueue>> writes_;  // per conversation
};
