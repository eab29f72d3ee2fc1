/*
 * Keeps one SIP account registered and carries its calls, messages and NOTIFYs between the engine
 * and call control. onNewIdSettings() and reRegister() send requests; the engine's answers arrive
 * in the on...() handlers, which move mode_ through setMode(). That notifies listeners and arms
 * the retry timer, whose run leads back to onNewIdSettings(). accId_ is set by onAccountAdded()
 * and cleared when a deletion is sent, and most requests need it. While an IP change runs,
 * registration errors are ignored and a new call is held back.
 */
#include "pj/isolated/account.h"

#include <algorithm>
#include <stdexcept>

#include "helper/header_numbers.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/messages/json_fields.h"
#include "pj/messages/port_message.h"
#include "provisioning/domain_check.h"
#include "runtime/async.h"

namespace pj {
namespace {
const logging::Logger kLog("Account");

using std::chrono::duration_cast;
using std::chrono::seconds;

// Invalid UTF-8 is replaced instead of throwing, so writing a dialled target to the log does not
// abort the call.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The codec priorities of every "register".
Json codecTable() {
  // pjsua prefers the higher number: G722 at 205 goes ahead of opus at 200, while PCMU and PCMA
  // tie at 150.
  return Json{{"G722", 205},       {"opus", 200},       {"PCMU", 150},        {"PCMA", 150},
              {"speex/16000", 60}, {"speex/8000", 50}, {"speex/32000", 45}};
}

// Whether the domain begins with a host of the maker's proxy service.
bool atMakerProxy(const std::string& domain) {
  // Tests ever shorter prefixes, the whole text first: a domain of ten characters is tried at
  // lengths 10, 9 and so on down to 1. That finds a host followed by something else, such as a
  // port. An empty domain is tested not at all and gives false.
  for (std::size_t length = domain.size(); length > 0; --length) {
    if (provisioning::isValidDomain(std::string_view(domain).substr(0, length))) return true;
  }
  return false;
}

std::optional<SipMessage> sipMessageOf(const Json& event, const char* key = "message") {
  const Json* value = fieldOf(event, key);
  return value ? SipMessage::from(*value) : std::nullopt;
}

// The PBX's version from its "Server" header; a major or minor number that
// does not fit 64 bits reads as no version (the registration goes on).
Version pbxVersionOf(const std::string* server) {
  try {
    return Version::parse(server ? *server : "");
  } catch (const std::out_of_range&) {
    kLog.info("version number out of range in Server header: " + *server);
    return Version{};
  }
}

std::optional<NamedUri> parseParty(const std::string& text) {
  // Turns a parse exception into no value, so malformed text from the other side ends in the
  // caller's own branch and not in the event loop.
  try {
    return NamedUri::parse1(text, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Account::Account(IsolateInterface& front)
    : Notifier(Groups{{0, 1, 2, 3, 4}}), front_(front), subscriptions_(*this, front) {}

Account::~Account() {
  *alive_ = false;
  // Timer callbacks lock a weak_ptr to this flag before they touch a member. Releasing it makes a
  // callback that still runs return at once; the cancels below stop the timers that are waiting.
  alive_.reset();
  stopTimers();
  registerReplyTimer_.cancel();
  heldBackCallTimer_.cancel();
}

std::string Account::toString() const { return "Account(" + std::to_string(id()) + ")"; }

// Holds a task that no caller awaits. Finished tasks are swept out on the next call and not when
// they end, and a task that completed without suspending is not stored.
void Account::keep(rt::Task<bool> task) {
  std::erase_if(runningBool_, [](const rt::Task<bool>& t) { return t.isDone(); });
  if (!task.isDone()) runningBool_.push_back(std::move(task));
}

void Account::keep(rt::Task<void> task) {
  std::erase_if(runningVoid_, [](const rt::Task<void>& t) { return t.isDone(); });
  if (!task.isDone()) runningVoid_.push_back(std::move(task));
}

SipStatus Account::getLastRegStatus() const {
  // 500 stands for a front that is no longer alive, 0 for an account that has no registration
  // answer yet.
  if (!front_.alive) return SipStatus(500, "");
  return lastRegStatus_.value_or(SipStatus(0, ""));
}

bool Account::otherAccount(const Json& event, const char* what) const {
  auto eventId = optionalInt(event, "accId");
  // Without an accId_ there is nothing to compare, so the event is accepted. With one, an event
  // that carries no accId counts as foreign, because an empty optional differs from a filled one.
  if (accId_ && eventId != accId_) {
    kLog.fine(std::string(what) + " for another account " + (eventId ? std::to_string(*eventId) : "null") +
              ", ours is " + std::to_string(*accId_));
    return true;
  }
  return false;
}

// ---- registration ----------------------------------------------------------

bool Account::registerAttemptAllowed() {
  // From sendRegister() until onAccountAdded() the mode may still read idle, so this flag is what
  // stops a second register from going out in between.
  if (registerPending_) {
    kLog.fine("register request still waits for its reply");
    return false;
  }
  if (nextRegisterAllowed_ && rt::now() < *nextRegisterAllowed_) {
    kLog.fine("register repeated too often");
    return false;
  }
  // holdUntil_ is set by retryDelay(). Checking it here too keeps other triggers, such as new
  // settings or a reRegister() from idle, from cutting the hold short.
  if (holdUntil_ && rt::now() < *holdUntil_) {
    kLog.fine("register held back, the registrar dropped the connection right after registering");
    return false;
  }
  // A yes uses up the slot: asking again within kRegisterRateLimit gives no, so ask once per
  // attempt and just before sending.
  nextRegisterAllowed_ = rt::now() + kRegisterRateLimit;
  return true;
}

rt::Task<bool> Account::onNewIdSettings(bool enable, Identity identity, bool force) {
  // While a request is pending, new settings are turned away until kRegisterReplyWait has passed
  // since the last mode change. After that the request counts as stale, and the account is deleted
  // to get back to idle.
  if (accId_ && isPending(mode_)) {
    if (!lastModeChange_ || rt::now() - *lastModeChange_ <= kRegisterReplyWait) co_return false;
    kLog.warning("stale " + enumName(mode_) + ", deleting the account to recover");
    rt::Completer<std::optional<Mode>> nextMode;
    // Listens before the delete goes out, so the mode change it causes cannot be missed.
    registerFor(
        {this, 1},
        [nextMode](const Events& events) {
          // A completer takes one result; later mode events during the wait are ignored.
          if (nextMode.isCompleted()) return;
          const auto* mode = std::get_if<Mode>(&events.back().value);
          nextMode.complete(mode ? std::optional<Mode>(*mode) : std::nullopt);
        },
        {static_cast<int>(AccountChange::register_)});
    sendDeleteAccount(*accId_, false);
    std::optional<Mode> reached;
    auto wait = rt::withTimeout(nextMode.task(), kRegisterReplyWait);
    try {
      reached = co_await wait;
    } catch (const rt::TimeoutError&) {
      reached = std::nullopt;
    }
    // Runs after a timeout as well, so the callback does not outlive this wait.
    deregister({this, 1});
    // A timeout and an event without a mode both leave `reached` empty, which differs from idle
    // and ends the attempt.
    if (reached != Mode::idle) {
      kLog.warning("stale recovery failed");
      co_return false;
    }
  }
  // The rate limit is meant for attempts from idle or destroyed; in another mode an old stamp must
  // not delay the next one.
  if (mode_ != Mode::idle && mode_ != Mode::destroyed) nextRegisterAllowed_.reset();
  bool unchanged = identity_ && *identity_ == identity;
  // The same identity is sent again just when forced or when the account is idle or failed.
  // Otherwise a timer run or a repeated settings message would register anew for nothing.
  if (!force && enable && unchanged && mode_ != Mode::idle && mode_ != Mode::failure) {
    kLog.fine("no change");
    co_return false;
  }
  bool canHaveIdentity = enable && identity.valid();
  bool needsRegister = idChangeNeedsRegister(identity);
  // HID is not involved here: a disabled or unusable identity ends the registration in a task of
  // its own, and the false result says that no register was started.
  if (mode_ == Mode::registered && !canHaveIdentity) {
    keep(deregisterAccount());
    co_return false;
  }
  if (canHaveIdentity && (mode_ != Mode::registered || needsRegister)) {
    // Only a register that is sent counts: settings without a usable
    // identity yet must not hold back the one that brings it.
    if ((mode_ == Mode::idle || mode_ == Mode::destroyed) && !registerAttemptAllowed()) co_return false;
    // An existing account is deleted first and the register does not go out here. accountDeleted()
    // then sets idle, whose follow-up timer calls this method again, and that run creates the
    // account.
    if ((force || mode_ == Mode::failure) && accId_) {
      kLog.info("forcing old account to go");
      sendDeleteAccount(*accId_, false);
    } else {
      createAccount(identity);
    }
    co_return true;
  }
  co_return false;
}

bool Account::idChangeNeedsRegister(const Identity& identity) const {
  // Nothing has been sent yet, so there is no registration that could be kept.
  if (!identity_) return true;
  const Identity& a = *identity_;
  const Identity& b = identity;
  // These are the fields a running registration depends on. A change in another field of the
  // identity leaves a registered account as it is, so a new field that affects registering has to
  // be added here.
  return a.port != b.port || a.username != b.username || a.password != b.password || a.domain != b.domain ||
         a.secure != b.secure || a.certificatePath != b.certificatePath || a.useIp6 != b.useIp6 ||
         a.useIce != b.useIce || a.additionalDNSServer != b.additionalDNSServer || a.useSystemDns != b.useSystemDns ||
         a.useStun != b.useStun || a.useTurn != b.useTurn;
}

void Account::createAccount(const Identity& identity) {
  // First registrations and reRegister() without an account both pass this check. A refused domain
  // sets failure, and if no identity was ever sent, setMode() starts no retry for it.
  if (provisioning::isValidDomain(identity.domain)) {
    sendRegister(identity);
  } else {
    kLog.warning("domain not accepted: " + identity.domain);
    setMode(Mode::failure);
  }
}

void Account::sendRegister(const Identity& identity) {
  if (isPending(mode_)) return;
  // A retry, a delayed deletion or a pending register that fired now would work against the
  // request being sent.
  stopTimers();
  Json request = {{"what", "register"},
                  {"regUri", buildRegUri(identity)},
                  {"secure", identity.secure},
                  {"id", "sip:" + identity.username + "@" + identity.domain},
                  {"username", identity.username},
                  {"password", identity.password},
                  {"certificatePath", identity.certificatePath.value_or("")},
                  {"useIce", identity.useIce.value_or(false)},
                  {"ipv6", enumName(identity.useIp6.value_or(UseIp6::noPreference))},
                  {"hasKeepAlive", true},
                  {"additionalDnsServer", identity.additionalDNSServer.value_or("")},
                  {"useSystemDns", identity.useSystemDns.value_or(false)},
                  {"useStun", identity.useStun.value_or(false)},
                  {"useTurn", identity.useTurn.value_or(false)},
                  {"codecs", codecTable()}};
  // With an id the request refers to the account that exists, without one it asks for a new
  // account.
  if (accId_) request["accId"] = *accId_;
  if (atMakerProxy(identity.domain)) request["regTimeout"] = kRegTimeoutAtMakerProxy;
  if (front_.tokens) {
    if (front_.tokens->firebaseToken && !front_.tokens->firebaseToken->empty())
      request["firebaseToken"] = *front_.tokens->firebaseToken;
    if (front_.tokens->pushkitToken && !front_.tokens->pushkitToken->empty())
      request["pushkitToken"] = *front_.tokens->pushkitToken;
  }
  // Stored when sent, not when confirmed: later settings are compared with what the engine was
  // last asked to use.
  identity_ = identity;
  suspended_ = false;
  send(request);
  // Set after the send and cleared by onAccountAdded() or by the timer below. The timer just lifts
  // the block; it neither changes the mode nor sends again.
  registerPending_ = true;
  registerReplyTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  registerReplyTimer_ = rt::startTimer(kRegisterReplyWait, [this, alive] {
    if (!alive.lock()) return;
    registerPending_ = false;
    kLog.warning("accountAdded never arrived within " + std::to_string(kRegisterReplyWait.count()) +
                 " s for a sent register - giving up waiting so registration can be retried");
  });
}

void Account::sendDeleteAccount(std::int64_t id, bool deregister) {
  // With `deregister` this is the first of two steps. accId_ stays, so that the registrar's answer
  // is still recognised by onRegState(), which then calls here again without `deregister` to
  // delete the account.
  if (deregister) {
    send(Json{{"what", "unregister"}, {"accId", id}});
    return;
  }
  // The engine is told which calls and subscriptions are known on this side, so both lists must be
  // read before that state is cleared.
  Json callIds = Json::array();
  for (auto callId : front_.knownCalls()) callIds.push_back(callId);
  send(Json{{"what", "deleteAccount"},
            {"accId", id},
            {"deregister", false},
            {"callIds", callIds},
            {"subscriptions", subscriptions_.identifiers()}});
  // From here on the account counts as gone, even though accountDeleted() is still to come. Calls
  // and messages are refused until onAccountAdded() brings a new id.
  accId_.reset();
}

void Account::onAccountAdded(const Json& event) {
  registerReplyTimer_.cancel();
  registerPending_ = false;
  auto eventId = optionalInt(event, "accId");
  auto status = requireInt(event, "status");
  if (status == 0) {
    // A second account for the same registration: the first id stays in use and the newcomer is
    // unregistered, so events keep matching accId_.
    if (accId_ && eventId && *eventId != *accId_) {
      kLog.warning("duplicate account " + std::to_string(*eventId) + ", keeping " + std::to_string(*accId_));
      sendDeleteAccount(*eventId, true);
      return;
    }
    accId_ = eventId;
    notify(AccountEvent{AccountChange::created});
    return;
  }
  // In the foreground the user gets to see the failure. In the background an account that did get
  // an id is deleted instead, which leads through accountDeleted() to idle and a new attempt.
  if (!eventId || front_.lastAppState == AppLifecycleState::resumed) {
    setMode(Mode::failure, "lib responded with " + std::to_string(status) + " on creation");
  } else {
    sendDeleteAccount(*eventId, false);
  }
}

void Account::onRegStarted(const Json& event) {
  if (otherAccount(event, "onRegStarted")) return;
  if (ipChangeActive()) {
    kLog.fine("onRegStarted ignored, currently in ip change");
    return;
  }
  // A pending mode stays as it is, so an unregister under way is not relabelled as registering and
  // its answer is still handled as the end of the account.
  if (!isPending(mode_)) setMode(Mode::registering);
}

void Account::onRegState(const Json& event) {
  if (otherAccount(event, "onRegState")) return;
  auto code = requireInt(event, "code");
  auto reason = optionalText(event, "reason");
  auto answer = sipMessageOf(event);
  bool inIpChange = ipChangeActive();
  // A success counts even during an IP change; the errors further down are ignored then.
  if (code >= 200 && code < 300) {
    switch (mode_) {
      case Mode::unregistering:
      case Mode::destroying:
        // The registrar has confirmed the unregister, so the account itself can go now. The mode
        // moves on when accountDeleted() arrives, or right here when there is no account left to
        // delete.
        if (accId_) {
          sendDeleteAccount(*accId_, false);
        } else {
          kLog.warning("expected to delete an account after unregister, but it already was null");
          setMode(mode_ == Mode::unregistering ? Mode::idle : Mode::destroyed, "", answer);
        }
        break;
      case Mode::destroyed: kLog.fine("reg state in destroyed, ignored"); break;
      default: setRegistered(answer); break;
    }
  } else if (inIpChange) {
    kLog.fine("reg state is ignored, currently in ip change");
    return;
  } else if (code >= 400) {
    std::string description = "got sip response " + std::to_string(code);
    // A timeout while suspended is expected and is not shown as a failure. The account is dropped,
    // idle follows, and the return leaves lastRegStatus_ untouched.
    if (suspended_ && code == 408) {
      if (front_.lastAppState == AppLifecycleState::resumed) suspended_ = false;
      if (accId_) {
        sendDeleteAccount(*accId_, false);
      } else {
        setMode(Mode::idle, "", answer);
      }
      return;
    }
    // The registrar refused or missed the unregister, or the network is gone. Waiting for a
    // success would leave the account behind, so it is deleted locally.
    if (mode_ == Mode::unregistering || mode_ == Mode::destroying || mode_ == Mode::noNetwork) {
      if (accId_) {
        sendDeleteAccount(*accId_, false);
      } else {
        kLog.warning("expected to delete an account after unregister, but it already was null");
        setMode(Mode::failure, description, answer);
      }
    } else if (code >= 500 && front_.lastAppState != AppLifecycleState::resumed && accId_) {
      // No failure is announced here; accountDeleted() leads to idle, whose timer tries again.
      kLog.info("got error " + std::to_string(code) + " while not resumed, removing account");
      sendDeleteAccount(*accId_, false);
      return;
    } else {
      // The engine's word on the connection, not the reason's wording,
      // decides how soon the registrar is tried again.
      failedConnection_ = optionalBool(event, "connectionDropped").value_or(false) ? FailedConnection::dropped
                          : optionalBool(event, "connectionLost").value_or(false)  ? FailedConnection::lost
                          : optionalBool(event, "noConnection").value_or(false)    ? FailedConnection::notMade
                                                                                    : FailedConnection::none;
      // failedConnection_ works as an extra argument: setMode() reads it through retryDelay()
      // during this call, and it is cleared right after so that a failure from elsewhere is not
      // taken for a lost connection.
      setMode(Mode::failure, description, answer);
      failedConnection_ = FailedConnection::none;
    }
  }
  // Entering destroying cleared the status, and a late answer must not bring one back for an
  // account that is ending.
  if (mode_ == Mode::destroyed || mode_ == Mode::destroying) return;
  // Codes below 200 and from 300 to 399 reach this line without a mode change; they are just
  // remembered.
  lastRegStatus_ = SipStatus(static_cast<int>(code), reason);
  // Asks the list server whether it supports list subscriptions; onOptionsResponse() stores the
  // answer in rlsSupported_.
  if (mode_ == Mode::registered && code == 200 && identity_) {
    auto params = identity_->params();
    const std::string target = SipUri::fromUserInput("rls", &params).toString();
    // Asked again for another registration (user, server), or after a
    // while; not for every new registration: a registrar that drops the
    // connection for a refused OPTIONS would have REGISTER and OPTIONS again
    // and again.
    const auto now = rt::now();
    const std::string askedFor = buildRegUri(*identity_) + " " + target;
    if (askedFor != optionsAskedFor_ || !optionsSentAt_ || now - *optionsSentAt_ >= kOptionsRepeat) {
      optionsAskedFor_ = askedFor;
      optionsSentAt_ = now;
      sendOptions(target);
    }
  }
}

void Account::setRegistered(const std::optional<SipMessage>& answer) {
  // Stays null without an answer or a Server header. The flag below is then false and the version
  // is parsed from an empty text, so nothing from an earlier registrar is kept.
  const std::string* server = answer ? answer->first(hdr::server) : nullptr;
  isAtBastrion_ = server && (server->starts_with("Tovrandel Bastrion") || server->starts_with("Quelvaro Bastrion"));
  pbxVersion_ = pbxVersionOf(server);
  if (answer) {
    std::optional<std::int64_t> expires;
    if (const std::string* value = answer->first(hdr::expires)) {
      expires = helper::wholeNumber(*value);
    } else if (const std::string* contact = answer->first(hdr::contact)) {
      // Takes the digits after the parameter name: a Contact ending in "expires=3600" gives 3600.
      expires = helper::digitsValue(helper::firstDigitsAfter(*contact, "expires="), helper::kMaxHeaderDigits);
    }
    // Without a usable value the previous expiry stays. If there is none, needsRegister() asks for
    // a full register on resume.
    if (expires) {
      // An expiry the clock cannot hold is none (it wrapped into the past).
      if (auto at = helper::afterSeconds(rt::now(), *expires)) {
        registrationExpires_ = *at;
      } else {
        kLog.info("registration expiry out of range: " + std::to_string(*expires));
      }
    }
  }
  setMode(Mode::registered, "", answer);
}

// The one place where the mode changes: it updates the bookkeeping, tells the listeners, then arms
// the timer that fits the mode. Events from the engine, network changes and shutdown all pass
// through here.
void Account::setMode(Mode mode, const std::string& description, const std::optional<SipMessage>& message) {
  Mode before = mode_;
  mode_ = mode;
  // Must come before the switch, because the failure case asks retryDelay(), which relies on
  // whether the stretch that just ended was long enough.
  noteRegisteredStretch(before, mode);
  if (mode != Mode::idle && mode != Mode::destroyed) nextRegisterAllowed_.reset();
  // Stamped even when the mode stays the same; the checks for a stale pending request measure from
  // here.
  lastModeChange_ = rt::now();
  kLog.fine("mode " + enumName(before) + " -> " + enumName(mode));
  switch (mode) {
    case Mode::idle: {
      registrationExpires_.reset();
      notify(AccountEvent{AccountChange::register_, mode});
      // Waits out what is left of a hold: with 20 s set 5 s ago, 15 s remain and win over a
      // shorter kFollowUp. A timer that fired earlier would be refused by
      // registerAttemptAllowed(), and that refusal starts no new timer. An expired hold gives a
      // negative value, which the maximum discards.
      const rt::Duration held = holdUntil_ ? duration_cast<rt::Duration>(*holdUntil_ - rt::now()) : rt::Duration::zero();
      startRetryTimer(std::max<rt::Duration>(kFollowUp, held), false);
      break;
    }
    case Mode::registering:
      // An attempt is running, so its outcome decides what comes next and not the timer of the
      // last failure.
      retryTimer_.cancel();
      lastRegStatus_.reset();
      notify(AccountEvent{AccountChange::register_, mode});
      break;
    case Mode::registered:
      fastAttempts_.reset();  // the next outage starts at 1 s
      notify(AccountEvent{AccountChange::register_, mode});
      // The follow-up picks up settings that changed while the register was under way and then
      // brings the subscriptions up to date.
      startRetryTimer(kFollowUp, true);
      break;
    case Mode::unregistering:
    case Mode::destroying:
      lastRegStatus_.reset();
      notify(AccountEvent{AccountChange::register_, mode});
      break;
    case Mode::failure: {
      failureAnswerStatus_ = message ? message->status : std::nullopt;
      notify(AccountEvent{AccountChange::failure, description});
      // retryDelay() reads the policy from identity_, so it must not run without one.
      if (!identity_) break;
      // No delay means the policy has given up: the account stays in failure until new settings,
      // the network or a resume start it again.
      if (auto delay = retryDelay()) startRetryTimer(*delay, false);
      break;
    }
    case Mode::destroyed: notify(AccountEvent{AccountChange::destroyed}); break;
    case Mode::noNetwork: notify(AccountEvent{AccountChange::noNetwork}); break;
  }
}

void Account::noteRegisteredStretch(Mode before, Mode after) {
  // A renewal goes from registered to registered and does not restart the stretch.
  if (after == Mode::registered && before != Mode::registered) registeredSince_ = rt::now();
  if (before == Mode::registered && after != Mode::registered) {
    // The flag stays set through idle or an unregister in between, until retryDelay() uses it up.
    if (registeredSince_ && rt::now() - *registeredSince_ >= kWorkingStretch) workedSinceFailure_ = true;
    registeredSince_.reset();
  }
}

std::optional<rt::Duration> Account::retryDelay() {
  const auto now = rt::now();
  const bool worked = workedSinceFailure_;
  // Read and cleared together, so one long registration resets the pace for one failure and not
  // for those after it.
  workedSinceFailure_ = false;
  switch (failedConnection_) {
    case FailedConnection::lost:
      // The registrar went away (a restart, a dropped connection): it is
      // looked for again soon, and every new loss starts at 1 s again.
      fastAttempts_ = 0;
      break;
    case FailedConnection::notMade:
      // Still no connection after a loss (the registrar refuses or is
      // away): looked for at the same pace for as long as that lasts, so
      // that its return after an outage of any length is noticed within
      // seconds. One never reached (a name that does not resolve, a wrong
      // port) waits as the policy says.
      break;
    case FailedConnection::none: fastAttempts_.reset(); break;  // it answered: its policy counts
    case FailedConnection::dropped: {
      // The registrar closes the connection right after each registration:
      // 10 s, 20 s, ... at most 10 min, counted afresh after a registration
      // that held.
      fastAttempts_.reset();
      if (worked) drops_ = 0;
      // The counter gives doublings 0, 1, 2 and so on: 10 s, 20 s, 40 s, 80 s, 160 s, 320 s, and
      // the seventh, 640 s, is cut to the cap of 10 min. The limit of 16 keeps the shift in range
      // however often this happens.
      const std::int64_t doublings = std::min<std::int64_t>(drops_++, 16);
      const rt::Duration hold = std::min<rt::Duration>(kDropHold * (std::int64_t{1} << doublings), kDropHoldCap);
      // Recorded as a point in time besides being returned, because a new mode or new settings can
      // replace the timer while the hold must still apply.
      holdUntil_ = now + hold;
      kLog.warning("the registrar closes the connection right after registering, registering again in " +
                   formatRetryDelay(duration_cast<RetryCalculator::Delay>(hold)));
      return hold;
    }
  }
  // Set just by a lost connection, so one that was never made falls through to the policy. After a
  // loss the count goes from 0 to 1 and the delay is 1 s; the next failed connection makes it 2 s,
  // until the cap is reached.
  if (fastAttempts_) {
    fastAttempts_ = std::min<std::int64_t>(*fastAttempts_ + 1, kFastRetryCap / kFastRetryStep);
    const rt::Duration delay = kFastRetryStep * *fastAttempts_;
    kLog.info("no connection to the registrar, retrying fast in " +
              formatRetryDelay(duration_cast<RetryCalculator::Delay>(delay)));
    return delay;
  }
  // A registration that held for a while: the policy starts afresh.
  if (worked) retryCalculator_.reset();
  // Kept between failures so that they move on through one policy; it is built again from the
  // identity after a registration that held.
  if (!retryCalculator_) {
    const RetryObject policy = identity_->registrationPolicy();
    retryCalculator_.emplace(std::chrono::seconds(policy.interval), policy.type, "Account", toString());
  }
  auto delay = retryCalculator_->calculateRetryTime(1);
  if (!delay) return std::nullopt;
  return duration_cast<rt::Duration>(*delay);
}

void Account::startRetryTimer(rt::Duration delay, bool afterRegistered) {
  // There is one retry timer, so the latest mode decides and an older plan is dropped.
  retryTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  retryTimer_ = rt::startTimer(delay, [this, alive, afterRegistered] {
    if (alive.lock()) keep(runRetry(afterRegistered));
  });
}

rt::Task<void> Account::runRetry(bool afterRegistered) {
  // Reads the settings when the timer fires, not when it was armed, so a change made during the
  // wait is used.
  auto decided = onNewIdSettings(front_.enableState(), front_.currentIdentity());
  (void)co_await decided;
  if (afterRegistered) subscriptions_.updateSubscriptions();
}

void Account::onDisconnected(const Json& event) {
  if (otherAccount(event, "onAccountDisconnected")) return;
  // The running attempt reports its own result through onRegState(), which also chooses the retry
  // delay.
  if (mode_ == Mode::registering) return;
  stopTimers();
  if (front_.lastAppState == AppLifecycleState::resumed) {
    std::weak_ptr<bool> alive = alive_;
    // In the foreground the deletion is delayed, which gives an IP change or a new registration
    // time to take over: sendRegister() and reRegister() stop this timer.
    disconnectTimer_ = rt::startTimer(kDisconnectDelay, [this, alive] {
      if (alive.lock()) deleteAccountDelayed();
    });
  } else {
    deleteAccountDelayed();
  }
}

void Account::deleteAccountDelayed() {
  switch (ipChangeMode_) {
    case IpChangeMode::noticed:
      kLog.info("not triggered yet, informing, but ignoring it here");
      // A change was noticed but not started yet. Call control is told about the lost connection,
      // and the account stays for the IP change to repair.
      front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::networkChanged,
                                    {{"mode", "noticed"}, {"disconnected", true}}));
      return;
    case IpChangeMode::triggered:
    case IpChangeMode::shutdownTransport:
    case IpChangeMode::restartListeners:
    case IpChangeMode::accShutdownTransport:
      // The engine closes connections itself during these steps, so a disconnect is part of the
      // process and deleting the account would break it.
      kLog.info("got disconnected while in ip change process, ignoring");
      return;
    default: break;
  }
  lastRegStatus_.reset();
  if (accId_) sendDeleteAccount(*accId_, false);
  // Without a network a retry makes no sense; handleConnectivityChanged() leaves that mode when
  // the network returns.
  if (mode_ != Mode::noNetwork) {
    kLog.info("account was disconnected. Going to idle to recover");
    setMode(Mode::idle);
  }
}

void Account::accountDeleted(const Json&) {
  // Destroyed is final for a shutdown, and noNetwork has to stay until the network is back. In the
  // other modes idle follows, and its timer registers again if the settings still ask for it.
  if (mode_ == Mode::destroying) {
    setMode(Mode::destroyed);
  } else if (mode_ != Mode::noNetwork) {
    setMode(Mode::idle);
  }
}

rt::Task<void> Account::deregisterAccount() {
  if (isPending(mode_)) co_return;
  // Set before the wait, so settings that arrive meanwhile see a pending mode and do not start a
  // register.
  setMode(Mode::unregistering);
  auto ended = subscriptions_.removeAllSubscriptions(false, duration_cast<rt::Duration>(kSubscriptionEndWait));
  (void)co_await ended;
  // Checked after the wait, since an event may have deleted the account in the meantime.
  // Subscriptions end first because they need the account to send their last requests.
  if (accId_) sendDeleteAccount(*accId_, true);
}

rt::Task<void> Account::shutdown(bool clearUnsubscribed) {
  setMode(Mode::destroying);
  auto ended = subscriptions_.removeAllSubscriptions(clearUnsubscribed, std::nullopt);
  (void)co_await ended;
  // With no account there is no answer to wait for, so destroyed is set here. Otherwise it comes
  // last: the unregister's answer in onRegState() deletes the account, and accountDeleted() sets
  // the mode.
  if (!accId_) {
    setMode(Mode::destroyed);
  } else {
    sendDeleteAccount(*accId_, true);
  }
}

void Account::reRegister(const std::optional<Json>& headers) {
  // The IP change renews the registration itself; onIpChangeProgress() calls here again after it
  // completes if that did not happen.
  if (ipChangeActive()) {
    kLog.fine("reregister currently ignored due to IP change");
    return;
  }
  if ((mode_ == Mode::idle || mode_ == Mode::destroyed) && !registerAttemptAllowed()) return;
  // There is nothing to renew, so this becomes a full registration with the current settings, and
  // `headers` are not used.
  if (!accId_) {
    Identity identity = front_.currentIdentity();
    if (identity.valid()) {
      // The same domain check as a first registration.
      createAccount(identity);
    } else {
      kLog.info("reregister failed, account was not available and identity is not valid");
    }
    return;
  }
  if (isPending(mode_)) return;
  stopTimers();
  Json request = {{"what", "reregister"}, {"accId", *accId_}};
  if (headers) request["headers"] = *headers;
  send(request);
  suspended_ = false;
}

void Account::handleConnectivityChanged(std::optional<bool> noticed, bool disconnected) {
  if (disconnected) {
    // Ends the IP change before the held-back call is released and before the mode changes, so
    // neither is left waiting for progress events.
    ipChangeMode_ = IpChangeMode::none;
    sendPendingCall();
    setMode(Mode::noNetwork);
  } else if (mode_ == Mode::noNetwork) {
    kLog.info("setup new, network is back");
    setMode(Mode::idle);
    // Idle has just armed its own follow-up; this replaces it with the kPendingRegister wait and a
    // forced register.
    startPendingRegister();
  } else if (mode_ == Mode::idle || mode_ == Mode::failure) {
    kLog.info("setup new");
    // No registration exists that an IP change could move, so the settings are simply applied
    // again.
    keep(onNewIdSettings(front_.enableState(), front_.currentIdentity()));
  } else if (noticed.value_or(false)) {
    // An announcement alone sends nothing. Registration errors are ignored from now on, while
    // calls still go out.
    ipChangeMode_ = IpChangeMode::noticed;
  } else {
    kLog.info("IP change triggered");
    ipChangeMode_ = IpChangeMode::triggered;
    stopTimers();
    send(Json{{"what", "ipChange"}, {"restartListener", false}});
  }
}

void Account::onIpChangeProgress(const Json& event) {
  // Stored before the checks below, because reRegister() and ipChangeInProgress() go by it.
  ipChangeMode_ = ipChangeModeFromWrapperOp(requireInt(event, "op"));
  stopTimers();
  auto status = requireInt(event, "status");
  if (status != 0) {
    kLog.warning("failure during ip change " + enumName(ipChangeMode_));
    switch (ipChangeMode_) {
      case IpChangeMode::shutdownTransport:
      case IpChangeMode::restartListeners:
      case IpChangeMode::accShutdownTransport:
      case IpChangeMode::accUpdateContact:
        // Without these steps the account has no working transport or contact, so the registration
        // counts as failed. The held-back call is still sent, so that its caller gets a result.
        setMode(Mode::failure);
        sendPendingCall();
        break;
      case IpChangeMode::accHangupCalls:
      case IpChangeMode::accReinviteCalls:
        // Here one call could not be moved to the new address. It is hung up and the account goes
        // on; an event without a known call is ignored.
        if (auto callId = optionalInt(event, "callId")) {
          if (auto call = front_.calls().getCall(*callId)) call->hangUp();
        }
        break;
      default: break;
    }
    return;
  }
  if (ipChangeMode_ == IpChangeMode::completed) {
    // The mode is already completed at this point, so the IP change check in reRegister() lets
    // this through. The held-back call follows the register request.
    if (mode_ != Mode::registered && !isPending(mode_)) reRegister();
    sendPendingCall();
  }
}

bool Account::ipChangeActive() const {
  // Includes noticed, unlike ipChangeInProgress(): after a mere announcement registration errors
  // are already ignored, but a call is not held back yet.
  return ipChangeMode_ != IpChangeMode::none && ipChangeMode_ != IpChangeMode::completed;
}

bool Account::ipChangeInProgress() const {
  switch (ipChangeMode_) {
    case IpChangeMode::noticed:
    case IpChangeMode::none:
    case IpChangeMode::completed: return false;
    default: return true;
  }
}

rt::Task<void> Account::pauseApp() {
  if (!front_.forceIosBehavior) co_return;
  if (accId_) reRegister(Json{{"X-SuspendSubscriptions", Json::array({"true"})}});
  // Must follow reRegister(), which clears the flag. From now on onRegState() treats a 408 as a
  // result of the suspension.
  suspended_ = true;
}

bool Account::doFullResumeApp() {
  // False means that resuming has to wait for the network; true is returned even when a request is
  // already pending and nothing was sent.
  if (mode_ == Mode::noNetwork) return false;
  // Entries queued before the pause are dropped, since the subscriptions are brought up to date
  // after registering or in the ok case below.
  subscriptions_.clearSubscriptionQueue();
  Identity identity = front_.currentIdentity();
  switch (needsRegister(identity)) {
    case NeedsRegister::reregister: reRegister(); break;
    case NeedsRegister::register_: keep(onNewIdSettings(front_.enableState(), identity, true)); break;
    case NeedsRegister::ok: subscriptions_.updateSubscriptions(); break;
    case NeedsRegister::alreadyPending: break;
  }
  return true;
}

NeedsRegister Account::needsRegister(const Identity& identity) const {
  auto now = rt::now();
  if (isPending(mode_)) {
    // A recent request is left to finish. An older one counts as lost, and the forced register
    // that follows makes onNewIdSettings() delete the account and start over.
    if (!lastModeChange_ || now - *lastModeChange_ <= kRegisterReplyWait) return NeedsRegister::alreadyPending;
    kLog.info("found stale register");
    return NeedsRegister::register_;
  }
  if (mode_ == Mode::idle || mode_ == Mode::failure) return NeedsRegister::register_;
  if (idChangeNeedsRegister(identity)) return NeedsRegister::register_;
  if (!registrationExpires_ || now > *registrationExpires_) return NeedsRegister::register_;
  // With an expiry at 12:00, a resume at 10:30 renews and one at 09:30 does nothing. A
  // registration that lasts an hour is inside this window from the start, so it is renewed on each
  // resume.
  if (now > *registrationExpires_ - std::chrono::hours(2)) return NeedsRegister::reregister;
  return NeedsRegister::ok;
}

void Account::startPendingRegister() {
  stopTimers();
  std::weak_ptr<bool> alive = alive_;
  pendingRegisterTimer_ = rt::startTimer(kPendingRegister, [this, alive] {
    if (!alive.lock()) return;
    kLog.info("pending register is now active");
    keep(onNewIdSettings(front_.enableState(), front_.currentIdentity(), true));
  });
}

void Account::stopTimers() {
  // The reply timer and the held-back call's timer are left out on purpose of this set: they guard
  // a request already sent and a call still waiting, which a new registration does not settle.
  retryTimer_.cancel();
  disconnectTimer_.cancel();
  pendingRegisterTimer_.cancel();
}

void Account::forgetAfterExit() {
  stopTimers();
  registerReplyTimer_.cancel();
  // Without an identity the next settings count as a change and lead to a full register. The mode
  // is not touched here.
  identity_.reset();
  accId_.reset();
  registerPending_ = false;
  nextRegisterAllowed_.reset();
  registrationExpires_.reset();
  lastRegStatus_.reset();
  failureAnswerStatus_.reset();
  holdUntil_.reset();
  drops_ = 0;
}

// ---- calls -------------------------------------------------------------------

void Account::call(NamedUri target, bool hidden, const std::optional<Json>& headers) {
  if (!identity_) {
    kLog.info("tried to call on an account without identity");
    return;
  }
  if (!accId_) {
    kLog.warning("tried to call on an account that is not created in pjsua");
    // Call control gets a failure it can show, because no engine event will follow for a call that
    // was not sent.
    front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::callFailed,
                                  {{"uri", target.toJson()}, {"hidden", hidden}, {"status", kNoAccountStatus}}));
    return;
  }
  // A transport given in the target wins; otherwise the call uses the kind of transport the
  // account registers with, TLS when it is secure and TCP when not.
  if (target.uri && !target.uri->uriParams.contains("transport")) {
    target.uri->uriParams.set("transport", identity_->secure ? "TLS" : "TCP");
  }
  Json request = {{"what", "newCall"}, {"target", target.toString()}, {"hidden", hidden}, {"accId", *accId_}};
  if (headers) request["headers"] = *headers;
  if (front_.currentTelephony().callAnonymous.value_or(false)) {
    if (auto local = parseParty(buildRegUri(*identity_))) {
      // The registration URI serves as the local party, with its display name replaced.
      local->displayName = "anonymous";
      request["localUri"] = local->toString();
      kLog.info("starting anonymous call as " + local->toString());
    }
  }
  // The mark is read again in onCallAdded(), where it turns the call from outgoing into a pickup.
  if (headers && headers->is_object() && headers->contains("Replaces")) request["replaces"] = true;
  if (ipChangeInProgress()) {
    holdBackCall(std::move(request));
  } else {
    send(request);
  }
}

void Account::holdBackCall(Json request) {
  // There is one slot, and the later call wins: the user dialled again while the first was
  // waiting.
  if (heldBackCall_) {
    kLog.warning("replacing call held back during IP change: " + dumped((*heldBackCall_)["target"]));
  }
  kLog.info("IP change in progress (" + enumName(ipChangeMode_) + "), holding back call to " +
            dumped(request["target"]));
  heldBackCall_ = std::move(request);
  heldBackCallTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  // Bounds the wait, in case the final progress event does not come.
  heldBackCallTimer_ = rt::startTimer(kHeldBackCallWait, [this, alive] {
    if (!alive.lock()) return;
    kLog.info("IP change did not complete in time (" + enumName(ipChangeMode_) + "), sending call anyway");
    sendPendingCall();
  });
}

void Account::sendPendingCall() {
  heldBackCallTimer_.cancel();
  if (!heldBackCall_) return;
  Json request = std::move(*heldBackCall_);
  // Emptied before sending, so that a second trigger, such as the timer after a completed change,
  // finds nothing and the call goes out once.
  heldBackCall_.reset();
  send(request);
}

void Account::onCallAdded(const Json& event) {
  auto status = requireInt(event, "status");
  std::string targetText = optionalText(event, "target").value_or("");
  auto target = parseParty(targetText);
  auto hidden = optionalBool(event, "hidden");
  if (status != 0) {
    // A target that does not parse is passed on as its raw text, so call control can still tell
    // which call failed.
    Json fields = {{"uri", target ? target->toJson() : Json{{"uriString", targetText}}},
                   {"hidden", hidden ? Json(*hidden) : Json()},
                   {"status", status},
                   {"stateText", event.contains("state_text") ? event["state_text"] : Json()},
                   {"message", event.contains("message") ? event["message"] : Json()}};
    front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::callFailed, fields));
    return;
  }
  auto callId = requireInt(event, "callId");
  auto user = parseParty(optionalText(event, "remoteInfo").value_or(""));
  if (!target || !user) {
    // A call nobody can show: end it and tell call control it failed.
    kLog.warning("outgoing call with a target or remote party that does not parse, ending it");
    send(Json{{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::callFailed,
                                  {{"uri", Json{{"uriString", targetText}}},
                                   {"hidden", hidden ? Json(*hidden) : Json()},
                                   {"status", status}}));
    return;
  }
  auto replaces = optionalBool(event, "replaces");
  NewCall announced;
  announced.accId = requireInt(event, "accId");
  announced.callId = callId;
  // Set from the mark that call() put into the request.
  announced.direction = replaces.value_or(false) ? Direction::pickup : Direction::outgoing;
  announced.state = invStateFromIndex(requireInt(event, "state"));
  announced.stateText = optionalText(event, "state_text");
  announced.uri = *target;
  announced.user = *user;
  announced.hidden = hidden;
  announced.replaces = replaces;
  front_.sendNewCall(announced);
}

