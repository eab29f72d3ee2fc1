/*
 * Joins fetching, reading, merging and storing into the provisioning runs. One path fetches a
 * document, lays it over the stored configuration, stores the result and then sweeps the contact
 * pictures. The other path stops after the merge and hands the resulting Config back, leaving the
 * storing to its caller. Storing goes through a queue held per thread.
 */
#include "provisioning/provisioning_service.h"

#include <memory>

#include "config/cfg_tools.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "provisioning/check_sync.h"
#include "provisioning/contact_image_sweep.h"
#include "provisioning/local_provisioning.h"
#include "provisioning/provisioning_answer.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/provisioning_fetch.h"
#include "provisioning/provisioning_request.h"
#include "provisioning/settings_merge.h"
#include "provisioning/written_settings.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

rt::Task<bool> mergeAndStore(ProvisioningDocument document, bool sweep) {
  auto laying = layOverStored(std::move(document));
  Config config = co_await laying;
  // Storing comes before the sweep, so a failed store returns early and no pictures are deleted
  // for contacts that were not saved.
  auto storing = CfgTools::store(config);
  bool stored = co_await storing;
  if (!stored) {
    // Without a config box nothing was written; the run did not provision.
    kLog.warning("provisioned configuration could not be stored");
    co_return false;
  }
  if (sweep) {
    auto sweeping = sweepImages(config.contacts);
    co_await sweeping;
  }
  co_return true;
}

rt::Task<std::optional<Config>> fetchConfig(net::HttpRequest request, bool throwOnHttp) {
  auto fetching = fetchDocument(std::move(request), throwOnHttp);
  std::optional<ProvisioningDocument> document = co_await fetching;
  if (!document) co_return std::nullopt;
  auto laying = layOverStored(std::move(*document));
  Config config = co_await laying;
  co_return config;
}

}  // namespace

rt::SequentialTaskQueue& provisioningQueue() {
  // Being thread_local, the queue orders steps added on the same thread; different threads each
  // have their own.
  thread_local rt::SequentialTaskQueue queue;
  return queue;
}

rt::Task<std::optional<ProvisioningDocument>> fetchDocument(net::HttpRequest request, bool throwOnHttp) {
  std::optional<net::HttpResponse> response;
  try {
    // Just network failures are caught here; other exceptions go to the caller whatever
    // throwOnHttp says.
    auto fetching = fetchWithRetry(std::move(request));
    response = co_await fetching;
  } catch (const net::HttpError&) {
    // Logged by fetchWithRetry after the last attempt.
    if (throwOnHttp) throw;
    co_return std::nullopt;
  }
  ProvisioningAnswer answer = readProvisioningAnswer(*response);
  if (answer.hasDocument()) co_return std::move(*answer.document);
  // With throwOnHttp false, a 404 gives none, but a 200 whose JSON cannot be parsed still throws
  // ProvisioningDocumentError.
  if (throwOnHttp || answer.isDocumentError()) answer.throwIfFailed();
  co_return std::nullopt;
}

rt::Task<Config> layOverStored(ProvisioningDocument document) {
  auto reading = Config::fromMemory();
  Config config = co_await reading;
  co_return layOver(config, document);
}

rt::Task<bool> storeDocument(ProvisioningDocument document, bool sweepImages) {
  // The stored configuration is read inside the queued step, not before it, so the merge starts
  // from what is stored when the step runs. The lambda is mutable because it moves its document
  // out, and so it can serve for one run.
  auto step = provisioningQueue().add([document = std::move(document), sweepImages]() mutable {
    return mergeAndStore(std::move(document), sweepImages);
  });
  co_return co_await step;
}

rt::Task<bool> performProvisioning(Provisioning provisioning, bool throwOnHttp) {
  // Without both credentials no request is sent and the result is false, even when throwOnHttp is
  // set.
  if (provisioning.username.empty() || provisioning.password.empty()) co_return false;
  auto fetching = fetchDocument(buildProvisioningRequest(provisioning.username, provisioning.password), throwOnHttp);
  std::optional<ProvisioningDocument> document = co_await fetching;
  if (!document) co_return false;
  auto storing = storeDocument(std::move(*document), true);
  co_return co_await storing;
}

rt::Task<std::optional<Config>> fetchProvisioningConfig(std::string username, std::string password,
                                                        bool throwOnHttp) {
  auto fetching = fetchConfig(buildProvisioningRequest(username, password), throwOnHttp);
  co_return co_await fetching;
}

rt::Task<std::optional<Config>> fetchUrl(std::string uri, bool throwOnHttp) {
  auto fetching = fetchConfig(buildCheckSyncRequest(uri), throwOnHttp);
  co_return co_await fetching;
}

rt::Task<Config> loadLocalProvFile(std::filesystem::path file) {
  // An unreadable file throws before the merge begins, and the merged configuration is returned
  // without being stored.
  auto laying = layOverStored(readLocalProvisioningFile(file));
  co_return co_await laying;
}

}  // namespace provisioning
