#include "engine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "address_print.h"
#include "call_dialogs.h"
#include "dns_settings.h"
#include "log_text.h"
#include "provisional_answers.h"
#include "logging/secret_mask.h"
#include "received_headers.h"
#include "register_outcome.h"
#include "resolver_names.h"
#include "inbound/stream_gate.h"
#include "inbound/udp_guard.h"

namespace pjw {
namespace {

// The engine turns when there is work (a request, a socket of the stack, a
// timer of the stack, a DTMF digit due); liblinphone's own duties in iterate
// (call timers, media events) need a turn now and then besides.
constexpr auto kIdleTurn = std::chrono::milliseconds(1000);
constexpr auto kCallTurn = std::chrono::milliseconds(100);
// The pace of the last iterations when "destroy" lets calls end.
constexpr auto kIterateInterval = std::chrono::milliseconds(20);
// liblinphone's incoming-call and no-RTP timeouts in seconds: far beyond
// any ringing or call.
constexpr int kRingForever = 1 << 30;
// How long "destroy" lets calls and un-REGISTERs finish before the core stops.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

}  // namespace

// Never destroyed: the host's threads may still call in while its process
// exits. The engine stops in atProcessExit instead.
Engine& Engine::instance() {
  static Engine* engine = new Engine;
  return *engine;
}

void Engine::atProcessExit() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  Engine& self = instance();
  // The host is on its way out: its fetch callback may be gone already.
  self.events_.silence();
  {
    std::lock_guard lock(self.mutex_);
    if (self.running_ && !self.stopping_) self.requests_.push_back(R"({"what":"destroy"})");
  }
  self.wait_.wakeUp();
  // The engine ends its calls (a BYE each) and stops its core before the
  // process is gone. Exit called on the engine thread itself (from a
  // callback) cannot wait for it.
  if (!self.thread_.joinable()) return;
  if (self.thread_.get_id() == std::this_thread::get_id()) {
    self.thread_.detach();
  } else {
    self.thread_.join();
  }
}

bool Engine::init(WakeUp wakeUp, EngineSettings settings) {
  std::unique_lock lock(mutex_);
  events_.setWakeUp(wakeUp);
  // A second init while running changes only the wake-up; after a "destroy"
  // (queued or under way) it waits for that engine to end and starts anew.
  if (running_ && !stopping_ && !destroyQueued()) return true;
  if (thread_.joinable()) {
    lock.unlock();
    thread_.join();  // the engine of an earlier "destroy" has ended or is ending
    lock.lock();
  }
  requests_.clear();
  running_ = true;
  stopping_ = false;
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  thread_ = std::thread([this, settings = std::move(settings), started = std::move(started)]() mutable {
    pthread_setname_np(pthread_self(), "pjw-engine");  // found by name in benchmarks and tools
    run(settings, std::move(started));
  });
  lock.unlock();
  return result.get();
}

bool Engine::destroyQueued() const {
  for (const std::string& text : requests_) {
    const Json r = Json::parse(text, nullptr, false);
    if (r.is_object() && r.value("what", Json()) == "destroy") return true;
  }
  return false;
}

void Engine::send(std::string request) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;  // nothing runs the request: dropped like one after destroy
    requests_.push_back(std::move(request));
  }
  wait_.wakeUp();
}

