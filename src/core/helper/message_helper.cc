/*
 * Keeps text messages as one stored list per conversation, counts the unread ones and remembers
 * until when a peer counts as typing. append, storeData and markRead each run their read, change
 * and write as one job in the conversation's queue from queueFor, since every co_await between
 * reading and writing could let another writer in. Entries that fail to decode are skipped one by
 * one, so a bad record does not hide the others. Typing state lives in memory only, as a deadline
 * compared with the clock when asked.
 */
#include "helper/message_helper.h"

#include "config/stored_adapters.h"
#include "config/uuid_gen.h"
#include "helper/zelvat_helper.h"
#include "logging/logger.h"
#include "pj/call_services.h"

namespace {
const logging::Logger kLog("message_helper");

std::string flag(bool value) { return value ? "true" : "false"; }

struct Filed {
  bool stored = false;  // a box was there
  // Set even when nothing could be stored, so that append still notifies the user.
  bool isNew = false;
};

// An address that throws while being read counts as no match, so that record is not overwritten.
bool sameUser(const MessageData& record, const std::string& key) {
  try {
    return record.uri().userAtHost() == key;
  } catch (const std::exception&) {
    return false;
  }
}

// The read-modify-write of one conversation; runs in the conversation's queue.
rt::Task<Filed> fileMessage(pj::SipUri peer, std::string key, std::optional<std::string> id, std::string body) {
  // The parameters are values because the coroutine goes on after its first suspension, when
  // references to the caller's arguments could dangle.
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  zelvat::ValueList list;
  if (box) {
    auto reading = box->get(zelvat::Key(key));
    zelvat::Value stored = co_await reading;
    if (stored.kind() == zelvat::Value::Kind::list) {
      list = stored.asList();
    } else if (!stored.isNull()) {
      // Never replace what we cannot read.
      kLog.severe("conversation " + key + " is no list, message not stored");
      // Dropping the box skips the write below, while the message is still reported as new.
      box.reset();
    }
  }
  std::optional<std::size_t> found;
  std::optional<MessageData> record;
  // Without an id there is nothing to match, so the message is always filed as new.
  if (id) {
    for (std::size_t i = 0; i < list.size() && !found; ++i) {
      try {
        auto candidate = fromStoredValue<MessageData>(list[i]);
        if (candidate && candidate->id == id && sameUser(*candidate, key)) {
          found = i;
          record = std::move(candidate);
        }
      } catch (const std::exception& e) {
        // The entry stays in list and is written back unchanged; only the search passes over it.
        kLog.fine(std::string("message entry skipped: ") + e.what());
      }
    }
  }
  Filed filed;
  if (!record) {
    record.emplace(peer, Direction::incoming);
    record->isNewToUser = true;
    filed.isNew = true;
  }
  // A found record gets new text only; its direction and new flag stay, so a changed text does not
  // make a read message unread again.
  record->id = id ? *id : newRandomUuid();
  record->text = body;
  if (found) {
    // Writing to the same index keeps the conversation's order.
    list[*found] = toStoredValue(*record);
  } else {
    list.push_back(toStoredValue(*record));
  }
  kLog.fine("got new message, show notification " + flag(filed.isNew));
  if (!box) {
    kLog.info("could not store msg, the box was not ready yet");
    co_return filed;
  }
  auto storing = box->put(zelvat::Key(key), zelvat::Value::list(std::move(list)));
  co_await storing;
  filed.stored = true;
  co_return filed;
}

rt::Task<void> appendRecord(std::string key, MessageData record) {
  try {
    auto opening = ZelvatHelper::instance().messages();
    auto box = co_await opening;
    if (!box) {
      kLog.severe("appending failed, no box");
      co_return;
    }
    auto reading = box->get(zelvat::Key(key));
    zelvat::Value stored = co_await reading;
    zelvat::ValueList list;
    if (stored.kind() == zelvat::Value::Kind::list) {
      list = stored.asList();
    } else if (!stored.isNull()) {
      kLog.severe("appending failed", "conversation " + key + " is no list");
      co_return;
    }
    list.push_back(toStoredValue(record));
    auto storing = box->put(zelvat::Key(key), zelvat::Value::list(std::move(list)));
    co_await storing;
  } catch (const std::exception& e) {
    // The try encloses the whole body, so exceptions from opening, reading and writing the box all
    // end up here as a log line.
    kLog.severe("appending failed", e.what());
  }
}

rt::Task<std::vector<MessageData>> clearNewFlags(std::string key) {
  std::vector<MessageData> records;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (!box) co_return records;
  auto reading = box->get(zelvat::Key(key));
  zelvat::Value stored = co_await reading;
  if (stored.kind() != zelvat::Value::Kind::list) co_return records;
  zelvat::ValueList list = stored.asList();
  bool changed = false;
  for (auto& value : list) {
    try {
      auto record = fromStoredValue<MessageData>(value);
      if (!record) continue;
      // This has to stay the same test as in getUnreadMessageCount, or a conversation marked read
      // would still be counted.
      if (record->direction == Direction::incoming && record->isNewToUser != false) {
        record->isNewToUser = false;
        // value refers into list, so this edits what is written back below. Entries that cannot be
        // decoded stay in list but are absent from the returned records.
        value = toStoredValue(*record);
        changed = true;
      }
      records.push_back(std::move(*record));
    } catch (const std::exception& e) {
      kLog.fine(std::string("message entry skipped: ") + e.what());
    }
  }
  // A conversation with nothing new is not written at all.
  if (changed) {
    auto storing = box->put(zelvat::Key(key), zelvat::Value::list(std::move(list)));
    co_await storing;
  }
  co_return records;
}
}  // namespace

