#pragma once
// The SIP engine: one thread owns the liblinphone core and iterates it.
// Requests arrive as JSON texts and are queued to that thread; everything the
// engine learns is queued as a JSON event for the SIP worker.
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linphone/core.h>
#include <nlohmann/json.hpp>

#include "event_queue.h"
#include "memory_file.h"
#include "out_of_dialog.h"
#include "inbound/request_screen.h"
#include "sip_message.h"
#include "sound_server_leftovers.h"
#include "sound_server_watch.h"
#include "stack_wait.h"
#include "typing_senders.h"

namespace pjw {

using Json = nlohmann::ordered_json;

struct EngineSettings {
  std::string userAgent;
  int jitterMs = 40;
  int discardAlgorithm = 1;  // 0 none, 1 static, 2 progressive
};

class Engine {
 public:
  static Engine& instance();

  // Starts the engine thread (again, after a "destroy") and waits until the
  // SIP stack runs; false when it could not be started (the thread ends).
  bool init(WakeUp wakeUp, EngineSettings settings);
  void send(std::string request);
  EventQueue& events() { return events_; }

  // Emits a finished event from any engine callback.
  void emit(const Json& event);

 private:
  struct Account {
    int id = -1;
    LinphoneAccount* account = nullptr;
    LinphoneAuthInfo* auth = nullptr;
    bool registered = false;  // the last registration state was Ok
    // The last outcome of a REGISTER was a 2xx: a failure now means the
    // registrar went away or its connection broke.
    bool wasUp = false;
    // The engine stopped the REGISTER refresher (register_outcome.h) while
    // liblinphone waits for its answer: a refresh would do nothing.
    bool refresherStopped = false;
  };
  struct Dtmf {
    char digit;
    bool sipInfo;
    int durationMs;
  };
  struct Call {
    int id = -1;
    int accId = -1;
    LinphoneCall* call = nullptr;  // referenced until Released
    int invState = -1;
    int mediaStatus = -1;
    bool incoming = false;
    bool everConnected = false;
    bool endedLocally = false;
    bool conferenced = false;  // joined the conference at some time
    bool holdWanted = false;   // the application's last "holdCall" or "resumeCall"
    // Taken out of the conference, which pauses it, to be resumed outside
    // the mixer once paused; its passing hold is not reported.
    enum class Leaving { no, pausing, resuming } leavingConference = Leaving::no;
    std::chrono::steady_clock::time_point invitedAt{};  // outgoing: when the INVITE was sent
    // Reported as the last status when the call ends: set where the engine
    // ends the call itself or refuses it with an answer of its own.
    std::optional<std::pair<int, std::string>> endStatus;
    std::string dialogId;  // Call-ID of the dialog; changes when an INVITE replaces it
    std::deque<Dtmf> dtmf;
    uint64_t rtpSent = 0;  // audio RTP counters at the last audio check
    uint64_t rtpReceived = 0;
    std::chrono::steady_clock::time_point nextDtmf{};
  };
  struct Subscription {
    std::string identifier;
    std::string type;
    int accId = -1;
    LinphoneEvent* event = nullptr;  // referenced until removed
    std::string stateName;
    bool gotNotify = false;
    Json lastNotify;  // the last NOTIFY, read when the dialog ends
  };

  Engine() = default;
  ~Engine() = delete;
  // The process exits: no wake-up reaches the host any more, and the
  // engine ends its calls and stops as at a "destroy".
  static void atProcessExit();
  void run(EngineSettings settings, std::promise<bool> started);
  bool createCore(const EngineSettings& settings);
  void destroyCore();
  // How long the engine may sleep before its next turn.
  std::chrono::milliseconds nextTurn() const;
  void handle(const std::string& text);
  void log(int level, const std::string& text);
  // Appends one line to the log file, if one is open, without the texts of
  // messages and through the application's secret mask: the stack prints
  // whole SIP messages.
  void appendToLogFile(const std::string& line);
  static void onLogWritten(LinphoneLoggingService* service, const char* domain,
                           LinphoneLogLevel level, const char* message);

  // accounts
  void doRegister(const Json& r);
  void doReregister(const Json& r);
  void doUnregister(const Json& r);
  void doDeleteAccount(const Json& r);
  void applyCodecs(const Json& codecs);
  void applyTls(const std::string& accountCertificate);
  Account* findAccount(const Json& r);
  Account* findAccount(LinphoneAccount* account);
  static void onRegistrationState(LinphoneAccount* account, LinphoneRegistrationState state,
                                  const char* message);
  // Reports the registration failures held back in this turn, a timeout
  // as 408.
  void releaseRegisterFailures();

