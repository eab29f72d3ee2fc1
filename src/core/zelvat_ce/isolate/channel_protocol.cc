/*
 * Turns box calls and their answers into compact byte runs, and keys and values into JSON or
 * encoded bytes and back. A packed call is an op byte and the box name, followed by one key and
 * its value or, for op 'a', by a list of entries. A run sets an id, a kind and a 32-bit length
 * before each call or answer, so entries can be told apart without parsing their contents. Packing
 * first checks that the parts fit the narrow length fields, and unpacking checks every length
 * against the bytes that are left.
 */
#include "zelvat_ce/isolate/channel_protocol.h"

#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/binary/little_endian.h"

namespace zelvat {

// Each field is checked on its own, so an error that is no object, or has a code of the wrong
// type, still gives a usable ChannelError with defaults in the gaps. The contains test comes first
// because reading a missing key of a const object is undefined.
ChannelError ChannelError::fromJson(const Json& error) {
  std::string code = error.is_object() && error.contains("code") && error["code"].is_string()
                         ? error["code"].get<std::string>()
                         : "error";
  std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                            ? error["message"].get<std::string>()
                            : "unknown error";
  Json details = error.is_object() && error.contains("details") ? error["details"] : Json(nullptr);
  return ChannelError(code, message, details);
}

// Returned, not thrown: the caller decides whether to throw it or pass it on.
ChannelError notImplemented(const std::string& channel, const std::string& method) {
  return ChannelError("not_implemented", "Method " + method + " is not implemented on channel " + channel);
}

ChannelError unexpectedResult(const std::string& channel, const std::string& method) {
  return ChannelError("unexpected_result", "Unexpected result of " + method + " on channel " + channel);
}

Json keyToJson(const Key& key) { return key.isInt() ? Json(key.asInt()) : Json(key.asString()); }

Key keyFromJson(const Json& json) {
  // Only whole-number JSON passes: 1 is a key, while 1.0 is a floating-point number and is
  // refused.
  if (json.is_number_integer()) return Key(json.get<int64_t>());
  if (json.is_string()) return Key(json.get<std::string>());
  throw ChannelError("bad_argument", "A key must be an integer or a text");
}

// The limits follow from the packed form: one byte for the length of a name or text key, counted
// in bytes and not characters, and four unsigned bytes for an integer key. Key -1 or a text of 256
// bytes would be cut by the casts in packKey and packName, so those calls must go another way.
bool packable(const std::string& box, const Key& key, const std::vector<uint8_t>* value) {
  if (box.size() > 255) return false;
  if (key.isInt() ? key.asInt() < 0 || key.asInt() > 0xFFFFFFFFLL : key.text().size() > 255) return false;
  // A large value goes in a call of its own, moved all the way into the box
  // instead of copied into a run and out again.
  return !value || value->size() < kAsideSize;
}

namespace {
void packKey(std::vector<uint8_t>& out, const Key& key) {
  if (key.isInt()) {
    auto v = static_cast<uint32_t>(key.asInt());
    // Type byte 0, then the key in little-endian order: 258 becomes 0, 2, 1, 0, 0.
    out.insert(out.end(), {0, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  } else {
    std::string_view text = key.text();
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
}

void packName(std::vector<uint8_t>& out, char op, const std::string& box) {
  out.push_back(static_cast<uint8_t>(op));
  out.push_back(static_cast<uint8_t>(box.size()));
  out.insert(out.end(), box.begin(), box.end());
}

void packInto(std::vector<uint8_t>& out, char op, const std::string& box, const Key& key,
              const std::vector<uint8_t>* value) {
  packName(out, op, box);
  packKey(out, key);
  if (value) out.insert(out.end(), value->begin(), value->end());
}

void appendLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends an entry's header; returns where its length goes.
size_t appendRunHeader(std::vector<uint8_t>& out, int64_t id, RunEntryKind kind, size_t size) {
  // The header takes 13 bytes: 8 for the id, 1 for the kind and 4 for the length. An offset is
  // returned, not a pointer, because the vector may move when the contents are appended.
  appendLe(out, static_cast<uint64_t>(id), 8);
  out.push_back(static_cast<uint8_t>(kind));
  appendLe(out, size, 4);
  return out.size() - 4;
}

void appendRunEntry(std::vector<uint8_t>& out, int64_t id, RunEntryKind kind, const uint8_t* data, size_t size) {
  appendRunHeader(out, id, kind, size);
  out.insert(out.end(), data, data + size);
}
}  // namespace

std::optional<std::vector<uint8_t>> packBoxCall(char op, const std::string& box, const Key& key,
                                                const std::vector<uint8_t>* value) {
  if (!packable(box, key, value)) return std::nullopt;
  std::vector<uint8_t> out;
  // The 2 after the name covers a text key's type and length bytes; an integer key needs only its
  // type byte, which leaves one byte spare.
  out.reserve(2 + box.size() + 2 + (key.isInt() ? 4 : key.text().size()) + (value ? value->size() : 0));
  packInto(out, op, box, key, value);
  return out;
}

// The parts are not checked here, so the caller must have had a yes from packable for the same
// box, key and value.
void appendRunCall(std::vector<uint8_t>& run, int64_t id, char op, const std::string& box, const Key& key,
                   const std::vector<uint8_t>* value) {
  // Packed in place; its length is known after.
  size_t lengthAt = appendRunHeader(run, id, RunEntryKind::call, 0);
  packInto(run, op, box, key, value);
  // For a 12-byte call in an empty run the length sits at 9 and the run ends at 25, so 25 - 9 - 4
  // = 12 is stored.
  uint64_t length = run.size() - lengthAt - 4;
  writeLe32(run.data() + lengthAt, static_cast<uint32_t>(length));
}

void appendRunCall(std::vector<uint8_t>& run, int64_t id, const std::vector<uint8_t>& packed) {
  appendRunEntry(run, id, RunEntryKind::call, packed.data(), packed.size());
}

// All or nothing: one entry that does not fit gives nullopt for the whole call, and what was
// packed so far is dropped. Unlike a single put, each value carries its own length, since another
// key may follow it.
std::optional<std::vector<uint8_t>> packPutAll(const std::string& box, const Entries& entries,
                                               const std::function<std::vector<uint8_t>(const Value&)>& encode) {
  if (box.size() > 255) return std::nullopt;
  std::vector<uint8_t> out;
  packName(out, 'a', box);
  for (const auto& [key, value] : entries) {
    std::vector<uint8_t> bytes = encode(value);
    if (!packable(box, key, &bytes)) return std::nullopt;
    packKey(out, key);
    appendLe(out, bytes.size(), 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
    // A run gives each call's length in 32 bits.
    if (out.size() > 0xFFFF0000u) return std::nullopt;
  }
  return out;
}

namespace {
// Reads the parts of a packed call in turn; ChannelError "bad_argument"
// past its end.
class PackedReader {
 public:
  PackedReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  static ChannelError bad() { return ChannelError("bad_argument", "A packed box call is malformed"); }
  const uint8_t* take(size_t n) {
    // Written as a subtraction because at_ never exceeds size_, whereas at_ + n could overflow for
    // a huge n.
    if (size_ - at_ < n) throw bad();
    const uint8_t* p = bytes_ + at_;
    at_ += n;
    return p;
  }
  uint32_t u32() { return readLe32(take(4)); }
  Key key() {
    // Type 0 is a 32-bit integer and type 1 a text with a one-byte length, as packKey writes them;
    // other types are refused.
    uint8_t keyType = *take(1);
    if (keyType == 0) return Key(u32());
    if (keyType != 1) throw bad();
    size_t length = *take(1);
    return Key(std::string_view(reinterpret_cast<const char*>(take(length)), length));
  }
  size_t at() const { return at_; }
  bool done() const { return at_ == size_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t at_ = 0;
};
}  // namespace

// The result's value points into `bytes` and is not a copy, so those bytes must outlive its use.
PackedBoxCall unpackBoxCall(const uint8_t* bytes, size_t size) {
  PackedReader in(bytes, size);
  PackedBoxCall call;
  call.op = static_cast<char>(*in.take(1));
  if (call.op != 'p' && call.op != 'g' && call.op != 'd' && call.op != 'a') throw PackedReader::bad();
  size_t nameLength = *in.take(1);
  call.box.assign(reinterpret_cast<const char*>(in.take(nameLength)), nameLength);
  // For 'a' the keys stand inside the entries, so all that follows the name is left as the value
  // for putAllEntries.
  if (call.op != 'a') call.key = in.key();
  call.value = bytes + in.at();
  call.valueSize = size - in.at();
  // A get or delete ends with its key; left-over bytes mean that the lengths were wrong.
  if (call.op != 'p' && call.op != 'a' && call.valueSize != 0) throw PackedReader::bad();
  return call;
}

// Reads entries until the bytes are used up exactly; an entry cut short throws. Order and
// duplicate keys are kept, and each value is a byte list holding the still encoded bytes, copied
// out of the call.
Entries putAllEntries(const PackedBoxCall& call) {
  PackedReader in(call.value, call.valueSize);
  Entries entries;
  while (!in.done()) {
    Key key = in.key();
    uint32_t size = in.u32();
    const uint8_t* value = in.take(size);
    entries.emplace_back(std::move(key), Value::bytes(std::vector<uint8_t>(value, value + size)));
  }
  return entries;
}

// The kind tells the receiver how to read the data: null has none, binary goes as raw bytes, and
// the rest is JSON text. The text is made before anything is appended, so a dump that throws
// leaves `answers` as it was.
void appendRunAnswer(std::vector<uint8_t>& answers, int64_t id, const Json& result) {
  if (result.is_null()) {
    appendRunEntry(answers, id, RunEntryKind::null, nullptr, 0);
  } else if (result.is_binary()) {
    const auto& bytes = result.get_binary();
    appendRunEntry(answers, id, RunEntryKind::binary, bytes.data(), bytes.size());
  } else {
    std::string text = result.dump();
    appendRunEntry(answers, id, RunEntryKind::json, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

// The entry holds only a 32-bit index in place of the answer itself.
void appendRunAside(std::vector<uint8_t>& answers, int64_t id, size_t index) {
  uint8_t at[4];
  writeLe32(at, static_cast<uint32_t>(index));
  appendRunEntry(answers, id, RunEntryKind::aside, at, 4);
}

void appendRunError(std::vector<uint8_t>& answers, int64_t id, const Json& error) {
  std::string text = error.dump();
  appendRunEntry(answers, id, RunEntryKind::error, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Json bytesToJson(const std::vector<uint8_t>& bytes) { return Json::binary(bytes); }
Json bytesToJson(std::vector<uint8_t>&& bytes) { return Json::binary(std::move(bytes)); }

std::vector<uint8_t> bytesFromJson(const Json& json) {
  if (json.is_binary()) {
    const auto& b = json.get_binary();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  throw ChannelError("bad_argument", "An encoded value must be bytes");
}

// Moves the buffer out instead of copying it, so `json` must not be read for its bytes afterwards.
// Anything but binary goes to bytesFromJson, which throws.
std::vector<uint8_t> takeBytesFromJson(Json& json) {
  if (json.is_binary()) return std::move(static_cast<std::vector<uint8_t>&>(json.get_binary()));
  return bytesFromJson(json);
}

std::vector<uint8_t> encodeValue(const Value& value, const TypeRegistry& registry) {
  // Most values sent are small: a 4 KB buffer cleared for each costs more
  // than their encoding. The buffer grows as needed.
  BinaryWriterImpl writer(registry, 256);
  writer.write(value);
  return writer.takeBytes();
}

Value decodeValue(const std::vector<uint8_t>& bytes, const TypeRegistry& registry) {
  BinaryReaderImpl reader(bytes, registry);
  return reader.read();
}

Value decodeValue(std::vector<uint8_t>&& bytes, const TypeRegistry& registry) {
  // A byte list (type id 5, its count, the bytes) and nothing after it: its
  // bytes are moved to the front of the buffer they came in.
  constexpr uint8_t kByteList = 5;
  constexpr size_t kHead = 5;
  if (bytes.size() >= kHead && bytes[0] == kByteList) {
    uint32_t count = readLe32(bytes.data() + 1);
    // For 05 03 00 00 00 and three bytes the size is 8 and the count 3 = 8 - 5, so the shortcut
    // applies. With any other count the bytes are left whole for the reader to judge.
    if (count == bytes.size() - kHead) {
      bytes.erase(bytes.begin(), bytes.begin() + kHead);
      return Value::bytes(std::move(bytes));
    }
  }
  return decodeValue(static_cast<const std::vector<uint8_t>&>(bytes), registry);
}

Value decodeJsonValue(const Json& json, const TypeRegistry& registry) {
  // JSON null stands for a null value and is not treated as missing bytes.
  if (json.is_null()) return Value();
  return decodeValue(bytesFromJson(json), registry);
}

// An argument that is present but null passes; only an absent one throws. The reference points
// into `args`, which must outlive it.
const Json& requireArg(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name)) throw ChannelError("bad_argument", std::string("Missing argument ") + name);
  return args[name];
}

}  // namespace zelvat
