// Accounts: "register", "reregister", "unregister", "deleteAccount" and the
// registration events.
#include <algorithm>
#include <tuple>

#include "dns_settings.h"
#include "engine.h"
#include "linphone_text.h"
#include "inbound/refusal_stand_in.h"
#include "register_outcome.h"
#include "sip_message.h"
#include "inbound/sip_text.h"
#include "tls_roots.h"

namespace pjw {
namespace {

// Status numbers of the events when a request cannot be carried out.
constexpr int kInvalidArgument = 70004;
constexpr int kInvalidUri = 171039;
constexpr int kDefaultExpires = 300;

constexpr int kRequestTimeout = 408;
std::string wellKnownTimeout() { return "Request Timeout"; }

// A REGISTER that failed without the registrar's answer, as belle-sip
// told it (register_outcome.h): no answer in the transaction's time is 408;
// a failed connection to a registrar that had taken the last REGISTER is
// worded "connection reset by peer" (the event's "connectionLost" says so
// to the account); one that could not be made stays 503 "io error".
std::pair<int, std::string> stackFailure(int code, const std::string& reason, bool wasUp) {
  const std::optional<RegisterOutcome>& outcome = registerOutcomeUnderWay();
  if (!outcome || outcome->answered) return {code, reason};
  if (outcome->status == 408) return {kRequestTimeout, wellKnownTimeout()};
  if (outcome->status == 503 && wasUp) return {503, "io error: connection reset by peer"};
  return {code, reason};
}

}  // namespace

Engine::Account* Engine::findAccount(const Json& r) {
  if (!r.contains("accId") || !r["accId"].is_number_integer()) return nullptr;
  auto it = accounts_.find(r["accId"].get<int>());
  return it == accounts_.end() ? nullptr : &it->second;
}

Engine::Account* Engine::findAccount(LinphoneAccount* account) {
  for (auto& [id, a] : accounts_) {
    if (a.account == account) return &a;
  }
  return nullptr;
}

void Engine::applyCodecs(const Json& codecs) {
  if (!codecs.is_object()) return;
  // Each entry is "name" or "name/rate" with its priority; higher goes first,
  // codecs missing from the table are switched off.
  struct Ranked {
    LinphonePayloadType* type;
    int priority;
  };
  std::vector<Ranked> ranked;
  bctbx_list_t* types = linphone_core_get_audio_payload_types(core_);
  for (bctbx_list_t* it = types; it != nullptr; it = it->next) {
    auto* type = static_cast<LinphonePayloadType*>(it->data);
    const std::string mime = lowerAscii(linphone_payload_type_get_mime_type(type));
    const int rate = linphone_payload_type_get_clock_rate(type);
    std::optional<int> priority;
    for (const auto& [key, value] : codecs.items()) {
      if (!value.is_number_integer()) continue;
      std::string name = lowerAscii(key);
      const auto slash = name.find('/');
      if (slash != std::string::npos) {
        if (name.substr(0, slash) != mime || name.substr(slash + 1) != std::to_string(rate)) continue;
      } else if (name != mime) {
        continue;
      }
      priority = value.get<int>();
    }
    if (mime == "telephone-event") priority = 0;  // needed for RFC 4733 DTMF
    linphone_payload_type_enable(type, priority.has_value() && *priority > 0 ? TRUE
                                                                             : mime == "telephone-event");
    ranked.push_back({type, priority.value_or(-1)});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.priority > b.priority; });
  bctbx_list_t* ordered = nullptr;
  for (const Ranked& entry : ranked) ordered = bctbx_list_append(ordered, entry.type);
  linphone_core_set_audio_payload_types(core_, ordered);
  bctbx_list_free(ordered);
  bctbx_list_free_with_data(types, reinterpret_cast<bctbx_list_free_func>(linphone_payload_type_unref));
}

void Engine::applyTls(const std::string& accountCertificate) {
  // Servers are checked against the system roots plus the maker's root and
  // the account's own certificate file, with the host name verified.
  const TrustedRoots roots = trustedRoots(accountCertificate);
  for (const std::string& problem : roots.problems) log(2, problem);
  linphone_core_set_root_ca_data(core_, roots.pem.c_str());
  linphone_core_verify_server_certificates(core_, TRUE);
  linphone_core_verify_server_cn(core_, TRUE);
}