void Account::onIncomingCall(const Json& event) {
  auto eventId = optionalInt(event, "accId");
  auto callId = requireInt(event, "callId");
  // Stricter than otherAccount(): an event is also dropped when there is no account of our own.
  if (!accId_ || eventId != accId_) {
    kLog.warning("incoming call on invalid acc " + (eventId ? std::to_string(*eventId) : "null"));
    return;
  }
  auto contact = optionalText(event, "contact");
  auto invite = sipMessageOf(event);
  // The event's own contact comes first, then the Contact header of the INVITE. With neither the
  // text is empty and goes through the same parse check.
  std::string remote = contact ? *contact : (invite && invite->first(hdr::contact) ? *invite->first(hdr::contact) : "");
  auto party = parseParty(remote);
  if (!party) {
    // Never leave a call ringing that nobody was told of.
    kLog.warning("incoming call from a party that does not parse, declining");
    send(Json{{"what", "hangupCall"}, {"callId", callId}, {"code", 400}});
    return;
  }
  std::optional<std::string> uuid;
  if (party->uri && party->uri->user) {
    auto it = callUuids_.find(*party->uri->user);
    if (it != callUuids_.end()) {
      uuid = it->second;
      // Used once, so a later call from the same user does not get the id of this one.
      callUuids_.erase(it);
    }
  }
  NewCall announced;
  announced.accId = *eventId;
  announced.callId = callId;
  announced.direction = Direction::incoming;
  announced.message = invite;
  announced.state = invStateFromIndex(requireInt(event, "state"));
  announced.stateText = optionalText(event, "state_text");
  announced.uri = *party;
  announced.user = *party;
  announced.contact = contact;
  announced.uuid = uuid;
  front_.sendNewCall(announced);
  // Call control hears of the call before the caller is told that it rings.
  answer(callId);
}

