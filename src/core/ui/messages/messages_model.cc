/*
 * Turns the stored message box into conversation tiles and steers which of the three views is
 * shown. Each change of the box or the contacts triggers a full reload, which rebuilds the tiles
 * and notifies listeners. View changes go through setView(), which also records the view in a
 * per-thread store. The destructor parks the thread and search flag there, and the next model's
 * constructor picks them up unless the timer has cleared them. initState() must follow
 * construction, as it loads the tiles and starts the thread.
 */
#include "ui/messages/messages_model.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "config/stored_adapters.h"
#include "helper/zelvat_helper.h"
#include "logging/logger.h"

namespace messages {
namespace {
const logging::Logger kLog("MessagesWidget");

// A value that is no list yields no records. The try sits inside the loop, so one unreadable entry
// is skipped and the others still count.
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

// What the next page takes over when made within 3 s of the last one going.
struct KeptViews {
  // Empty means nothing is kept; the constructor then turns to the given peer address.
  std::optional<MessagesPage> view;
  std::shared_ptr<ThreadModel> thread;
  bool search = false;
  rt::Timer clear;
};

KeptViews& kept() {
  // Never destroyed: a kept thread must not outlive the worker's helpers.
  thread_local auto* views = new KeptViews;
  return *views;
}

}  // namespace

std::optional<pj::SipUri> parseAddress(const std::string& address) {
  if (address.empty()) return std::nullopt;
  bool hasScheme = address.starts_with("sip:") || address.starts_with("sips:") || address.starts_with("tel:");
  try {
    // "100@host" is read as "sip:100@host"; an address that already has one of the schemes is
    // passed on unchanged.
    return pj::SipUri(hasScheme ? address : "sip:" + address);
  } catch (const std::exception& e) {
    kLog.fine(std::string("address unreadable: ") + e.what());
    return std::nullopt;
  }
}

std::vector<ConversationTile> conversationTiles(const std::vector<std::pair<std::string, zelvat::Value>>& entries,
                                                const ContactByNumber& byNumber) {
  std::vector<ConversationTile> tiles;
  for (const auto& [key, value] : entries) {
    auto records = recordsOf(value);
    if (records.empty()) continue;
    // Relies on the stored list being in order, oldest first: preview, direction and time all come
    // from its final record.
    const MessageData& last = records.back();
    ConversationTile tile;
    tile.key = key;
    auto uri = parseAddress(key);
    std::optional<std::string> user = uri && uri->user && !uri->user->empty() ? uri->user : std::nullopt;
    // For the key "100@host" the lookup uses "100"; a key without a user part, such as a bare
    // host, is looked up whole.
    if (byNumber) tile.contact = byNumber(user ? *user : key);
    if (tile.contact) tile.name = tile.contact->getTheName().value_or("");
    if (tile.name.empty() && user) tile.name = *user;
    tile.preview = last.getText();
    tile.outgoing = last.direction == Direction::outgoing;
    tile.unread = last.direction == Direction::incoming && last.isNewToUser == true;
    tile.timeStamp = last.timeStamp;
    tiles.push_back(std::move(tile));
  }
  // Stable, so conversations with equal time stamps keep the order in which they were passed in.
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const ConversationTile& a, const ConversationTile& b) { return a.timeStamp > b.timeStamp; });
  return tiles;
}

MessagesModel::MessagesModel(Options options) : Notifier(oneCbPerEvtType(2)), options_(std::move(options)) {
  auto& keep = kept();
  // Stops the pending clearing first, so that it cannot wipe the store while this page is using
  // it.
  keep.clear.cancel();
  if (!keep.view) {
    if (auto peer = parseAddress(options_.peerAddress)) showConversation(*peer, options_.contact);
  } else {
    // The views of a page closed less than 3 s ago; the given address is
    // not used then.
    thread_ = std::move(keep.thread);
    search_ = keep.search;
    view_ = *keep.view;
    // A view whose content was not kept cannot be shown, so the page falls back to the overview.
    if (view_ == MessagesPage::thread && !thread_) view_ = MessagesPage::overview;
    if (view_ == MessagesPage::search && !search_) view_ = MessagesPage::overview;
    bindThread();
  }
  keep.view = view_;
}

// Clears the alive flag first, so a reload still waiting returns without touching the model. The
// close callback captures this model, so it is removed before the thread is parked; the next model
// binds its own in bindThread().
MessagesModel::~MessagesModel() {
  *alive_ = false;
  subscription_.cancel();
  if (options_.contacts) options_.contacts->unlisten({this});
  auto& keep = kept();
  keep.view = view_;
  keep.search = search_;
  if (thread_) {
    thread_->setClose({});
    thread_->setShown(false);
  }
  keep.thread = std::move(thread_);
  keep.clear.cancel();
  keep.clear = rt::startTimer(kKeepViews, [] { forgetKeptViews(); });
}