void Engine::doRegister(const Json& r) {
  LinphoneFactory* factory = linphone_factory_get();
  const std::string regUri = r.value("regUri", std::string());
  const std::string idUri = r.value("id", std::string());
  LinphoneAddress* server = linphone_factory_create_address(factory, regUri.c_str());
  LinphoneAddress* identity = linphone_factory_create_address(factory, idUri.c_str());
  Account* existing = findAccount(r);
  auto fail = [&](int status) {
    Json event = {{"what", "accountAdded"}};
    if (existing) event["accId"] = existing->id;
    event["status"] = status;
    emit(event);
  };
  if (server == nullptr || identity == nullptr || regUri.empty() || idUri.empty()) {
    if (server) linphone_address_unref(server);
    if (identity) linphone_address_unref(identity);
    log(2, "register: registrar or identity URI does not parse");
    fail(kInvalidUri);
    return;
  }
  if (r.contains("accId") && existing == nullptr) {
    linphone_address_unref(server);
    linphone_address_unref(identity);
    fail(kInvalidArgument);
    return;
  }

  if (existing != nullptr) {
    const LinphoneAddress* former =
        linphone_account_params_get_server_address(linphone_account_get_params(existing->account));
    // Another registrar: what the former one sent from proves nothing now.
    if (former == nullptr || !linphone_address_equal(former, server)) registrarSources_.clear();
  }

  applyCodecs(r.value("codecs", Json::object()));
  // Any account may reach a TLS server (a "transport=tls" URI), not only a
  // "secure" one, so the trust is set for every registration.
  applyTls(r.value("certificatePath", std::string()));
  linphone_core_enable_keep_alive(core_, r.value("hasKeepAlive", true));
  linphone_core_enable_ipv6(core_, r.value("ipv6", std::string("noPreference")) != "disableV6");
  applyDnsServers(core_, r.value("additionalDnsServer", std::string()), r.value("useSystemDns", true));

  LinphoneAccountParams* params =
      existing ? linphone_account_params_clone(linphone_account_get_params(existing->account))
               : linphone_core_create_account_params(core_);
  linphone_account_params_set_server_address(params, server);
  linphone_account_params_set_identity_address(params, identity);
  const int expires = r.contains("regTimeout") && r["regTimeout"].is_number_integer()
                          ? r["regTimeout"].get<int>()
                          : kDefaultExpires;
  linphone_account_params_set_expires(params, expires);
  linphone_account_params_enable_register(params, TRUE);

  const std::string username = r.value("username", std::string());
  const std::string password = r.value("password", std::string());
  const char* domain = linphone_address_get_domain(identity);
  LinphoneAuthInfo* auth = linphone_factory_create_auth_info(
      factory, username.c_str(), nullptr, password.c_str(), nullptr, nullptr, domain);

  Account* account = existing;
  if (existing) {
    if (existing->auth) {
      linphone_core_remove_auth_info(core_, existing->auth);
      linphone_auth_info_unref(existing->auth);
    }
    existing->auth = auth;
    linphone_core_add_auth_info(core_, auth);
    linphone_account_set_params(existing->account, params);
  } else {
    linphone_core_add_auth_info(core_, auth);
    LinphoneAccount* created = linphone_core_create_account(core_, params);
    Account entry;
    entry.id = nextAccId_++;
    entry.account = created;
    entry.auth = auth;
    account = &accounts_.emplace(entry.id, entry).first->second;
    linphone_account_add_callbacks(created, accountCbs_);
    if (linphone_core_add_account(core_, created) != 0) {
      linphone_account_remove_callbacks(created, accountCbs_);
      linphone_core_remove_auth_info(core_, auth);
      linphone_auth_info_unref(auth);
      linphone_account_unref(created);
      accounts_.erase(entry.id);
      account = nullptr;
    } else {
      linphone_core_set_default_account(core_, created);
    }
  }
  linphone_account_params_unref(params);
  linphone_address_unref(server);
  linphone_address_unref(identity);
  if (account == nullptr) {
    fail(kInvalidArgument);
    return;
  }
  emit({{"what", "accountAdded"}, {"accId", account->id}, {"status", 0}});
}

