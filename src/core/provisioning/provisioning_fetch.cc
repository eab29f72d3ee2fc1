/*
 * Sends a request through a replaceable sender and decides, from the exception type alone, whether
 * a failure earns another attempt. An answer with an error status is returned like any other and
 * is not retried here.
 */
#include "provisioning/provisioning_fetch.h"

#include "logging/logger.h"
#include "net/http_client.h"
#include "runtime/async.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpError& e) {
    return std::string("HttpError(") + net::httpErrorKindName(e.kind()) + "): " + e.what();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "Exception: unknown";
  }
}

}  // namespace

std::optional<rt::Duration> retryDelayAfter(int failedAttempts) {
  if (failedAttempts == 1) return rt::Duration(1000);
  return std::nullopt;
}

// Rethrowing is how the type held in an exception_ptr is found out; an HttpError of whatever kind
// counts as retryable.
bool isRetryableFetchError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpError&) {
    return true;
  } catch (...) {
    return false;
  }
}

rt::Task<net::HttpResponse> fetchWithRetry(net::HttpRequest request, HttpSender send) {
  if (!send) send = [](net::HttpRequest r) { return net::HttpClient::send(std::move(r)); };
  int failed = 0;
  while (true) {
    std::exception_ptr error;
    // The request is passed as a copy, so it is still whole for the next attempt.
    try {
      // Named locals: GCC 12 mishandles temporaries inside co_await.
      rt::Task<net::HttpResponse> attempt = send(request);
      net::HttpResponse response = co_await attempt;
      co_return response;
    } catch (...) {
      // co_await is not allowed inside a catch handler, so the error is kept and the pause happens
      // after the block.
      error = std::current_exception();
    }
    if (!isRetryableFetchError(error)) std::rethrow_exception(error);
    std::optional<rt::Duration> pause = retryDelayAfter(++failed);
    if (!pause) {
      kLog.info("could not be fetched, with exception: " + describe(error));
      std::rethrow_exception(error);
    }
    rt::Task<void> wait = rt::delay(*pause);
    co_await wait;
  }
}

}  // namespace provisioning
