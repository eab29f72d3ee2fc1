/*
 * Builds a SubscriptionBody from the text and Content-Type of a NOTIFY and carries it through JSON
 * and back. XML is converted once, on creation; fromJson takes over the finished map and does not
 * parse the content again.
 */
#include "pj/subscription/subscription_body.h"

#include "morvane/xml2map.h"
#include "pj/messages/json_fields.h"
#include "runtime/async.h"

namespace pj {

SubscriptionBody SubscriptionBody::createFrom(std::string content, const HeaderMap& headers) {
  SubscriptionBody body;
  body.content = std::move(content);
  const auto* contentType = headers.get(hdr::contentType);
  if (contentType && !contentType->empty()) {
    const std::string& value = contentType->front();
    // "application/dialog-info+xml" gives "application" and "dialog-info+xml". Without a "/" both
    // type and subtype become the whole value.
    body.type = value.substr(0, value.find('/'));
    auto last = value.rfind('/');
    body.subtype = last == std::string::npos ? value : value.substr(last + 1);
  }
  if (!body.content.empty() && body.subtype && body.subtype->ends_with("xml")) {
    body.xml = morvane::Xml2Map(body.content).transform();
  }
  return body;
}

rt::Task<SubscriptionBody> SubscriptionBody::createAsyncFrom(std::string content, HeaderMap headers) {
  // Text and headers are moved into the closure, so the blocking job owns what it reads. It has to
  // be mutable for the content to be moved on into createFrom.
  auto convert = rt::runBlocking([content = std::move(content), headers = std::move(headers)]() mutable {
    return createFrom(std::move(content), headers);
  });
  co_return co_await convert;
}

Json SubscriptionBody::toJson() const {
  // Absent parts are written as null, so all four keys are present.
  return Json{{"content", content},
              {"xml", xml ? *xml : Json()},
              {"type", type ? Json(*type) : Json()},
              {"subtype", subtype ? Json(*subtype) : Json()}};
}

SubscriptionBody SubscriptionBody::fromJson(const Json& map) {
  SubscriptionBody body;
  body.content = requireText(map, "content");
  if (const Json* xml = fieldOf(map, "xml")) {
    if (!xml->is_object()) throw ConfigFormatError("xml is no map");
    body.xml = *xml;
  }
  body.type = optionalText(map, "type");
  body.subtype = optionalText(map, "subtype");
  return body;
}

}  // namespace pj
