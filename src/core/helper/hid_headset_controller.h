#pragma once
// The USB telephony headset: its ring LED follows a ringing call, its
// off-hook LED an active call, and its hook switch answers and ends calls.
// The device is found by its report descriptor (the telephony page and the
// two LED usages), so no list of models is needed. Main worker only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/call_repository.h"
#include "call_control/desktop_shell.h"
#include "paxel/hid.h"
#include "runtime/clock.h"

namespace headset {

enum class ItemType { main, global, local };

struct HidItem {
  ItemType type;
  int tag;
  int size;
  std::uint32_t value;
  std::string toString() const;
  bool operator==(const HidItem&) const = default;
};

// The short items of a report descriptor; stops at an item cut short.
std::vector<HidItem> parseHidReportDescriptor(const std::vector<std::uint8_t>& descriptor);

// Where one usage sits in a report. The byte index counts the report-id
// byte; a descriptor without report ids gets no such byte in its reports, so
// positions count from the first data byte there (id 0).
struct HidReport {
  int reportId = 0;
  int byteIndex = 0;
  int bitMask = 0;
  int reportLength = 0;
  // The report without its id byte; only this usage's bit set when on.
  std::vector<std::uint8_t> getDataBytes(bool on) const;
  std::string toString() const;
  bool operator==(const HidReport&) const = default;
};

// The first usage (page 0: any) under a main item of `mainTag`.
std::optional<HidReport> findUsage(const std::vector<HidItem>& items, int mainTag, int usagePage, int usage);

struct HidDeviceContainer {
  paxel::HidDevicePtr device;
  bool ringing = false;
  bool offHook = false;
  HidReport ringCmd;
  HidReport offHookCmd;
  std::optional<HidReport> hookEvent;
  rt::TimePoint lastCommandTime{};
  paxel::HidInputSubscription input;
  std::string toString() const;
};

// What the controller uses of call control: its repository and two actions.
class HeadsetCalls {
 public:
  using CallPtr = std::shared_ptr<Call>;
  virtual ~HeadsetCalls() = default;
  virtual void listen(std::function<void(RepoChange, const CallPtr&)> onEvent) = 0;
  virtual void stopListening() = 0;
  // The active calls in the order they came, none disconnected.
  virtual std::vector<CallPtr> calls(bool includeHidden) const = 0;
  // Answers the first ringing call.
  virtual void answer() = 0;
  virtual void hangUp(const CallPtr& call) = 0;
};

template <typename T>
class RepositoryCalls : public HeadsetCalls {
 public:
  RepositoryCalls(CallRepository<T>& repository, std::function<void()> answer,
                  std::function<void(const std::shared_ptr<T>&)> hangUp)
      : repository_(repository), answer_(std::move(answer)), hangUp_(std::move(hangUp)) {}
  ~RepositoryCalls() override { stopListening(); }
  void listen(std::function<void(RepoChange, const CallPtr&)> onEvent) override {
    repository_.registerCallback(CallbackKey{this, 0}, [onEvent](const std::vector<RepoEvent<T>>& events) {
      for (const auto& event : events) onEvent(event.change, event.call);
    });
  }
  void stopListening() override { repository_.deregister(CallbackKey{this, 0}); }
  std::vector<CallPtr> calls(bool includeHidden) const override {
    // A call that just ended may still be listed until the repository hears of it.
    std::vector<CallPtr> result;
    for (const auto& call : repository_.getAll(!includeHidden)) {
      if (call->state() != pj::CallState::disconnected) result.push_back(call);
    }
    return result;
  }
  void answer() override { answer_(); }
  void hangUp(const CallPtr& call) override { hangUp_(std::static_pointer_cast<T>(call)); }

 private:
  CallRepository<T>& repository_;
  std::function<void()> answer_;
  std::function<void(const std::shared_ptr<T>&)> hangUp_;
};

class HidHeadsetController : public call_control::HeadsetRinging {
 public:
  static constexpr rt::Duration kBurstGap{20};
  static constexpr rt::Duration kQuietAfterCommand{1000};

  // The main worker's controller over call control; made on first use.
  static HidHeadsetController& instance();
  // Opens the HID library and sets the start-up's hook, which makes the
  // controller and hands it to call control for the ringing.
  static void installHooks();

  // `ignoreHidEvents` reads the sound setting of that name.
  HidHeadsetController(std::unique_ptr<HeadsetCalls> calls, std::function<bool()> ignoreHidEvents);
  ~HidHeadsetController() override;

  void setRinging(bool ringing) override;
  // The current container, else the result of a new search (maybe none).
  std::shared_ptr<HidDeviceContainer> getContainer();
  const std::shared_ptr<HidDeviceContainer>& container() const { return container_; }

 private:
  std::shared_ptr<HidDeviceContainer> findBestHidDevice();
  void sendReport(const std::vector<std::uint8_t>& data, int reportId);
  void setOffHook(bool offHook);
  void onCallRepoEvt(RepoChange change, const HeadsetCalls::CallPtr& call);
  void onCallChanged();
  void dropContainer();
  void receiveHidReportByte(std::uint8_t byte);
  void handleReceivedReport(const std::vector<std::uint8_t>& burst);
  bool ignoreEvent(const std::vector<std::uint8_t>& burst, const std::optional<HidReport>& hookEvent);

  std::unique_ptr<HeadsetCalls> calls_;
  std::function<bool()> ignoreHidEvents_;
  std::shared_ptr<HidDeviceContainer> container_;
  std::vector<std::uint8_t> received_;
  rt::Timer burstTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace headset
