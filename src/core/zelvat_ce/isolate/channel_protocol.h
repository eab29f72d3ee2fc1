#pragma once
// What travels between a client worker and the storage worker. Every message
// is a Json map on the ports of the two workers:
//   connect  {"connect": id, "reply": port}
//   call     {"call": id, "reply": port, "channel": c, "method": m, "args": {...}}
//   answer   {"answer": id, "result": v} or {"answer": id, "error": {"code", "message", "details"}}
//   batch    {"batch": [call, ...]}: the calls a client made in one turn, answered by
//            {"answers": [answer, ...]} in the same order
//   event    {"stream": "box_" + name, "listener": id, "event" | "error" | "done": ...}
//   exit     {"storageExit": true}, sent by the storage worker's thread as it ends
//   run      [reply, calls]: "box" puts, gets and deletes in the short form,
//            as one byte string (see RunEntryKind), answered by [answers,
//            large values...]: few allocations however many calls
// Keys travel as Json integers or texts, encoded values as Json binaries.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/json.h"
#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/box/box.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

// The name the storage worker's port is registered under; also its worker name.
inline constexpr const char* kStorageWorkerName = "_zelvat_isolate";
inline constexpr const char* kZelvatChannel = "zelvat";
inline constexpr const char* kBoxChannel = "box";
// Answer of "get" for a key without entry.
inline constexpr const char* kDefaultValueMarker = "_zelvat_ce.defaultValue";

inline std::string eventChannelName(const std::string& boxName) { return "box_" + boxName; }

// An error answered on a channel, as the caller receives it.
class ChannelError : public std::runtime_error {
 public:
  ChannelError(std::string code, const std::string& message, Json details = nullptr)
      : std::runtime_error(message), code_(std::move(code)), details_(std::move(details)) {}
  const std::string& code() const { return code_; }
  const Json& details() const { return details_; }
  Json toJson() const { return Json{{"code", code_}, {"message", what()}, {"details", details_}}; }
  static ChannelError fromJson(const Json& error);

 private:
  std::string code_;
  Json details_;
};

ChannelError notImplemented(const std::string& channel, const std::string& method);
ChannelError unexpectedResult(const std::string& channel, const std::string& method);

Json keyToJson(const Key& key);
// Throws ChannelError "bad_argument" for anything but an integer or a text.
Key keyFromJson(const Json& json);

Json bytesToJson(const std::vector<uint8_t>& bytes);
Json bytesToJson(std::vector<uint8_t>&& bytes);
// A Json binary (or an array of byte numbers) back to bytes; ChannelError otherwise.
std::vector<uint8_t> bytesFromJson(const Json& json);
// The same, taking a binary's bytes out of `json` (no copy).
std::vector<uint8_t> takeBytesFromJson(Json& json);

// A value in the value encoding of the box files, written with `registry`.
std::vector<uint8_t> encodeValue(const Value& value, const TypeRegistry& registry);
Value decodeValue(const std::vector<uint8_t>& bytes, const TypeRegistry& registry);
// The same; a byte list is made of `bytes` themselves (no copy).
Value decodeValue(std::vector<uint8_t>&& bytes, const TypeRegistry& registry);
// Json null stays null; bytes are decoded with `registry`.
Value decodeJsonValue(const Json& json, const TypeRegistry& registry);

// The short form of the most frequent box calls: one byte string instead of
// a Json map with Json key and value per call. Bytes: the operation ('p'
// put, 'g' get, 'd' delete), the box name's length (one byte) and name, the
// key as in a box file (00 + u32, or 01 + length byte + text), then for a
// put the encoded value. A batch of puts ('a') has no key of its own: after
// the name come its entries, each a key as above, the value's length (u32)
// and the encoded value (packPutAll, putAllEntries).
struct PackedBoxCall {
  char op = 0;
  std::string box;
  Key key;
  const uint8_t* value = nullptr;  // into the packed bytes
  size_t valueSize = 0;
};
// False when the call has no short form (a name or key the form cannot hold,
// or a value of kAsideSize bytes or more).
bool packable(const std::string& box, const Key& key, const std::vector<uint8_t>* value = nullptr);
// Nothing when the call is not packable.
std::optional<std::vector<uint8_t>> packBoxCall(char op, const std::string& box, const Key& key,
                                                const std::vector<uint8_t>* value = nullptr);
// Nothing when a name, a key or a value has no short form.
std::optional<std::vector<uint8_t>> packPutAll(const std::string& box, const Entries& entries,
                                               const std::function<std::vector<uint8_t>(const Value&)>& encode);
// ChannelError "bad_argument" for bytes that are no packed call.
PackedBoxCall unpackBoxCall(const uint8_t* bytes, size_t size);
// The entries of a packed batch of puts, values as their encoded bytes;
// ChannelError "bad_argument" when they are malformed.
Entries putAllEntries(const PackedBoxCall& call);
inline PackedBoxCall unpackBoxCall(const std::vector<uint8_t>& bytes) {
  return unpackBoxCall(bytes.data(), bytes.size());
}

// A run: entries of a call's id (u64), a kind (u8), a length (u32) and as
// many bytes, little-endian. Calls go as `call` entries holding the packed
// call (appendRunCall, which must only get packable calls); the answers come
// back in the same order as `null`, the result's bytes (`binary`), its Json
// text (`json`) or the Json text of the error map (`error`); a result of
// kAsideSize bytes or more travels beside the run, as an element of the
// answer message of its own (`aside`: the element's index, u32), so it is
// not copied into the run and out again.
enum class RunEntryKind : uint8_t { call = 0, null = 1, binary = 2, json = 3, error = 4, aside = 5 };
inline constexpr size_t kAsideSize = 64 * 1024;
void appendRunCall(std::vector<uint8_t>& run, int64_t id, char op, const std::string& box, const Key& key,
                   const std::vector<uint8_t>* value = nullptr);
// The same with a call packed already.
void appendRunCall(std::vector<uint8_t>& run, int64_t id, const std::vector<uint8_t>& packed);
void appendRunAnswer(std::vector<uint8_t>& answers, int64_t id, const Json& result);
void appendRunError(std::vector<uint8_t>& answers, int64_t id, const Json& error);
void appendRunAside(std::vector<uint8_t>& answers, int64_t id, size_t index);

// Calls `each(id, kind, bytes, size)` per entry; false when the run is cut
// short (the entries before were handed on).
template <class F>
bool forEachRunEntry(const std::vector<uint8_t>& run, F&& each) {
  constexpr size_t kHeader = 13;
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | run[at + static_cast<size_t>(i)];
    return v;
  };
  size_t at = 0;
  while (at < run.size()) {
    if (run.size() - at < kHeader) return false;
    auto id = static_cast<int64_t>(le(at, 8));
    auto kind = static_cast<RunEntryKind>(run[at + 8]);
    size_t size = le(at + 9, 4);
    at += kHeader;
    if (run.size() - at < size) return false;
    each(id, kind, run.data() + at, size);
    at += size;
  }
  return true;
}

// The argument `name` of a call's map; ChannelError "bad_argument" when absent or of another kind.
const Json& requireArg(const Json& args, const char* name);

}  // namespace zelvat