rt::Task<std::vector<MessageData>> MessageHelper::markRead(std::string key) {
  auto marking = queueFor(key).add([key] { return clearNewFlags(key); });
  auto records = co_await marking;
  co_return records;
}

MessageHelper& MessageHelper::instance() {
  // Each thread has its own queues and typing deadlines, so writes are put in order only among
  // calls on the same thread.
  thread_local MessageHelper helper;
  return helper;
}

rt::SequentialTaskQueue& MessageHelper::queueFor(const std::string& key) {
  // The first use of a key creates an empty pointer, filled on the next line. Nothing erases from
  // writes_, so the returned reference stays valid while jobs wait.
  auto& queue = writes_[key];
  if (!queue) queue = std::make_shared<rt::SequentialTaskQueue>();
  return *queue;
}

rt::Task<void> MessageHelper::append(pj::NamedUri sender, std::optional<std::string> id, std::string body) {
  if (!sender.uri) {
    kLog.warning("message without a SIP sender dropped");
    co_return;
  }
  pj::SipUri peer = *sender.uri;
  std::string key = peer.userAtHost();
  auto filing = queueFor(key).add([peer, key, id, body] { return fileMessage(peer, key, id, body); });
  // Filing has to finish before the count below, so that a stored new message is included in the
  // numbers shown.
  Filed filed = co_await filing;
  kLog.fine("got message " + id.value_or("null") + ": show it: " + flag(filed.isNew));
  auto counting = getUnreadMessageCount();
  auto [unread, chats] = co_await counting;
  // A new text for a known message raises no notification.
  if (!filed.isNew) co_return;
  std::string name = sender.displayName ? *sender.displayName : sender.puiName();
  pj::CallServices::instance().notifications->createMessageNotification(unread, chats, name, body);
}

rt::Task<void> MessageHelper::storeData(std::string key, MessageData record) {
  auto appending = queueFor(key).add([key, record] { return appendRecord(key, record); });
  co_await appending;
}

void MessageHelper::setTyping(const pj::SipUri& peer, bool typing) {
  // Read before the entry is erased, since the old answer decides about the event. An indication
  // 10 s after the first only moves the deadline from 30 to 40 s; one after the deadline has
  // passed is a change again.
  bool before = isTyping(peer);
  std::string key = peer.userAtHost();
  typingUntil_.erase(key);
  if (typing) typingUntil_[key] = rt::Clock::instance().now() + kTypingFor;
  if (typing != before) notify(MessageEvent{MessageChange::typing});
}

bool MessageHelper::isTyping(const pj::SipUri& peer) const { return typingEnds(peer).has_value(); }

std::optional<rt::TimePoint> MessageHelper::typingEnds(const pj::SipUri& peer) const {
  auto it = typingUntil_.find(peer.userAtHost());
  // At the deadline itself the peer no longer counts as typing. An expired entry stays in the map
  // until the next setTyping for that peer.
  if (it == typingUntil_.end() || it->second <= rt::Clock::instance().now()) return std::nullopt;
  return it->second;
}

rt::Task<std::pair<int, int>> MessageHelper::getUnreadMessageCount() {
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (!box) {
    kLog.severe("appending failed, no box");
    co_return std::make_pair(0, 0);
  }
  auto reading = box->toMap();
  auto entries = co_await reading;
  int unread = 0;
  int chats = 0;
  for (const auto& [key, conversation] : entries) {
    if (conversation.kind() != zelvat::Value::Kind::list) continue;
    int before = unread;
    for (const auto& value : conversation.asList()) {
      try {
        auto record = fromStoredValue<MessageData>(value);
        if (record && record->direction == Direction::incoming && record->isNewToUser != false) ++unread;
      } catch (const std::exception& e) {
        kLog.fine(std::string("message entry skipped: ") + e.what());
      }
    }
    // A conversation counts once however many unread messages it holds: 2, 0 and 1 unread give (3,
    // 2).
    if (unread > before) ++chats;
  }
  co_return std::make_pair(unread, chats);
}