// 180 is Ringing: it tells the caller that the phone rings and does not accept the call.
void Account::answer(std::int64_t callId) { send(Json{{"what", "answer"}, {"callId", callId}, {"code", 180}}); }

void Account::setNextUuid(const std::optional<std::string>& callerId, const std::optional<std::string>& uuid) {
  if (!callerId || !uuid) {
    kLog.warning("got invalid callerId (" + callerId.value_or("null") + ") or uuid (" + uuid.value_or("null") + ")");
    return;
  }
  // Kept by caller until that caller's INVITE arrives; a newer uuid replaces the older one.
  callUuids_[*callerId] = *uuid;
}

// ---- messages ----------------------------------------------------------------

std::string Account::messageIdFor(const MessageData& data) const {
  std::string base = data.uri().userAtHost() + "@" + std::to_string(data.timeStamp);
  // Two messages to one peer in one millisecond would share an id, and one
  // result would be lost: a pending id gets a suffix.
  std::string id = base;
  // The first clash gives "#2", the next "#3", until the id is free among the pending messages.
  for (int n = 2; pendingMessages_.count(id); ++n) id = base + "#" + std::to_string(n);
  return id;
}

void Account::sendMessage(const MessageData& data) {
  if (!accId_) {
    kLog.warning("tried to send a message on an account that is not created in pjsua");
    // The answer has the form of a normal delivery result and carries the message, so call control
    // can mark it as failed without a second path.
    front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::sendMessage,
                                  {{"to", data.uriText}, {"status", 503}, {"reason", "no account"},
                                   {"pendingMessage", data.toJson()}}));
    return;
  }
  std::string id = messageIdFor(data);
  // Stored before the send, so the status event finds it by its id.
  pendingMessages_.insert_or_assign(id, data);
  send(Json{{"what", "sendMessage"},
            {"accId", *accId_},
            {"target", data.uriText},
            {"mimeType", "text/plain;charset=utf-8"},
            {"text", data.text},
            {"msgId", id}});
}

