/*
 * Drives a telephony headset's two LEDs from the state of the calls and turns its hook reports
 * into answering and hanging up. Repository events attach a state callback to each added call, and
 * each state change recomputes the off-hook LED; the device is searched for when a LED first has
 * to be lit and dropped when no visible call is left. In the other direction, input bytes are
 * gathered into a burst, filtered and decoded. Both directions share container_, which holds the
 * open device, the report positions and the LED states last asked for.
 */
#include "helper/hid_headset_controller.h"

#include <cstdio>
#include <exception>
#include <sstream>

#include "app/start_hooks.h"
#include "call_control/call_control.h"
#include "config/config_listening.h"
#include "logging/logger.h"
#include "pj/ui_call.h"

namespace headset {

namespace {

const logging::Logger kLog("HidHeadsetController");

// Main item tags, compared with the upper four bits of an item's prefix byte.
constexpr int kOutputTag = 9;
constexpr int kInputTag = 8;
constexpr int kLedPage = 0x08;
constexpr int kTelephonyPage = 0x0B;
constexpr int kRingUsage = 0x18;
constexpr int kOffHookUsage = 0x17;
constexpr int kHookSwitchUsage = 0x20;

std::string hex(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// The burst as a list of numbers, "[1, 0, 8]".
std::string listText(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

std::string reportText(const std::optional<HidReport>& report) { return report ? report->toString() : "null"; }

// The pointer doesn't show the exception's type, so it is thrown again and sorted by the handlers.
// It must not be null.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const paxel::HidException& e) {
    return e.toString();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool startsWith(const std::vector<std::uint8_t>& burst, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return burst.size() >= 3 && burst[0] == a && burst[1] == b && burst[2] == c;
}

// The hook bit of the last report of the hook event in the burst, if any.
// Reports without id are read from their first byte.
std::optional<bool> lastHookBit(const std::vector<std::uint8_t>& burst, const HidReport& hook) {
  // Walks the burst in steps of one report and lets later reports win. With id 1, length 3, byte
  // index 1 and mask 1, the burst 1 1 0 1 0 0 is read at offsets 0 (set) and 3 (clear), so the
  // result is false.
  std::optional<bool> last;
  auto length = static_cast<std::size_t>(hook.reportLength);
  // A length of zero would keep the loop below from advancing.
  if (length == 0 || burst.size() < length) return last;
  for (std::size_t offset = 0; offset + length <= burst.size(); offset += length) {
    if (hook.reportId != 0 && burst[offset] != hook.reportId) continue;
    last = (burst[offset + static_cast<std::size_t>(hook.byteIndex)] & hook.bitMask) != 0;
  }
  return last;
}

const char* typeName(ItemType type) {
  switch (type) {
    case ItemType::main:
      return "main";
    case ItemType::global:
      return "global";
    case ItemType::local:
      return "local";
  }
  return "";
}

}  // namespace

std::string HidItem::toString() const {
  return std::string("HidItem(reportId: type: ") + typeName(type) + ", tag: " + std::to_string(tag) +
         ", size: " + std::to_string(size) + ", value: " + std::to_string(value) + ")";
}

// Each item is a prefix byte and up to four data bytes. The prefix holds the size code in bits
// 0-1, the type in bits 2-3 and the tag in bits 4-7: 0x05 0x08 gives a global item with tag 0,
// size 1 and value 8.
std::vector<HidItem> parseHidReportDescriptor(const std::vector<std::uint8_t>& descriptor) {
  std::vector<HidItem> items;
  std::size_t offset = 0;
  while (offset < descriptor.size()) {
    std::uint8_t prefix = descriptor[offset];
    // Size code 3 means four data bytes, not three.
    static constexpr int kSizes[4] = {0, 1, 2, 4};
    int size = kSizes[prefix & 0x03];
    if (offset + 1 + static_cast<std::size_t>(size) > descriptor.size()) break;
    std::uint32_t value = 0;
    // Data bytes are little-endian: 0x34 0x12 reads as 0x1234. The cast comes before the shift so
    // that a high fourth byte doesn't go through a signed int.
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(descriptor[offset + 1 + i]) << (8 * i);
    int typeBits = (prefix >> 2) & 0x03;
    ItemType type = typeBits == 1 ? ItemType::global : typeBits == 2 ? ItemType::local : ItemType::main;
    items.push_back({type, prefix >> 4, size, value});
    offset += 1 + static_cast<std::size_t>(size);
  }
  return items;
}

// Replays the descriptor as a state machine: global items stay in force until changed, while
// usages collect in `pending` for the next main item. bitPosition counts just the fields under
// `mainTag`, because input and output reports are laid out separately.
std::optional<HidReport> findUsage(const std::vector<HidItem>& items, int mainTag, int usagePage, int usage) {
  std::uint32_t page = 0, reportSize = 0, reportCount = 0, reportId = 0, bitPosition = 0;
  std::vector<std::uint32_t> pending;
  std::optional<HidReport> found;
  for (const auto& item : items) {
    if (item.type == ItemType::global) {
      if (item.tag == 0) {
        page = item.value;
      } else if (item.tag == 7) {
        reportSize = item.value;
      } else if (item.tag == 9) {
        reportCount = item.value;
      } else if (item.tag == 8) {
        reportId = item.value;
        pending.clear();
        // A new report id ends the report that holds the usage, so bitPosition is now that
        // report's full size and must not be reset.
        if (found) break;
        // The id takes the first byte of the report, so fields start at bit 8.
        bitPosition = 8;
      }
    } else if (item.type == ItemType::local) {
      if (item.tag == 0) pending.push_back(item.value);
    } else {
      if (item.tag == mainTag) {
        // The j-th pending usage belongs to the j-th field. With an id, one-bit fields and the
        // usages 0x17 and 0x18, usage 0x18 has j = 1 and bit 8 + 1 = 9, which gives byte 1 and
        // mask 2.
        for (std::uint32_t j = 0; j < reportCount && j < pending.size() && !found; ++j) {
          if (pending[j] == static_cast<std::uint32_t>(usage) &&
              (usagePage == 0 || page == static_cast<std::uint32_t>(usagePage))) {
            std::uint32_t bit = bitPosition + j * reportSize;
            found = HidReport{static_cast<int>(reportId), static_cast<int>(bit / 8), 1 << (bit % 8), 0};
          }
        }
        // Counting goes on after a match, because the report's length depends on the fields behind
        // it too.
        bitPosition += reportSize * reportCount;
      }
      // Usages apply to a single main item, of whatever tag; kept longer, they would shift the
      // index of the next item's usages.
      pending.clear();
    }
  }
  // Rounds up to whole bytes: 10 bits make a report of 2 bytes.
  if (found) found->reportLength = static_cast<int>((bitPosition + 7) / 8);
  return found;
}

std::vector<std::uint8_t> HidReport::getDataBytes(bool on) const {
  // With an id the report's first byte is the id, which the send adds.
  int skip = reportId != 0 ? 1 : 0;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max(reportLength - skip, 0)), 0);
  int index = byteIndex - skip;
  // With id 1, length 2, byte index 1 and mask 2 the result is one byte, 2 when on and 0 when off.
  // All other bits are zero, so sending it also switches off other usages in the same report.
  if (on && index >= 0 && index < static_cast<int>(data.size())) {
    data[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(bitMask);
  }
  return data;
}

std::string HidReport::toString() const {
  return "HidReport(reportId=0x" + hex(static_cast<unsigned>(reportId)) + ", value[" + std::to_string(byteIndex) +
         "]=0x" + hex(static_cast<unsigned>(bitMask)) + ", reportLen=" + std::to_string(reportLength) + ")";
}

std::string HidDeviceContainer::toString() const {
  return "HidDeviceContainer(deviceName=" + (device ? device->productName : std::string()) + ")";
}

HidHeadsetController::HidHeadsetController(std::unique_ptr<HeadsetCalls> calls, std::function<bool()> ignoreHidEvents)
    : calls_(std::move(calls)), ignoreHidEvents_(std::move(ignoreHidEvents)) {
  calls_->listen([this](RepoChange change, const HeadsetCalls::CallPtr& call) { onCallRepoEvt(change, call); });
}

// Late callbacks hold alive_ weakly and do nothing once it is gone. While this body runs it still
// exists, so the timer, the repository, the calls and the device input are detached here
// explicitly.
HidHeadsetController::~HidHeadsetController() {
  *alive_ = false;
  burstTimer_.cancel();
  calls_->stopListening();
  for (const auto& call : calls_->calls(true)) call->deregister(CallbackKey{this, 0});
  if (container_) {
    container_->input.cancel();
    if (container_->device && container_->device->isOpen()) {
      // An exception leaving a destructor would end the program.
      try {
        container_->device->close();
      } catch (...) {
      }
    }
  }
}

std::shared_ptr<HidDeviceContainer> HidHeadsetController::getContainer() {
  // A failed search isn't remembered, so the next request for a device searches again.
  if (!container_) container_ = findBestHidDevice();
  return container_;
}

// Takes the first telephony device, in the order the library lists them, whose output reports have
// both LEDs. That device stays open and listening; one that fails the test or throws is closed and
// the search moves on.
std::shared_ptr<HidDeviceContainer> HidHeadsetController::findBestHidDevice() {
  std::vector<paxel::HidDevicePtr> devices;
  try {
    devices = paxel::Hid::getDevices();
  } catch (...) {
    kLog.fine("_findBestHidDevice: error=" + errorText(std::current_exception()) +
              " (Is libhidapi-hidraw0 installed?)");
    return nullptr;
  }
  std::vector<paxel::HidDevicePtr> candidates;
  for (const auto& device : devices) {
    // Filtering by usage page first means that unrelated devices are never opened.
    if (device->usagePage == kTelephonyPage) candidates.push_back(device);
  }
  if (candidates.empty()) {
    kLog.info("_findBestHidDevice: no Telephony HID device found");
    return nullptr;
  }
  for (const auto& device : candidates) {
    try {
      device->open();
      auto descriptor = device->getReportDescriptor();
      kLog.fine("_findBestHidDevice: testing device=" + device->productName +
                " vendorId=" + std::to_string(device->vendorId) + " reportDescriptor=" + bytesText(descriptor));
      auto items = parseHidReportDescriptor(descriptor);
      auto ring = findUsage(items, kOutputTag, kLedPage, kRingUsage);
      auto offHook = findUsage(items, kOutputTag, kLedPage, kOffHookUsage);
      // The hook switch is looked up on any page and may be missing; handleReceivedReport then
      // relies on its fixed byte patterns.
      auto hook = findUsage(items, kInputTag, 0, kHookSwitchUsage);
      if (ring && offHook) {
        kLog.fine("_findBestHidDevice: suitable device found: " + device->productName +
                  ", ringCmd=" + ring->toString() + " offHookCmd=" + offHook->toString() +
                  " hookEvent=" + reportText(hook));
        auto container = std::make_shared<HidDeviceContainer>();
        container->device = device;
        container->ringCmd = *ring;
        container->offHookCmd = *offHook;
        container->hookEvent = hook;
        std::weak_ptr<bool> alive = alive_;
        // The container owns the subscription, so a strong pointer in the subscription's handler
        // could keep both alive for good.
        std::weak_ptr<HidDeviceContainer> weak = container;
        container->input = device->listen(
            [this, alive](std::uint8_t byte) {
              if (alive.lock()) receiveHidReportByte(byte);
            },
            [this, alive, weak](const std::exception_ptr& error) {
              if (!alive.lock()) return;
              kLog.warning("_findBestHidDevice: error on listen device input stream: ", errorText(error));
              auto failed = weak.lock();
              if (!failed) return;
              try {
                if (failed->device->isOpen()) failed->device->close();
              } catch (...) {
              }
              // Compared first, so that a late error from an old device doesn't drop a newer
              // container. After the reset, the next LED request that needs a device searches
              // again, with both LED states starting as off.
              if (container_ == failed) container_.reset();
            });
        return container;
      }
      kLog.info("_findBestHidDevice: " + device->productName + " does not provide required usages(ringCmd=" +
                reportText(ring) + ", offHookCmd=" + reportText(offHook) + ")");
      device->close();
    } catch (...) {
      kLog.warning("_findBestHidDevice: error while testing " + device->productName + ": " +
                   errorText(std::current_exception()) + "\n");
      try {
        if (device->isOpen()) device->close();
      } catch (...) {
      }
    }
  }
  kLog.info("_findBestHidDevice: no suitable device found");
  return nullptr;
}

void HidHeadsetController::setRinging(bool ringing) {
  // No container counts as not ringing, so switching off never starts a search, and repeated
  // requests send nothing.
  if (ringing == (container_ ? container_->ringing : false)) return;
  kLog.fine(std::string("setRinging: ringing=") + (ringing ? "true" : "false"));
  auto container = getContainer();
  if (!container) return;
  // Recorded before the send, whose failure is only logged; asking for the same state again
  // therefore doesn't resend.
  container->ringing = ringing;
  // When both LEDs share a report, the bytes for ring off are all zero and would clear the
  // off-hook bit during an active call.
  if (!ringing && container->offHook && container->ringCmd.reportId == container->offHookCmd.reportId) {
    kLog.fine("setRinging: the command is not sent because it can result in HookOn");
    return;
  }
  sendReport(container->ringCmd.getDataBytes(ringing), container->ringCmd.reportId);
}

void HidHeadsetController::setOffHook(bool offHook) {
  // As in setRinging, a missing container counts as off, so a search starts only to light the LED.
  if (offHook == (container_ ? container_->offHook : false)) return;
  kLog.fine(std::string("_setOffHook: offHook=") + (offHook ? "true" : "false"));
  auto container = getContainer();
  if (!container) return;
  container->offHook = offHook;
  sendReport(container->offHookCmd.getDataBytes(offHook), container->offHookCmd.reportId);
}

void HidHeadsetController::sendReport(const std::vector<std::uint8_t>& data, int reportId) {
  auto container = getContainer();
  if (!container) return;
  kLog.fine("_sendReport: reportId=" + std::to_string(reportId) + " data=" + listText(data));
  try {
    // The container may outlast an open device, so the device is opened again when needed.
    if (!container->device->isOpen()) container->device->open();
    container->device->sendReport(data, reportId);
    // Starts the quiet time that ignoreEvent checks; a send that throws doesn't start it.
    container->lastCommandTime = rt::Clock::instance().now();
    // container_ may have changed during the send. The device used here then no longer belongs to
    // the current container and is closed rather than left open.
    if (container_ != container && container->device->isOpen()) container->device->close();
  } catch (...) {
    kLog.warning("_sendReport: error=" + errorText(std::current_exception()) + " stack=");
  }
}

void HidHeadsetController::onCallRepoEvt(RepoChange change, const HeadsetCalls::CallPtr& call) {
  if (change == RepoChange::callAdded) {
    kLog.fine("onCallRepoEvt: call " + std::to_string(call->callId) + " added");
    std::weak_ptr<bool> alive = alive_;
    // The key is the controller's address, the same one that deregisters below and in the
    // destructor.
    call->registerFor(
        CallbackKey{this, 0},
        [this, alive](const std::vector<CallEvent>& events) {
          if (!alive.lock()) return;
          for (const auto& event : events) {
            kLog.fine("onCallChangedEvt: callId=" + std::to_string(event.call ? event.call->callId : 0) +
                      " evt=" + enumName(event.change));
            onCallChanged();
          }
        },
        {static_cast<int>(CallChange::state)});
    // The new call may already be in a state that counts as active, for which no change event
    // would follow.
    onCallChanged();
  } else {
    kLog.fine("onCallRepoEvt: call " + std::to_string(call->callId) + " obsoleted");
    // The LEDs aren't recomputed here: the state change to disconnected does that, and calls()
    // leaves out disconnected calls even while the repository still lists them.
    call->deregister(CallbackKey{this, 0});
  }
}

void HidHeadsetController::onCallChanged() {
  bool active = false;
  for (const auto& call : calls_->calls(true)) {
    auto state = call->state();
    // An incoming call isn't active yet; it belongs to the ring LED, which setRinging controls.
    if (state == pj::CallState::connected || state == pj::CallState::calling || state == pj::CallState::held) {
      active = true;
    }
  }
  // Must come before the ringing is cleared below: setRinging(false) sends nothing for a shared
  // report while offHook is still true. It must also precede dropContainer, since sending needs
  // the device.
  setOffHook(active);
  if (!calls_->calls(false).empty()) return;
  if (container_ && container_->ringing) setRinging(false);
  kLog.fine("_onCallChanged: no calls => close HID device");
  dropContainer();
}

void HidHeadsetController::dropContainer() {
  if (!container_) return;
  // Taken out of the member first, so that anything that runs during the cancel or close already
  // sees no current device.
  auto container = std::move(container_);
  container_.reset();
  // Input ends before the device closes, so the closing isn't taken for an input failure.
  container->input.cancel();
  try {
    if (container->device->isOpen()) container->device->close();
  } catch (...) {
    kLog.fine("_onCallChanged: close failed: " + errorText(std::current_exception()));
  }
}

void HidHeadsetController::receiveHidReportByte(std::uint8_t byte) {
  received_.push_back(byte);
  // Each byte restarts the timer, so a burst ends once no byte has come for kBurstGap. It may hold
  // several reports.
  burstTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  burstTimer_ = rt::startTimer(kBurstGap, [this, alive] {
    if (!alive.lock()) return;
    auto burst = std::move(received_);
    // A moved-from vector has no guaranteed content; the clear makes the next burst start empty.
    received_.clear();
    handleReceivedReport(burst);
  });
}

void HidHeadsetController::handleReceivedReport(const std::vector<std::uint8_t>& burst) {
  kLog.fine("_handleReceivedReport: " + listText(burst));
  // This copy keeps the container alive: hanging up can lead to dropContainer, and `hook` refers
  // into it.
  auto container = container_;
  if (!container) return;
  const auto& hook = container->hookEvent;
  if (ignoreEvent(burst, hook)) return;
  std::optional<bool> hookBit = hook ? lastHookBit(burst, *hook) : std::nullopt;
  bool hookOff = false, hookOn = false;
  // The order decides conflicts: a set hook bit wins, then the pattern 1 0 8, then a clear hook
  // bit, then the pattern 1 0 0. So 1 0 8 means off hook even when the descriptor's hook bit is
  // clear in it, and the patterns serve devices without a described hook.
  if (hookBit && *hookBit) {
    hookOff = true;
  } else if (startsWith(burst, 1, 0, 8)) {
    hookOff = true;
  } else if (hookBit && !*hookBit) {
    hookOn = true;
  } else if (startsWith(burst, 1, 0, 0)) {
    hookOn = true;
  }
  if (hookOff) {
    kLog.fine("_handleReceivedReport: got hook off");
    for (const auto& call : calls_->calls(true)) {
      // This only establishes that a call is waiting; answer() picks the call itself, so it runs
      // once however many are incoming.
      if (call->state() == pj::CallState::incoming) {
        kLog.fine("_handleReceivedReport: incoming call answered");
        calls_->answer();
        break;
      }
    }
  } else if (hookOn) {
    kLog.fine("_handleReceivedReport: got hook on");
    auto all = calls_->calls(true);
    for (const auto& call : all) {
      // An outgoing call that isn't connected yet is ended alone, and connected calls go on.
      // Without one, the loop below ends all connected calls; held and incoming calls are left as
      // they are.
      if (call->state() == pj::CallState::calling) {
        calls_->hangUp(call);
        return;
      }
    }
    for (const auto& call : all) {
      if (call->state() == pj::CallState::connected) calls_->hangUp(call);
    }
  }
}

bool HidHeadsetController::ignoreEvent(const std::vector<std::uint8_t>& burst,
                                       const std::optional<HidReport>& hookEvent) {
  // Every device gets the quiet time: a headset answers an LED command with
  // an input report, which must not be read as a hook action.
  if (container_ && rt::Clock::instance().now() - container_->lastCommandTime < kQuietAfterCommand) {
    kLog.fine("_handleReceivedReport: ignore eventreport=" + listText(burst) + " after cmdreport");
    return true;
  }
  // Without a described hook the two checks below don't apply, and the burst goes on to the fixed
  // patterns.
  if (!hookEvent) return false;
  // With mask 0x10 the byte 8 has a clear hook bit (8 & 0x10 is 0), so this report would be read
  // as on hook and end the call.
  if (hookEvent->reportId == 1 && hookEvent->bitMask == 0x10 && startsWith(burst, 1, 8, 8)) {
    kLog.fine("_handleReceivedReport: JPL mute => ignore report=" + listText(burst));
    return true;
  }
  if (ignoreHidEvents_ && ignoreHidEvents_()) {
    kLog.fine("_handleReceivedReport: ignoreHidEvents is set => ignore report=" + listText(burst));
    return true;
  }
  return false;
}

namespace {

// The sound section, read for ignoreHidEvents.
class SoundSettings : public ConfigListeningMixin {
 public:
  SoundSettings() { ready_ = startCfgListening({CfgCat::sound}); }

