#pragma once
// The store and configuration part of a worker's start-up, run by the main
// worker and the SIP worker for themselves: the store helper gets its
// initialisation callback, the configuration reads and writes the worker's
// "config" box, and the worker's Settings and log settings start listening.
//
//   initWorkerConfig(IsolateId::pj);    // SIP worker: starts the storage worker
//   initWorkerConfig(IsolateId::main);  // main worker: waits for it
//
// Nothing is awaited here: the first box access connects (Settings'
// listening makes one at once), and Settings::instance().ready() and
// LogSettingsListener::instance().ready() complete once their sections are in.
#include <chrono>
#include <optional>
#include <string>

#include "helper/data_types.h"
#include "runtime/clock.h"

// `basePath`: the folder of the box files (the application-support folder
// when none); `storageWait`: how long a worker other than the SIP worker
// waits for the storage worker.
void initWorkerConfig(IsolateId worker, std::optional<std::string> basePath = std::nullopt,
                      rt::Duration storageWait = std::chrono::seconds(60));
