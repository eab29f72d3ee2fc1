/*
 * Stores SIP headers in order of first appearance with an index by full name, and converts whole
 * messages from and to JSON. SipMessage::from accepts headers either as an array of printed lines,
 * which it splits into values, or as the object that toJson writes, which HeaderMap::fromJson
 * reads. Both ways add their values through HeaderMap::values, so repeated headers gather in one
 * list.
 */
#include "pj/types/sip_message.h"

#include <cstdint>
#include <stdexcept>

#include "helper/string_utils.h"
#include "logging/logger.h"

namespace pj {
namespace {
const logging::Logger kLog("pj_helper");
using helper::StringUtils;
}  // namespace

// Null means the header was never added; a header that was added may still have an empty list.
const std::vector<std::string>* HeaderMap::get(const HeaderName& name) const {
  auto it = index_.find(name.mName);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::vector<std::string>& HeaderMap::values(const HeaderName& name) {
  // The position stored is the one the new entry takes just below, so index and append must stay
  // together. For a known name the first HeaderName is kept and only its list is returned.
  auto [it, added] = index_.emplace(name.mName, entries_.size());
  if (!added) return entries_[it->second].second;
  entries_.emplace_back(name, std::vector<std::string>{});
  return entries_.back().second;
}

Json HeaderMap::toJson() const {
  Json headerMap = Json::object();
  // Names are unique in a HeaderMap, so the keys are too: append without the
  // ordered map's linear key search, which is quadratic for many headers.
  auto& object = headerMap.get_ref<Json::object_t&>();
  using Entries = Json::object_t::Container;
  for (const auto& [name, values] : entries_) {
    // The key is the header name's own JSON as text, which fromJson parses again. The replace
    // handler substitutes invalid UTF-8 instead of throwing.
    object.Entries::emplace_back(name.toJson().dump(-1, ' ', false, Json::error_handler_t::replace), Json(values));
  }
  return headerMap;
}

HeaderMap HeaderMap::fromJson(const Json& object) {
  HeaderMap headers;
  if (!object.is_object()) return headers;
  for (const auto& [key, values] : object.items()) {
    // A key that is not JSON gives a discarded value rather than a parse error;
    // HeaderName::fromJson then throws std::invalid_argument, which ends the whole conversion.
    Json nameJson = Json::parse(key, nullptr, /*allow_exceptions=*/false);
    HeaderName name = HeaderName::fromJson(nameJson);
    auto& list = headers.values(name);
    if (values.is_array()) {
      for (const Json& value : values) {
        if (value.is_string()) list.push_back(value.get<std::string>());
      }
    }
  }
  return headers;
}

std::optional<SipMessage> SipMessage::from(const Json& map) {
  if (!map.is_object() || !map.contains("method")) return std::nullopt;
  const Json& method = map["method"];
  if (!method.is_string()) throw std::invalid_argument("SipMessage: method is not a text");
  SipMessage message;
  message.method = method.get<std::string>();

  auto headersIt = map.find("headers");
  if (headersIt != map.end() && headersIt->is_array()) {
    // Built once for the whole array, not per header.
    HeaderNameSearch search;
    for (const Json& element : *headersIt) {
      if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) continue;
      HeaderName name = search.from(element["name"].get<std::string>());
      const Json& printedJson = element.contains("printed") ? element["printed"] : Json();
      std::string printed = printedJson.is_string() ? printedJson.get<std::string>() : "";
      // The value is all after the first colon: "Subject: Re: hello" keeps "Re: hello".
      auto colon = printed.find(':');
      // Also reached when "printed" is missing or not a text. Skipping before values() is called
      // avoids leaving an empty header entry.
      if (colon == std::string::npos) {
        kLog.warning("header without value skipped: " + name.mName);
        continue;
      }
      std::string value = StringUtils::trim(std::string_view(printed).substr(colon + 1));
      auto& list = message.headers.values(name);
      // An unknown header counts as multi-valued: "X-Tags: a, b" is stored as "a" and "b" under
      // "x-tags". A single-valued header keeps its commas.
      if (name.mMultiHdr) {
        for (auto& piece : StringUtils::splitValueButNotInQuotas(value)) list.push_back(StringUtils::trim(piece));
      } else {
        list.push_back(std::move(value));
      }
    }
  } else if (headersIt != map.end() && headersIt->is_object()) {
    message.headers = HeaderMap::fromJson(*headersIt);
  }

  auto codeIt = map.find("code");
  if (codeIt != map.end() && !codeIt->is_null()) {
    if (!codeIt->is_number_integer()) throw std::invalid_argument("SipMessage: code is not an integer");
    // Read as 64 bits so that the range can be checked before narrowing to int.
    auto code = codeIt->get<int64_t>();
    if (code < INT32_MIN || code > INT32_MAX) throw std::invalid_argument("SipMessage: code out of range");
    // -1 is what toJson writes when there is no code, so it leaves status unset and "reason"
    // unread.
    if (code != -1) {
      SipStatus status;
      status.code = static_cast<int>(code);
      auto reasonIt = map.find("reason");
      if (reasonIt != map.end() && reasonIt->is_string()) status.text = reasonIt->get<std::string>();
      message.status = std::move(status);
    }
  }

  auto bodyIt = map.find("body");
  if (bodyIt != map.end() && bodyIt->is_string()) message.body = bodyIt->get<std::string>();
  return message;
}

// Writes all five keys even when there is no status, with -1 and an empty reason standing in.
Json SipMessage::toJson() const {
  Json map = Json::object();
  map["code"] = status && status->code ? *status->code : -1;
  map["reason"] = status && status->text ? *status->text : "";
  map["method"] = method;
  map["headers"] = headers.toJson();
  map["body"] = body;
  return map;
}

// The pointer refers to the stored value, so it must not be kept across changes to headers. An
// absent header and an empty list both give null.
const std::string* SipMessage::first(const HeaderName& name) const {
  auto values = headers.get(name);
  return values && !values->empty() ? &values->front() : nullptr;
}

}  // namespace pj
