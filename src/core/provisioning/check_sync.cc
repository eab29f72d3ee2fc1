/*
 * Decides what a check-sync NOTIFY asks for and builds the request for a URL fetch; running either
 * is left to the caller. The body is converted from XML to JSON, select() walks that tree by
 * element name and textOf() reads the text out. A URL from the notice reaches a decision only
 * after curl has parsed it and its host has matched the policy. No state is shared beyond the
 * logger.
 */
#include "provisioning/check_sync.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <vector>

#include "helper/string_utils.h"
#include "logging/logger.h"
#include "morvane/xml2map.h"
#include "net/log_safety.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");
using helper::StringUtils;

// The elements a path of child names reaches from the converted document,
// in document order (repeated names are lists in the converted form).
std::vector<const Json*> select(const Json& document, std::initializer_list<const char*> path) {
  // Each step replaces the current set with the matching children, so a name found nowhere leaves
  // it empty to the end. Two "checkSync" elements with one "url" each yield both urls. The
  // pointers lead into `document`, which must outlive them.
  std::vector<const Json*> current = {&document};
  for (const char* name : path) {
    std::vector<const Json*> next;
    for (const Json* node : current) {
      if (!node->is_object()) continue;
      auto it = node->find(name);
      if (it == node->end()) continue;
      if (it->is_array()) {
        for (const auto& item : *it) next.push_back(&item);
      } else {
        next.push_back(&*it);
      }
    }
    current = std::move(next);
  }
  return current;
}

// The text of a converted element.
std::string textOf(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_object()) {
    // An element converted to an object is read from "#text" first, then "#cdata"; without a
    // string in either it counts as empty text.
    if (auto it = element.find("#text"); it != element.end() && it->is_string()) return it->get<std::string>();
    if (auto it = element.find("#cdata"); it != element.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The host of `url` as curl reads it; its scheme in `scheme`, and in
// `written` the whole URL as curl writes back what it read.
std::string hostOf(const std::string& url, std::string* scheme, std::string* written) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  // With flags 0 curl rejects a URL that has no scheme. On failure the out parameters stay as the
  // caller set them.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  auto part = [&handle](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    // curl allocates `text`, so it is copied before being freed; curl_free accepts null.
    if (curl_url_get(handle.get(), which, &text, 0) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  *scheme = StringUtils::toLower(part(CURLUPART_SCHEME));
  *written = part(CURLUPART_URL);
  return part(CURLUPART_HOST);
}

// Brings both sides of a comparison to one form: " PBX.Example. " becomes "pbx.example".
std::string normalHost(std::string host) {
  host = StringUtils::toLower(StringUtils::trim(host));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

std::optional<CheckSyncNotice> parseCheckSyncNotice(const std::string& body) {
  std::optional<Json> document = morvane::Xml2Map(body).transform();
  if (!document) return std::nullopt;
  CheckSyncNotice notice;
  auto available = select(*document, {"notifySync", "checkSync", "dataAvailable"});
  // Two such elements leave this unset, so the notice is not taken as announcing data.
  if (available.size() == 1) notice.dataAvailable = StringUtils::trim(textOf(*available.front()));
  auto urls = select(*document, {"notifySync", "checkSync", "url"});
  if (!urls.empty()) notice.url = StringUtils::trim(textOf(*urls.front()));
  notice.reregister = !select(*document, {"notifySync", "reregister"}).empty();
  return notice;
}

std::optional<std::string> allowedCheckSyncUrl(const std::string& url, const CheckSyncPolicy& policy) {
  std::string scheme;
  std::string written;
  std::string host = normalHost(hostOf(url, &scheme, &written));
  // The empty-host test also keeps an unparsed URL from matching an empty provisioning host.
  if (scheme != "https" || host.empty() || written.empty()) return std::nullopt;
  if (host == normalHost(policy.provisioningHost)) return written;
  if (policy.registeredDomain) {
    std::string domain = normalHost(*policy.registeredDomain);
    // A domain may name a port ("pbx.example:5061"); only its host counts.
    if (auto colon = domain.rfind(':'); colon != std::string::npos && domain.find(':') == colon) {
      // Reached only with exactly one colon, so an IPv6 address with several stays whole.
      domain = domain.substr(0, colon);
    }
    if (!domain.empty() && host == domain) return written;
  }
  return std::nullopt;
}

bool isAllowedCheckSyncUrl(const std::string& url, const CheckSyncPolicy& policy) {
  return allowedCheckSyncUrl(url, policy).has_value();
}

CheckSyncDecision decideCheckSync(const std::string& body, bool hasStoredCredentials, const CheckSyncPolicy& policy) {
  CheckSyncDecision decision;
  if (body.empty()) {
    decision.action = CheckSyncAction::provisionWithStoredCredentials;
    return decision;
  }
  std::optional<CheckSyncNotice> notice = parseCheckSyncNotice(body);
  if (!notice) {
    kLog.fine("handleCheckSync(): parsing xml failed with exception: not well-formed XML");
    return decision;
  }
  // The match is exact after trimming: "True" or "1" goes on to the reregister check.
  if (notice->dataAvailable == "true") {
    if (hasStoredCredentials) {
      decision.action = CheckSyncAction::provisionWithStoredCredentials;
    } else if (notice->url && !notice->url->empty()) {
      if (std::optional<std::string> allowed = allowedCheckSyncUrl(*notice->url, policy)) {
        kLog.info("Unsolicited NOTIFY triggered config update from " + net::redactUrl(*allowed));
        decision.action = CheckSyncAction::fetchUrl;
        // Moved only after the log line above has read it; this is curl's form of the URL, not the
        // notice's text.
        decision.url = std::move(*allowed);
      } else {
        kLog.warning("check-sync URL refused (only https from the provisioning host or the PBX domain): " +
                     net::redactUrl(*notice->url));
      }
    }
    // Returning here means announced data wins: a reregister element in the same notice is
    // ignored, even when the URL was refused.
    return decision;
  }
  if (notice->reregister) {
    kLog.info("Unsolicited NOTIFY triggered reRegister");
    decision.reregister = true;
  }
  return decision;
}

net::HttpRequest buildCheckSyncRequest(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  // Only this URL's host was checked; a redirect could lead to one that was not.
  request.followRedirects = false;
  request.timeout = std::chrono::seconds(30);
  request.maxResponseBytes = 8 * 1024 * 1024;
  return request;
}

}  // namespace provisioning