  // calls
  void doNewCall(const Json& r);
  void doAnswer(const Json& r);
  void doHangup(const Json& r);
  void doHold(const Json& r, bool hold);
  void doMute(const Json& r);
  void doDtmf(const Json& r);
  void pumpDtmf();
  // The call id under `key` of a request; -1 (no call's) when there is none.
  static int callIdIn(const Json& r, const char* key);
  Call* findCall(const Json& r);
  Call* findCall(LinphoneCall* call);
  // The call of this id when it may still be acted on, else null (logged
  // as `what`): a request can cross the call's end, when the stack has torn
  // its streams down and touching them crashes.
  Call* findLiveCall(int id, const char* what);
  // The same for the request's "callId".
  Call* findLiveCall(const Json& r, const char* what);
  static bool ending(const Call& c);
  void terminateCall(Call& c);
  // Ends a call for a reason of the engine's own, reported as its status.
  void endCall(Call& c, int code, const std::string& reason);
  // "destroy": every call ends with the engine's reason; `reportLeft` after
  // the last iterations reports those the stack did not end in time.
  void shutDownCalls();
  void reportCallsLeft();
  // Outgoing INVITEs with no answer beyond 100 Trying fail after the
  // transaction's time.
  void expireUnansweredInvites();
  // Calls the phone placed whose dialog it sent a BYE on though no one
  // hung up (call_dialogs.h) end.
  void endCallsWithoutDialog();
  // A hang-up whose BYE failed is told again as the call's end with that
  // failure; the failure may come after liblinphone released the call.
  void tellHangUpNotConfirmed(int id, const std::pair<int, std::string>& failure);
  void tellLateByeFailures();
  // The last status of an ended call: the answer on the wire, or the
  // engine's reason.
  std::pair<int, std::string> endStatusOf(const Call& c) const;
  static void onCallState(LinphoneCore* core, LinphoneCall* call, LinphoneCallState state,
                          const char* message);
  void callStateChanged(LinphoneCall* call, LinphoneCallState state);
  // The far end's last message as a message object, with the code and
  // reason of an answer.
  Json callMessage(LinphoneCall* call, const std::string& method, std::optional<int> code = std::nullopt,
                   const std::optional<std::string>& reason = std::nullopt);
  // The message that moved the call into the invite state, or null when it
  // was our own.
  Json stateMessage(const Call& c, int inv, int code, const std::string& reason);
  // The INVITE of an outgoing call, with the headers the request added.
  Json sentInvite(LinphoneCall* call, const Json& extraHeaders);

  // messages
  void doSendMessage(const Json& r);
  void doTyping(const Json& r);
  void doQueryOptions(const Json& r);
  // A request outside any dialog from the account to `target`, through the
  // account's registrar (out_of_dialog.h).
  OutOfDialogRequest ownRequest(const Account& account, const std::string& method, const std::string& target);
  // A text or typing notice from outside a dialog, taken by the engine
  // itself (received_texts.h): answered 200, or passed on to liblinphone
  // when it is no kind the engine reads.
  Refusal takeText(const ReceivedRequest& request);
  // Senders whose typing notice ran out are told stopped.
  void expireTyping();
  void emitText(const HeaderLookup& lookup, const std::string& sender, const std::string& to,
                const std::string& contentType, const std::string& text);
  void emitTyping(const std::string& sender, bool typing);
  int defaultAccountId();
  static void onMessageReceived(LinphoneCore* core, LinphoneChatRoom* room,
                                LinphoneChatMessage* message);
  static void onComposing(LinphoneCore* core, LinphoneChatRoom* room);
  // A chat room the phone is done with, deleted at the end of the turn
  // (engine_messages.cc).
  void releaseChatRoomLater(LinphoneChatRoom* room);
  void releaseChatRooms();

  // transfers
  void doTransfer(const Json& r);
  static void onTransferState(LinphoneCore* core, LinphoneCall* call, LinphoneCallState state);
  void checkReplaced(Call& c);
  bool takeOverReplacedCall(Call& incoming);

  // media: conference, sound devices, tones
  void doConference(const Json& r, bool connect);
  void releaseConferences(bool force);
  // Resumes the calls a "destroyConference" took out of the conference
  // (which paused them) and the application had not put on hold.
  void resumeCallsOutOfConference();
  void doConnectSound(const Json& r);
  void doCheckCallAudio(const Json& r);
  void doQueryAudioDevices();
  void doSetSoundDevice(const Json& r);
  void doDisableSoundDevice();
  void doPlayTone(const Json& r);
  void doStopTone();
  void useNullDevice();
  // The system's capture and playback devices when any can be opened, else
  // the null device; a changed choice is applied and logged.
  void chooseDefaultDevices();
  // Before a call starts: the user's current default devices, unless
  // "setSoundDevice" chose others.
  void followDefaultDevices();
  // `runningCalls`: also the devices of a call already running.
  void useDevices(LinphoneAudioDevice* capture, LinphoneAudioDevice* playback, bool runningCalls);
  // Makes running calls take up the devices just set.
  void restartCallAudio();
  // The id of a device in "queryAudioDevices" and "setSoundDevice": the same
  // for the same device as long as the core runs.
  int deviceId(const LinphoneAudioDevice* device);
  // `silent`: an active stream in which no audio flows is reported inactive.
  Json mediaList(const Call& c, bool silent = false) const;