void Engine::doReregister(const Json& r) {
  Account* a = findAccount(r);
  if (a == nullptr) {
    log(2, "reregister: unknown account");
    return;
  }
  if (r.contains("headers") && r["headers"].is_object()) {
    for (const auto& [name, values] : r["headers"].items()) {
      const std::string joined = joinedHeaderValue(values);
      linphone_account_set_custom_header(a->account, name.c_str(), joined.c_str());
    }
  }
  if (a->refresherStopped) {
    // liblinphone still waits for the stopped refresher's answer and would
    // ignore a refresh: registering is switched off and on, which makes it
    // a registration of its own.
    a->refresherStopped = false;
    for (const bool enabled : {false, true}) {
      LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(a->account));
      linphone_account_params_enable_register(params, enabled);
      linphone_account_set_params(a->account, params);
      linphone_account_params_unref(params);
    }
    return;
  }
  LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(a->account));
  linphone_account_params_enable_register(params, TRUE);
  linphone_account_set_params(a->account, params);
  linphone_account_params_unref(params);
  linphone_account_refresh_register(a->account);
}

void Engine::doUnregister(const Json& r) {
  Account* a = findAccount(r);
  if (a == nullptr) {
    log(2, "unregister: unknown account");
    return;
  }
  LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(a->account));
  linphone_account_params_enable_register(params, FALSE);
  linphone_account_set_params(a->account, params);
  linphone_account_params_unref(params);
}

void Engine::doDeleteAccount(const Json& r) {
  Account* a = findAccount(r);
  if (r.contains("callIds") && r["callIds"].is_array()) {
    for (const Json& id : r["callIds"]) {
      if (!id.is_number_integer()) continue;
      auto it = calls_.find(id.get<int>());
      if (it != calls_.end()) terminateCall(it->second);
    }
  }
  if (a != nullptr) {
    const int id = a->id;
    linphone_account_remove_callbacks(a->account, accountCbs_);
    linphone_core_remove_account(core_, a->account);
    if (a->auth) {
      linphone_core_remove_auth_info(core_, a->auth);
      linphone_auth_info_unref(a->auth);
    }
    linphone_account_unref(a->account);
    accounts_.erase(id);
    if (accounts_.empty()) registrarSources_.clear();
  } else {
    log(2, "deleteAccount: unknown account");
  }
  Json event = {{"what", "accountDeleted"}};
  if (r.contains("accId")) event["accId"] = r["accId"];
  emit(event);
}

