#pragma once
// The messages screen's model: the conversations of the "messages" box as
// tiles (newest first) and one open thread with its input. Sending goes to
// the SIP worker as "sendMessage"; call control files the message once the
// peer accepted it, so the thread shows it after the 200.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/message_data.h"
#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "zelvat_ce/connect/inspectable_box.h"

namespace messages {

struct ConversationTile {
  std::string key;      // the peer's userAtHost
  std::string name;     // the user part, else the whole key
  std::string preview;  // the last message's text
  bool outgoing = false;
  bool unread = false;  // the last message came in and is new
  std::int64_t timeStamp = 0;
};

// One tile per conversation holding messages, the newest last message first;
// entries that are no list of messages are skipped.
std::vector<ConversationTile> conversationTiles(const std::vector<std::pair<std::string, zelvat::Value>>& entries);

// The text to send: trimmed of white space at both ends; none when blank.
std::optional<std::string> trimmedMessage(std::string_view text);

// The peer a conversation's replies go to: the newest message's URI, else
// "sip:<key>".
pj::SipUri threadPeer(const std::string& key, const std::vector<MessageData>& newestFirst);

enum class MessagesChange { conversations, view, thread, typing };

enum class MessagesPage { search, overview, thread };

}  // namespace messages

template <>
struct EnumInfo<messages::MessagesChange> {
  static constexpr std::string_view typeName = "MessagesChange";
  static constexpr std::array<std::string_view, 4> names{"conversations", "view", "thread", "typing"};
};

namespace messages {

class MessagesModel : public Notifier<ChangeEvent<MessagesChange>> {
 public:
  using Send = std::function<void(const Json&)>;

  // `send` reaches the SIP worker (call control's by default).
  explicit MessagesModel(Send send = {});
  ~MessagesModel() override;

  // Loads the tiles and follows the box and the peers' typing.
  void initState();
  rt::Task<void> reload();

  MessagesPage view() const { return view_; }
  const std::vector<ConversationTile>& tiles() const { return tiles_; }
  bool loaded() const { return loaded_; }

  // Opens a conversation and clears its new flags.
  rt::Task<void> showConversation(std::string key);
  // Back to the overview (never the search).
  void comeBackFromThread();
  // Removes the open conversation and shows the overview.
  rt::Task<void> deleteConversation();

  const std::string& threadKey() const { return threadKey_; }
  // The open thread, newest first.
  const std::vector<MessageData>& thread() const { return thread_; }
  bool peerTyping() const;

  // Sends the trimmed text to the open thread's peer; false (nothing sent)
  // for a blank text or without an open thread.
  bool sendMessage(std::string_view text);

 private:
  rt::Task<void> subscribe();
  rt::Task<void> loadThread();
  void onTyping();
  void setView(MessagesPage view);

  Send send_;
  MessagesPage view_ = MessagesPage::overview;
  std::vector<ConversationTile> tiles_;
  bool loaded_ = false;
  std::string threadKey_;
  std::vector<MessageData> thread_;
  zelvat::WatchHandle subscription_;
  rt::Timer typingRecheck_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace messages
