/*
 * Runs the box engine on one thread and serves the other workers by message. isolateEntryPoint()
 * makes the thread's StorageService and sends its port back; from then on onMessage() takes a
 * single request, a batch or a run, has it carried out by handleZelvatMethodCall() or the
 * IsolatedBoxHandler of the named box, and sends the result or the error as the answer. "openBox"
 * fills the handler table that box calls need, and "unregisterBox" removes an entry. Log lines and
 * damage notices gathered while serving go out ahead of the answers. Calls are carried out
 * synchronously, one after another.
 */
#include "zelvat_ce/isolate/storage_worker.h"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "runtime/worker.h"
#include "zelvat_ce/isolate/channel_protocol.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {
namespace {
const logging::Logger kLog("StorageWorker");

// Missing and null both mean "not given"; a value of another type is refused rather than ignored.
std::optional<std::string> optionalText(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return std::nullopt;
  if (!args[name].is_string()) throw ChannelError("bad_argument", std::string("Argument ") + name + " must be a text");
  return args[name].get<std::string>();
}

std::string text(const Json& args, const char* name) {
  const Json& v = requireArg(args, name);
  if (!v.is_string()) throw ChannelError("bad_argument", std::string("Argument ") + name + " must be a text");
  return v.get<std::string>();
}

bool flag(const Json& args, const char* name, bool otherwise) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return otherwise;
  if (!args[name].is_boolean()) throw ChannelError("bad_argument", std::string("Argument ") + name + " must be a boolean");
  return args[name].get<bool>();
}

int64_t integer(const Json& args, const char* name) {
  const Json& v = requireArg(args, name);
  if (!v.is_number_integer()) throw ChannelError("bad_argument", std::string("Argument ") + name + " must be an integer");
  return v.get<int64_t>();
}

// A value as the storage worker keeps it: the encoded bytes, verbatim, taken
// from the message (a value of 100 MB was copied twice more on its way).
Value storedValue(Json& json) { return Value::bytes(takeBytesFromJson(json)); }

Json& requireMutableArg(Json& args, const char* name) {
  (void)requireArg(args, name);
  // Without the check above, operator[] on a mutable object would insert a null for a missing
  // name.
  return args[name];
}

// Only encoded bytes have a form on the wire here; a value of any other kind turns into null.
Json valueToJson(const Value& value) {
  if (value.kind() == Value::Kind::bytes) return bytesToJson(value.asBytes());
  return nullptr;
}

LoggerLevel levelByName(const std::string& name) {
  if (auto level = Logger::levelByName(name)) return *level;
  throw ChannelError("bad_argument", "No logger level named " + name);
}

// The cast is checked, so a lazy box gives a ZelvatError where a static_cast would be undefined
// behaviour.
Box& eager(BoxBase& box) {
  auto* b = dynamic_cast<Box*>(&box);
  if (!b) throw ZelvatError("The box \"" + box.name() + "\" is a lazy box.");
  return *b;
}

// A frame's value as it travels: bytes kept encoded are copied once, from
// where the box keeps them.
Json frameValueToJson(const Frame& frame) {
  if (frame.encodedKind() == Frame::Encoded::bytes)
    return Json::binary(std::vector<uint8_t>(frame.encodedData(), frame.encodedData() + frame.encodedSize()));
  return valueToJson(frame.copyValue());
}

// What "get" answers: the stored bytes, or the marker for a missing key.
Json getAnswer(BoxBase& b, const Key& key) {
  if (!b.lazy()) {
    // The keystore is read directly, past the box's own get, so the closed state has to be checked
    // here.
    if (!b.isOpen()) throw ZelvatError("Box has already been closed.");
    FramePtr frame = b.keystore().get(key);
    return frame ? frameValueToJson(*frame) : Json(kDefaultValueMarker);
  }
  Value marker(kDefaultValueMarker);
  Value v = static_cast<LazyBox&>(b).get(key, marker);
  // The calls here store values as bytes, so a text coming back is taken as the marker, meaning
  // that the key is missing.
  if (v.kind() == Value::Kind::text) return kDefaultValueMarker;
  return valueToJson(v);
}

