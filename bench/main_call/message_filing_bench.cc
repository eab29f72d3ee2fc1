// Received text messages filed into one conversation of the "messages" box,
// as call control files them: MessageHelper::append on a main worker, the
// box on a real storage worker in a private folder.
//
// A filing reads the conversation's whole list, looks for the message's id
// in it, stores the whole list again (one frame holding every message) and
// then counts the unread messages of every conversation. Its cost therefore
// grows with the conversation, and the box file keeps the stale copies of
// the list until the store compacts it. The counters say how much:
//   cpu_us_first, _quarter,    processor time (all threads) per message over
//   _half, _last               100 messages from the start, a quarter, half
//                              way and at the end
//   get_ms, put_ms, count_ms   at the end: one read of the list, one write
//                              of it, one unread count, each alone
//   box_max_MB, text_MB        the box file's largest size during the run,
//                              and the text filed
//
//   build/bin/message_filing_bench
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "helper/message_helper.h"
#include "logging/logger.h"
#include "pj/call_services.h"
#include "pj/types/named_uri.h"
#include "store_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uintmax_t boxFilesSize(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("messages.", 0) == 0) total += entry.file_size(error);
  }
  return total;
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t count) {
  count = std::min(count, values.size() - from);
  return std::accumulate(values.begin() + from, values.begin() + from + count, 0.0) / static_cast<double>(count);
}

// Times `makeTask` on the worker: processor time of the process, in ms.
template <typename F>
double cpuMillisOf(ScopedWorker& worker, F makeTask) {
  const double before = processCpuSeconds();
  awaitOn(*worker, std::move(makeTask));
  return (processCpuSeconds() - before) * 1000;
}

// Arguments: messages filed, bytes of text per message.
void BM_FileIntoOneConversation(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  const std::string text(static_cast<std::size_t>(state.range(1)), 'x');
  const pj::NamedUri sender = *pj::NamedUri::parse1("\"Bob\" <sip:bob@pbx.example>");
  const std::string key = sender.uri->userAtHost();
  for (auto _ : state) {
    store_test::stopStorageWorker();
    TempDir folder;
    ScopedWorker main("main");
    const std::string path = folder.path().string();
    runOn(*main, [path] {
      // The worker has no log of its own here: its lines would go to stderr.
      logging::setWorkerLevel(logging::Level::WARNING);
      pj::CallServices::instance().reset();
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, 5s));
    });
    std::vector<double> cpu(messages);
    std::vector<double> wall(messages);
    std::uintmax_t largest = 0;
    for (std::size_t i = 0; i < messages; ++i) {
      const std::string id = "id-" + std::to_string(i);
      const double startCpu = processCpuSeconds();
      const double startWall = steadySeconds();
      awaitOn(*main, [&sender, id, &text] { return MessageHelper::instance().append(sender, id, text); });
      cpu[i] = processCpuSeconds() - startCpu;
      wall[i] = steadySeconds() - startWall;
      largest = std::max(largest, boxFilesSize(folder.path()));
    }
    // The parts of one filing, each alone, at the conversation's full length.
    auto stored = std::make_shared<zelvat::Value>();
    const double getMs = cpuMillisOf(main, [key, stored]() -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      auto reading = box->get(zelvat::Key(key));
      *stored = co_await reading;
    });
    const double putMs = cpuMillisOf(main, [key, stored]() -> rt::Task<void> {
      auto opening = ZelvatHelper::instance().messages();
      auto box = co_await opening;
      auto storing = box->put(zelvat::Key(key), *stored);
      co_await storing;
    });
    const double countMs = cpuMillisOf(main, []() -> rt::Task<void> {
      auto counting = MessageHelper::instance().getUnreadMessageCount();
      auto counts = co_await counting;
      benchmark::DoNotOptimize(counts);
    });
    runOn(*main, [] { pj::CallServices::instance().reset(); });
    const std::size_t window = std::min<std::size_t>(100, messages);
    state.counters["cpu_us_first"] = mean(cpu, 0, window) * 1e6;
    state.counters["cpu_us_quarter"] = mean(cpu, messages / 4, window) * 1e6;
    state.counters["cpu_us_half"] = mean(cpu, messages / 2, window) * 1e6;
    state.counters["cpu_us_last"] = mean(cpu, messages - window, window) * 1e6;
    state.counters["wall_us_first"] = mean(wall, 0, window) * 1e6;
    state.counters["wall_us_last"] = mean(wall, messages - window, window) * 1e6;
    state.counters["get_ms"] = getMs;
    state.counters["put_ms"] = putMs;
    state.counters["count_ms"] = countMs;
    state.counters["box_max_MB"] = static_cast<double>(largest) / 1e6;
    state.counters["text_MB"] = static_cast<double>(messages * text.size()) / 1e6;
  }
  store_test::stopStorageWorker();
}

BENCHMARK(BM_FileIntoOneConversation)
    ->Args({500, 1000})
    ->Args({1000, 1000})
    ->Args({2000, 1000})
    ->Args({2000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
