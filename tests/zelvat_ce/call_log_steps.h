#pragma once
// Steps of the tests that drive the call log through the application's
// store helper (on a worker whose store front is set up): calls with fixed
// start times, their frames as the store writes them, adding and listing
// calls, and the banners the main window shows.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "config/zelvat_registrar.h"
#include "helper/zelvat_helper.h"
#include "ui/navigator.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat_test {

// Key and remote party of each call, as the call-log view lists them.
using Listing = std::vector<std::pair<int64_t, std::string>>;

inline std::string uriOf(int call) {
  return "\"Caller " + std::to_string(call) + "\" <sip:" + std::to_string(call) + "@pbx>";
}

// Calls with fixed start times, so that their frames can be made here too.
inline CallData callOf(int call, std::string uri) {
  CallData c(std::move(uri), Direction::incoming);
  c.start = 1700000000000 + int64_t{call} * 1000;
  return c;
}

// The frame the store writes for a call, made with the application's adapters.
inline std::vector<uint8_t> frameOf(int64_t key, const CallData& call) {
  static const zelvat::TypeRegistryImpl registry = [] {
    zelvat::TypeRegistryImpl r;
    IsolatedZelvatRegistrar::registerAdapters(r);
    return r;
  }();
  zelvat::BinaryWriterImpl writer(registry);
  writer.writeFrame(zelvat::Frame(zelvat::Key(key), toStoredValue(call)), std::nullopt);
  return writer.toBytes();
}

// Coroutines take their inputs by value.
inline rt::Task<void> storeCalls(std::vector<CallData> calls) {
  auto log = co_await ZelvatHelper::instance().callLog();
  for (const auto& call : calls) {
    auto adding = log->add(toStoredValue(call));
    (void)co_await adding;
  }
}

inline rt::Task<Listing> listCalls() {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto reading = log->toMap();
  zelvat::Entries entries = co_await reading;
  Listing calls;
  for (const auto& [key, value] : entries) calls.emplace_back(key.asInt(), fromStoredValue<CallData>(value)->uri);
  co_return calls;
}

inline rt::Task<int64_t> addCall(std::string uri) {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto adding = log->add(toStoredValue(CallData(uri, Direction::outgoing)));
  co_return co_await adding;
}

// The banners the main window shows now (on the worker of its navigator).
inline std::vector<std::string> bannerTexts() {
  std::vector<std::string> texts;
  for (const auto& toast : navigatorKey().toasts()) texts.push_back(toast.text);
  return texts;
}

}  // namespace zelvat_test