Json frameToJson(const Frame& frame) {
  return Json{{"key", keyToJson(frame.key)},
              {"value", frame.hasValue() ? frameValueToJson(frame) : Json(nullptr)},
              {"lazy", frame.lazy},
              {"deleted", frame.deleted}};
}
}  // namespace

IsolatedBoxHandler::IsolatedBoxHandler(std::shared_ptr<BoxBase> box)
    : box_(std::move(box)), stream_(eventChannelName(box_->name())) {}

IsolatedBoxHandler::~IsolatedBoxHandler() { closeListeners(); }

void IsolatedBoxHandler::closeListeners() {
  // The table is emptied first, so an onCancel() reached from within a cancel finds nothing and
  // leaves the loop alone.
  auto subscriptions = std::move(subscriptions_);
  subscriptions_.clear();
  for (auto& [_, s] : subscriptions) s.cancel();
}

void IsolatedBoxHandler::onListen(int64_t id, rt::SendPort sink) {
  // A repeated id keeps its first subscription; overwriting the entry would lose the handle that
  // onCancel() needs.
  if (subscriptions_.count(id)) return;
  std::string stream = stream_;
  auto forward = [this, id, sink, stream](Json message) {
    message["stream"] = stream;
    message["listener"] = id;
    // A client whose worker has ended takes no more events.
    if (!sink.send(std::move(message))) onCancel(id);
  };
  subscriptions_[id] = box_->watch(
      [forward](const BoxEvent& e) {
        forward(Json{{"event", {{"key", keyToJson(e.key)}, {"value", valueToJson(e.value)}, {"deleted", e.deleted}}}});
      },
      [forward] { forward(Json{{"done", true}}); });
}

void IsolatedBoxHandler::onCancel(int64_t id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  // Copied out and erased before the cancel, so the table is settled if cancelling leads back
  // here.
  auto subscription = it->second;
  subscriptions_.erase(it);
  subscription.cancel();
}