void Account::onMessageStatus(const Json& event) {
  auto eventId = optionalInt(event, "accId");
  if (eventId != accId_) {
    kLog.warning("got message for invalid account " + (eventId ? std::to_string(*eventId) : "null"));
    return;
  }
  std::string id = optionalText(event, "msgId").value_or("");
  auto it = pendingMessages_.find(id);
  if (it == pendingMessages_.end()) {
    kLog.info("no pending message for id " + id + " found");
    return;
  }
  Json message = event;
  message.erase("what");
  // Copied before the erase, which ends the iterator's validity. A second status for the same id
  // then finds nothing and is dropped.
  message["pendingMessage"] = it->second.toJson();
  pendingMessages_.erase(it);
  front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::sendMessage, message));
}

void Account::onMessage(const Json& event) {
  Json message = event;
  message.erase("what");
  auto msg = sipMessageOf(event);
  message["msg"] = msg ? msg->toJson() : Json();
  front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::message, message));
}

void Account::sendTypingIndication(const std::string& target, bool typing) {
  if (!accId_) return;
  send(Json{{"what", "sendMessageTypingIndication"}, {"accId", *accId_}, {"target", target}, {"typing", typing}});
}

void Account::sendOptions(const std::string& target) {
  if (!accId_) return;
  send(Json{{"what", "queryOptions"}, {"accId", *accId_}, {"target", target}});
}

