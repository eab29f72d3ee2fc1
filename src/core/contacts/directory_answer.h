#pragma once
// A directory's answer read without holding the worker's loop: a page of
// contacts may be as large as the HTTP client takes (32 MiB), which a
// parser needs seconds for, and the main worker's loop is the GTK thread's.
// A large answer is decoded, and its contacts read and bounded, on a thread
// of its own (as the contacts cache prepares a large list); a small one at
// once.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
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

// `read()` off the worker (on a thread of its own) for an answer of
// `size` bytes or more, else at once.
template <class F>
rt::Task<std::invoke_result_t<F>> readAnswer(std::size_t size, F read) {
  if (size >= kDecodeOffWorkerFrom && rt::Worker::current()) {
    auto reading = rt::runBlocking(std::move(read));
    co_return co_await reading;
  }
  co_return read();
}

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

// The JSON object of an answer and what `read` makes of it, both off the
// worker for a large answer (the decoded tree is freed there too); none for
// text that is no JSON object or that the bounded reader refuses (told on
// `log`, from the worker).
template <class F>
auto readDirectoryAnswer(std::string body, const logging::Logger& log, F read)
    -> rt::Task<std::optional<std::invoke_result_t<F, Json&>>> {
  using T = std::invoke_result_t<F, Json&>;
  const std::size_t size = body.size();
  auto reading = readAnswer(size, [body = std::move(body), read = std::move(read)]() mutable {
    std::pair<std::string, std::optional<T>> out;
    helper::JsonReading decoded = helper::readJson(body);
    out.first = std::move(decoded.refusal);
    if (decoded.value && decoded.value->is_object()) out.second = read(*decoded.value);
    return out;
  });
  auto [refusal, value] = co_await reading;
  if (!refusal.empty()) log.warning("JSON document refused: " + refusal);
  co_return std::move(value);
}

}  // namespace contacts
