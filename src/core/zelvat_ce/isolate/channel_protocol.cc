#include "zelvat_ce/isolate/channel_protocol.h"

#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/binary_writer.h"

namespace zelvat {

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

ChannelError notImplemented(const std::string& channel, const std::string& method) {
  return ChannelError("not_implemented", "Method " + method + " is not implemented on channel " + channel);
}

ChannelError unexpectedResult(const std::string& channel, const std::string& method) {
  return ChannelError("unexpected_result", "Unexpected result of " + method + " on channel " + channel);
}

Json keyToJson(const Key& key) { return key.isInt() ? Json(key.asInt()) : Json(key.asString()); }

Key keyFromJson(const Json& json) {
  if (json.is_number_integer()) return Key(json.get<int64_t>());
  if (json.is_string()) return Key(json.get<std::string>());
  throw ChannelError("bad_argument", "A key must be an integer or a text");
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

std::vector<uint8_t> encodeValue(const Value& value, const TypeRegistry& registry) {
  // Most values sent are small: a 4 KB buffer cleared for each costs more
  // than their encoding. The buffer grows as needed.
  BinaryWriterImpl writer(registry, 256);
  writer.write(value);
  return writer.toBytes();
}

Value decodeValue(const std::vector<uint8_t>& bytes, const TypeRegistry& registry) {
  BinaryReaderImpl reader(bytes, registry);
  return reader.read();
}

Value decodeJsonValue(const Json& json, const TypeRegistry& registry) {
  if (json.is_null()) return Value();
  return decodeValue(bytesFromJson(json), registry);
}

const Json& requireArg(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name)) throw ChannelError("bad_argument", std::string("Missing argument ") + name);
  return args[name];
}

}  // namespace zelvat
