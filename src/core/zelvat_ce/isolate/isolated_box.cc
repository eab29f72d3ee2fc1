/*
 * Sends each box operation as a call over the storage connection, awaits the Json answer, and
 * checks its shape where a result is needed. Values leave through encode and come back, in get,
 * values, toMap and events, through decode, so a codec sees exactly those; the raw entry calls
 * bypass both. Puts, gets and deletes take the packed short form when name, key and size allow it,
 * else a Json map. Watches share one stream handler: the first watch starts it, the last to leave
 * cancels it, and a "done" message ends it from the other side.
 */
#include "zelvat_ce/isolate/isolated_box.h"

#include "logging/logger.h"

namespace zelvat {
namespace {
const logging::Logger kLog("IsolatedBox");

// Keeps only the completion of a call: the Json is dropped, while an error still reaches whoever
// awaits. The task is taken by value, so the coroutine owns it while suspended.
rt::Task<void> discardResult(rt::Task<Json> task) { co_await task; }
}

Json InspectorFrame::toJson(Json valueJson) const {
  return Json{{"key", keyToJson(key)}, {"value", std::move(valueJson)}, {"lazy", lazy}, {"deleted", deleted}};
}

// Only the key is required and throws when absent. A missing value reads as null, and a flag that
// is missing or not a boolean reads as false.
InspectorFrame InspectorFrame::fromJson(const Json& json, const TypeRegistry& registry) {
  InspectorFrame f;
  f.key = keyFromJson(requireArg(json, "key"));
  f.value = json.contains("value") ? decodeJsonValue(json["value"], registry) : Value();
  f.lazy = json.contains("lazy") && json["lazy"].is_boolean() && json["lazy"].get<bool>();
  f.deleted = json.contains("deleted") && json["deleted"].is_boolean() && json["deleted"].get<bool>();
  return f;
}

IsolatedBoxBaseImpl::IsolatedBoxBaseImpl(std::shared_ptr<const TypeRegistry> registry, std::string name,
                                         std::shared_ptr<StorageConnection> connection)
    : registry_(std::move(registry)),
      name_(std::move(name)),
      connection_(std::move(connection)),
      listenerId_(nextListenerId()) {}

// Remaining watchers are dropped without their onDone. Nobody is left to await the cancel, hence
// the ignored error.
IsolatedBoxBaseImpl::~IsolatedBoxBaseImpl() {
  if (listening_) {
    connection_->removeStreamHandler(listenerId_);
    connection_->call(eventChannelName(name_), "cancel", Json{{"id", listenerId_}}).ignoreError();
  }
}

rt::Task<Json> IsolatedBoxBaseImpl::call(const std::string& method, Json args) {
  // The name goes in first, into room made before: a member added to a
  // full ordered map copies the others (a value of 100 MB among them).
  Json named = Json::object();
  // Put has two arguments, key and value, so room is made for three members and none is moved
  // again as they are added.
  named.get_ref<Json::object_t&>().reserve(args.size() + 1);
  named["name"] = name_;
  // A "name" among the arguments is skipped, so a call always goes to this proxy's own box.
  for (auto& [key, value] : args.items())
    if (key != "name") named[key] = std::move(value);
  return connection_->call(kBoxChannel, method, std::move(named));
}

rt::Task<bool> IsolatedBoxBaseImpl::boolCall(const std::string& method, Json args) {
  auto pending = call(method, std::move(args));
  Json r = co_await pending;
  if (!r.is_boolean()) throw unexpectedResult(kBoxChannel, method);
  co_return r.get<bool>();
}

rt::Task<int64_t> IsolatedBoxBaseImpl::intCall(const std::string& method, Json args) {
  auto pending = call(method, std::move(args));
  Json r = co_await pending;
  if (!r.is_number_integer()) throw unexpectedResult(kBoxChannel, method);
  co_return r.get<int64_t>();
}

std::vector<uint8_t> IsolatedBoxBaseImpl::encode(const Value& value) const {
  auto bytes = encodeValue(value, *registry_);
  // Returned as it is, not copied (a conditional expression would copy it).
  if (codec_) return codec_->seal(bytes);
  return bytes;
}

// Undoes encode in reverse order: open first, then decode. Null carries no bytes and never reaches
// the codec. The bytes are taken out of this function's own `json`, so a caller that passed a copy
// keeps its message intact.
Value IsolatedBoxBaseImpl::decode(Json json) const {
  if (json.is_null()) return Value();
  auto bytes = takeBytesFromJson(json);
  return decodeValue(codec_ ? codec_->open(bytes) : std::move(bytes), *registry_);
}

// With a codec set these are the sealed bytes, the form replaceRawIfUnchanged compares against.
// One malformed pair fails the whole call.
rt::Task<std::vector<std::pair<Key, std::vector<uint8_t>>>> IsolatedBoxBaseImpl::rawEntries() {
  auto pending = call("toMap");
  Json r = co_await pending;
  if (!r.is_array()) throw unexpectedResult(kBoxChannel, "toMap");
  std::vector<std::pair<Key, std::vector<uint8_t>>> out;
  for (const auto& pair : r) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_binary()) throw unexpectedResult(kBoxChannel, "toMap");
    out.emplace_back(keyFromJson(pair[0]), bytesFromJson(pair[1]));
  }
  co_return out;
}

