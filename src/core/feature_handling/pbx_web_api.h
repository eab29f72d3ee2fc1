#pragma once
// PbxWebApi: the one client of the PBX's web API in the main worker. HTTPS
// GETs of "https://<domain>/<function>?<parameters>", one at a time, with
// the PBX's cookie and Digest authentication; answers decoded by content
// type. Server and credentials come from the identity section; readiness
// changes are announced as PbxWapiEvent. A connection failure raises
// webApiFailed (the feature managers then dial feature codes) until the
// identity is disabled or enabled.
//
//   auto groups = PbxWebApi::instance().getGroups();
//   PbxAnswer answer = co_await groups;
//   if (const Json* list = answerJson(answer)) ...
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_listening.h"
#include "feature_handling/digest_auth.h"
#include "feature_handling/fwd_type.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "net/http_client.h"
#include "runtime/async.h"

namespace feature_handling {

// Positions are the notifier's event kinds: never reorder.
enum class PbxWapiChange { readyness };
// The value is the new readiness.
using PbxWapiEvent = ChangeEvent<PbxWapiChange, bool>;

// One answer: none (not ready, failure, other status than 200, broken
// JSON), decoded JSON, text, or the unread body of an audio answer.
using PbxAnswer = std::variant<std::monostate, Json, std::string, std::shared_ptr<net::HttpStream>>;

inline const Json* answerJson(const PbxAnswer& a) { return std::get_if<Json>(&a); }
inline const std::string* answerText(const PbxAnswer& a) { return std::get_if<std::string>(&a); }
inline std::shared_ptr<net::HttpStream> answerStream(const PbxAnswer& a) {
  auto* s = std::get_if<std::shared_ptr<net::HttpStream>>(&a);
  return s ? *s : nullptr;
}
inline bool answerIsNone(const PbxAnswer& a) { return std::holds_alternative<std::monostate>(a); }
// A JSON map whose "successful" is true: how the PBX confirms a change.
inline bool answerSuccessful(const PbxAnswer& a) {
  const Json* map = answerJson(a);
  if (!map || !map->is_object()) return false;
  auto flag = map->find("successful");
  return flag != map->end() && flag->is_boolean() && flag->get<bool>();
}

// A query parameter; without a value (or with an empty one) only the name
// is sent.
struct QueryParam {
  std::string name;
  std::optional<std::string> value;
};
using QueryParams = std::vector<QueryParam>;

// The identity's domain, with ":843" when it lies under the maker's proxy
// domain (the PBX answers the web API there on that port; tests move host and
// port with SOFTPHONE_PBX_API_HOST / SOFTPHONE_PBX_API_PORT).
std::string pbxApiAuthority(const std::string& domain);
// "https://<authority>/<function>[?<query>]", names and values
// percent-encoded, blanks as "+".
std::string buildPbxUrl(const std::string& authority, std::string_view function, const QueryParams& params);
// Resolves the "\uXXXX" escapes the PBX leaves in some names.
std::string convertString(std::string_view text);

class PbxWebApi : public Notifier<PbxWapiEvent>, public ConfigListeningMixin {
 public:
  // The main worker's instance, made on first use.
  static PbxWebApi& instance();
  ~PbxWebApi() override;

  // Domain, API user and API password are all set.
  bool isReady() const;
  bool webApiFailed() const { return webApiFailed_; }
  // Host (and port) of every request URL.
  const std::string& domain() const { return domain_; }
  // Completes once the identity section has been taken over.
  rt::Task<void> started() const { return started_; }

  // Takes over an identity: readiness (announced when it changes); cookie
  // and Digest state are dropped.
  void applyIdentity(const Identity& identity);
  void onIdentityEnableToggle() { webApiFailed_ = false; }

  // Limits of one request: to connect, and in all (an audio answer: the
  // wait for more data).
  void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

  // One request of `function` with `params`, queued behind the others.
  rt::Task<PbxAnswer> fetch(std::string function, QueryParams params);

  // The PBX functions. Coalesced reads share one answer among the callers
  // of 200 ms; getSubscriberProperties and getForwarding share theirs.
  rt::Task<PbxAnswer> getSubscriberProperties();
  rt::Task<PbxAnswer> getForwarding();
  rt::Task<PbxAnswer> setForwarding(FwdType type, bool on, std::optional<std::string> number);
  rt::Task<PbxAnswer> setCallWaiting(bool on);
  rt::Task<PbxAnswer> setDnd(bool on);
  rt::Task<PbxAnswer> getGroups();
  rt::Task<PbxAnswer> setGroupLogin(std::string grpId, bool incoming, bool on);
  rt::Task<PbxAnswer> getNewVoicemailList();
  // The entries of "type" 0; empty when the answer is no list.
  rt::Task<std::vector<Json>> getVoicemailBoxList();
  // "active" == 1 of the first box whose "id" reads `boxId`; none when no
  // box matches or the answer is no list.
  rt::Task<std::optional<bool>> getPersonalVoiceMailBoxState(std::string boxId);
  rt::Task<PbxAnswer> setPersonalVoiceMailBoxState(std::string boxId, bool activate);
  rt::Task<PbxAnswer> markMessageAsRead(std::string boxId, std::string msgId);
  // The audio stream of a message.
  rt::Task<PbxAnswer> downloadMessage(std::string boxId, std::string msgId);
  rt::Task<PbxAnswer> deleteMessage(std::string boxId, std::string msgId);
  rt::Task<PbxAnswer> getRelaisList();
  rt::Task<PbxAnswer> switchRelais(int id);
  rt::Task<PbxAnswer> getSysConfigs();
  rt::Task<PbxAnswer> getAutoSwitch();
  rt::Task<PbxAnswer> enableConfig(int configId);
  rt::Task<PbxAnswer> setAutoCfgSwitch(bool on);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  PbxWebApi();

  enum Shared { subscriber, groups, relais, configs, autoSwitch, newVoicemail, sharedCount };

  rt::Task<void> start();
  rt::Task<PbxAnswer> coalesced(Shared slot, std::string function, QueryParams params);
  rt::Task<PbxAnswer> fetchUrl(std::string url);
  // The answer's stream, or null after a connection failure (logged with
  // `failureLine`, webApiFailed set).
  rt::Task<std::shared_ptr<net::HttpStream>> send(std::string url, net::HttpHeaders headers, const char* failureLine);
  rt::Task<std::shared_ptr<net::HttpStream>> open(const std::string& url, const net::HttpHeaders& headers);
  rt::Task<void> drain(std::shared_ptr<net::HttpStream> stream, std::chrono::steady_clock::time_point deadline);
  rt::Task<PbxAnswer> decode(std::string url, std::shared_ptr<net::HttpStream> stream,
                             std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) const;

  std::string domain_;
  std::string apiUser_;
  std::string apiPassword_;
  std::optional<std::string> cookie_;
  std::optional<DigestAuth> digest_;
  bool webApiFailed_ = false;
  std::chrono::milliseconds connectTimeout_{10000};
  std::chrono::milliseconds totalTimeout_{30000};
  rt::SequentialTaskQueue queue_;
  std::array<std::optional<rt::Task<PbxAnswer>>, sharedCount> pending_;
  rt::Task<void> started_;
  // Lets late timers and continuations see that the object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace feature_handling
