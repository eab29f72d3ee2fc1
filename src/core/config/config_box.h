#pragma once
// The configuration's view of the "config" box. Each worker that uses the
// configuration installs one ConfigBoxSource (the worker's store helper);
// until then, and whenever the source gives no box, the configuration
// behaves as without a store: reads yield defaults or nothing, writes fail.
//
// All calls are made on, and complete on, the worker that installed the
// source. Values are copies: a value put is not shared with the caller, a
// value got belongs to the caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_value.h"
#include "runtime/clock.h"
#include "runtime/task.h"

// A watch of one key; events stop once cancel() has been asked.
class ConfigWatch {
 public:
  virtual ~ConfigWatch() = default;
  virtual rt::Task<void> cancel() = 0;
};

class ConfigBox {
 public:
  virtual ~ConfigBox() = default;
  // The value under `key`; none when the key has no entry.
  virtual rt::Task<std::optional<ConfigValue>> get(std::string key) = 0;
  virtual rt::Task<void> put(std::string key, ConfigValue value) = 0;
  // Calls `onChange` on this worker after every stored change (put or
  // delete) of `key` made by any worker. Events flow once the task completes.
  virtual rt::Task<std::shared_ptr<ConfigWatch>> listen(std::string key, std::function<void()> onChange) = 0;
};

class ConfigBoxSource {
 public:
  virtual ~ConfigBoxSource() = default;
  // The worker's config box, none when the store is unavailable.
  virtual rt::Task<std::shared_ptr<ConfigBox>> configBox() = 0;
  // True while the box waits for the user (the keyring's prompt is open):
  // asking again meanwhile only gives none again.
  virtual bool awaitsUser() const { return false; }
};

// The calling worker's source (thread-local); none until one is installed.
ConfigBoxSource* configBoxSource();
// Installs the calling worker's source (none removes it). The source must
// live until it is replaced.
void setConfigBoxSource(ConfigBoxSource* source);
// The calling worker's config box, none without a source or box.
rt::Task<std::shared_ptr<ConfigBox>> currentConfigBox();
// Whether the calling worker's box waits for the user: an expected state,
// in which missing settings are no fault to warn of.
bool configBoxAwaitsUser();

// Completes with the calling worker's config box once its source gives one:
// the secret service may answer late (a slow or locked keyring) or get its
// key back later. Asks again after pauses that grow from `first` to `max`;
// one round of asking per worker serves every caller.
struct ConfigBoxRetry {
  rt::Duration first{std::chrono::seconds(5)};
  rt::Duration max{std::chrono::seconds(60)};
};
rt::Task<std::shared_ptr<ConfigBox>> configBoxWhenAvailable();
// Sets the calling worker's pauses (tests shorten them).
void setConfigBoxRetry(ConfigBoxRetry retry);
// Ends the calling worker's current pause: the source is asked at once (the
// secret service has answered meanwhile).
void askConfigBoxAgainNow();