void Account::onOptionsResponse(const Json& event) {
  auto answer = sipMessageOf(event);
  // Starts at false, so a failed or empty answer also withdraws support found earlier.
  bool supported = false;
  if (answer) {
    if (const auto* values = answer->headers.get(hdr::supported)) {
      for (const auto& value : *values) {
        // One header may list several options: "replaces, recipient-list-subscribe" splits into
        // two parts, and trimming removes the space before the second.
        for (const auto& part : helper::StringUtils::split(value, ",")) {
          if (helper::StringUtils::trim(part) == "recipient-list-subscribe") supported = true;
        }
      }
    }
  }
  rlsSupported_ = supported;
}

// ---- NOTIFY outside a subscription -----------------------------------------------

void Account::onUnsolicitedNotify(const Json& event) {
  auto notifyMessage = sipMessageOf(event);
  if (!notifyMessage) return;
  const std::string* eventName = notifyMessage->first(hdr::event);
  if (!eventName || *eventName != "check-sync") {
    kLog.warning("Unsolicited NOTIFY came without 'check-sync', leaving.");
    return;
  }
  // Anyone can send a NOTIFY to our port: only the registrar may make us
  // re-read the configuration.
  if (!optionalBool(event, "fromRegistrar").value_or(false)) {
    kLog.warning("check-sync NOTIFY not from the registrar, dropped");
    return;
  }
  // Call control takes the request when it can be reached; otherwise it is handled on this side in
  // a task that keep() holds.
  if (front_.canSendToCallControl()) {
    front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::checkSync, {{"body", notifyMessage->body}}));
  } else {
    keep(front_.handleCheckSync(*notifyMessage));
  }
}

