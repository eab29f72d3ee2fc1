/*
 * Gives a worker its store boxes, opening each on demand and sharing one opening among the callers
 * that ask while it runs. A request goes from getBox() to openZelvatBox(), which awaits the common
 * initialisation and then opens the box plainly or, for the config box, through openProtected(),
 * where a key is fetched, tested and installed as codec. Coroutines suspend between reading and
 * writing the shared state, so generation counters tell a resumed one whether the opening it
 * awaited is still current. A box enters setups_ after its opening has succeeded, so the config
 * box is cached with its codec in place.
 */
#include "helper/zelvat_helper.h"

#include <memory>
#include <vector>

#include "helper/box_key_gate.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "zelvat_ce/crypto/aes_gcm_codec.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace {
const logging::Logger kLog("ZelvatHelper");

// Associated data of the config box's sealed values.
constexpr const char* kConfigContext = "de.tovrandel.softphone/zelvat/config";

// The enumerator is the index into setups_, so the values must stay within 0 to 3.
std::size_t indexOf(ZelvatBoxes box) { return static_cast<std::size_t>(box); }
std::string text(ZelvatBoxes box) { return enumLogText(box); }
}  // namespace

const char* zelvatBoxName(ZelvatBoxes box) {
  switch (box) {
    case ZelvatBoxes::calllog:
      return "call_log";
    case ZelvatBoxes::config:
      return "config";
    case ZelvatBoxes::messages:
      return "messages";
    case ZelvatBoxes::pendingMessage:
      return "pendingMessage";
  }
  return "";
}

ZelvatHelper& ZelvatHelper::instance() {
  // One per worker: boxes and their proxies belong to the worker's thread.
  thread_local std::unique_ptr<ZelvatHelper> instance(new ZelvatHelper());
  return *instance;
}

rt::Task<ZelvatHelper::BoxPtr> ZelvatHelper::getBox(ZelvatBoxes box) {
  // The reference stays valid across the awaits below because setups_ is a fixed array inside the
  // helper.
  Setup& setup = setups_[indexOf(box)];
  if (setup.box) co_return setup.box;
  if (!setup.opening) {
    setup.opening = openZelvatBox(box);
    ++setup.generation;
  }
  // Noted before suspending: if clearZelvatBox() raises the number from 1 to 2 meanwhile, this
  // caller still returns its box but no longer caches it.
  const uint64_t generation = setup.generation;
  rt::Task<BoxPtr> opening = *setup.opening;
  BoxPtr result;
  try {
    result = co_await opening;
  } catch (...) {
    // Every caller of this opening sees the failure; the next access tries again.
    if (setup.generation == generation) setup.opening.reset();
    throw;
  }
  // The first waiter to resume stores the box and drops the task; the others find no task and just
  // return the same result.
  if (setup.generation == generation && setup.opening) {
    setup.box = result;
    setup.opening.reset();
  }
  co_return result;
}

// Initialisation is common to all boxes; `box` merely names the one whose access is logged.
rt::Task<void> ZelvatHelper::ensureInit(ZelvatBoxes box) {
  if (initDone_) co_return;
  if (!init_) {
    kLog.fine(text(box) + " doInitZelvat");
    init_ = doInitZelvat(box);
    ++initGeneration_;
  }
  kLog.fine(text(box) + " done: " + (initDone_ ? "true" : "false"));
  const uint64_t generation = initGeneration_;
  rt::Task<void> init = *init_;
  try {
    co_await init;
  } catch (...) {
    // With several waiters on one failure, a late one may resume when a new attempt already runs.
    // It then holds generation 1 against 2 and leaves the newer task alone.
    if (initGeneration_ == generation && !initDone_) init_.reset();
    throw;
  }
}

