#pragma once
// The store part of a worker's start-up: the initialisation callback that
// the worker's start-up code hands to its ZelvatHelper, which runs it once
// before opening its first box.
//
// The callback takes the base path (the application-support folder unless
// one is given). The SIP worker connects at once and starts the storage
// worker when nobody has; every other worker first waits until the storage
// worker's port "_zelvat_isolate" is registered (at most `storageWait`).
// Then it connects the worker's store front and registers all record
// adapters on it. Its failures reach the helper, which hands them to the
// callers waiting for a box.
#include <optional>
#include <string>

#include "helper/data_types.h"
#include "helper/zelvat_helper.h"

ZelvatHelper::InitCallback makeZelvatInitCallback(IsolateId worker, std::optional<std::string> basePath = std::nullopt,
                                                  rt::Duration storageWait = std::chrono::seconds(60));
