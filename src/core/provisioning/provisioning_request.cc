#include "provisioning/provisioning_request.h"

#include <chrono>

#include "net/query_encoding.h"

namespace provisioning {

net::HttpRequest buildProvisioningRequest(const std::string& username, const std::string& password,
                                          const std::string& host, int port) {
  net::HttpRequest request;
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  request.url = "https://" + hostPart + ":" + std::to_string(port) + kProvisioningPath +
                "?username=" + net::encodeQueryValue(username) + "&password=" + net::encodeQueryValue(password);
  request.timeout = std::chrono::seconds(30);
  request.followRedirects = false;
  // A configuration is a few kilobytes; contact lists may make it larger.
  request.maxResponseBytes = 8 * 1024 * 1024;
  return request;
}

}  // namespace provisioning