rt::Task<void> ZelvatHelper::doInitZelvat(ZelvatBoxes box) {
  // One deadline covers all rounds of the loop. The callback is tested before the time, so one set
  // during the last delay is still used.
  const rt::TimePoint deadline = rt::now() + limits_.callbackWait;
  while (!initCallback_) {
    kLog.fine(text(box) + " waiting on init callback");
    if (rt::now() >= deadline) {
      throw zelvat::ZelvatError("error initializing zelvat: this worker never set up its store initialisation");
    }
    co_await rt::delay(rt::Duration(200));
  }
  // The copy keeps the callable alive while its task runs, even if setInitCallback() replaces the
  // member.
  InitCallback callback = initCallback_;
  co_await callback();
  kLog.fine(text(box) + " _doInitZelvat complete!");
  initDone_ = true;
}

rt::Task<ZelvatHelper::BoxPtr> ZelvatHelper::openZelvatBox(ZelvatBoxes box) {
  co_await ensureInit(box);
  if (box == ZelvatBoxes::config) co_return co_await openProtected(box);
  // The name is made before the await: no temporary inside co_await (GCC 12).
  auto opening = zelvat::IsolatedZelvat().openBox(zelvatBoxName(box));
  co_return co_await opening;
}

// The order matters: find a sealed sample, get the key, prove it on the sample, seal what is in
// clear, compact, and install the codec last. Until the key is proven no entry is written, so a
// failure up to there leaves the stored values as they were.
rt::Task<ZelvatHelper::BoxPtr> ZelvatHelper::openProtected(ZelvatBoxes box) {
  const std::string name = zelvatBoxName(box);
  auto opening = zelvat::IsolatedZelvat().openBox(name);
  BoxPtr opened = co_await opening;
  if (opened->valueCodec()) co_return opened;  // protected before, opened again after a clear

  auto entries = co_await opened->rawEntries();
  // Points into `entries`, which must therefore stay unchanged while the sample is in use. One
  // sealed value is enough to test the key.
  const std::vector<uint8_t>* sealedSample = nullptr;
  for (const auto& [key, bytes] : entries) {
    if (zelvat::AesGcmValueCodec::isSealed(bytes)) {
      sealedSample = &bytes;
      break;
    }
  }
  const std::string folder = (co_await opened->path()).value_or(name);
  // Once a sealed value exists a new key would be useless for it, so creating one is allowed just
  // for a box without any.
  const bool mayCreate = sealedSample == nullptr;

  std::vector<uint8_t> key;
  std::string failure;
  std::exception_ptr failed;
  // Named tasks, not temporaries inside the co_await expression: GCC 12
  // destroys such lambda temporaries twice.
  std::function<std::vector<uint8_t>()> lookup = [folder, name, mayCreate, wait = limits_.keyWait] {
    return BoxKeyGate::instance().fetch(folder, name, mayCreate,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  };
  // The lookup may block for as long as keyWait, so it runs off the worker's thread and works on
  // captured copies instead of members.
  rt::Task<std::vector<uint8_t>> lookupTask = rt::runBlocking(std::move(lookup));
  try {
    key = co_await lookupTask;
  } catch (const BoxKeyUnavailable& e) {
    failure = e.message();
    // Kept whole so that the rethrow below preserves the exception's own type for the caller.
    failed = std::current_exception();
  }
  auto codec = key.empty() ? nullptr : std::make_shared<zelvat::AesGcmValueCodec>(key, kConfigContext);
  // Must follow the construction of the codec, since it overwrites the key bytes with zeros.
  std::fill(key.begin(), key.end(), 0);
  // A key that cannot open the sample counts as no key. Going on with it would seal the clear
  // values under a second key and leave a box that no single key opens.
  if (codec && sealedSample) {
    try {
      (void)codec->open(*sealedSample);
    } catch (const zelvat::ZelvatError&) {
      failure = "The key in the secret service does not open the stored configuration.";
      failed = nullptr;
      codec.reset();
    }
  }
  // Whichever message is logged, this block ends in an exception, so the code after it can rely on
  // having a codec.
  if (!codec) {
    if (BoxKeyGate::instance().state() == BoxKeyState::asking) {
      // Told once by the configuration's source (zelvat_config_box.cc).
      kLog.fine("The configuration waits for the secret service (the keyring may be asking the user): " + failure);
    } else if (failure != toldKeyFailure_) {
      kLog.severe("The configuration is not available: it is stored encrypted and its key cannot be had. Nothing "
                  "is written until the secret service (the login keyring) answers; the stored configuration is "
                  "kept.",
                  failure);
      toldKeyFailure_ = failure;
    } else {
      kLog.fine("The configuration is still not available: " + failure);
    }
    if (failed) std::rethrow_exception(failed);
    throw BoxKeyUnavailable(failure);
  }

  // After a success the same cause is news again and would be logged SEVERE.
  toldKeyFailure_.clear();

  // Take over values written in clear by an earlier version, then compact
  // so none of their frames stays in the file (also after an interrupted
  // take-over: compaction drops every obsolete frame).
  int sealedNow = 0;
  for (const auto& [entryKey, bytes] : entries) {
    if (zelvat::AesGcmValueCodec::isSealed(bytes)) continue;
    // The snapshot was taken before the wait for the key, so the old bytes go along for comparison
    // with the present entry. Replacements reported as not made are left out of the count.
    auto replacing = opened->replaceRawIfUnchanged(entryKey, bytes, codec->seal(bytes));
    if (co_await replacing) ++sealedNow;
  }
  co_await opened->compact();
  if (sealedNow > 0) kLog.info("config: " + std::to_string(sealedNow) + " values stored in clear are now encrypted");
  opened->setValueCodec(std::move(codec));
  co_return opened;
}

rt::Task<void> ZelvatHelper::listenWhile(std::shared_ptr<bool> alive, ZelvatBoxes box,
                                         std::function<void()> onChange, zelvat::WatchHandle& slot,
                                         std::optional<zelvat::Key> key) {
  // The callback shares ownership of the flag and can still read it after the owner is gone.
  std::function<void()> changed = [alive, onChange] {
    if (*alive) onChange();
  };
  zelvat::WatchHandle handle;
  try {
    auto listening = listen(box, changed, std::move(key));
    handle = co_await listening;
  } catch (const std::exception&) {
    // listen() has logged the cause when the box could not be opened; `slot` is left untouched.
    co_return;
  }
  // The owner may have gone during the await, and `slot` may have gone with it, so the flag is
  // checked before `slot` is written.
  if (!*alive) {
    handle.cancel();
    co_return;
  }
  slot = std::move(handle);
}

rt::Task<zelvat::WatchHandle> ZelvatHelper::listen(ZelvatBoxes box, std::function<void()> callback,
                                                   std::optional<zelvat::Key> key) {
  BoxPtr opened;
  try {
    opened = co_await getBox(box);
  } catch (const std::exception& e) {
    kLog.warning(std::string("listen failed - box ") + zelvatBoxName(box) + " not found or not open", e.what());
    throw;
  }
  zelvat::WatchHandle handle = opened->watch(std::move(key), [callback](const zelvat::BoxEvent&) { callback(); });
  // The handle is returned after the watch is ready, so a caller may rely on it from then on.
  co_await handle.ready();
  co_return handle;
}

rt::Task<void> ZelvatHelper::clearZelvatBox(ZelvatBoxes box) {
  Setup& setup = setups_[indexOf(box)];
  if (setup.opening) {
    // Let an opening under way end first; its outcome does not matter here.
    rt::Task<BoxPtr> opening = *setup.opening;
    try {
      (void)co_await opening;
    } catch (...) {
    }
  }
  // An opening that just ended may not be cached yet, depending on which waiter resumed first; an
  // empty pointer here leads to the plain opening below.
  BoxPtr target = setup.box;
  if (!target) {
    // Not opened here yet: open it plainly (clearing needs no key).
    co_await ensureInit(box);
    auto opening = zelvat::IsolatedZelvat().openBox(zelvatBoxName(box));
    target = co_await opening;
  }
  (void)co_await target->clear();
  // These three steps belong together: without the new generation, a getBox() still waiting for
  // the old opening could cache its box again after the clear.
  setup.box.reset();
  setup.opening.reset();
  ++setup.generation;
}