void MessagesModel::forgetKeptViews() {
  auto& keep = kept();
  keep.clear.cancel();
  keep.view.reset();
  keep.thread.reset();
  keep.search = false;
}

// Sets started_ first, so that conversations opened from here on start their thread at once in
// showConversation(); one opened by the constructor is started at the end.
void MessagesModel::initState() {
  started_ = true;
  (void)reload();
  (void)subscribe();
  if (options_.contacts) options_.contacts->listen({this}, [this] { (void)reload(); });
  if (thread_) thread_->start();
}

rt::Task<void> MessagesModel::subscribe() {
  return ZelvatHelper::instance().listenWhile(alive_, ZelvatBoxes::messages, [this] { (void)reload(); },
                                              subscription_);
}

rt::Task<void> MessagesModel::reload() {
  // This copy keeps the flag readable after the model is gone. It has to be checked after every
  // wait, before any member is used.
  auto alive = alive_;
  auto opening = ZelvatHelper::instance().messages();
  auto box = co_await opening;
  if (!*alive) co_return;
  std::vector<std::pair<std::string, zelvat::Value>> conversations;
  if (box) {
    auto reading = box->toMap();
    auto entries = co_await reading;
    if (!*alive) co_return;
    for (const auto& [key, value] : entries) {
      if (key.isString()) conversations.emplace_back(key.asString(), value);
    }
  }
  // The lambda holds its own pointer to the contacts. Without contacts, byNumber stays empty and
  // the tiles fall back to the user part as name.
  ContactByNumber byNumber;
  if (auto contacts = options_.contacts) byNumber = [contacts](const std::string& n) { return contacts->getByNumber(n); };
  tiles_ = conversationTiles(conversations, byNumber);
  // Also set when the box could not be opened: the page then counts as loaded, with no tiles.
  loaded_ = true;
  notify({MessagesChange::conversations});
}

void MessagesModel::setView(MessagesPage view) {
  view_ = view;
  kept().view = view;
  notify({MessagesChange::view});
}

void MessagesModel::bindThread() {
  if (!thread_) return;
  // The thread may call back after the model has gone, so the callback tests the shared flag
  // before using this.
  auto alive = alive_;
  thread_->setClose([this, alive] {
    if (*alive) comeBackFromThread();
  });
  thread_->setShown(true);
}

void MessagesModel::showConversation(const pj::SipUri& peer, contacts::ContactPtr contact) {
  // The thread is keyed by userAtHost, the same form as the keys of the box, so a tile and a
  // dialled number reach the same conversation.
  std::string key = peer.userAtHost();
  thread_ = std::make_shared<ThreadModel>(key, std::move(contact), nullptr, options_.send);
  bindThread();
  search_ = false;
  // Started by initState when the page opens with it.
  if (started_) thread_->start();
  setView(MessagesPage::thread);
}

void MessagesModel::showConversation(const ConversationTile& tile) {
  auto peer = parseAddress(tile.key);
  if (!peer) return;
  showConversation(*peer, tile.contact);
}

void MessagesModel::comeBackFromThread() {
  thread_.reset();
  search_ = false;
  setView(MessagesPage::overview);
}

void MessagesModel::showContactSearch() {
  thread_.reset();
  search_ = true;
  setView(MessagesPage::search);
}

void MessagesModel::numberChosen(const contacts_page::DialRequest& request) {
  std::optional<pj::SipUri> peer;
  // The URI wins; the typed number is only interpreted, using the identity's parameters, when
  // there is no URI or it cannot be read.
  if (request.uri) peer = parseAddress(*request.uri);
  if (!peer) {
    auto params = callControl().identity().params();
    try {
      peer = pj::SipUri::fromUserInput(request.number.value_or(""), &params);
    } catch (const std::exception& e) {
      kLog.fine(std::string("number unreadable: ") + e.what());
    }
  }
  // A text naming no user (an empty field gives the domain alone) opens
  // nothing: replies would go to the PBX itself.
  if (!peer || !peer->user || peer->user->empty()) {
    kLog.fine("no conversation without a user part");
    return;
  }
  showConversation(*peer, request.contact);
}

void MessagesModel::messageAction(const std::string& address, contacts::ContactPtr contact) {
  auto peer = parseAddress(address);
  if (!peer) return;
  showConversation(*peer, std::move(contact));
}

}  // namespace messages
