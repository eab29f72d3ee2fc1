#pragma once
// Provisioning runs: fetch a configuration document, lay it over the stored
// configuration and store the result whole.
//
//   auto running = provisioning::performProvisioning(section);       // false on failure;
//   bool ok = co_await running;                                       // throwOnHttp=true: setup page
//   auto fetching = provisioning::fetchUrl(url);
//   std::optional<Config> c = co_await fetching;
//   auto loading = provisioning::loadLocalProvFile(path);             // not stored
//   Config local = co_await loading;
//
// A failed run stores nothing: no answer, an HTTP error, a redirect (never
// followed) and a content type other than JSON, YAML or XML all count as
// failures. Reading the stored configuration, merging and storing happen in
// one step of the worker's provisioning queue, so two runs on a worker never
// interleave their writes; the later run's result wins.
//
// Everything runs on the calling worker (the main worker; the SIP worker for
// a check-sync notice when call control is unreachable).
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/provisioning_section.h"
#include "net/http_types.h"
#include "provisioning/provisioning_document.h"
#include "runtime/async.h"
#include "runtime/task.h"

namespace provisioning {

// The calling worker's queue of merge-and-store steps.
rt::SequentialTaskQueue& provisioningQueue();

// Fetches the configuration with the section's user name and password and
// stores it, then brings the cached contact pictures in line. False without
// a user name or password (no request), when the fetch fails, or when the
// store is unavailable. With `throwOnHttp` the failure is thrown instead:
// net::HttpError when no answer came after the retry, ProvisioningException
// (status code, reason) for an answer that is no configuration. A body that
// cannot be read (ProvisioningDocumentError) or a document of the wrong
// shape (ConfigFormatError) is always thrown; nothing is stored then.
rt::Task<bool> performProvisioning(Provisioning provisioning, bool throwOnHttp = false);

// The provisioning service's configuration for these credentials laid over
// the stored configuration (not stored), or none on failure.
rt::Task<std::optional<Config>> fetchProvisioningConfig(std::string username, std::string password,
                                                        bool throwOnHttp = false);

// GET of `uri` (no redirects, one retry after 1 s): the stored configuration
// with the answer laid over it, or none (failures as above). Not stored.
rt::Task<std::optional<Config>> fetchUrl(std::string uri, bool throwOnHttp = false);

// The document of one request's answer, or none when the run failed (or the
// failure thrown with `throwOnHttp`). Unreadable bodies are always thrown.
rt::Task<std::optional<ProvisioningDocument>> fetchDocument(net::HttpRequest request, bool throwOnHttp);

// A local provisioning file laid over the stored configuration; not stored.
// Throws ProvisioningDocumentError / ConfigFormatError.
rt::Task<Config> loadLocalProvFile(std::filesystem::path file);

// The stored configuration with `document` laid over it: JSON and YAML maps
// are filled onto it, settings XML is merged with applyXml.
rt::Task<Config> layOverStored(ProvisioningDocument document);

// In one step of the queue: reads the stored configuration, lays `document`
// over it, stores the result and (with `sweepImages`) brings the contact
// pictures in line. CfgTools::store's result.
rt::Task<bool> storeDocument(ProvisioningDocument document, bool sweepImages);

}  // namespace provisioning