// Runs one named box method and returns its result as Json; errors leave as exceptions, and
// guarded() turns them into an answer. `args` is mutable because values are moved out of it, not
// copied, so an argument taken by storedValue() must not be read again. There is no await between
// reading and writing the box, which "replaceIfUnchanged" depends on.
Json IsolatedBoxHandler::call(const std::string& method, Json& args) {
  BoxBase& b = *box_;
  if (method == "path") {
    auto p = b.path();
    return p ? Json(*p) : Json(nullptr);
  }
  if (method == "keys") {
    Json out = Json::array();
    for (const auto& k : b.keys()) out.push_back(keyToJson(k));
    return out;
  }
  if (method == "length") return b.length();
  if (method == "isEmpty") return b.isEmpty();
  if (method == "isNotEmpty") return b.isNotEmpty();
  if (method == "keyAt") return keyToJson(b.keyAt(integer(args, "index")));
  if (method == "containsKey") return b.containsKey(keyFromJson(requireArg(args, "key")));
  if (method == "put") {
    b.put(keyFromJson(requireArg(args, "key")), storedValue(requireMutableArg(args, "value")));
    return nullptr;
  }
  if (method == "replaceIfUnchanged") {
    // One step of this worker: nobody can write between the check and the put.
    Key key = keyFromJson(requireArg(args, "key"));
    Value expected = storedValue(requireMutableArg(args, "expected"));
    // A missing key reads as the marker, a text, while `expected` is bytes; the method then
    // answers false and writes nothing, so it cannot create a key.
    Value marker(kDefaultValueMarker);
    Value current = b.lazy() ? static_cast<LazyBox&>(b).get(key, marker) : static_cast<Box&>(b).get(key, marker);
    if (!(current == expected)) return false;
    b.put(key, storedValue(requireMutableArg(args, "value")));
    return true;
  }
  if (method == "putAt") {
    b.putAt(integer(args, "index"), storedValue(requireMutableArg(args, "value")));
    return nullptr;
  }
  if (method == "putAll") {
    // Integer keys cannot be Json object keys, so the entries travel as [key, value] pairs.
    Entries entries;
    // Every pair is decoded before the box is touched, so a malformed one at the end leaves
    // nothing half written.
    for (auto& pair : requireMutableArg(args, "entries")) {
      if (!pair.is_array() || pair.size() != 2) throw ChannelError("bad_argument", "An entry must be a [key, value] pair");
      entries.emplace_back(keyFromJson(pair[0]), storedValue(pair[1]));
    }
    b.putAll(std::move(entries));
    return nullptr;
  }
  if (method == "add") return b.add(storedValue(requireMutableArg(args, "value")));
  if (method == "addAll") {
    std::vector<Value> values;
    for (auto& v : requireMutableArg(args, "values")) values.push_back(storedValue(v));
    return b.addAll(std::move(values));
  }
  if (method == "delete") {
    b.deleteKey(keyFromJson(requireArg(args, "key")));
    return nullptr;
  }
  if (method == "deleteAt") {
    b.deleteAt(integer(args, "index"));
    return nullptr;
  }
  if (method == "deleteAll") {
    std::vector<Key> keys;
    for (const auto& k : requireArg(args, "keys")) keys.push_back(keyFromJson(k));
    b.deleteAll(keys);
    return nullptr;
  }
  if (method == "compact") {
    b.compact();
    return nullptr;
  }
  if (method == "clear") return b.clear();
  // The handler stays in the table afterwards; "unregisterBox" takes it out, and until then
  // "openBox" under that name does not open the box anew.
  if (method == "close") {
    // A close that fails (a removed box file that cannot be written anew)
    // still closes the box and ends its listeners.
    try {
      b.close();
    } catch (...) {
      closeListeners();
      throw;
    }
    closeListeners();
    return nullptr;
  }
  if (method == "deleteFromDisk") {
    b.deleteFromDisk();
    closeListeners();
    return nullptr;
  }
  if (method == "flush") {
    b.flush();
    return nullptr;
  }
  if (method == "values") {
    Json out = Json::array();
    for (const auto& v : eager(b).values()) out.push_back(valueToJson(v));
    return out;
  }
  if (method == "valuesBetween") {
    std::optional<Key> start, end;
    if (args.contains("startKey") && !args["startKey"].is_null()) start = keyFromJson(args["startKey"]);
    if (args.contains("endKey") && !args["endKey"].is_null()) end = keyFromJson(args["endKey"]);
    Json out = Json::array();
    for (const auto& v : eager(b).valuesBetween(start, end)) out.push_back(valueToJson(v));
    return out;
  }
  if (method == "get") return getAnswer(b, keyFromJson(requireArg(args, "key")));
  if (method == "getAt") {
    int64_t index = integer(args, "index");
    return valueToJson(b.lazy() ? static_cast<LazyBox&>(b).getAt(index) : static_cast<Box&>(b).getAt(index));
  }
  if (method == "toMap") {
    Json out = Json::array();
    // Pairs instead of an object, since keys may be integers; the order is that of toMap().
    for (const auto& [k, v] : eager(b).toMap()) out.push_back(Json::array({keyToJson(k), valueToJson(v)}));
    return out;
  }
  if (method == "getFrames") {
    Json out = Json::array();
    if (!b.isOpen()) throw ZelvatError("Box has already been closed.");
    for (const auto& f : b.keystore().frames()) out.push_back(frameToJson(*f));
    return out;
  }
  // Reached by a name that none of the branches took, so a new method needs its branch above this
  // line.
  throw notImplemented(kBoxChannel, method);
}

Json IsolatedBoxHandler::callPacked(const PackedBoxCall& call) {
  BoxBase& b = *box_;
  if (call.op == 'g') return getAnswer(b, call.key);
  if (call.op == 'd') {
    b.deleteKey(call.key);
    return nullptr;
  }
  if (call.op == 'a') {
    b.putAll(putAllEntries(call));
    return nullptr;
  }
  // Whatever is not 'g', 'd' or 'a' is stored as a put, so a new op needs its own branch before
  // this. The value is copied because `call` only points to it, and the stored value has to
  // outlive the run message.
  b.put(call.key, Value::bytes(std::vector<uint8_t>(call.value, call.value + call.valueSize)));
  return nullptr;
}

