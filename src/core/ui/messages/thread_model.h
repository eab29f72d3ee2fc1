#pragma once
// One conversation (the thread page's state): the peer, the display list
// loaded from the "messages" box (new flags cleared on the way, newest
// first, held back while the user has text selected), the peer's typing,
// the user's own typing notices and sending. It outlives its page when the
// messages page keeps it, so its close action can be rebound.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_listening.h"
#include "config/enum_names.h"
#include "contacts/contact.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "pj/types/sip_uri.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/messages/thread_items.h"
#include "zelvat_ce/connect/inspectable_box.h"

namespace messages {

enum class ThreadChange { items, typing };

// What became of a text the user sent.
enum class SendResult {
  sent,
  blank,          // nothing but white space: nothing sent
  targetTooLong,  // the peer is beyond what may become a SIP target: nothing sent
};

// Sends a request to the SIP worker.
using SendToPj = std::function<void(const Json&)>;
// Call control's sendToPj (logged and dropped without call control).
SendToPj callControlSender();

// The text to send: trimmed of white space at both ends; none when blank.
std::optional<std::string> trimmedMessage(std::string_view text);

}  // namespace messages

template <>
struct EnumInfo<messages::ThreadChange> {
  static constexpr std::string_view typeName = "ThreadChange";
  static constexpr std::array<std::string_view, 2> names{"items", "typing"};
};

namespace messages {

class ThreadModel : public Notifier<ChangeEvent<ThreadChange>>, public ConfigListeningMixin {
 public:
  static constexpr rt::Duration kTypingIdle = std::chrono::seconds(7);

  ThreadModel(std::string key, contacts::ContactPtr contact, std::function<void()> close, SendToPj send = {});
  ~ThreadModel() override;

  // Watches the key, loads, follows the "messaging" section and the peer's
  // typing. Once.
  void start();
  // The page that shows the thread now.
  void setClose(std::function<void()> close) { close_ = std::move(close); }
  // Loads run only while the thread is shown; shown again, it loads.
  void setShown(bool shown);

  const std::string& key() const { return key_; }
  const contacts::ContactPtr& contact() const { return contact_; }
  const pj::SipUri& peer() const { return peer_; }
  // The contact's name, else the peer's short name.
  std::string name() const;
  bool loaded() const { return loaded_; }
  // Newest first.
  const std::vector<ThreadItem>& items() const { return items_; }
  bool peerTyping() const { return peerTyping_; }

  // Whether the user has text selected in the thread; when the selection
  // empties, a list held back meanwhile is shown.
  void setSelection(bool nonEmpty);
  bool hasDeferred() const { return deferred_.has_value(); }

  // The user edited the field (not the page itself): typing notices.
  void userEdited(const std::string& fieldText);
  // Sends the trimmed text to the SIP worker. Typing notices to a peer that
  // is too long are not sent either.
  SendResult sendMessage(std::string_view text);
  // Removes the conversation from the box, then closes.
  rt::Task<void> deleteConversation();
  void close();

  rt::Task<void> load();

 protected:
  bool isMounted() const override { return *alive_; }

 private:
  rt::Task<void> watch();
  void onTyping();
  void armTypingRecheck();
  pj::SipUri freshPeer() const;

  std::string key_;
  contacts::ContactPtr contact_;
  std::function<void()> close_;
  SendToPj send_;
  pj::SipUri peer_;
  bool started_ = false;
  bool shown_ = true;
  bool loaded_ = false;
  std::vector<ThreadItem> items_;
  std::optional<std::vector<ThreadItem>> deferred_;
  bool selection_ = false;
  bool peerTyping_ = false;
  rt::Timer typingRecheck_;
  std::optional<rt::Timer> typingTimer_;  // set once a typing notice went out
  zelvat::WatchHandle watch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace messages
