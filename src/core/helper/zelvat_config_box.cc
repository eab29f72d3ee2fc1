#include "helper/zelvat_config_box.h"

#include <utility>

#include "config/config_box_value.h"
#include "helper/box_key_gate.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace {
const logging::Logger kLog("ZelvatConfigBox");

class ZelvatConfigWatch : public ConfigWatch {
 public:
  explicit ZelvatConfigWatch(zelvat::WatchHandle handle) : handle_(std::move(handle)) {}
  // A watch nobody holds any more must not go on calling back.
  ~ZelvatConfigWatch() override { handle_.cancel(); }
  rt::Task<void> cancel() override {
    handle_.cancel();
    co_return;
  }

 private:
  zelvat::WatchHandle handle_;
};

class ZelvatConfigBox : public ConfigBox {
 public:
  explicit ZelvatConfigBox(ZelvatHelper::BoxPtr box) : box_(std::move(box)) {}

  rt::Task<std::optional<ConfigValue>> get(std::string key) override {
    auto reading = box_->get(zelvat::Key(key));
    zelvat::Value stored = co_await reading;
    // The configuration never stores null: a null entry is no entry.
    if (stored.isNull()) co_return std::nullopt;
    co_return fromBoxValue(stored);
  }

  rt::Task<void> put(std::string key, ConfigValue value) override {
    zelvat::Value stored = toBoxValue(value);
    auto putting = box_->put(zelvat::Key(key), std::move(stored));
    co_await putting;
  }

  rt::Task<std::shared_ptr<ConfigWatch>> listen(std::string key, std::function<void()> onChange) override {
    zelvat::WatchHandle handle = box_->watch(
        zelvat::Key(key), [onChange](const zelvat::BoxEvent&) { onChange(); },
        [key](const zelvat::ChannelError& e) {
          kLog.warning("watch of config key " + key + " ended", std::string(e.what()));
        });
    auto live = handle.ready();
    // Held from here on, so a watch that fails to start is cancelled too.
    auto watch = std::make_shared<ZelvatConfigWatch>(std::move(handle));
    co_await live;
    co_return watch;
  }

 private:
  ZelvatHelper::BoxPtr box_;
};
}  // namespace

ZelvatConfigSource& ZelvatConfigSource::instance() {
  thread_local std::unique_ptr<ZelvatConfigSource> source(new ZelvatConfigSource());
  return *source;
}

std::shared_ptr<ConfigBox> ZelvatConfigSource::wrap(ZelvatHelper::BoxPtr box) {
  return std::make_shared<ZelvatConfigBox>(std::move(box));
}

bool ZelvatConfigSource::awaitsUser() const {
  const BoxKeyGate& gate = BoxKeyGate::instance();
  return toldWaiting_ && gate.state() == BoxKeyState::asking && gate.waitingForUser();
}

rt::Task<std::shared_ptr<ConfigBox>> ZelvatConfigSource::configBox() {
  // Running on the session: the secret service is asked again only when
  // the user tries again (tryRealBoxAgain).
  if (session_ && !session_->moved()) co_return session_;
  if (awaitsUser()) co_return nullptr;
  // A wait that ended (answered, or asked anew after "Try again") is told again.
  if (BoxKeyGate::instance().state() != BoxKeyState::asking) toldWaiting_ = false;
  ZelvatHelper::BoxPtr proxy;
  try {
    auto opening = ZelvatHelper::instance().config();
    proxy = co_await opening;
    toldWaiting_ = false;
  } catch (const BoxKeyPending&) {
    if (!toldWaiting_) {
      kLog.info("the settings wait for the desktop's keyring (its prompt may be open); they load once it answers");
    }
    toldWaiting_ = true;
    co_return nullptr;
  } catch (const SecretServiceUnavailable& e) {
    toldWaiting_ = false;
    kLog.warning("config box not available, the configuration lasts for this session only", std::string(e.what()));
    if (!session_) session_ = std::make_shared<SessionConfigBox>();
    co_return session_;
  } catch (const std::exception& e) {
    toldWaiting_ = false;
    // Every access tries again; one cause is told once.
    if (toldUnavailable_ != e.what()) {
      kLog.warning("config box not available", std::string(e.what()));
      toldUnavailable_ = e.what();
    }
    co_return nullptr;
  }
  toldUnavailable_.clear();
  if (!proxy) co_return nullptr;
  if (proxy != proxy_) {
    proxy_ = proxy;
    box_ = wrap(proxy);
  }
  if (session_) co_return session_;  // moved: it forwards, and its watches live there
  co_return box_;
}

rt::Task<bool> ZelvatConfigSource::tryRealBoxAgain() {
  if (session_ && session_->moved()) co_return true;
  ZelvatHelper::BoxPtr proxy;
  try {
    auto opening = ZelvatHelper::instance().config();
    proxy = co_await opening;
  } catch (const std::exception& e) {
    kLog.warning("config box still not available", std::string(e.what()));
    co_return false;
  }
  if (!proxy) co_return false;
  if (proxy != proxy_) {
    proxy_ = proxy;
    box_ = wrap(proxy);
  }
  if (session_) {
    auto moving = session_->moveTo(box_);
    co_await moving;
  }
  co_return true;
}

namespace {

// Whether the worker may decide on its stored configuration now: not while
// the keyring's prompt is open, nor while a keyring stays locked over
// stored settings (they are not absent: the boot waits for "Try again").
bool keyAnsweredNow(const BoxKeyGate& gate) {
  const BoxKeyState state = gate.state();
  if (state == BoxKeyState::available) return !ZelvatConfigSource::instance().onSession();
  return state != BoxKeyState::asking && !gate.storedValuesBehind();
}

}  // namespace

rt::Task<void> configKeyAnswered() {
  auto asking = currentConfigBox();
  (void)co_await asking;
  BoxKeyGate& gate = BoxKeyGate::instance();
  std::weak_ptr<rt::Worker> worker = rt::Worker::currentShared();
  for (;;) {
    // The gate tells on the asking thread; listened to before looking, so
    // no change falls between the look and the wait.
    rt::Completer<void> changed;
    const int listener = gate.addListener([worker, changed] {
      if (auto w = worker.lock()) w->post([changed] { changed.complete(); });
    });
    if (gate.state() == BoxKeyState::available && ZelvatConfigSource::instance().onSession()) {
      // Unlocked after a failure: the stored settings, not the session's.
      gate.removeListener(listener);
      auto moving = ZelvatConfigSource::instance().tryRealBoxAgain();
      const bool moved = co_await moving;
      if (!moved || !ZelvatConfigSource::instance().onSession()) co_return;
      auto pausing = rt::delay(std::chrono::milliseconds(200));  // another move of this worker is under way
      co_await pausing;
      continue;
    }
    if (keyAnsweredNow(gate)) {
      gate.removeListener(listener);
      co_return;
    }
    auto waiting = changed.task();
    co_await waiting;
    gate.removeListener(listener);
  }
}