void Engine::onRegistrationState(LinphoneAccount* account, LinphoneRegistrationState state,
                                 const char* message) {
  Engine& self = instance();
  Account* a = self.findAccount(account);
  if (a == nullptr || self.ipChanging_) return;
  const bool renew = linphone_account_params_register_enabled(linphone_account_get_params(account));
  const bool wasRegistered = a->registered;
  const bool wasUp = a->wasUp;
  // Whatever state liblinphone moves to (it says "failed" as often as "in
  // progress"), a refresher the engine stopped is never asked again: a
  // "reregister" then made one refresh on it and the account stayed
  // registered without refreshes until it lapsed, deaf to a lost connection.
  if (const std::optional<RegisterOutcome>& outcome = registerOutcomeUnderWay(); outcome && outcome->refresherEnded) {
    a->refresherStopped = true;
  }
  a->registered = state == LinphoneRegistrationOk;
  if (state == LinphoneRegistrationOk || state == LinphoneRegistrationFailed || state == LinphoneRegistrationCleared) {
    a->wasUp = a->registered;
  }
  if (state == LinphoneRegistrationProgress) {
    const std::optional<RegisterOutcome>& outcome = registerOutcomeUnderWay();
    if (outcome && outcome->refresherStopped) {
      // The refresher was stopped (register_outcome.h); liblinphone would
      // wait in progress for ever: the account is told of a failure.
      a->wasUp = false;
      const std::string reason = "io error: connection closed after each registration";
      Json event = {{"what", "onRegState"}, {"accId", a->id}, {"code", 503}, {"reason", reason}, {"renew", renew},
                    {"connectionLost", false}, {"noConnection", false}, {"connectionDropped", true}};
      event["message"] = buildSipMessage("REGISTER", 503, reason, nullptr, "");
      self.emit(event);
      return;
    }
    self.emit({{"what", "onRegStarted"}, {"accId", a->id}, {"code", 0}, {"renew", renew}});
    return;
  }
  const std::optional<RegisterOutcome>& answered = registerOutcomeUnderWay();
  if (state == LinphoneRegistrationOk && answered && keptNoBinding(*answered)) {
    // A 200 for no time registered nothing (liblinphone says registered):
    // its refresher stops, so nothing of it runs behind the account's back
    // (a "reregister" starts a registration of its own), and the account
    // is told of a failure, which it retries by its policy.
    belle_sip_refresher_stop(static_cast<belle_sip_refresher_t*>(const_cast<void*>(answered->refresher)));
    a->registered = false;
    a->wasUp = false;
    a->refresherStopped = true;
    self.log(2, "account " + std::to_string(a->id) +
                    ": the registrar kept no binding (registered for 0 seconds): not registered");
    const std::string reason = "Answer Refused: the registrar kept no binding";
    Json event = {{"what", "onRegState"}, {"accId", a->id}, {"code", kRefusedAnswerStatus}, {"reason", reason},
                  {"renew", renew}, {"connectionLost", false}, {"noConnection", false}, {"connectionDropped", false}};
    event["message"] = buildSipMessage("REGISTER", kRefusedAnswerStatus, reason, nullptr, "");
    self.emit(event);
    return;
  }
  int code = 0;
  std::string reason;
  switch (state) {
    case LinphoneRegistrationOk:
    case LinphoneRegistrationCleared:
      code = 200;
      reason = "OK";
      break;
    case LinphoneRegistrationFailed: {
      const LinphoneErrorInfo* info = linphone_account_get_error_info(account);
      code = info ? linphone_error_info_get_protocol_code(info) : 0;
      const char* phrase = info ? linphone_error_info_get_phrase(info) : nullptr;
      reason = phrase ? phrase : (message ? message : "");
      if (code == 0) {
        // No answer at all: the registrar could not be reached.
        code = 408;
        if (reason.empty()) reason = "Request Timeout";
      }
      std::tie(code, reason) = stackFailure(code, reason, wasUp);
      break;
    }
    case LinphoneRegistrationNone:
      // The stack let go of a registration nobody asked to end.
      if (renew && wasRegistered) self.emit({{"what", "onAccountDisconnected"}, {"accId", a->id}});
      return;
    default:
      return;
  }
  HeaderLookup lookup = [account](const char* name) {
    return linphone_account_get_custom_header(account, name);
  };
  Json event = {{"what", "onRegState"}, {"accId", a->id}, {"code", code}, {"reason", reason},
                {"renew", renew}};
  event["message"] = buildSipMessage("REGISTER", code, reason, lookup, "");
  if (state == LinphoneRegistrationFailed) {
    // The account retries a lost connection soon (register_outcome.h).
    const RegisterConnection connection = registerConnectionOf(registerOutcomeUnderWay(), wasUp);
    event["connectionLost"] = connection == RegisterConnection::lost;
    event["noConnection"] = connection == RegisterConnection::notMade;
    event["connectionDropped"] = registerOutcomeUnderWay() && registerOutcomeUnderWay()->refresherStopped;
  }
  // A REGISTER under way whose connection belle-sip gave up: it says
  // whether that was a timeout right after (releaseRegisterFailures).
  const std::optional<RegisterOutcome>& outcome = registerOutcomeUnderWay();
  if (state == LinphoneRegistrationFailed && outcome && !outcome->answered && outcome->status == 503 &&
      outcome->awaitingAnswer) {
    self.heldRegisterFailures_.emplace_back(outcome->refresher, std::move(event));
    return;
  }
  self.emit(event);
}

void Engine::releaseRegisterFailures() {
  const std::vector<const void*> timedOut = takeRegisterTimeouts();
  for (auto& [refresher, event] : heldRegisterFailures_) {
    if (std::find(timedOut.begin(), timedOut.end(), refresher) != timedOut.end()) {
      const Json reason = wellKnownTimeout();
      event["code"] = kRequestTimeout;
      event["reason"] = reason;
      event["message"]["code"] = kRequestTimeout;
      event["message"]["reason"] = reason;
      event["connectionLost"] = false;
      event["noConnection"] = false;
      event["connectionDropped"] = false;
    }
    emit(event);
  }
  heldRegisterFailures_.clear();
}

}  // namespace pjw
