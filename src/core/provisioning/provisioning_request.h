#pragma once
// The request to the provisioning service: an HTTPS GET of
// https://<host>:<port>/provdata/?username=...&password=... . The service
// wants the credentials in the query; the HTTP client never logs it.
#include <string>

#include "net/http_types.h"
#include "provisioning/service_settings.h"

namespace provisioning {

net::HttpRequest buildProvisioningRequest(const std::string& username, const std::string& password,
                                          const std::string& host = provisioningHost(),
                                          int port = provisioningPort());

}  // namespace provisioning
