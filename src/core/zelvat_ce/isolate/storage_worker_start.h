#pragma once
// Finding the storage worker by its registered name, and starting it when
// nobody has. Starts are guarded process-wide, so two workers that find no
// storage worker at the same moment start only one; the other waits for the
// name. Every wait has a limit and ends with a logged error the caller sees.
#include <memory>

#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace zelvat {

// The registered storage worker's port; starts the storage worker when no
// port is registered. `waitLimit` bounds the wait for a start under way in
// another worker.
rt::Task<rt::SendPort> findOrStartStorageWorker(rt::Duration waitLimit);

// Starts a storage worker, registers its port under "_zelvat_isolate" (in
// place of any earlier mapping) and removes that mapping again when the
// worker ends.
rt::Task<rt::SendPort> startStorageWorker();

// Waits until a port is registered under "_zelvat_isolate", looking every
// 250 ms and logging at FINE while it waits. After `limit` it logs SEVERE and
// fails with ZelvatError.
rt::Task<void> waitForStorageWorker(rt::Duration limit);

// The storage worker started by this process, while it runs (null otherwise).
std::shared_ptr<rt::Worker> runningStorageWorker();

// Removes the name mapping when it still names `port` (a port found dead).
void forgetStorageWorkerPort(rt::SendPort port);

}  // namespace zelvat