// Serves the calls that concern the store as a whole. `handlers` gets an entry when a box opens
// and loses it on "unregisterBox"; box calls and listeners find their box only through that table.
Json handleZelvatMethodCall(ZelvatImpl& store, const std::string& method, const Json& args, BoxHandlers& handlers) {
  if (method == "init") {
    store.init(optionalText(args, "path"), kStorageWorkerName);
    store.setIsolated(true);
    // Logger::level is static, so the client that sends a level last decides for the others too.
    if (auto level = optionalText(args, "logger_level")) Logger::level = levelByName(*level);
    return nullptr;
  }
  if (method == "openBox") {
    std::string name = text(args, "name");
    bool lazy = flag(args, "lazy", false);
    // A box that is in the table already is shared, not opened twice; the other options sent this
    // time have no effect.
    if (handlers.count(name)) {
      // Fails when the open box is of the other kind or was closed meanwhile.
      if (lazy) {
        (void)store.lazyBox(name);
      } else {
        (void)store.box(name);
      }
      return nullptr;
    }
    OpenOptions options;
    if (args.contains("keyCrc") && args["keyCrc"].is_number_integer()) options.keyCrc = args["keyCrc"].get<uint32_t>();
    options.crashRecovery = flag(args, "crashRecovery", true);
    options.path = optionalText(args, "path");
    options.collection = optionalText(args, "collection");
    if (args.contains("bytes") && !args["bytes"].is_null()) options.bytes = bytesFromJson(args["bytes"]);
    // Comparators and compaction strategies are functions; they cannot cross
    // between workers here, so the defaults apply.
    std::shared_ptr<BoxBase> box;
    if (lazy) {
      box = store.openLazyBox(name, std::move(options));
    } else {
      box = store.openBox(name, std::move(options));
    }
    // Added only once the open has succeeded; a throw above leaves no entry, and the next
    // "openBox" tries again.
    handlers[name] = std::make_unique<IsolatedBoxHandler>(box);
    return nullptr;
  }
  if (method == "deleteBoxFromDisk") {
    store.deleteBoxFromDisk(text(args, "name"), optionalText(args, "path"));
    return nullptr;
  }
  if (method == "boxExists") return store.boxExists(text(args, "name"), optionalText(args, "path"));
  if (method == "unregisterBox") {
    // Destroying the handler also cancels the listeners still on the box.
    handlers.erase(text(args, "name"));
    return nullptr;
  }
  throw notImplemented(kZelvatChannel, method);
}

namespace {

// Everything the storage worker keeps; lives on its thread until it ends.
class StorageService {
 public:
  StorageService() : port_([this](Json m) { onMessage(std::move(m)); }) {
    // The engine's lines reach the application's log through the client
    // whose call made them; damage reaches every client (the one with a
    // window tells the user).
    Logger::setThreadSink([this](LoggerLevel level, const std::string& line) {
      lines_.push_back(Json::array({Logger::levelName(level), line}));
    });
    Logger::setThreadDamageSink([this](const DamageNotice& notice) {
      Json json{{"boxFile", notice.boxFile},
                {"copy", notice.copy.empty() ? Json(nullptr) : Json(notice.copy)},
                {"lost", notice.lost},
                {"lostExact", notice.lostExact},
                {"writeError", notice.writeError.empty() ? Json(nullptr) : Json(notice.writeError)},
                {"shown", notice.shown},
                {"hidden", notice.hidden},
                {"unchanged", notice.unchanged.empty() ? Json(nullptr) : Json(notice.unchanged)},
                {"diskFull", notice.diskFull}};
      damage_.push_back(json);
      newDamage_.push_back(std::move(json));
    });
  }
  ~StorageService() {
    // The sinks hold `this` and belong to the thread, so they must go before the object does.
    Logger::setThreadSink({});
    Logger::setThreadDamageSink({});
  }
  rt::SendPort sendPort() const { return port_.sendPort(); }

