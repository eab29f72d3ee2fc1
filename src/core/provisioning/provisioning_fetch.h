#pragma once
// Fetching a provisioning answer with one retry: when the first attempt
// brings no answer (the connection or TLS failed, a timeout), the request is
// sent once more after 1 second; when that fails too, the failure is logged
// at INFO and passed on. Errors that are no network failure (a request that
// cannot be sent) are passed on at once.
#include <exception>
#include <functional>
#include <optional>

#include "net/http_types.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace provisioning {

using HttpSender = std::function<rt::Task<net::HttpResponse>(net::HttpRequest)>;

// The pause before the next attempt after `failedAttempts` failed ones;
// none when no attempt is left (two attempts in all).
std::optional<rt::Duration> retryDelayAfter(int failedAttempts);

// True for failures worth another attempt (no answer from the network).
bool isRetryableFetchError(std::exception_ptr error);

// The answer, whatever its status. `send` defaults to the HTTP client; the
// pause runs on the process clock. Call on a worker.
rt::Task<net::HttpResponse> fetchWithRetry(net::HttpRequest request, HttpSender send = {});

}  // namespace provisioning
