#pragma once
// The messages page's model: three views (0 the contact search, 1 the
// overview of conversations, 2 one thread), the conversations of the
// "messages" box as tiles (newest first, with their contacts), and the
// views kept for 3 s after the page went, so a page made meanwhile resumes
// them. Sending and typing are the thread's (ThreadModel).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/enum_names.h"
#include "contacts/contact.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/contacts/contacts_services.h"
#include "ui/dial_screen/dial_screen_model.h"
#include "ui/messages/thread_model.h"
#include "zelvat_ce/connect/inspectable_box.h"

namespace messages {

struct ConversationTile {
  std::string key;               // the peer's userAtHost
  contacts::ContactPtr contact;  // by the key's user part, else the whole key
  std::string name;              // the contact's name, else the user part (may be empty)
  std::string preview;           // the last message's text
  bool outgoing = false;
  bool unread = false;           // the last message came in and is new
  std::int64_t timeStamp = 0;
};

using ContactByNumber = std::function<contacts::ContactPtr(const std::string&)>;

// One tile per conversation holding messages, the newest last message first;
// entries that are no list of messages are skipped.
std::vector<ConversationTile> conversationTiles(const std::vector<std::pair<std::string, zelvat::Value>>& entries,
                                                const ContactByNumber& byNumber = {});

// A peer address as given ("sip:…", "user@host" or a host); none when
// unreadable.
std::optional<pj::SipUri> parseAddress(const std::string& address);

enum class MessagesChange { conversations, view };

// The views' indexes.
enum class MessagesPage { search = 0, overview = 1, thread = 2 };

}  // namespace messages

template <>
struct EnumInfo<messages::MessagesChange> {
  static constexpr std::string_view typeName = "MessagesChange";
  static constexpr std::array<std::string_view, 2> names{"conversations", "view"};
};

namespace messages {

class MessagesModel : public Notifier<ChangeEvent<MessagesChange>> {
 public:
  static constexpr rt::Duration kKeepViews = std::chrono::seconds(3);

  struct Options {
    std::string peerAddress;  // a conversation to open at once
    contacts::ContactPtr contact;
    std::shared_ptr<dial_screen::DialContacts> contacts;  // null: no names
    SendToPj send;                                          // call control's by default
  };

  explicit MessagesModel(Options options = {});
  ~MessagesModel() override;

  // Loads the tiles, follows the box and the contacts.
  void initState();
  rt::Task<void> reload();

  MessagesPage view() const { return view_; }
  const std::vector<ConversationTile>& tiles() const { return tiles_; }
  bool loaded() const { return loaded_; }
  const std::shared_ptr<ThreadModel>& thread() const { return thread_; }
  bool searchShown() const { return search_; }

  // Opens the conversation with the peer (key: its userAtHost); drops the
  // contact search.
  void showConversation(const pj::SipUri& peer, contacts::ContactPtr contact);
  void showConversation(const ConversationTile& tile);
  // Closes the thread or the search: the overview, never the search.
  void comeBackFromThread();
  // The "+" button: the contacts page chooses the peer; drops the thread.
  void showContactSearch();
  // The contact search's results: a chosen (or typed) number, or the
  // message action of a contact's number.
  void numberChosen(const contacts_page::DialRequest& request);
  void messageAction(const std::string& address, contacts::ContactPtr contact);

  // Drops the views kept for the next page (tests).
  static void forgetKeptViews();

 private:
  rt::Task<void> subscribe();
  void setView(MessagesPage view);
  void bindThread();

  Options options_;
  MessagesPage view_ = MessagesPage::overview;
  std::vector<ConversationTile> tiles_;
  bool loaded_ = false;
  std::shared_ptr<ThreadModel> thread_;
  bool search_ = false;
  bool started_ = false;
  zelvat::WatchHandle subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace messages
