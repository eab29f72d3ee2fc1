/*
 * Keeps the state of one conversation and sends its messages and typing notices. start() resolves
 * the peer and subscribes; a change in the box, or the thread being shown again, leads to load(),
 * which marks the conversation read and then publishes the list or parks it in deferred_ while
 * text is selected. Coroutines and the recheck timer hold a copy of alive_ and test it before they
 * touch members again, because the model may be destroyed while they wait. peer_ is filled in by
 * start(), whereas sending works out the peer from key_ each time.
 */
#include "ui/messages/thread_model.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "helper/message_helper.h"
#include "helper/zelvat_helper.h"
#include "logging/logger.h"
#include "pj/call_services.h"
#include "pj/messages/port_message.h"
#include "pj/types/sip_target_bounds.h"

namespace messages {
namespace {
const logging::Logger kLog("MessageThreadWidget");

// Tests single bytes for ASCII white space. Bytes of multi-byte UTF-8 characters don't match, so
// trimming can't cut such a character in half.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The peer as replies address it: the key under the current identity, with
// the account's transport.
pj::SipUri peerOf(const std::string& key) {
  auto params = callControl().identity().params();
  try {
    return pj::SipUri::fromUserInput(key, &params);
  } catch (const std::exception& e) {
    kLog.warning(std::string("conversation key unreadable: ") + e.what());
    return pj::SipUri::fromUserInput("", &params, true);
  }
}

// A peer beyond what the engine parses quickly (a number of any length
// from a directory) never goes to the SIP worker: the engine would spend
// seconds on it.
bool beyondBounds(const pj::SipUri& peer) {
  if (auto why = pj::sipTargetBeyondBounds(peer)) {
    kLog.warning("not sending to the peer, the target is too long: " + *why);
    return true;
  }
  return false;
}

// A free function with no model behind it, so the idle timer can still call it after the model is
// gone.
void sendTyping(const SendToPj& send, const std::string& key, bool typing) {
  const pj::SipUri peer = peerOf(key);
  if (beyondBounds(peer)) return;
  send(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::messageTyping,
                         Json{{"uri", peer.toJson()}, {"typing", typing}}));
}

}  // namespace

SendToPj callControlSender() {
  return [](const Json& message) {
    if (auto* link = dynamic_cast<pj::CallControlLink*>(&callControl())) {
      link->sendToPj(message);
    } else {
      kLog.warning("no call control, " + message.value("what", std::string()) + " not sent");
    }
  };
}

std::optional<std::string> trimmedMessage(std::string_view text) {
  auto begin = std::find_if_not(text.begin(), text.end(), isBlank);
  // base() of the reverse iterator points just past the last non-blank character: "  hi " gives
  // begin 2 and end 4, hence "hi". With nothing but blanks, begin is the end of the text and end
  // its start, which the next test catches.
  auto end = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
  if (begin >= end) return std::nullopt;
  return std::string(begin, end);
}

ThreadModel::ThreadModel(std::string key, contacts::ContactPtr contact, std::function<void()> close, SendToPj send)
    : Notifier(oneCbPerEvtType(2)),
      key_(std::move(key)),
      contact_(std::move(contact)),
      close_(std::move(close)),
      send_(send ? std::move(send) : callControlSender()) {}

// Clears the shared flag first, so whatever resumes later sees false through its own copy and
// leaves the members alone.
ThreadModel::~ThreadModel() {
  *alive_ = false;
  watch_.cancel();
  typingRecheck_.cancel();
  MessageHelper::instance().deregister({this});
  (void)stopCfgListening();
  // The typing timer runs on: its "typing false" still goes out.
}

void ThreadModel::start() {
  if (started_) return;
  started_ = true;
  // Must come before the typing queries, which look the peer up by this value.
  peer_ = peerOf(key_);
  peerTyping_ = MessageHelper::instance().isTyping(peer_);
  armTypingRecheck();
  (void)watch();
  (void)load();
  (void)startCfgListening({CfgCat::messaging});
  MessageHelper::instance().registerVoid({this}, [this] { onTyping(); });
}

rt::Task<void> ThreadModel::watch() {
  return ZelvatHelper::instance().listenWhile(alive_, ZelvatBoxes::messages, [this] { (void)load(); }, watch_,
                                              zelvat::Key(key_));
}

// Reloads on the change from hidden to shown, not on a repeated true. This catches up with box
// changes that load() skipped while the thread was hidden.
void ThreadModel::setShown(bool shown) {
  bool again = shown && !shown_;
  shown_ = shown;
  if (again) (void)load();
}

