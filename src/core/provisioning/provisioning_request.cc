#include "provisioning/provisioning_request.h"

#include <glib.h>

#include <chrono>

namespace provisioning {

std::string encodeQueryValue(const std::string& value) {
  // Everything but the unreserved characters of RFC 3986 is escaped.
  char* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(value.data()), value.size(), nullptr);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

net::HttpRequest buildProvisioningRequest(const std::string& username, const std::string& password,
                                          const std::string& host, int port) {
  net::HttpRequest request;
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  request.url = "https://" + hostPart + ":" + std::to_string(port) + kProvisioningPath +
                "?username=" + encodeQueryValue(username) + "&password=" + encodeQueryValue(password);
  request.timeout = std::chrono::seconds(30);
  request.followRedirects = false;
  // A configuration is a few kilobytes; contact lists may make it larger.
  request.maxResponseBytes = 8 * 1024 * 1024;
  return request;
}

}  // namespace provisioning