rt::Task<bool> IsolatedBoxBaseImpl::replaceRawIfUnchanged(Key key, std::vector<uint8_t> expected,
                                                          std::vector<uint8_t> stored) {
  // Neither byte string passes through encode, so `stored` must already be in the form the box
  // keeps, sealed if the box uses a codec.
  return boolCall("replaceIfUnchanged",
                  Json{{"key", keyToJson(key)}, {"expected", bytesToJson(expected)}, {"value", bytesToJson(stored)}});
}

rt::Task<void> IsolatedBoxBaseImpl::compact() {
  auto pending = call("compact");
  co_await pending;
}

rt::Task<void> IsolatedBoxBaseImpl::flush() {
  auto pending = call("flush");
  co_await pending;
}

rt::Task<std::optional<std::string>> IsolatedBoxBaseImpl::path() {
  auto pending = call("path");
  Json r = co_await pending;
  // An answer that is not a text means no path and is not treated as an error.
  if (r.is_string()) co_return r.get<std::string>();
  co_return std::nullopt;
}

rt::Task<void> IsolatedBoxBaseImpl::put(Key key, Value value) {
  // Not a coroutine itself: the key, the value and its encoding are freed
  // once the call is queued, so many puts in flight hold little memory. A
  // large value goes in a call of its own, its encoding moved (not copied
  // into a run) all the way into the box.
  try {
    auto bytes = encode(value);
    // The size that counts is the one after sealing: 65535 bytes can still go packed, 65536
    // (kAsideSize) go as a Json map.
    return discardResult(packable(name_, key, &bytes)
                             ? connection_->callPacked('p', name_, key, &bytes)
                             : call("put", Json{{"key", keyToJson(key)}, {"value", bytesToJson(std::move(bytes))}}));
  } catch (...) {
    // A value that cannot be encoded thus fails the returned task, like a failed call, and does
    // not throw at the caller.
    return rt::Task<void>::fromError(std::current_exception());
  }
}

rt::Task<void> IsolatedBoxBaseImpl::putAll(Entries entries) {
  // In the short form when every key and value has one.
  if (auto packed = packPutAll(name_, entries, [this](const Value& value) { return encode(value); })) {
    // `packed` lives in the coroutine frame, so the bytes stay valid until the answer is in.
    auto pending = connection_->callPacked(*packed);
    co_await pending;
    co_return;
  }
  // Integer keys cannot be Json object keys: the entries travel as [key, value] pairs.
  Json pairs = Json::array();
  // Every entry is encoded anew here, as packPutAll returns nothing at all once a single entry has
  // no short form.
  for (const auto& [key, value] : entries) pairs.push_back(Json::array({keyToJson(key), bytesToJson(encode(value))}));
  auto pending = call("putAll", Json{{"entries", std::move(pairs)}});
  co_await pending;
}

