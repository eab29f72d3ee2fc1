/*
 * Translates the key gate's state into the notice the window shows. Gate changes arrive on the
 * thread that made them and are posted to the worker that created the model, where refresh()
 * compares the kinds and notifies only on a difference. tryAgain() lifts the refusal and asks
 * again.
 */
#include "ui/keyring/keyring_notice_model.h"

#include "helper/box_key_gate.h"
#include "helper/zelvat_config_box.h"
#include "logging/logger.h"
#include "runtime/worker.h"

namespace {
const logging::Logger kLog("KeyringNotice");

KeyringNoticeModel::Kind kindNow() {
  auto& gate = BoxKeyGate::instance();
  switch (gate.state()) {
    case BoxKeyState::refused:
      return KeyringNoticeModel::Kind::unavailable;
    case BoxKeyState::asking:
      // Asking alone shows nothing; the notice appears only when the user has something to do.
      return gate.waitingForUser() ? KeyringNoticeModel::Kind::waiting : KeyringNoticeModel::Kind::none;
    default:
      return KeyringNoticeModel::Kind::none;
  }
}
}  // namespace

KeyringNoticeModel::KeyringNoticeModel() {
  kind_ = kindNow();
  std::weak_ptr<bool> alive = alive_;
  // Held weakly: the listener does not keep the worker alive, and a change after the worker is
  // gone is dropped.
  std::weak_ptr<rt::Worker> worker = rt::Worker::currentShared();
  // The gate tells on the thread that changed it: the model follows on its own worker.
  listener_ = BoxKeyGate::instance().addListener([this, alive, worker] {
    if (auto w = worker.lock()) {
      w->post([this, alive] {
        // The model may have been destroyed between the post and this run.
        if (alive.lock()) refresh();
      });
    }
  });
}

KeyringNoticeModel::~KeyringNoticeModel() {
  *alive_ = false;
  BoxKeyGate::instance().removeListener(listener_);
}

std::string KeyringNoticeModel::text(const S& texts) const {
  switch (kind_) {
    case Kind::waiting:
      return texts.keyringWaiting();
    case Kind::unavailable:
      return texts.keyringUnavailable();
    case Kind::none:
      break;
  }
  return "";
}

void KeyringNoticeModel::tryAgain() {
  if (kind_ != Kind::unavailable) return;
  kLog.info("the user tries the secret service again");
  // Must precede the new attempt, since the gate is in the refused state here.
  BoxKeyGate::instance().allowAsking();
  auto asking = ZelvatConfigSource::instance().tryRealBoxAgain();
  asking.ignoreError();
  refresh();
}

void KeyringNoticeModel::refresh() {
  Kind now = kindNow();
  if (now == kind_) return;
  kind_ = now;
  notify(KeyringNoticeEvent{KeyringNoticeChange::kind});
}
