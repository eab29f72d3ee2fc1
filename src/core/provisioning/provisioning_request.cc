#include "provisioning/provisioning_request.h"

#include <chrono>

namespace provisioning {

std::string encodeQueryValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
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
