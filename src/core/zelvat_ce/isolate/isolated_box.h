#pragma once
// A client worker's proxy of one box in the storage worker. Every operation
// is one call on the box channel and completes when the answer arrives;
// values are encoded and decoded with the client front's type registry.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "zelvat_ce/box/box.h"
#include "zelvat_ce/connect/inspectable_box.h"
#include "zelvat_ce/isolate/channel_protocol.h"
#include "zelvat_ce/isolate/storage_connection.h"

namespace zelvat {

// Turns a value's encoded bytes into what the storage worker keeps and back
// (the protection at rest of a box). The stored form must itself be a
// valid value encoding, so the box file's frames keep their layout.
class ValueCodec {
 public:
  virtual ~ValueCodec() = default;
  virtual std::vector<uint8_t> seal(const std::vector<uint8_t>& encoded) const = 0;
  virtual std::vector<uint8_t> open(const std::vector<uint8_t>& stored) const = 0;
};

class IsolatedBoxBaseImpl : public InspectableBox, public std::enable_shared_from_this<IsolatedBoxBaseImpl> {
 public:
  using Listener = std::function<void(const BoxEvent&)>;
  using ErrorListener = std::function<void(const ChannelError&)>;
  using DoneListener = std::function<void()>;

  IsolatedBoxBaseImpl(std::shared_ptr<const TypeRegistry> registry, std::string name, std::shared_ptr<StorageConnection> connection);
  ~IsolatedBoxBaseImpl() override;

  const std::string& name() const override { return name_; }
  bool lazy() const { return false; }
  const TypeRegistry& registry() const override { return *registry_; }

  rt::Task<void> put(Key key, Value value);
  // All entries in one call and one write of the box file.
  rt::Task<void> putAll(Entries entries);
  rt::Task<int64_t> add(Value value);
  rt::Task<void> deleteKey(Key key);
  rt::Task<int64_t> clear();
  rt::Task<Key> keyAt(int64_t index);
  rt::Task<std::vector<Key>> keys();
  rt::Task<int64_t> length();
  rt::Task<bool> containsKey(Key key);
  rt::Task<bool> isEmpty();
  rt::Task<bool> isNotEmpty();
  // The decoded value, or `defaultValue` when the key has no entry.
  rt::Task<Value> get(Key key, Value defaultValue = Value());
  rt::Task<std::vector<InspectorFrame>> getFrames() override;

  // Changes of the box from every worker (this one included), all of them
  // or only those of `key`. All watches of one proxy share one listener at
  // the storage worker.
  WatchHandle watch(std::optional<Key> key, Listener onEvent, ErrorListener onError = nullptr,
                    DoneListener onDone = nullptr);

  WatchHandle watchAll(Listener onEvent) override { return watch(std::nullopt, std::move(onEvent)); }
  rt::Task<Value> load(const Key& key) override { return get(key); }

  // The process-unique id under which this proxy listens.
  int64_t listenerId() const { return listenerId_; }

  // From now on values are sealed before they leave and opened when they
  // arrive (also in events). One codec per proxy, shared by its worker.
  void setValueCodec(std::shared_ptr<const ValueCodec> codec) { codec_ = std::move(codec); }
  const std::shared_ptr<const ValueCodec>& valueCodec() const { return codec_; }

  // The entries as the storage worker keeps them (no codec, no decoding).
  rt::Task<std::vector<std::pair<Key, std::vector<uint8_t>>>> rawEntries();
  // Puts `stored` verbatim when the entry still holds exactly `expected`
  // (checked and written in one step at the storage worker); false when
  // it changed meanwhile.
  rt::Task<bool> replaceRawIfUnchanged(Key key, std::vector<uint8_t> expected, std::vector<uint8_t> stored);
  // Rewrites the box file with the live entries alone.
  rt::Task<void> compact();
  // Completes once every write before it is on the disk (not only handed to
  // the system), so it survives a power loss.
  rt::Task<void> flush();
  // The box file, as the storage worker names it.
  rt::Task<std::optional<std::string>> path();

 protected:
  rt::Task<Json> call(const std::string& method, Json args = Json::object());
  rt::Task<bool> boolCall(const std::string& method, Json args = Json::object());
  rt::Task<int64_t> intCall(const std::string& method, Json args = Json::object());
  std::vector<uint8_t> encode(const Value& value) const;
  // Takes the bytes out of `json` (move it in to spare a copy).
  Value decode(Json json) const;

  std::shared_ptr<const TypeRegistry> registry_;
  std::string name_;
  std::shared_ptr<StorageConnection> connection_;
  std::shared_ptr<const ValueCodec> codec_;

 private:
  struct Watcher {
    std::optional<Key> key;
    Listener onEvent;
    ErrorListener onError;
    DoneListener onDone;
  };
  void onStreamMessage(const Json& message);
  void removeWatcher(uint64_t id);
  void endStream();

  const int64_t listenerId_;
  std::map<uint64_t, Watcher> watchers_;
  uint64_t nextWatcher_ = 1;
  bool listening_ = false;
  rt::Task<void> listenReady_;
};

// An eager box proxy: adds the operations that need every value.
class IsolatedBoxImpl : public IsolatedBoxBaseImpl {
 public:
  using IsolatedBoxBaseImpl::IsolatedBoxBaseImpl;
  rt::Task<std::vector<Value>> values();
  rt::Task<Entries> toMap();
};

using IsolatedBox = IsolatedBoxImpl;

}  // namespace zelvat