  // subscriptions and NOTIFY
  void doSubscribe(const Json& r);
  void doResubscribe(const Json& r);
  void doUnsubscribe(const Json& r);
  void doRemoveSubscription(const Json& r);
  void doUnsolicitedNotify(const Json& r);
  void releaseSubscription(Subscription& s);
  Subscription* findSubscription(LinphoneEvent* event);
  static void onSubscriptionState(LinphoneCore* core, LinphoneEvent* event,
                                  LinphoneSubscriptionState state);
  static void onNotifyReceived(LinphoneCore* core, LinphoneEvent* event, const char* name,
                               const LinphoneContent* body);
  Json unsolicitedNotifyEvent(LinphoneEvent* event, const std::string& body);
  void emitSubscriptionState(Subscription& s, const std::string& stateName, const Json& cause,
                             const Json& message);

  // network
  void doIpChange(const Json& r);

  // received requests: which are taken, and the registrar's sources
  // (engine_sources.cc)
  Refusal admitRequest(const ReceivedRequest& request);
  void registrarAnswered(const PacketSource& source);
  bool fromRegistrar(const PacketSource& source) const;

  void doLogToFile(const Json& r);

  EventQueue events_;

  std::mutex mutex_;  // guards requests_ and running_
  StackWait wait_;    // the engine thread sleeps here between turns
  std::deque<std::string> requests_;
  bool running_ = false;
  bool stopping_ = false;  // the running engine handles a "destroy"
  bool destroyQueued() const;  // with mutex_ held
  std::thread thread_;

  // Engine thread only.
  LinphoneCore* core_ = nullptr;
  LinphoneCoreCbs* coreCbs_ = nullptr;
  LinphoneAccountCbs* accountCbs_ = nullptr;
  bool stop_ = false;
  bool eventDriven_ = false;  // the wait ends when the stack has work
  // Conferences made here, kept until every call that was in one has ended
  // (see engine_media.cc).
  std::vector<LinphoneConference*> conferences_;
  // Chat rooms liblinphone made for a delivered text or a typing notice
  // that ended, held until the end of the turn.
  std::vector<LinphoneChatRoom*> spentChatRooms_;
  TypingSenders typingSenders_;  // told typing, until a text, an idle notice or their time
  int nextAccId_ = 0;
  int nextCallId_ = 0;
  std::map<int, Account> accounts_;
  // "onRegState" of REGISTERs whose connection belle-sip gave up while they
  // were under way, by refresher, until the end of the turn.
  std::vector<std::pair<const void*, Json>> heldRegisterFailures_;
  // Where the registrar's 2xx answers to our REGISTERs came from: its
  // connection or its datagram address. Forgotten with the registrar.
  std::vector<PacketSource> registrarSources_;
  std::map<int, Call> calls_;
  // Calls released after the user's hang-up while their BYE was under way:
  // its failure is still told, for as long as the BYE's transaction lives
  // (32 s), at most 64 of them.
  struct HungUpCall {
    std::string callId;
    int id = 0;
    std::chrono::steady_clock::time_point releasedAt;
  };
  std::deque<HungUpCall> hungUpCalls_;
  std::map<std::string, Subscription> subscriptions_;
  bool ipChanging_ = false;     // registration events of the rebuild are not reported
  bool nullDevice_ = false;     // calls run on the silent null device
  bool defaultDevices_ = true;  // no "setSoundDevice": calls follow the system's defaults
  LinphonePlayer* tonePlayer_ = nullptr;
  MemoryFile tone_;             // the tone's samples
  MemoryFile silence_;          // the null device's second of silence
  std::string silencePath_;     // its name for the stack's file player
  std::map<std::string, int> deviceIds_;  // stack's device id -> our id
  std::string deviceChoice_;  // the last automatic choice, repeated into a log file opened later
  std::string reloadedFor_;   // the sound server's defaults the device list was last read again for
  SoundServerWatch soundWatch_;  // whether the devices may have changed since the last choice
  SoundServerLeftovers soundLeftovers_;  // what the sound server's client leaves, removed when the core stops

  // Log sink, written from any thread liblinphone logs on.
  std::mutex logMutex_;
  std::FILE* logFile_ = nullptr;
  LinphoneLoggingServiceCbs* logCbs_ = nullptr;
};

}  // namespace pjw
