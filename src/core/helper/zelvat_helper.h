#pragma once
// The store helper: how every component of a worker reaches its boxes. One
// helper per worker (ZelvatHelper::instance()); it connects the worker to
// the storage worker once (through the initialisation callback that the
// worker's start-up code sets), opens each of the four application boxes
// once however many callers ask at the same moment, and protects the
// "config" box at rest.
//
//   auto box = co_await ZelvatHelper::instance().callLog();
//   auto adding = box->add(toStoredValue(call));   // tasks with arguments are made
//   co_await adding;                               // before the await (GCC 12 trap)
//   auto listening = ZelvatHelper::instance().listen(ZelvatBoxes::config, [] { ... },
//                                                    zelvat::Key("identity"));
//   auto sub = co_await listening;
//
// Failures: an opening or initialisation that fails reaches every caller
// waiting for it, and the next access tries again. Waits are bounded.
//
// The "config" box holds passwords and tokens. Its values are sealed with
// AES-256-GCM under a key from the desktop's secret service; values written
// in clear by an earlier version are sealed on first opening and the box
// file is compacted so no clear frame stays. When no secret service answers
// (or the key is gone while sealed values exist), config() fails with
// BoxKeyUnavailable and logs SEVERE: nothing is written in clear and the
// box file is left as it is. A secret service that failed is asked again
// only once the user tries again (BoxKeyGate); a keyring prompt still open
// fails the opening with BoxKeyPending.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "zelvat_ce/connect/inspectable_box.h"
#include "zelvat_ce/isolate/isolated_box.h"

// The application's boxes; the position is used for dispatch.
enum class ZelvatBoxes { calllog, config, messages, pendingMessage };

template <>
struct EnumInfo<ZelvatBoxes> {
  static constexpr std::string_view typeName = "ZelvatBoxes";
  static constexpr std::array<std::string_view, 4> names{"calllog", "config", "messages", "pendingMessage"};
};

// The name a box is opened under ("call_log" for calllog).
const char* zelvatBoxName(ZelvatBoxes box);

class ZelvatHelper {
 public:
  using BoxPtr = std::shared_ptr<zelvat::IsolatedBox>;
  using InitCallback = std::function<rt::Task<void>()>;

  struct Limits {
    // How long an access waits for the start-up code to set the callback.
    rt::Duration callbackWait{std::chrono::seconds(60)};
    // How long an opening waits for the secret service's answer; when its
    // prompt is still open the opening fails with BoxKeyPending and the ask
    // goes on (BoxKeyGate).
    rt::Duration keyWait{std::chrono::seconds(3)};
  };

  // The calling worker's helper, made on first use.
  static ZelvatHelper& instance();

  rt::Task<BoxPtr> callLog() { return getBox(ZelvatBoxes::calllog); }
  rt::Task<BoxPtr> config() { return getBox(ZelvatBoxes::config); }
  rt::Task<BoxPtr> messages() { return getBox(ZelvatBoxes::messages); }
  rt::Task<BoxPtr> pendingMessage() { return getBox(ZelvatBoxes::pendingMessage); }
  rt::Task<BoxPtr> getBox(ZelvatBoxes box);

  // `callback` (no arguments) runs for every change of the box, or of `key`
  // only. Keep the handle and cancel it when its owner goes.
  rt::Task<zelvat::WatchHandle> listen(ZelvatBoxes box, std::function<void()> callback,
                                       std::optional<zelvat::Key> key = std::nullopt);
  // The same for an owner that may go first: `onChange` runs only while
  // `*alive`, and the watch lands in `slot` only then (a failed listen was
  // logged and leaves `slot` as it was).
  rt::Task<void> listenWhile(std::shared_ptr<bool> alive, ZelvatBoxes box, std::function<void()> onChange,
                             zelvat::WatchHandle& slot, std::optional<zelvat::Key> key = std::nullopt);

  // Removes every entry of the box, also when this worker has not opened
  // it yet (a factory reset must leave nothing), and makes the next access
  // open it afresh. Watches made before keep working.
  rt::Task<void> clearZelvatBox(ZelvatBoxes box);

  // Set once by the worker's start-up code, before or after the first access.
  void setInitCallback(InitCallback callback) { initCallback_ = std::move(callback); }
  bool initialized() const { return initDone_; }
  void setLimits(Limits limits) { limits_ = limits; }

 private:
  // One box: the open box once known, the opening while one runs.
  struct Setup {
    BoxPtr box;
    std::optional<rt::Task<BoxPtr>> opening;
    uint64_t generation = 0;  // which opening is the current one
  };

  ZelvatHelper() = default;
  rt::Task<BoxPtr> openZelvatBox(ZelvatBoxes box);
  rt::Task<void> ensureInit(ZelvatBoxes box);
  rt::Task<void> doInitZelvat(ZelvatBoxes box);
  rt::Task<BoxPtr> openProtected(ZelvatBoxes box);

  Setup setups_[4];
  std::optional<rt::Task<void>> init_;  // the initialisation marker
  uint64_t initGeneration_ = 0;
  bool initDone_ = false;
  InitCallback initCallback_;
  Limits limits_;
  // Why the config box could not be had, as last logged SEVERE: every
  // access tries again, but one cause is logged once per worker.
  std::string toldKeyFailure_;
};
