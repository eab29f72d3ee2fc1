/*
 * Turns a request into text for the SIP engine and builds or parses the addresses that go with it.
 * send logs the filtered text first, then serializes the full request into a C-allocated copy and
 * gives that copy to the engine binding.
 */
#include "pj/isolated/pjsua_helper.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "logging/logger.h"
#include "pj/isolated/pjw.h"
#include "pj/messages/port_message.h"

namespace pj {
namespace {
const logging::Logger kLog("pj_helper");

// The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default handler
// would throw.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

std::string requestForLog(const Json& request) { return messageForLog(request); }

void send(const Json& request) {
  kLog.finest("pj: sending " + requestForLog(request));
  pjsuaWrapper().send(stringToPj(dumped(request)));
}

char* stringToPj(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string getTransportParam(const Identity& identity) {
  return std::string(";transport=") + (identity.secure ? "TLS" : "TCP");
}

std::string buildRegUri(const Identity& identity) {
  if (!identity.valid()) kLog.fine("buildRegUri: identity is empty");
  std::string uri = "sip:" + identity.username + "@" + identity.domain;
  // A secure identity on port 5061 gives "sip:user@domain:5061;transport=TLS"; on 5060 the port
  // part is absent.
  if (identity.port != 5060) uri += ":" + std::to_string(identity.port);
  return uri + getTransportParam(identity);
}

NamedUri getRemoteUsr(const std::string& text) {
  auto party = NamedUri::parse1(text);
  if (!party) throw std::invalid_argument("remote party is no name-addr: " + text);
  return *party;
}

}  // namespace pj