void Engine::emit(const Json& event) {
  events_.push(event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Engine::appendToLogFile(const std::string& line) {
  std::lock_guard lock(logMutex_);
  if (logFile_ == nullptr) return;
  std::string masked = logging::maskSecrets(withoutMessageBodies(line));
  masked += '\n';
  std::fwrite(masked.data(), 1, masked.size(), logFile_);
  std::fflush(logFile_);
}

void Engine::log(int level, const std::string& text) {
  appendToLogFile("pjsua-wrapper [" + std::to_string(level) + "] " + text);
  // Only warnings and errors travel as events, so a busy stack cannot flood
  // the worker's queue.
  if (level <= 2) emit({{"what", "onLog"}, {"level", level}, {"data", text}});
}

void Engine::onLogWritten(LinphoneLoggingService*, const char* domain, LinphoneLogLevel level,
                          const char* message) {
  Engine& self = instance();
  int mapped = 5;
  switch (level) {
    case LinphoneLogLevelFatal:
    case LinphoneLogLevelError: mapped = 1; break;
    case LinphoneLogLevelWarning: mapped = 2; break;
    case LinphoneLogLevelMessage: mapped = 3; break;
    case LinphoneLogLevelDebug: mapped = 4; break;
    case LinphoneLogLevelTrace: mapped = 5; break;
  }
  std::string text = std::string(domain ? domain : "linphone") + ": " + (message ? message : "");
  self.appendToLogFile("[" + std::to_string(mapped) + "] " + text);
  if (mapped == 1) self.emit({{"what", "onLog"}, {"level", mapped}, {"data", text}});
}

bool Engine::createCore(const EngineSettings& settings) {
  // Before the stack's sound plugin or the engine asks the sound server.
  soundLeftovers_.noteBefore();
  LinphoneFactory* factory = linphone_factory_get();
  LinphoneLoggingService* logging = linphone_logging_service_get();
  if (logCbs_ == nullptr) {
    logCbs_ = linphone_factory_create_logging_service_cbs(factory);
    linphone_logging_service_cbs_set_log_message_written(logCbs_, &Engine::onLogWritten);
  }
  linphone_logging_service_add_callbacks(logging, logCbs_);
  linphone_logging_service_set_log_level(logging, LinphoneLogLevelMessage);

  // Requests reach liblinphone with their real source, and out-of-dialog
  // calls and messages only from the registrar (engine_sources.cc). Set up
  // before the core: liblinphone makes its listener with it.
  // The screen and the gates below are whole or the stack does not start:
  // a part missing lets hostile messages through (after a library update).
  std::string missing;
  if (!installRequestScreen({[this](const ReceivedRequest& r) { return admitRequest(r); },
                             [this](const PacketSource& s) { registrarAnswered(s); }},
                            &missing)) {
    log(1, "received requests cannot be screened (not redirected: " + missing + ")");
    return false;
  }
  // What arrives over TCP or TLS is framed and checked like a datagram
  // (stream_gate.h), with the connection's peer as the source.
  if (!installStreamGate([this](const std::string& what) { log(3, what); }, &missing)) {
    log(1, "the stream gate is not whole (not redirected: " + missing + ")");
    return false;
  }
  // A registrar's 423 is followed only when it raises the interval, and a
  // refresher retries at once no more than once in 10 s (register_outcome.h).
  if (!installRefresherGuards(&missing)) {
    log(1, "a registrar could make the stack register without pause (not redirected: " + missing + ")");
    return false;
  }
  // liblinphone's prints of addresses were cut at 1,024 bytes (address_print.h).
  if (!installWholeAddressPrint()) log(2, "long addresses may be cut by the stack");
  if (!installResolverNameCheck([this](const std::string& name) {
        log(2, "not resolved: no host name (" + std::to_string(name.size()) + " characters, \"" + name.substr(0, 40) +
                   (name.size() > 40 ? "...\")" : "\")"));
      })) {
    log(2, "names are resolved unchecked");
  }
  // A forked call's retransmitted 2xx is only ACKed again, and a call whose
  // dialog the phone sent a BYE on is ended (call_dialogs.h).
  if (!installCallDialogs()) log(2, "a call's retransmitted answer may end its dialog unseen");

  // Nothing of the stack's own state goes to disk: every store is in memory.
  LinphoneConfig* config = linphone_factory_create_config_from_string(factory, "");
  linphone_config_set_string(config, "storage", "uri", ":memory:");
  linphone_config_set_string(config, "storage", "call_logs_db_uri", ":memory:");
  linphone_config_set_string(config, "storage", "friends_db_uri", ":memory:");
  linphone_config_set_string(config, "misc", "zrtp_secrets_db_uri", ":memory:");
  linphone_config_set_int(config, "misc", "history_max_size", 0);
  linphone_config_set_int(config, "sip", "use_ipv6", 1);
  linphone_config_set_int(config, "misc", "enable_basic_to_client_group_chat_room_migration", 0);
  linphone_config_set_int(config, "video", "capture", 0);
  linphone_config_set_int(config, "video", "display", 0);
  // Subscriptions are refreshed on the worker's request ("onRefreshNeeded").
  linphone_config_set_int(config, "sip", "refresh_generic_subscribe", 0);
  // The application watches the network and says so with "ipChange"; the
  // stack's own monitor dropped registrations without a word.
  linphone_config_set_int(config, "sip", "auto_net_state_mon", 0);
  // The application plays its own tones ("playTone"); liblinphone's call-end
  // tone kept a stream whose teardown fell into the next call's set-up.
  linphone_config_set_int(config, "sound", "tone_indications", 0);
  core_ = linphone_factory_create_core_with_config_3(factory, config, nullptr);
  linphone_config_unref(config);
  if (core_ == nullptr) return false;

  coreCbs_ = linphone_factory_create_core_cbs(factory);
  linphone_core_cbs_set_call_state_changed(coreCbs_, &Engine::onCallState);
  linphone_core_cbs_set_message_received(coreCbs_, &Engine::onMessageReceived);
  linphone_core_cbs_set_is_composing_received(coreCbs_, &Engine::onComposing);
  linphone_core_cbs_set_transfer_state_changed(coreCbs_, &Engine::onTransferState);
  linphone_core_cbs_set_subscription_state_changed(coreCbs_, &Engine::onSubscriptionState);
  linphone_core_cbs_set_notify_received(coreCbs_, &Engine::onNotifyReceived);
  linphone_core_add_callbacks(core_, coreCbs_);
  // No delivery or read notices for received texts: nothing asks for them,
  // and liblinphone sent each before the 200 to its text, on the same
  // connection, so a registrar that refused the notice and closed the
  // connection cost the text its 200 and the phone its registration.
  LinphoneImNotifPolicy* notices = linphone_core_get_im_notif_policy(core_);
  linphone_im_notif_policy_set_send_imdn_delivered(notices, FALSE);
  linphone_im_notif_policy_set_send_imdn_displayed(notices, FALSE);
  accountCbs_ = linphone_factory_create_account_cbs(factory);
  linphone_account_cbs_set_registration_state_changed(accountCbs_, &Engine::onRegistrationState);

  // What an earlier core left (its stopping iterations) is forgotten.
  wait_.detach();
  eventDriven_ = wait_.install();
  if (!eventDriven_) log(2, "the engine iterates on a fixed period");
  // Each datagram is checked before belle-sip parses it (udp_guard.h).
  if (!installUdpGuard([this](const std::string& what) { log(3, what); }, &missing)) {
    log(1, "the datagram guard is not whole (not redirected: " + missing + ")");
    return false;
  }
  linphone_core_set_zrtp_secrets_file(core_, ":memory:");
  linphone_core_set_call_logs_database_path(core_, ":memory:");
  if (linphone_core_start(core_) != 0) return false;
  applyUserHostsFile(core_);
  // Without its monitor the stack waits to be told that the network is up.
  linphone_core_set_network_reachable(core_, TRUE);

  LinphoneTransports* transports = linphone_factory_create_transports(factory);
  linphone_transports_set_udp_port(transports, LC_SIP_TRANSPORT_RANDOM);
  // TCP and TLS only as a client: the registrar reaches the engine over the
  // connection the engine opened (the Contact names that connection), and a
  // listener would let anyone reach belle-sip's parser, which crashes when a
  // connection that carried a message it could not parse (a folded header,
  // a line without a colon) is closed.
  linphone_transports_set_tcp_port(transports, LC_SIP_TRANSPORT_DONTBIND);
  linphone_transports_set_tls_port(transports, LC_SIP_TRANSPORT_DONTBIND);
  linphone_core_set_transports(core_, transports);
  linphone_transports_unref(transports);
  // Verified TLS from the start, before any account names its own file.
  applyTls("");

  const std::string& ua = settings.userAgent;
  const auto slash = ua.rfind('/');
  if (slash == std::string::npos) {
    linphone_core_set_user_agent(core_, ua.c_str(), nullptr);
  } else {
    linphone_core_set_user_agent(core_, ua.substr(0, slash).c_str(), ua.substr(slash + 1).c_str());
  }
  linphone_core_set_audio_jittcomp(core_, settings.jitterMs);
  linphone_core_enable_audio_adaptive_jittcomp(core_, settings.discardAlgorithm == 2);

  // The incoming-call answers are the worker's: 180 and 200 only on request,
  // and a call rings until the caller cancels or the worker ends it
  // (liblinphone declines it with 486 after its timeout, 30 s by default).
  linphone_core_enable_auto_send_ringing(core_, FALSE);
  linphone_core_set_inc_timeout(core_, kRingForever);
  // No call ends for lack of media: a far end may send no RTP for minutes
  // (silence suppression, a muted desk phone, music on hold that never
  // starts); liblinphone hung such calls up after 30 s without a word.
  linphone_core_set_nortp_timeout(core_, kRingForever);
  linphone_core_set_ring(core_, nullptr);
  linphone_core_set_ringback(core_, nullptr);
  linphone_core_enable_video_capture(core_, FALSE);
  linphone_core_enable_video_display(core_, FALSE);
  // Audio calls only: with its default policy (start calls with video) the
  // stack warned at every call that video was off.
  LinphoneVideoActivationPolicy* video = linphone_factory_create_video_activation_policy(factory);
  linphone_video_activation_policy_set_automatically_initiate(video, FALSE);
  linphone_video_activation_policy_set_automatically_accept(video, FALSE);
  linphone_core_set_video_activation_policy(core_, video);
  linphone_video_activation_policy_unref(video);
  // The engine refuses calls beyond its own limit with a reason (engine_calls.cc).
  linphone_core_set_max_calls(core_, 64);
  // RTP on a port of the system's choice: with the fixed default (7078) two
  // engines on one machine shared a port and one took the other's audio.
  linphone_core_set_audio_port(core_, -1);
  // A GRUU contact carries no port; registrars without GRUU support could
  // not route in-dialog requests back to it.
  linphone_core_remove_supported_tag(core_, "gruu");

  soundWatch_.mayHaveChanged();  // starts watching: the first call reuses this choice
  chooseDefaultDevices();
  return true;
}

void Engine::destroyCore() {
  releaseRegisterFailures();
  if (core_ != nullptr) {
    doStopTone();
    for (auto& [identifier, sub] : subscriptions_) releaseSubscription(sub);
    subscriptions_.clear();
    // Ending the conference first frees its mixer and ticker with it.
    if (linphone_core_get_conference(core_) != nullptr) linphone_core_terminate_conference(core_);
    shutDownCalls();
    for (auto& [id, a] : accounts_) {
      linphone_account_remove_callbacks(a.account, accountCbs_);
      linphone_core_remove_account(core_, a.account);
    }
    const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
    // The conference ends once its calls have; its mixer goes with it.
    while ((!calls_.empty() || linphone_core_get_conference(core_) != nullptr) &&
           std::chrono::steady_clock::now() < until) {
      linphone_core_iterate(core_);
      std::this_thread::sleep_for(kIterateInterval);
    }
    reportCallsLeft();
    releaseConferences(true);
    releaseChatRooms();
    // Messages, OPTIONS and NOTIFYs still under way get their answer now; the
    // engine's listener leaves the provider before it goes.
    abandonOutOfDialog(503, "SIP engine shut down");
    wait_.detach();
    linphone_core_stop(core_);
    for (auto& [id, c] : calls_) linphone_call_unref(c.call);
    for (auto& [id, a] : accounts_) {
      linphone_account_unref(a.account);
      if (a.auth) linphone_auth_info_unref(a.auth);
    }
    linphone_core_remove_callbacks(core_, coreCbs_);
    linphone_core_unref(core_);
    core_ = nullptr;
  }
  forgetReceived();
  forgetProvisionalAnswers();
  typingSenders_.clear();
  calls_.clear();
  accounts_.clear();
  registrarSources_.clear();
  nullDevice_ = false;
  defaultDevices_ = true;
  deviceChoice_.clear();
  reloadedFor_.clear();
  deviceIds_.clear();
  silence_ = MemoryFile();
  silencePath_.clear();
  if (coreCbs_) linphone_core_cbs_unref(coreCbs_);
  if (accountCbs_) linphone_account_cbs_unref(accountCbs_);
  coreCbs_ = nullptr;
  accountCbs_ = nullptr;
  if (logCbs_) linphone_logging_service_remove_callbacks(linphone_logging_service_get(), logCbs_);
  soundWatch_.stop();
  soundLeftovers_.removeNew();
  std::lock_guard lock(logMutex_);
  if (logFile_ != nullptr) std::fclose(logFile_);
  logFile_ = nullptr;
}

void Engine::run(EngineSettings settings, std::promise<bool> started) {
  stop_ = false;
  nextAccId_ = 0;
  nextCallId_ = 0;
  if (!createCore(settings)) {
    log(1, "the SIP stack could not be started");
    destroyCore();
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    started.set_value(false);
    return;
  }
  // Registered once the core runs, so that it comes before the exit
  // handlers of what the stack set up while starting.
  std::atexit(&Engine::atProcessExit);
  started.set_value(true);
  while (!stop_) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(requests_);
    }
    for (const std::string& text : batch) {
      if (stop_) break;
      handle(text);
    }
    if (stop_) break;
    linphone_core_iterate(core_);
    releaseRegisterFailures();
    releaseChatRooms();
    expireTyping();
    resumeCallsOutOfConference();
    releaseConferences(false);
    expireUnansweredInvites();
    endCallsWithoutDialog();
    tellLateByeFailures();
    pumpDtmf();
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      pending = !requests_.empty();
    }
    if (!pending) wait_.wait(nextTurn());
  }
  destroyCore();
  std::lock_guard lock(mutex_);
  running_ = false;
  requests_.clear();
}