rt::Task<int64_t> IsolatedBoxBaseImpl::add(Value value) {
  // Not a coroutine: an encoding error throws from add itself, where put returns a failed task.
  return intCall("add", Json{{"value", bytesToJson(encode(value))}});
}

rt::Task<void> IsolatedBoxBaseImpl::deleteKey(Key key) {
  auto pending = packable(name_, key) ? connection_->callPacked('d', name_, key)
                                      : call("delete", Json{{"key", keyToJson(key)}});
  co_await pending;
}

rt::Task<int64_t> IsolatedBoxBaseImpl::clear() {
  return intCall("clear");
}

rt::Task<Key> IsolatedBoxBaseImpl::keyAt(int64_t index) {
  auto pending = call("keyAt", Json{{"index", index}});
  Json r = co_await pending;
  // The index is sent unchecked; an answer that is neither integer nor text throws here.
  co_return keyFromJson(r);
}

rt::Task<std::vector<Key>> IsolatedBoxBaseImpl::keys() {
  auto pending = call("keys");
  Json r = co_await pending;
  if (!r.is_array()) throw unexpectedResult(kBoxChannel, "keys");
  std::vector<Key> out;
  for (const auto& k : r) out.push_back(keyFromJson(k));
  co_return out;
}

rt::Task<int64_t> IsolatedBoxBaseImpl::length() {
  return intCall("length");
}

rt::Task<bool> IsolatedBoxBaseImpl::containsKey(Key key) { return boolCall("containsKey", Json{{"key", keyToJson(key)}}); }
rt::Task<bool> IsolatedBoxBaseImpl::isEmpty() { return boolCall("isEmpty"); }
rt::Task<bool> IsolatedBoxBaseImpl::isNotEmpty() { return boolCall("isNotEmpty"); }

rt::Task<Value> IsolatedBoxBaseImpl::get(Key key, Value defaultValue) {
  auto pending = packable(name_, key) ? connection_->callPacked('g', name_, key)
                                      : call("get", Json{{"key", keyToJson(key)}});
  Json r = co_await pending;
  // A stored text equal to the marker is not mistaken for it, because stored values arrive as
  // binaries and only the marker as a Json string. A stored null gives null, not the default.
  if (r.is_string() && r.get<std::string>() == kDefaultValueMarker) co_return defaultValue;
  if (!r.is_null() && !r.is_binary()) throw unexpectedResult(kBoxChannel, "get");
  co_return decode(std::move(r));
}

rt::Task<std::vector<InspectorFrame>> IsolatedBoxBaseImpl::getFrames() {
  auto pending = call("getFrames");
  Json r = co_await pending;
  if (!r.is_array()) throw unexpectedResult(kBoxChannel, "getFrames");
  std::vector<InspectorFrame> out;
  for (const auto& f : r) out.push_back(InspectorFrame::fromJson(f, *registry_));
  co_return out;
}

WatchHandle IsolatedBoxBaseImpl::watch(std::optional<Key> key, Listener onEvent, ErrorListener onError,
                                       DoneListener onDone) {
  // Ids are not reused, so an old handle cannot cancel a later watch.
  uint64_t id = nextWatcher_++;
  watchers_[id] = Watcher{std::move(key), std::move(onEvent), std::move(onError), std::move(onDone)};
  if (!listening_) {
    listening_ = true;
    // The handler holds the proxy weakly, so the connection does not keep it alive. The proxy must
    // be owned by a shared_ptr, or the weak pointer is empty and events are dropped.
    std::weak_ptr<IsolatedBoxBaseImpl> weak = weak_from_this();
    // Set before "listen" is sent, so no early event finds the handler missing.
    connection_->setStreamHandler(listenerId_, [weak](const Json& m) {
      if (auto self = weak.lock()) self->onStreamMessage(m);
    });
    // Later watches get this same task in their handles and so wait for the one shared "listen".
    listenReady_ = discardResult(connection_->call(eventChannelName(name_), "listen", Json{{"id", listenerId_}}));
  }
  std::weak_ptr<IsolatedBoxBaseImpl> weak = weak_from_this();
  return WatchHandle(
      [weak, id] {
        if (auto self = weak.lock()) self->removeWatcher(id);
      },
      listenReady_);
}

