/*
 * Builds the callback that connects a worker to the store: it waits for the storage worker where
 * needed, initialises the store front and then registers the record adapters.
 */
#include "helper/zelvat_init.h"

#include "config/zelvat_registrar.h"
#include "helper/path_helper.h"
#include "logging/logger.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/isolate/storage_worker_start.h"

namespace {
const logging::Logger kLog("InitHelper");

// The type id the store writes for CallData: present once registered.
constexpr int kCallDataStoredTypeId = 4 + 32;

rt::Task<void> initZelvat(IsolateId worker, std::optional<std::string> basePath, rt::Duration storageWait) {
  const std::string path = basePath ? *basePath : getBasePath();
  if (worker != IsolateId::pj) co_await zelvat::waitForStorageWorker(storageWait);
  kLog.fine("init zelvat");
  auto& store = zelvat::IsolatedZelvat();
  auto initialising = store.init(path);
  // A failed connect throws here, before any adapter is registered, and the helper may run the
  // callback again.
  co_await initialising;
  // A retry after a failed connect must not register twice.
  if (!store.registry().findAdapterForTypeId(kCallDataStoredTypeId)) IsolatedZelvatRegistrar::registerAdapters(store);
}
}  // namespace

ZelvatHelper::InitCallback makeZelvatInitCallback(IsolateId worker, std::optional<std::string> basePath,
                                                  rt::Duration storageWait) {
  // Captured by value, because the callback runs after this function has returned.
  return [worker, basePath, storageWait] { return initZelvat(worker, basePath, storageWait); };
}