 private:
  void onMessage(Json message) {
    if (message.is_object() && message.contains("batch") && message["batch"].is_array()) {
      // Calls queued in one turn of a client: answered together, in order.
      std::map<uint64_t, Json> answers;
      rt::SendPort reply;
      for (auto& m : message["batch"]) {
        Json answer = answerFor(std::move(m), reply);
        // Null means that the message was no request. A call that returns null still gives an
        // object with "result" null, so it is not lost here.
        if (answer.is_null()) continue;
        // Grouped by reply port so that each port gets one message: three calls from one port come
        // back as one list of three, in the order sent.
        auto [it, _] = answers.try_emplace(reply.id(), Json::array());
        it->second.push_back(std::move(answer));
      }
      // `reply` is by now the port of the last request, which receives the log lines of the whole
      // batch.
      sendNotes(reply);
      for (auto& [port, list] : answers) rt::SendPort(port).send(Json{{"answers", std::move(list)}});
      return;
    }
    rt::SendPort reply;
    Json answer = answerFor(std::move(message), reply);
    sendNotes(reply);
    if (!answer.is_null()) reply.send(std::move(answer));
  }

  // Before the answers: what the engine logged for `requester`, and damage
  // found meanwhile to every client.
  void sendNotes(rt::SendPort requester) {
    if (!lines_.empty()) {
      Json lines = std::move(lines_);
      lines_ = Json::array();
      // Sent as a copy, since a requester that has ended takes nothing and the lines then go to
      // stderr.
      if (!requester.send(Json{{"zelvatLog", lines}})) {
        for (const auto& line : lines) std::fprintf(stderr, "%s\n", line[1].get<std::string>().c_str());
      }
    }
    // A client whose port takes no more messages is dropped here; erase() gives the next iterator,
    // so none is skipped.
    for (auto& notice : newDamage_)
      for (auto it = clients_.begin(); it != clients_.end();)
        it = it->send(Json{{"zelvatDamage", notice}}) ? it + 1 : clients_.erase(it);
    newDamage_.clear();
  }

  // The answer to one connect, call or run (null for anything else) and where it goes.
  Json answerFor(Json message, rt::SendPort& reply) {
    if (message.is_array()) return runAnswer(message, reply);
    if (!message.is_object() || !message.contains("reply") || !message["reply"].is_number_unsigned()) return nullptr;
    // Set as soon as the port is known, so the caller can send log lines there even when null is
    // returned below.
    reply = rt::SendPort(message["reply"].get<uint64_t>());
    Json id = message.contains("call") ? message["call"] : message.contains("connect") ? message["connect"] : Json();
    if (message.contains("connect")) {
      // The client learns when this worker ends and fails its open calls.
      if (auto* w = rt::Worker::current()) w->addExitNotice(reply, Json{{"storageExit", true}});
      // ... and of damage found before it came.
      for (const auto& notice : damage_) reply.send(Json{{"zelvatDamage", notice}});
      clients_.push_back(reply);
      return Json{{"answer", id}, {"result", nullptr}};
    }
    if (!message.contains("call")) return nullptr;
    Json error;
    // `error` stays null on success, and that alone decides between "result" and "error", as a
    // null result is valid.
    Json result = guarded([&] { return dispatch(message, reply); }, error);
    Json answer{{"answer", std::move(id)}};
    if (error.is_null()) {
      answer["result"] = std::move(result);
    } else {
      answer["error"] = std::move(error);
    }
    return answer;
  }