 protected:
  // Nothing to do on a change, because the setting is read afresh for each burst that gets as far
  // as that check.
  void onNewConfig(CfgCat, const ConfigValue&) override {}

 private:
  rt::Task<void> ready_;
};

// Never destroyed: at thread exit call control's repository may be gone
// before it.
thread_local auto* tInstance = new std::shared_ptr<HidHeadsetController>();

}  // namespace

// tInstance is thread-local, so each thread that calls this would get its own controller; calls
// must come from the main worker.
HidHeadsetController& HidHeadsetController::instance() {
  auto& controller = *tInstance;
  if (!controller) {
    auto sound = std::make_shared<SoundSettings>();
    auto calls = std::make_unique<RepositoryCalls<pj::UiCall>>(
        cc().callRepository(), [] { cc().answer(); },
        [](const std::shared_ptr<pj::UiCall>& call) { call->hangUp(); });
    // The lambda shares ownership of `sound`, which keeps the settings listener alive as long as
    // the controller. An unset option counts as false, so hook events are obeyed.
    controller = std::make_shared<HidHeadsetController>(
        std::move(calls), [sound] { return sound->getSound().ignoreHidEvents.value_or(false); });
    call_control::DesktopShell::instance().headset = controller;
  }
  return *controller;
}

void HidHeadsetController::installHooks() {
  // A static local runs the registration once per process, however often the hooks are installed.
  static const bool registered = paxel::HidLinux::registerWith();
  (void)registered;
  // The hook makes the controller on the thread that runs it, not on the one that installs it.
  appHooks().createHidHeadsetController = [] { HidHeadsetController::instance(); };
}

}  // namespace headset
