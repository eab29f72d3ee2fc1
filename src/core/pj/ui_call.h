#pragma once
// The main worker's call: call control makes one for every call the SIP
// worker announces. It turns the user's actions into "callOp" requests,
// follows the SIP worker's call events, keeps the call's record in the
// "calllog" box up to date, raises the missed-call notification and finds
// the remote party among the contacts. RemoteInfo is the remote party as
// the user sees it.
//
// Every store of the record runs after the record was added, in the order
// the changes happened: a call that ends within milliseconds of its
// announcement still reaches the box with its final state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/call_repository.h"
#include "pj/call_services.h"
#include "pj/media_info.h"
#include "runtime/async.h"
#include "runtime/clock.h"

namespace pj {

class UiCall;

class RemoteInfo {
 public:
  RemoteInfo(NamedUri user, CallControlLink* callControl, bool dialLikeInput)
      : user(std::move(user)),
        anonymous(!this->user.presentationAllowed()),
        dialLikeInput(dialLikeInput),
        callControl_(callControl) {}

  NamedUri user;
  std::optional<std::string> imageUri;
  bool anonymous;
  CallContactPtr contact;
  bool dialLikeInput;  // numbers are compared as typed

  // A party read from a SIP message: the host taken over, the numbers
  // compared, the record's uri and via updated, the contact looked up.
  void setUser(NamedUri party, UiCall& call, CallData& record, bool trusted);
  void setContact(CallContactPtr contact, UiCall& call);
  void setImageUri(const std::string& uri, UiCall& call);
  // The contact's name, else the party's.
  std::string getPuiName() const;
  // One or two display lines; a matched contact's name leads.
  std::vector<std::string> getPuiNameAndNr() const;

 private:
  CallControlLink* callControl_;
};

class UiCall : public Call, public std::enable_shared_from_this<UiCall> {
 public:
  using Repository = CallRepository<UiCall>;

  // Makes the call of a "newCall" announcement (its decoded map), reads
  // its initial message and starts the record, the contact search and the
  // outgoing group. Throws ConfigFormatError for a field of the wrong type.
  static std::shared_ptr<UiCall> fromAnnouncement(std::shared_ptr<CallControlLink> callControl, const Json& map);
  // The same from its parts.
  static std::shared_ptr<UiCall> create(std::shared_ptr<CallControlLink> callControl, std::int64_t callId,
                                        CallData record, NamedUri user, PjInvState invState, bool hidden,
                                        std::optional<SipMessage> message, std::string stateText, std::string uuid);

  // Use create(); public for make_shared.
  UiCall(std::shared_ptr<CallControlLink> callControl, std::int64_t callId, CallData record, NamedUri user,
         PjInvState invState, bool hidden, std::optional<SipMessage> message, std::string stateText, std::string uuid);
  ~UiCall() override;

  RemoteInfo remoteInfo;
  std::int64_t heldSince = 0;  // ms since the epoch; 0 unless held from here
  std::optional<NamedUri> transferTarget;
  std::optional<CallOp> pendingOp;
  bool appWasActive;

  // The record's key in the "calllog" box: -1 until stored, -2 without a box.
  std::int64_t callLogKey() const;
  // Completes when every store of the record asked for so far has run.
  rt::Task<void> whenRecordStored();

  // A call event of the SIP worker ("callOp" map); an unknown call id is
  // logged and dropped.
  static void handleCallOp(Repository& repository, CallOp op, const Json& map);

  void accept() override;
  void hangUp(std::optional<std::string> reason = std::nullopt);
  void sendDtmf(const std::string& digits);
  void transferTo(const NamedUri& target);
  void transferToReplaces(const std::shared_ptr<UiCall>& other);
  // Accepts a ringing call, resumes any other.
  void activate();
  void activateSpeaker(bool active);
  void timeUpdate();
  rt::Task<int> getMissedCallCount();
  static bool isCompletedElsewhere(const std::vector<std::string>* reasons);

  void updatePartnerInfo(const SipMessage& message, bool remoteIsSender) override;
  std::vector<std::string> puiNameAndNr() const { return remoteInfo.getPuiNameAndNr(); }
  std::optional<NamedUri> via() const { return callData.via(); }
  std::string toString() const;

  // The events, as handleCallOp dispatches them.
  void onCallState(PjInvState state, std::optional<std::string> text, std::optional<SipStatus> lastStatus);
  void onCallReplaced(std::int64_t newId, PjInvState state, std::optional<std::string> text);
  void onCallMediaState(const std::vector<MediaInfo>& media);
  void onCallTsxState(std::int64_t type, const std::optional<SipMessage>& message);
  void onCallRxReinvite(const std::optional<SipMessage>& message);
  bool onTransferStatus(std::int64_t code, const std::string& text);

  CallControlLink& callControl() { return *callControl_; }
  // For the remote party, which announces on its call.
  using Call::announce;

  static constexpr rt::Duration kDeferredTransfer{242};
  static constexpr rt::Duration kAudioCheckEvery{5000};

 protected:
  bool sendHold(bool held) override;
  void sendMute(bool muted) override;
  void setRemoteParty(const NamedUri& party, bool trusted) override;

 private:
  // The record's store chain, shared with its pending jobs.
  struct LogState {
    std::int64_t key = -1;
    rt::SequentialTaskQueue queue;
  };

  void start();
  void sendCallOp(CallOp op, Json fields = Json::object());
  rt::Task<void> changeState(PjInvState state, std::string text, std::optional<SipStatus> lastStatus);
  // Stores the record as it is now, after every earlier store.
  void queueStore();
  void queueMissedCallNotification();
  rt::Task<void> showMissedCallNotification();
  void searchContact();
  // Runs `action` 242 ms after the next event of `kind` on `call`.
  void onceThen(UiCall& call, CallChange kind, std::function<void()> action);
  std::string shortId() const { return "call@" + std::to_string(callId); }

  std::shared_ptr<CallControlLink> callControl_;
  std::shared_ptr<LogState> log_;
  std::optional<rt::Timer> mediaCheckTimer_;
  int onceTag_ = 0;
};

}  // namespace pj
