#pragma once
// The start of the SIP worker. The main worker has "callControlPort"
// registered and then spawns the worker; the worker loads its texts, runs
// its own start-up (logging, configuration and store), creates its front
// and awaits the front's init. An error that nothing else catches on the
// SIP worker is logged SEVERE "Unexpected crash: " and the worker goes on.
#include <memory>
#include <optional>
#include <string>

#include "runtime/ports.h"
#include "runtime/task.h"
#include "runtime/worker.h"

struct PjStartMessage {
  std::optional<std::string> countryCode;
  std::string languageCode;
  // The engine's background-channel token: the desktop has none.
  std::optional<std::string> token;
};

// The SIP worker's entry; runs on that worker. `basePath`: the folder of the
// box files (the application-support folder when none).
rt::Task<void> pjIsolate(PjStartMessage start, std::optional<std::string> basePath = std::nullopt);

// On the main worker: registers `callControlPort` under "callControlPort"
// (a taken name is freed and registration retried every 200 ms), then
// spawns the SIP worker with the main worker's language and country.
// Completes once the worker is spawned, not when it is ready.
rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(rt::SendPort callControlPort,
                                                   std::optional<std::string> basePath = std::nullopt);
// The same with a port of its own under "callControlPort" that only logs
// what reaches it, until call control owns the name.
rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(std::optional<std::string> basePath = std::nullopt);

// Drops the SIP worker's front; run on that worker before it stops.
void stopPjIsolate();