void IsolatedBoxBaseImpl::removeWatcher(uint64_t id) {
  // With watches 1 and 2, removing 1 only erases it; removing 2 goes on to cancel; removing 2
  // again erases nothing and returns. After endStream nothing is cancelled either.
  if (!watchers_.erase(id) || !watchers_.empty() || !listening_) return;
  // The last watch has left: the storage worker stops forwarding.
  listening_ = false;
  connection_->removeStreamHandler(listenerId_);
  connection_->call(eventChannelName(name_), "cancel", Json{{"id", listenerId_}}).ignoreError();
}

void IsolatedBoxBaseImpl::endStream() {
  listening_ = false;
  connection_->removeStreamHandler(listenerId_);
  // The state is reset before any onDone runs, so a callback may call watch again and start a
  // fresh stream. No "cancel" is sent, as the other side has ended the stream.
  auto watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& [_, w] : watchers)
    if (w.onDone) w.onDone();
}

void IsolatedBoxBaseImpl::onStreamMessage(const Json& message) {
  if (message.contains("done")) {
    endStream();
    return;
  }
  if (message.contains("error")) {
    ChannelError error = ChannelError::fromJson(message["error"]);
    // A copy, since a handler may cancel watches while the loop runs. The error does not end the
    // stream; watchers stay registered.
    auto watchers = watchers_;
    for (auto& [_, w] : watchers) {
      if (w.onError) {
        w.onError(error);
      } else {
        kLog.warning("error on the events of box " + name_, error.what());
      }
    }
    return;
  }
  if (!message.contains("event")) return;
  const Json& e = message["event"];
  BoxEvent event;
  try {
    event.key = keyFromJson(requireArg(e, "key"));
    event.value = e.contains("value") ? decode(e["value"]) : Value();
    event.deleted = e.contains("deleted") && e["deleted"].is_boolean() && e["deleted"].get<bool>();
  } catch (const std::exception& ex) {
    kLog.warning("undecodable event of box " + name_, ex.what());
    // An event that cannot be decoded is dropped for every watcher, and the stream goes on.
    return;
  }
  // Copy: a listener may cancel itself or others.
  std::vector<uint64_t> ids;
  for (const auto& [id, _] : watchers_) ids.push_back(id);
  for (uint64_t id : ids) {
    // Looked up afresh for each id: a watch cancelled by an earlier listener is skipped, and one
    // added during the loop first sees the next event.
    auto it = watchers_.find(id);
    if (it == watchers_.end()) continue;
    if (it->second.key && !(*it->second.key == event.key)) continue;
    // Copied out of the map, because a listener that cancels its own watch erases the entry
    // holding the function being run.
    auto listener = it->second.onEvent;
    listener(event);
  }
}

rt::Task<std::vector<Value>> IsolatedBoxImpl::values() {
  auto pending = call("values");
  Json r = co_await pending;
  if (!r.is_array()) throw unexpectedResult(kBoxChannel, "values");
  std::vector<Value> out;
  out.reserve(r.size());
  // Each element is moved out of the answer, so its bytes are not copied on the way to decode.
  for (auto& v : r) out.push_back(decode(std::move(v)));
  co_return out;
}

rt::Task<Entries> IsolatedBoxImpl::toMap() {
  auto pending = call("toMap");
  Json r = co_await pending;
  if (!r.is_array()) throw unexpectedResult(kBoxChannel, "toMap");
  Entries out;
  for (auto& pair : r) {
    if (!pair.is_array() || pair.size() != 2) throw unexpectedResult(kBoxChannel, "toMap");
    // Unlike rawEntries, a null value is accepted here and decodes to a null Value.
    out.emplace_back(keyFromJson(pair[0]), decode(std::move(pair[1])));
  }
  co_return out;
}

}  // namespace zelvat