rt::Task<void> ThreadModel::load() {
  // A hidden thread must not get as far as markRead, or messages nobody has seen would lose their
  // new flag.
  if (!shown_) co_return;
  auto alive = alive_;
  // Reading and clearing the flags join the conversation's write order, so
  // a message filed in between is kept.
  auto marking = MessageHelper::instance().markRead(key_);
  auto records = co_await marking;
  // The thread may have been destroyed or hidden during the wait. A result that arrives while
  // hidden is dropped, since showing the thread loads again.
  if (!*alive || !shown_) co_return;
  loaded_ = true;
  if (records.empty()) {
    notify({ThreadChange::items});
    co_return;
  }
  auto list = displayList(records);
  if (selection_) {
    // Replacing the items now would disturb the user's selection. A later load overwrites the
    // parked list, so the newest one is shown when the selection ends.
    deferred_ = std::move(list);
    co_return;
  }
  items_ = std::move(list);
  notify({ThreadChange::items});
}

void ThreadModel::setSelection(bool nonEmpty) {
  selection_ = nonEmpty;
  if (nonEmpty || !deferred_) return;
  items_ = std::move(*deferred_);
  deferred_.reset();
  notify({ThreadChange::items});
}

std::string ThreadModel::name() const {
  if (contact_) {
    if (auto name = contact_->getTheName(); name && !name->empty()) return *name;
  }
  return peer_.puiName();
}

// The event doesn't say whose typing changed, so the state of this peer is asked for again and the
// recheck timer is set to its new end.
void ThreadModel::onTyping() {
  peerTyping_ = MessageHelper::instance().isTyping(peer_);
  armTypingRecheck();
  notify({ThreadChange::typing});
}

void ThreadModel::armTypingRecheck() {
  // The helper ends a peer's typing without an event: ask again when that
  // time has come (a later notice moves it on).
  typingRecheck_.cancel();
  auto ends = MessageHelper::instance().typingEnds(peer_);
  if (!ends) return;
  auto alive = alive_;
  // Rounded up so that the timer doesn't fire just before the end, when the peer would still count
  // as typing. If it does still count, the callback arms the timer again without notifying.
  typingRecheck_ = rt::startTimer(std::chrono::ceil<rt::Duration>(*ends - rt::now()), [this, alive] {
    if (!*alive) return;
    peerTyping_ = MessageHelper::instance().isTyping(peer_);
    armTypingRecheck();
    if (!peerTyping_) notify({ThreadChange::typing});
  });
}

// The first edit sends "typing true" and starts the idle timer; further edits restart the timer
// without sending. Edits at 0, 5 and 9 seconds send true at 0 and false at 16, which is
// kTypingIdle after the last one.
void ThreadModel::userEdited(const std::string& fieldText) {
  bool on = getMessaging().sendTypingIndication;
  // Captures copies of the sender and key instead of this, because the timer may fire after the
  // destructor has run.
  auto idle = [send = send_, key = key_] { sendTyping(send, key, false); };
  if (!on) {
    if (!typingTimer_) return;
    typingTimer_->cancel();
    sendTyping(send_, key_, false);
    return;
  }
  if (fieldText.empty()) {
    if (typingTimer_) typingTimer_->cancel();
    sendTyping(send_, key_, false);
    return;
  }
  // Read before the cancel below, since it decides whether "typing true" still has to go out.
  bool running = typingTimer_ && typingTimer_->isActive();
  if (typingTimer_) typingTimer_->cancel();
  typingTimer_ = rt::startTimer(kTypingIdle, idle);
  if (!running) sendTyping(send_, key_, true);
}

// The result "sent" means handed to send_, not delivered. items_ isn't touched here.
SendResult ThreadModel::sendMessage(std::string_view text) {
  auto body = trimmedMessage(text);
  if (!body) return SendResult::blank;
  const pj::SipUri peer = peerOf(key_);
  if (beyondBounds(peer)) return SendResult::targetTooLong;
  MessageData data(peer, Direction::outgoing);
  data.text = *body;
  data.timeStamp = rt::nowMillis();
  data.pending = false;
  data.id.reset();
  send_(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::sendMessage, Json{{"data", data.toJson()}}));
  kLog.fine("message sent to " + peer_.toLog());
  return SendResult::sent;
}

rt::Task<void> ThreadModel::deleteConversation() {
  auto alive = alive_;
  // Copied so that the deletion can finish even if the model is destroyed during one of the waits.
  std::string key = key_;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (box) {
    auto deleting = box->deleteKey(zelvat::Key(key));
    co_await deleting;
  }
  if (*alive) close();
}

void ThreadModel::close() {
  // Runs a copy, since the action may rebind close_ or destroy this model, and a std::function
  // must not be destroyed while it runs.
  auto action = close_;
  if (action) action();
}

}  // namespace messages
