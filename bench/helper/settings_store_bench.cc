// What measuring the settings costs a store (CfgTools::store measures the
// settings XML that every store of a section, a star or a contact would
// write against the readers' bounds): settings of N starred directory
// contacts with 4,096-byte ids, the most the settings hold near 440 of them
// (2 MiB of settings XML). Each part of the measure on its own, and whole.
//
//   build/bin/settings_store_bench [--benchmark_filter=<part>]
//
// Measured on the shared 8-core machine (-O2) beside other builds and tests,
// 10 stars (51 KB of settings XML) / 440 stars (2.09 MB):
//   writeXml (the settings XML)          0.35 ms / 34 ms
//   boundsOfXml (the readers' count)     0.01 ms / 0.35 ms
//   readBack (the XML-to-map reading)    0.35 ms / 13 ms
//   wholeMeasure (settingsRefusal)       0.57 ms / 37 ms
// (the text check for a NUL dumped the whole map as JSON first: 46 ms at
// 440 stars before it walked the texts instead). A store near the bound
// costs the worker about twice the whole measure (the settings read and
// copied); real settings of a few dozen KB about a millisecond.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "config/settings_bounds.h"
#include "config/storable_texts.h"
#include "morvane/xml2map.h"

namespace {

Config starred(int stars) {
  Config config;
  for (int i = 0; i < stars; ++i) {
    LocalContact star;
    star.uuid = "star-" + std::to_string(i);
    star.extensionOf = ContactType::outlook;
    std::string id = "AAMk" + std::to_string(i) + "-";
    id.resize(kMaxStoredDirectoryIdBytes, 'A');
    star.extensionOfId = id;
    star.starred = true;
    config.contacts.set(star.uuid, star);
  }
  return config;
}

void writeXml(benchmark::State& state) {
  const Config config = starred(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(config.getXmlText(true));
  state.counters["bytes"] = static_cast<double>(config.getXmlText(true).size());
}

void boundsOfXml(benchmark::State& state) {
  const std::string xml = starred(static_cast<int>(state.range(0))).getXmlText(true);
  for (auto _ : state) benchmark::DoNotOptimize(morvane::xmlLimitRefusal(xml, kSettingsXmlLimits));
}

void readBack(benchmark::State& state) {
  const std::string xml = starred(static_cast<int>(state.range(0))).getXmlText(true);
  for (auto _ : state) benchmark::DoNotOptimize(morvane::Xml2Map(xml).transform());
}

void wholeMeasure(benchmark::State& state) {
  const Config config = starred(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(settingsRefusal(config));
}

BENCHMARK(writeXml)->Arg(10)->Arg(440)->Unit(benchmark::kMillisecond);
BENCHMARK(boundsOfXml)->Arg(10)->Arg(440)->Unit(benchmark::kMillisecond);
BENCHMARK(readBack)->Arg(10)->Arg(440)->Unit(benchmark::kMillisecond);
BENCHMARK(wholeMeasure)->Arg(10)->Arg(440)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
