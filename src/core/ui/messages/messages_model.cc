#include "ui/messages/messages_model.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "config/stored_adapters.h"
#include "helper/message_helper.h"
#include "helper/zelvat_helper.h"
#include "logging/logger.h"
#include "pj/call_services.h"
#include "pj/messages/port_message.h"

namespace messages {
namespace {
const logging::Logger kLog("MessagesWidget");

std::vector<MessageData> recordsOf(const zelvat::Value& value) {
  std::vector<MessageData> records;
  if (value.kind() != zelvat::Value::Kind::list) return records;
  for (const auto& entry : value.asList()) {
    try {
      if (auto record = fromStoredValue<MessageData>(entry)) records.push_back(std::move(*record));
    } catch (const std::exception& e) {
      kLog.fine(std::string("message entry skipped: ") + e.what());
    }
  }
  return records;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::vector<ConversationTile> conversationTiles(const std::vector<std::pair<std::string, zelvat::Value>>& entries) {
  std::vector<ConversationTile> tiles;
  for (const auto& [key, value] : entries) {
    auto records = recordsOf(value);
    if (records.empty()) continue;
    const MessageData& last = records.back();
    ConversationTile tile;
    tile.key = key;
    auto at = key.find('@');
    tile.name = at == std::string::npos || at == 0 ? key : key.substr(0, at);
    tile.preview = last.getText();
    tile.outgoing = last.direction == Direction::outgoing;
    tile.unread = last.direction == Direction::incoming && last.isNewToUser != false;
    tile.timeStamp = last.timeStamp;
    tiles.push_back(std::move(tile));
  }
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const ConversationTile& a, const ConversationTile& b) { return a.timeStamp > b.timeStamp; });
  return tiles;
}

std::optional<std::string> trimmedMessage(std::string_view text) {
  auto begin = std::find_if_not(text.begin(), text.end(), isBlank);
  auto end = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
  if (begin >= end) return std::nullopt;
  return std::string(begin, end);
}

pj::SipUri threadPeer(const std::string& key, const std::vector<MessageData>& newestFirst) {
  for (const auto& record : newestFirst) {
    try {
      return record.uri();
    } catch (const std::exception&) {
      // an unreadable stored URI: try the next message
    }
  }
  return pj::SipUri("sip:" + key);
}

MessagesModel::MessagesModel(Send send) : Notifier(oneCbPerEvtType(4)), send_(std::move(send)) {
  if (!send_) {
    send_ = [](const Json& message) {
      if (auto* link = dynamic_cast<pj::CallControlLink*>(&callControl())) {
        link->sendToPj(message);
      } else {
        kLog.warning("no call control, message not sent");
      }
    };
  }
}

MessagesModel::~MessagesModel() {
  *alive_ = false;
  subscription_.cancel();
  typingRecheck_.cancel();
  MessageHelper::instance().deregister({this});
}

void MessagesModel::initState() {
  (void)reload();
  (void)subscribe();
  MessageHelper::instance().registerVoid({this}, [this] { onTyping(); });
}

rt::Task<void> MessagesModel::subscribe() {
  auto alive = alive_;
  std::function<void()> changed = [this, alive] {
    if (!*alive) return;
    (void)reload();
    if (view_ == MessagesPage::thread) (void)loadThread();
  };
  zelvat::WatchHandle handle;
  try {
    auto listening = ZelvatHelper::instance().listen(ZelvatBoxes::messages, changed);
    handle = co_await listening;
  } catch (const std::exception&) {
    co_return;  // the helper logged it; the page keeps what it loaded
  }
  if (!*alive) {
    handle.cancel();
    co_return;
  }
  subscription_ = std::move(handle);
}

rt::Task<void> MessagesModel::reload() {
  auto alive = alive_;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (!*alive || !box) co_return;
  auto reading = box->toMap();
  auto entries = co_await reading;
  if (!*alive) co_return;
  std::vector<std::pair<std::string, zelvat::Value>> conversations;
  for (const auto& [key, value] : entries) {
    if (key.isString()) conversations.emplace_back(key.asString(), value);
  }
  tiles_ = conversationTiles(conversations);
  loaded_ = true;
  notify({MessagesChange::conversations});
}

void MessagesModel::setView(MessagesPage view) {
  view_ = view;
  notify({MessagesChange::view});
}

rt::Task<void> MessagesModel::showConversation(std::string key) {
  threadKey_ = std::move(key);
  thread_.clear();
  setView(MessagesPage::thread);
  auto loading = loadThread();
  co_await loading;
}

rt::Task<void> MessagesModel::loadThread() {
  auto alive = alive_;
  std::string key = threadKey_;
  auto marking = MessageHelper::instance().markRead(key);
  auto records = co_await marking;
  if (!*alive || key != threadKey_) co_return;
  // An empty read keeps what is shown.
  if (records.empty()) co_return;
  std::reverse(records.begin(), records.end());
  thread_ = std::move(records);
  notify({MessagesChange::thread});
}

void MessagesModel::comeBackFromThread() {
  threadKey_.clear();
  thread_.clear();
  setView(MessagesPage::overview);
}

rt::Task<void> MessagesModel::deleteConversation() {
  std::string key = threadKey_;
  comeBackFromThread();
  if (key.empty()) co_return;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (!box) co_return;
  auto deleting = box->deleteKey(zelvat::Key(key));
  co_await deleting;
}

bool MessagesModel::peerTyping() const {
  if (threadKey_.empty()) return false;
  try {
    return MessageHelper::instance().isTyping(threadPeer(threadKey_, thread_));
  } catch (const std::exception&) {
    return false;
  }
}

void MessagesModel::onTyping() {
  // The helper ends a peer's typing without an event: ask again when that
  // time has passed.
  typingRecheck_.cancel();
  auto alive = alive_;
  typingRecheck_ = rt::startTimer(MessageHelper::kTypingFor, [this, alive] {
    if (*alive) notify({MessagesChange::typing});
  });
  notify({MessagesChange::typing});
}

bool MessagesModel::sendMessage(std::string_view text) {
  auto body = trimmedMessage(text);
  if (!body || threadKey_.empty()) return false;
  MessageData data(threadPeer(threadKey_, thread_), Direction::outgoing);
  data.text = *body;
  data.pending = true;
  send_(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::sendMessage, Json{{"data", data.toJson()}}));
  kLog.fine("message sent to " + threadKey_);
  return true;
}

}  // namespace messages
