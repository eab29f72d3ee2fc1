#pragma once
// The worker's "config" box, reached through its store helper, as the
// configuration code sees it (ConfigBox): values are decoded into section
// objects, StoredMap and texts and encoded back (config/config_box_value.h),
// and a watch of one key is live when listen() completes.
//
//   setConfigBoxSource(&ZelvatConfigSource::instance());   // once per worker
//
// When the helper cannot give the box (no store), configBox() yields none
// after a WARNING, so the configuration behaves as without a store; the next
// call asks the helper again. While the keyring's prompt is open it yields
// none too, said once at INFO: waiting for the user is expected. When the
// secret service failed, it yields the session's box (session_config_box.h)
// from then on: the configuration works for this session and never reaches
// the disk; tryRealBoxAgain() moves it to the real box once the secret
// service answers (the user tried again).
#include <memory>
#include <string>

#include "config/config_box.h"
#include "helper/session_config_box.h"
#include "helper/zelvat_helper.h"

class ZelvatConfigSource : public ConfigBoxSource {
 public:
  // The calling worker's source, made on first use.
  static ZelvatConfigSource& instance();
  rt::Task<std::shared_ptr<ConfigBox>> configBox() override;
  // Asks the helper for the real box again and, given it, moves the
  // session's box there; true when the worker runs on the real box.
  rt::Task<bool> tryRealBoxAgain();
  bool onSession() const { return session_ && !session_->moved(); }
  // The keyring asks the user (its prompt is open) and this worker's ask
  // already waited for it: configBox() gives none at once until it answers.
  bool awaitsUser() const override;

  // The ConfigBox view of an open box proxy.
  static std::shared_ptr<ConfigBox> wrap(ZelvatHelper::BoxPtr box);

 private:
  ZelvatConfigSource() = default;
  ZelvatHelper::BoxPtr proxy_;
  std::shared_ptr<ConfigBox> box_;
  std::shared_ptr<SessionConfigBox> session_;
  // The wait for the keyring was told (once per wait, not per ask).
  bool toldWaiting_ = false;
  // The last cause of a failed opening that was told.
  std::string toldUnavailable_;
};

// Completes on the calling worker once the secret service has answered the
// worker's first ask for its box, or at once when it is not asking: while
// the keyring's prompt is open, decisions that need the stored
// configuration (start-up provisioning, the setup page) wait for the user.
// A keyring that stayed locked over stored settings keeps them waiting too
// (until "Try again" unlocks it and the worker runs on the stored box): a
// locked keyring is never a first start.
rt::Task<void> configKeyAnswered();
