/*
 * Turns calls such as "switch this relay" into HTTPS queries to the PBX and its replies into a
 * PbxAnswer: JSON, text, an unread audio stream, or none. Each query passes through fetch() into a
 * queue, then fetchUrl() sends it, answers a digest challenge if one comes, and decode() reads the
 * reply. Most plain reads go through coalesced() first, which merges requests made close together.
 * The configured identity supplies host and credentials; the cookie and digest won from one reply
 * are reused by later queries until a 401 or a new identity drops them.
 */
#include "feature_handling/pbx_web_api.h"

#include <glib.h>

#include <cstdint>

#include "config/live_config.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "net/query_encoding.h"
#include "provisioning/service_settings.h"

namespace feature_handling {
namespace {

const logging::Logger kLog("PbxWebApi");
using namespace std::chrono_literals;

// How long the first reader of a slot waits for others to join before the request goes out.
constexpr auto kCoalesceWindow = 200ms;
// Pause between the two attempts when the PBX still answers 401.
constexpr auto kRetryPause = 500ms;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at`, or -1.
long escapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; i++) {
    int v = hexValue(text[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  // g_unichar_to_utf8 writes at most six bytes and no terminating zero, hence the append by
  // length.
  char buffer[8];
  int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

const char* flag(bool on) { return on ? "1" : "0"; }

// An exception_ptr shows its type only by being thrown again. Connection errors and timeouts count
// as a failure of the connection, anything else does not.
bool isConnectionFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpError&) {
    return true;
  } catch (const rt::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string pbxApiAuthority(const std::string& domain) {
  if (domain.find(provisioning::makerProxyDomain()) != std::string::npos) {
    return provisioning::pbxApiHost(domain) + ":" + std::to_string(provisioning::pbxApiPort());
  }
  return domain;
}

// A parameter without a value, or with an empty one, is written as a bare name: "configs" alone
// gives "?configs", while id 7 and status 1 give "?id=7&status=1". Without parameters there is no
// question mark.
std::string buildPbxUrl(const std::string& authority, std::string_view function, const QueryParams& params) {
  std::string url = "https://" + authority + "/" + std::string(function);
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += net::encodeQueryValue(name, net::Blank::plus);
    if (value && !value->empty()) query += "=" + net::encodeQueryValue(*value, net::Blank::plus);
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

std::string convertString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    long unit = escapeAt(text, i);
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair of escapes makes one character beyond the first plane.
      long low = escapeAt(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone half of a pair denotes no character: left as written.
      out.append(text.substr(i, 6));
    } else {
      appendUtf8(out, static_cast<std::uint32_t>(unit));
    }
    // Only one escape is consumed, so whatever follows a lone high half is examined on its own in
    // the next round.
    i += 6;
  }
  return out;
}

PbxWebApi& PbxWebApi::instance() {
  thread_local PbxWebApi api;
  return api;
}

PbxWebApi::PbxWebApi() {
  LiveConfig::instance().registerVoidFor({this}, [this] { onIdentityEnableToggle(); },
                                         {static_cast<int>(LiveCfgChange::enableIdentity)});
  started_ = start();
  started_.ignoreError();
}

PbxWebApi::~PbxWebApi() {
  *alive_ = false;
  LiveConfig::instance().deregister({this});
}

// Applies the identity once listening is set up; later changes come through onNewConfig().
rt::Task<void> PbxWebApi::start() {
  auto listening = startCfgListening({CfgCat::identity});
  co_await listening;
  applyIdentity(getIdentity());
}

void PbxWebApi::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::identity) return;
  // The pointer form of any_cast gives null for a section of another type instead of throwing.
  if (const auto* identity = std::any_cast<Identity>(&section)) applyIdentity(*identity);
}

bool PbxWebApi::isReady() const { return !domain_.empty() && !apiUser_.empty() && !apiPassword_.empty(); }

void PbxWebApi::applyIdentity(const Identity& identity) {
  // Taken before the members change, because listeners are told only when readiness flips.
  // Replacing one complete identity by another sends no event.
  const bool wasReady = isReady();
  domain_ = pbxApiAuthority(identity.domain);
  std::tie(apiUser_, apiPassword_) = identity.getApiCredentials();
  // Cookie and digest were obtained with the previous host and credentials, so they must not go
  // out with the new ones.
  cookie_.reset();
  digest_.reset();
  if (isReady() != wasReady) notify({PbxWapiChange::readyness, isReady()});
}

// open() reads both values at each send, whereas fetchUrl() fixes its deadline once at the start;
// a request already under way keeps that deadline.
void PbxWebApi::setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connectTimeout_ = connect;
  totalTimeout_ = total;
}

// Without host, user and password nothing is queued: the missing ones are logged by name and the
// answer is none. The URL is fixed here, but cookie and digest are chosen only when the queue runs
// the job.
rt::Task<PbxAnswer> PbxWebApi::fetch(std::string function, QueryParams params) {
  if (!isReady()) {
    std::string missing;
    auto add = [&](bool empty, const char* name) {
      if (!empty) return;
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    add(domain_.empty(), "identity.domain");
    add(apiUser_.empty(), "identity.username");
    add(apiPassword_.empty(), "identity.password");
    kLog.info("cannot perform web-api-query, missing parameters: " + missing);
    co_return PbxAnswer{};
  }
  std::string url = buildPbxUrl(domain_, function, params);
  auto job = [this, url] { return fetchUrl(url); };
  auto queued = queue_.add(std::move(job));
  co_return co_await queued;
}

// Returns null for a connection failure, which fetchUrl() must test before it touches the head.
// Other exceptions pass through to whoever awaits the request.
rt::Task<std::shared_ptr<net::HttpStream>> PbxWebApi::send(std::string url, net::HttpHeaders headers,
                                                           const char* failureLine) {
  // No answer at all is a connection failure; any other fault is the caller's.
  try {
    auto opening = open(url, headers);
    co_return co_await opening;
  } catch (const net::HttpError& e) {
    kLog.info(failureLine + std::string(e.what()));
    webApiFailed_ = true;
  }
  co_return nullptr;
}

rt::Task<std::shared_ptr<net::HttpStream>> PbxWebApi::open(const std::string& url, const net::HttpHeaders& headers) {
  net::HttpRequest request;
  request.url = url;
  request.connectTimeout = connectTimeout_;
  request.timeout = totalTimeout_;
  // A digest from an earlier challenge is sent along at once, computed for this URL, which spares
  // the round trip through a 401 as long as the PBX accepts it.
  if (digest_) request.headers.emplace_back("Authorization", digest_->authorizationFor(url));
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  return net::HttpClient::openStream(std::move(request));
}

std::chrono::milliseconds PbxWebApi::remaining(std::chrono::steady_clock::time_point deadline) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never less than 1 ms: a deadline three seconds past still gives a positive timeout, which then
  // runs out almost at once.
  return std::max(left, std::chrono::milliseconds(1));
}

// Up to two attempts, each with a second send if the PBX issues a challenge. Usual first query:
// send, 401 with challenge, build the digest, drain the reply, send again, 200, decode. The
// deadline bounds the reading of the replies; each send has the total timeout of its own.
rt::Task<PbxAnswer> PbxWebApi::fetchUrl(std::string url) {
  const auto deadline = std::chrono::steady_clock::now() + totalTimeout_;
  // One set of headers for every attempt of this request.
  net::HttpHeaders headers;
  if (cookie_) headers.emplace_back("cookie", *cookie_);
  std::shared_ptr<net::HttpStream> answer;
  for (int attempt = 1; attempt <= 2; attempt++) {
    auto sending = send(url, headers, "Exception while connecting to pbx-web-api: ");
    answer = co_await sending;
    if (!answer) co_return PbxAnswer{};
    if (answer->head().statusCode != 401) break;
    // A 401 means the credentials sent were not accepted, so they are forgotten before a new
    // challenge is looked at; otherwise later queries would repeat them.
    digest_.reset();
    cookie_.reset();
    // Copied out of the head now, since the reply is handed to drain() before the next send.
    std::optional<std::string> challenge = answer->head().header("www-authenticate");
    if (challenge) {
      kLog.finest("www-authenticate: " + *challenge);
      digest_.emplace(apiUser_, apiPassword_, parseDigestChallenge(*challenge));
      auto draining = drain(std::move(answer), deadline);
      co_await draining;
      auto sending = send(url, headers, "Exception while connecting with digest to pbx-web-api: ");
      answer = co_await sending;
      if (!answer) co_return PbxAnswer{};
    }
    // After the second attempt a remaining 401 is not drained here but goes to decode(), which
    // reads its body and returns none, as for any status other than 200.
    if (answer->head().statusCode != 401 || attempt == 2) break;
    kLog.info("failed to get " + url + ", response was 401, retries left: 1");
    auto draining = drain(std::move(answer), deadline);
    co_await draining;
    auto pause = rt::delay(kRetryPause);
    co_await pause;
  }
  auto decoding = decode(url, std::move(answer), deadline);
  co_return co_await decoding;
}

rt::Task<void> PbxWebApi::drain(std::shared_ptr<net::HttpStream> stream,
                                 std::chrono::steady_clock::time_point deadline) {
  // An answer that is not used is read to its end (or dropped at the
  // deadline), so that the PBX never has two requests of ours at once.
  try {
    // Only a connection error or a timeout is swallowed, as the content no longer matters; any
    // other exception ends the request.
    auto reading = rt::withTimeout(stream->readAll(), remaining(deadline));
    co_await reading;
  } catch (const net::HttpError&) {
  } catch (const rt::TimeoutError&) {
  }
}

rt::Task<PbxAnswer> PbxWebApi::decode(std::string url, std::shared_ptr<net::HttpStream> stream,
                                      std::chrono::steady_clock::time_point deadline) {
  // A reference into the stream, valid because the coroutine holds the shared pointer until it
  // ends.
  const net::HttpResponse& head = stream->head();
  const bool ok = head.statusCode == 200;
  std::string contentType = head.contentType().value_or("");
  if (!contentType.empty() && contentType.back() == ';') contentType.pop_back();
  if (ok) {
    kLog.finer("received answer for url " + url + ": " + head.header("content-length").value_or("-1") + " bytes");
    // Only the part before the first semicolon is sent back: "sid=abc; Path=/" is kept as
    // "sid=abc". Without a semicolon the whole value is taken.
    if (auto cookie = head.header("set-cookie")) cookie_ = cookie->substr(0, cookie->find(';'));
    // Handed over unread; the queue moves on.
    if (contentType.find("audio") != std::string::npos) co_return PbxAnswer{stream};
  }
  // The body is read in every other case, so that the request is over when
  // the next one starts.
  std::string body;
  std::exception_ptr failure;
  try {
    auto reading = rt::withTimeout(stream->readAll(), remaining(deadline));
    body = co_await reading;
  } catch (...) {
    // Kept rather than handled here, because the status decides first: a reply other than 200 is
    // reported by its status even if its body could not be read.
    failure = std::current_exception();
  }
  if (failure && isConnectionFailure(failure) && ok) {
    kLog.info("Exception while connecting to pbx-web-api: " + describe(failure));
    // Set only when a 200 reply breaks off while being read; a refusal by status is no connection
    // failure.
    webApiFailed_ = true;
    co_return PbxAnswer{};
  }
  if (!ok) {
    kLog.info("failed to get " + url + ", response was " + std::to_string(head.statusCode) + " " +
              head.reasonPhrase);
    co_return PbxAnswer{};
  }
  if (failure) {
    kLog.warning("error while getting response: " + describe(failure));
    co_return PbxAnswer{};
  }
  // Checked before the body is logged or parsed. As the length is passed, a zero byte inside the
  // body fails the check too.
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) {
    kLog.warning("error while getting response: the answer is no valid UTF-8");
    co_return PbxAnswer{};
  }
  // The lines that quote the answer (up to its bound) are made only when logged.
  if (logging::Level::FINER >= logging::workerLevel()) {
    kLog.finer("web api answered " + body + " contentType: " + contentType);
  }
  // The content type decides, not the body: JSON sent as text/plain, or without a type, is
  // returned as text. A body announced as JSON that does not parse gives none.
  if (contentType.find("json") != std::string::npos) {
    std::optional<Json> decoded = helper::tryDecodeJson(body);
    if (!decoded) {
      if (logging::Level::FINE >= logging::workerLevel()) kLog.fine("was not able to decode " + body + " as an json");
      co_return PbxAnswer{};
    }
    co_return PbxAnswer{std::move(*decoded)};
  }
  co_return PbxAnswer{std::move(body)};
}

// The first call for a slot opens the window and later ones get the same task. Calls at 0 and 150
// ms share the request sent at 200 ms; one at 250 ms opens a new window even if that request is
// still running. Function and parameters are the first caller's, so all users of a slot must pass
// the same ones.
rt::Task<PbxAnswer> PbxWebApi::coalesced(Shared slot, std::string function, QueryParams params) {
  if (pending_[slot]) return *pending_[slot];
  rt::Completer<PbxAnswer> shared;
  pending_[slot] = shared.task();
  std::weak_ptr<bool> alive = alive_;
  rt::startTimer(kCoalesceWindow, [this, alive, slot, shared, function = std::move(function),
                                   params = std::move(params)] {
    if (alive.expired()) return;
    // Cleared before the request is sent, so that a caller arriving from now on gets a fresh
    // reading and not one that began before it asked.
    pending_[slot].reset();
    rt::Task<PbxAnswer> request = fetch(function, params);
    // Result or error is passed on alike, so every caller sharing the task sees the same outcome.
    request.onDone([shared, request] {
      try {
        shared.complete(request.result());
      } catch (...) {
        shared.completeError(std::current_exception());
      }
    });
  });
  return shared.task();
}

// Shares slot and query with getForwarding(), so asking for both within the window costs one
// request.
rt::Task<PbxAnswer> PbxWebApi::getSubscriberProperties() { return coalesced(subscriber, "app_tn_get", {}); }
rt::Task<PbxAnswer> PbxWebApi::getForwarding() { return coalesced(subscriber, "app_tn_get", {}); }

rt::Task<PbxAnswer> PbxWebApi::setForwarding(FwdType type, bool on, std::optional<std::string> number) {
  QueryParams params{{"function", std::string(fwdFunctionName(type))}, {"switchOnOff", flag(on)}};
  // An empty number is dropped, since buildPbxUrl() would otherwise send a bare "number".
  if (number && !number->empty()) params.push_back({"number", *number});
  return fetch("app_tn_set", std::move(params));
}

rt::Task<PbxAnswer> PbxWebApi::setCallWaiting(bool on) {
  return fetch("app_tn_set", {{"function", "cw"}, {"switchOnOff", flag(on)}});
}

rt::Task<PbxAnswer> PbxWebApi::setDnd(bool on) {
  return fetch("app_tn_set", {{"function", "dnd"}, {"switchOnOff", flag(on)}});
}

rt::Task<PbxAnswer> PbxWebApi::getGroups() { return coalesced(groups, "app_group_logstate", {}); }

// Names one direction per request; the other one is not mentioned in the query.
rt::Task<PbxAnswer> PbxWebApi::setGroupLogin(std::string grpId, bool incoming, bool on) {
  return fetch("app_group_logchange", {{"grpId", std::move(grpId)}, {incoming ? "kommend" : "gehend", flag(on)}});
}

rt::Task<PbxAnswer> PbxWebApi::getNewVoicemailList() {
  return coalesced(newVoicemail, "app_vmf_msg_list", {{"archived", "0"}});
}

rt::Task<std::vector<Json>> PbxWebApi::getVoicemailBoxList() {
  auto request = fetch("app_vmf_box_list", {});
  PbxAnswer answer = co_await request;
  std::vector<Json> boxes;
  const Json* list = answerJson(answer);
  if (!list || !list->is_array()) co_return boxes;
  for (const Json& entry : *list) {
    // Only boxes whose type is the number 0 are returned; a type "0" given as text does not match.
    // A failed query yields an empty list, the same as having no such box.
    if (entry.is_object() && entry.contains("type") && entry["type"].is_number() && entry["type"] == 0) {
      boxes.push_back(entry);
    }
  }
  co_return boxes;
}

// nullopt means that the list could not be read or has no such box. A box that is found gives
// false unless its "active" is the number 1.
rt::Task<std::optional<bool>> PbxWebApi::getPersonalVoiceMailBoxState(std::string boxId) {
  auto request = fetch("app_vmf_box_list", {});
  PbxAnswer answer = co_await request;
  const Json* list = answerJson(answer);
  if (!list || !list->is_array()) co_return std::nullopt;
  for (const Json& entry : *list) {
    if (!entry.is_object() || !entry.contains("id")) continue;
    const Json& id = entry["id"];
    // Ids are compared as text, so a numeric 5 in the answer matches the box id "5".
    std::string idText = id.is_string() ? id.get<std::string>() : id.dump();
    if (idText != boxId) continue;
    const bool active = entry.contains("active") && entry["active"].is_number() && entry["active"] == 1;
    co_return active;
  }
  co_return std::nullopt;
}

rt::Task<PbxAnswer> PbxWebApi::setPersonalVoiceMailBoxState(std::string boxId, bool activate) {
  return fetch("app_vmf_box_state", {{"boxId", std::move(boxId)}, {"activate", flag(activate)}, {"permanent", "1"}});
}

rt::Task<PbxAnswer> PbxWebApi::markMessageAsRead(std::string boxId, std::string msgId) {
  return fetch("app_set_msg_state", {{"boxId", std::move(boxId)}, {"msgId", std::move(msgId)}, {"msgStatus", "0"}});
}

rt::Task<PbxAnswer> PbxWebApi::downloadMessage(std::string boxId, std::string msgId) {
  return fetch("app_get_msg", {{"boxId", std::move(boxId)}, {"msgId", std::move(msgId)}});
}

rt::Task<PbxAnswer> PbxWebApi::deleteMessage(std::string boxId, std::string msgId) {
  return fetch("app_delete_msg", {{"boxId", std::move(boxId)}, {"msgId", std::move(msgId)}});
}

rt::Task<PbxAnswer> PbxWebApi::getRelaisList() { return coalesced(relais, "app_relais_list", {}); }

// The status is fixed to 1: there is no query for switching off, and RelaisManager resets its
// shown state by a timer.
rt::Task<PbxAnswer> PbxWebApi::switchRelais(int id) {
  return fetch("app_relais_set", {{"id", std::to_string(id)}, {"status", "1"}});
}

rt::Task<PbxAnswer> PbxWebApi::getSysConfigs() { return coalesced(configs, "app_konfig_get", {{"configs", {}}}); }

// Same function as getSysConfigs() but another parameter, hence a slot of its own; in a shared one
// a caller could receive the other's answer.
rt::Task<PbxAnswer> PbxWebApi::getAutoSwitch() {
  return coalesced(autoSwitch, "app_konfig_get", {{"autoswitch", {}}});
}

rt::Task<PbxAnswer> PbxWebApi::enableConfig(int configId) {
  return fetch("app_konfig_set", {{"configId", std::to_string(configId)}});
}

// Uses the same function as enableConfig(); the parameter name alone tells the PBX which setting
// is meant.
rt::Task<PbxAnswer> PbxWebApi::setAutoCfgSwitch(bool on) {
  return fetch("app_konfig_set", {{"autoswitch", flag(on)}});
}

}  // namespace feature_handling
