#pragma once
// The body of a NOTIFY as it travels to call control: the text, its MIME
// type split at "/", and for XML bodies the document as a map.
#include <optional>
#include <string>

#include "helper/json.h"
#include "pj/types/sip_message.h"
#include "runtime/task.h"

namespace pj {

struct SubscriptionBody {
  std::string content;
  std::optional<Json> xml;  // only for a non-empty body whose subtype ends in "xml"
  std::optional<std::string> type;
  std::optional<std::string> subtype;  // parameters stay part of it: "plain;charset=utf-8"

  // From the first "Content-Type" value: type is the part before the first
  // "/", subtype the part after the last. The XML conversion may take time:
  // createAsyncFrom runs it off the worker.
  static SubscriptionBody createFrom(std::string content, const HeaderMap& headers);
  static rt::Task<SubscriptionBody> createAsyncFrom(std::string content, HeaderMap headers);

  // {"content", "xml", "type", "subtype"}; fromJson needs a text "content"
  // (ConfigFormatError otherwise).
  Json toJson() const;
  static SubscriptionBody fromJson(const Json& map);
};

}  // namespace pj