  // A run of packed calls [reply, calls]: one answer [answers] for all.
  Json runAnswer(const Json& message, rt::SendPort& reply) {
    if (message.size() != 2 || !message[0].is_number_unsigned() || !message[1].is_binary()) return nullptr;
    reply = rt::SendPort(message[0].get<uint64_t>());
    const auto& calls = message[1].get_binary();
    std::vector<uint8_t> answers;
    // A rough guess that saves regrowth: a run of 65536 bytes reserves 16448.
    answers.reserve(calls.size() / 4 + 64);
    std::vector<Json> asides;
    forEachRunEntry(calls, [&](int64_t id, RunEntryKind kind, const uint8_t* bytes, size_t size) {
      Json error;
      // Guarded one by one: a failing call puts its error in its own entry and the rest of the run
      // goes on.
      Json result = guarded(
          [&] {
            if (kind != RunEntryKind::call) throw ChannelError("bad_argument", "A run holds only calls");
            PackedBoxCall call = unpackBoxCall(bytes, size);
            auto it = handlers_.find(call.box);
            if (it == handlers_.end())
              throw ChannelError("no_box_handler", "No box handler found for box: " + call.box,
                                 "Box may have been closed");
            return it->second->callPacked(call);
          },
          error);
      if (!error.is_null()) {
        appendRunError(answers, id, error);
      } else if (result.is_binary() && result.get_binary().size() >= kAsideSize) {
        // A large value goes beside the run, not copied into it.
        asides.push_back(std::move(result));
        // The size after the push is the value's position in the answer, because element 0 holds
        // the answers: the first large value gets 1, the second 2.
        appendRunAside(answers, id, asides.size());
      } else {
        appendRunAnswer(answers, id, result);
      }
    });
    Json answer = Json::array();
    answer.push_back(Json::binary(std::move(answers)));
    for (auto& aside : asides) answer.push_back(std::move(aside));
    return answer;
  }

  // What `compute` returns, or null with `error` set to the error it threw.
  template <class F>
  static Json guarded(F&& compute, Json& error) {
    // A ChannelError keeps its own code and details; the others get a fixed code. The two specific
    // types come before std::exception, which would otherwise catch whatever derives from it. An
    // exception of another kind passes through.
    try {
      return compute();
    } catch (const ChannelError& e) {
      error = e.toJson();
    } catch (const ZelvatError& e) {
      error = Json{{"code", "zelvat_error"}, {"message", e.message()}, {"details", nullptr}};
    } catch (const std::exception& e) {
      error = Json{{"code", "error"}, {"message", e.what()}, {"details", nullptr}};
    }
    return nullptr;
  }

  // Chooses by channel: store calls, box calls that name their box in "args", and event channels
  // that carry the name after "box_". A box without a handler gives "no_box_handler"; an unknown
  // channel or event method ends in notImplemented.
  Json dispatch(Json& message, rt::SendPort reply) {
    std::string channel = message.value("channel", "");
    std::string method = message.value("method", "");
    if (!message.contains("args")) message["args"] = Json::object();
    Json& args = message["args"];
    if (channel == kZelvatChannel) return handleZelvatMethodCall(store_, method, args, handlers_);
    if (channel == kBoxChannel) {
      std::string name = args.is_object() && args.contains("name") && args["name"].is_string()
                             ? args["name"].get<std::string>()
                             : std::string();
      auto it = handlers_.find(name);
      if (it == handlers_.end())
        throw ChannelError("no_box_handler", "No box handler found for box: " + name, "Box may have been closed");
      return it->second->call(method, args);
    }
    if (channel.rfind("box_", 0) == 0) {
      // Four characters are cut off: "box_notes" leads to the handler of "notes".
      auto it = handlers_.find(channel.substr(4));
      if (it == handlers_.end())
        throw ChannelError("no_box_handler", "No box handler found for box: " + channel.substr(4),
                           "Box may have been closed");
      int64_t id = integer(args, "id");
      if (method == "listen") {
        it->second->onListen(id, reply);
        return nullptr;
      }
      if (method == "cancel") {
        it->second->onCancel(id);
        return nullptr;
      }
    }
    throw notImplemented(channel, method);
  }

  ZelvatImpl store_;
  BoxHandlers handlers_;
  Json lines_ = Json::array();        // logged while serving the current message
  std::vector<Json> damage_;          // every notice so far, for clients that connect later
  std::vector<Json> newDamage_;       // found while serving the current message
  std::vector<rt::SendPort> clients_;
  // Declared last, so it is destroyed first and no message can reach tables that are already gone.
  rt::ReceivePort port_;
};

thread_local std::unique_ptr<StorageService> tlService;

}  // namespace

void isolateEntryPoint(rt::SendPort handshake) {
  // Made before the handshake, whose receiver may send requests as soon as it has the port. A
  // second run on the same thread keeps the service and answers with the same port.
  if (!tlService) tlService = std::make_unique<StorageService>();
  kLog.fine("storage worker started");
  handshake.send(Json{{"port", tlService->sendPort().id()}});
}

}  // namespace zelvat