std::chrono::milliseconds Engine::nextTurn() const {
  auto turn = !eventDriven_ ? kIterateInterval : calls_.empty() ? kIdleTurn : kCallTurn;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, c] : calls_) {
    if (c.dtmf.empty()) continue;
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(c.nextDtmf - now);
    turn = std::clamp(due, std::chrono::milliseconds(0), turn);
  }
  return turn;
}

void Engine::handle(const std::string& text) {
  Json r = Json::parse(text, nullptr, false);
  if (!r.is_object() || !r.contains("what") || !r["what"].is_string()) {
    log(2, "request dropped: not a JSON object with a \"what\" text");
    return;
  }
  const std::string what = r["what"].get<std::string>();
  log(4, "request " + requestForLog(r));
  try {
    if (what == "register") doRegister(r);
    else if (what == "reregister") doReregister(r);
    else if (what == "unregister") doUnregister(r);
    else if (what == "deleteAccount") doDeleteAccount(r);
    else if (what == "newCall") doNewCall(r);
    else if (what == "answer") doAnswer(r);
    else if (what == "hangupCall") doHangup(r);
    else if (what == "holdCall") doHold(r, true);
    else if (what == "resumeCall") doHold(r, false);
    else if (what == "muteCall") doMute(r);
    else if (what == "callOutbandDtmf") doDtmf(r);
    else if (what == "sendMessage") doSendMessage(r);
    else if (what == "sendMessageTypingIndication") doTyping(r);
    else if (what == "queryOptions") doQueryOptions(r);
    else if (what == "transferCall") doTransfer(r);
    else if (what == "connectConference") doConference(r, true);
    else if (what == "destroyConference") doConference(r, false);
    else if (what == "connectSound") doConnectSound(r);
    else if (what == "checkCallAudio") doCheckCallAudio(r);
    else if (what == "queryAudioDevices") doQueryAudioDevices();
    else if (what == "setSoundDevice") doSetSoundDevice(r);
    else if (what == "disableSoundDevice") doDisableSoundDevice();
    else if (what == "playTone") doPlayTone(r);
    else if (what == "stopTone") doStopTone();
    else if (what == "subscribe") doSubscribe(r);
    else if (what == "resubscribe") doResubscribe(r);
    else if (what == "unsubscribe") doUnsubscribe(r);
    else if (what == "removeSubscription") doRemoveSubscription(r);
    else if (what == "unsolicitedNotify") doUnsolicitedNotify(r);
    else if (what == "ipChange") doIpChange(r);
    else if (what == "logToFile") doLogToFile(r);
    else if (what == "destroy") {
      stop_ = true;
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    else log(2, "request not handled by this engine: " + what);
  } catch (const Json::exception& e) {
    // A field of the wrong type: the request is dropped, the engine goes on.
    log(2, "request " + what + " dropped: " + e.what());
  }
}

void Engine::doLogToFile(const Json& r) {
  const std::string path = r.value("filePath", std::string());
  if (path.empty()) return;
  // The stack's lines hold numbers and names: the file is its owner's alone,
  // also when an older one was readable by others.
  std::FILE* file = nullptr;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    file = ::fdopen(fd, "a");
    if (file == nullptr) ::close(fd);
  }
  if (file == nullptr) {
    log(2, "cannot open the log file " + path);
    return;
  }
  {
    std::lock_guard lock(logMutex_);
    if (logFile_ != nullptr) std::fclose(logFile_);
    logFile_ = file;
  }
  if (!deviceChoice_.empty()) log(3, deviceChoice_);
}

}  // namespace pjw
