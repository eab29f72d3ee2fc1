#pragma once
// A directory's JSON answer decoded without holding the worker's loop: a
// page of contacts may be as large as the HTTP client takes (32 MiB), which
// the parser needs seconds for, and the main worker's loop is the GTK
// thread's. A large answer is read on a thread of its own (as the contacts
// cache analyses a large list); a small one at once.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "helper/json.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace contacts {

// Answers at least this long are decoded off the worker (a few ms of
// parsing).
inline constexpr std::size_t kDecodeOffWorkerFrom = 64 * 1024;

// The decoded object; none for text that is no JSON object or that the
// bounded reader refuses (told on `log`, from the worker).
inline rt::Task<std::optional<Json>> decodeDirectoryAnswer(std::string body, const logging::Logger& log) {
  helper::JsonReading reading;
  if (body.size() >= kDecodeOffWorkerFrom && rt::Worker::current()) {
    auto decoding = rt::runBlocking([body = std::move(body)] { return helper::readJson(body); });
    reading = co_await decoding;
  } else {
    reading = helper::readJson(body);
  }
  if (!reading.refusal.empty()) log.warning("JSON document refused: " + reading.refusal);
  if (!reading.value || !reading.value->is_object()) co_return std::nullopt;
  co_return std::move(reading.value);
}

}  // namespace contacts