void Account::sendUnsolicitedNotify(const NamedUri& target, const Json& headers) {
  if (!accId_) {
    kLog.info("no account in pjsua, not sending unsolicited NOTIFY");
    return;
  }
  send(Json{{"what", "unsolicitedNotify"}, {"accId", *accId_}, {"target", target.toString()}, {"headers", headers}});
}

void Account::sendResumeNotify(const std::string& resumeCode) {
  if (!identity_) return;
  auto params = identity_->params();
  // Addressed to the user "notify" on the account's own server. The X-Resume value comes back in
  // the copied request that onUnsolicitedNotifyResponse() reads.
  sendUnsolicitedNotify(NamedUri::fromSipUri(SipUri::fromUserInput("notify", &params)),
                        Json{{"X-Resume", resumeCode}});
}

void Account::onUnsolicitedNotifyResponse(const Json& event) {
  auto code = requireInt(event, "statusCode");
  auto text = optionalText(event, "statusText").value_or("");
  auto original = sipMessageOf(event, "originalNotify");
  const std::string* resumeCode = original ? original->first(HeaderNameSearch().from("X-Resume")) : nullptr;
  if (!resumeCode) {
    kLog.fine("answer " + std::to_string(code) + " " + text + " to a NOTIFY without resume code");
    return;
  }
  // An answer up to 399 is no failure; the call itself is then expected as an INVITE.
  if (code <= 399) return;
  // The caller is the part before "::", so "42::abc" gives "42". Without the separator the whole
  // code is taken.
  std::string callerId = resumeCode->substr(0, resumeCode->find("::"));
  std::optional<std::string> uuid;
  // Copied and not erased, so the uuid is still there if the call arrives after all.
  if (auto it = callUuids_.find(callerId); it != callUuids_.end()) uuid = it->second;
  front_.wakeupFailed(code, *resumeCode, uuid);
}

// ---- subscriptions (SubscriptionQueue) ------------------------------------------------

void Account::onNotify(const Json& event) { subscriptions_.onNotify(event); }
void Account::onSubscriptionStateChanged(const Json& event) { subscriptions_.onStateChanged(event); }
void Account::onSubscriptionRefreshNeeded(const Json& event) { subscriptions_.onRefreshNeeded(event); }
bool Account::handleSubscriptionResult(const std::string& request, const std::string& identifier,
                                       std::int64_t status) {
  return subscriptions_.handleCallStatus(request, identifier, status);
}

}  // namespace pj
