#pragma once
// One SIP request or response as the SIP engine reports it: method, status,
// header values by header name, body.
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/sip_status.h"
#include "helper/json.h"
#include "pj/types/header_name.h"

namespace pj {

// Header values keyed by HeaderName, in the order the headers first came.
class HeaderMap {
 public:
  using Entry = std::pair<HeaderName, std::vector<std::string>>;

  // The values of the header, or nullptr.
  const std::vector<std::string>* get(const HeaderName& name) const;
  // The value list of the header, made empty when missing.
  std::vector<std::string>& values(const HeaderName& name);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The form between workers: an object keyed by the compact JSON text of
  // each HeaderName, values lists of texts. fromJson skips values that are
  // not texts; throws std::invalid_argument for a key that is no HeaderName.
  Json toJson() const;
  static HeaderMap fromJson(const Json& object);

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // mName -> position
};

class SipMessage {
 public:
  std::optional<SipStatus> status;  // none for a request
  std::string method;
  HeaderMap headers;
  std::string body;

  // Reads the SIP engine's form ("headers" a list of {"name", "printed"})
  // and the form between workers ("headers" an object keyed by the JSON
  // text of a HeaderName). None without "method"; throws
  // std::invalid_argument when "code" or "method" has the wrong type.
  static std::optional<SipMessage> from(const Json& map);
  // {"code" (-1 without status), "reason", "method", "headers", "body"}.
  Json toJson() const;

  // The first value of the header, or nullptr.
  const std::string* first(const HeaderName& name) const;
};

}  // namespace pj
