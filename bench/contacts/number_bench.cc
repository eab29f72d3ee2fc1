// Analysing numbers and building their match strings, side by side with
// libphonenumber's parse, validation and E.164 formatting of the same texts.
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench_numbers.h"
#include "contacts/analyzed_number.h"

namespace {
using Clock = std::chrono::steady_clock;
using i18n::phonenumbers::PhoneNumberUtil;

double millisOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Needs at least one run, since the middle element is read unconditionally; with a single run it
// returns just that run's time.
template <class F>
double medianMillis(int runs, F fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    fn();
    times.push_back(millisOf(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  Identity id;
  id.countryCode = "DE";
  id.areaCode = "531";
  id.domain = "pbx.example.com";
  // Set before any number is analysed; the country is the same region that Parse is given below.
  contacts::AnalyzedNumber::setDefaults(id);
  const auto numbers = benchNumbers(10000);
  const auto* util = PhoneNumberUtil::GetInstance();
  // Collects the result sizes of both runs and is printed at the end, so the compiler cannot drop
  // the measured work as unused.
  size_t sink = 0;

  auto plainRun = [&] {
    for (const auto& text : numbers) {
      i18n::phonenumbers::PhoneNumber n;
      // A text that fails to parse or validate leaves early and costs this side no formatting.
      if (util->Parse(text, "DE", &n) != PhoneNumberUtil::NO_PARSING_ERROR) continue;
      if (!util->IsValidNumber(n)) continue;
      std::string e164;
      util->Format(n, PhoneNumberUtil::E164, &e164);
      sink += e164.size();
    }
  };
  auto analysedRun = [&] {
    for (const auto& text : numbers) {
      // A fresh object for every text, so the analysis is paid for in each run.
      contacts::AnalyzedNumber n(text, true);
      sink += n.getMatchStrings().size();
    }
  };
  // Interleaved, so that load on the machine hits both alike.
  std::vector<double> plainTimes, analysedTimes;
  // Nine rounds of one run each; the index 4 used below is the middle of nine and has to change
  // with this count.
  for (int i = 0; i < 9; i++) {
    plainTimes.push_back(medianMillis(1, plainRun));
    analysedTimes.push_back(medianMillis(1, analysedRun));
  }
  // Each side is sorted by itself, so the two medians may come from different rounds.
  std::sort(plainTimes.begin(), plainTimes.end());
  std::sort(analysedTimes.begin(), analysedTimes.end());
  double plain = plainTimes[4];
  double analysed = analysedTimes[4];
  double ratio = analysed / plain;
  std::printf("numbers: %zu\n", numbers.size());
  std::printf("libphonenumber parse+validate+E.164: %.1f ms\n", plain);
  std::printf("analysis with match strings:         %.1f ms\n", analysed);
  std::printf("ratio: %.2f (limit 3.00) %s\n", ratio, ratio <= 3.0 ? "ok" : "TOO SLOW");
  std::fprintf(stderr, "(%zu)\n", sink);
  // Decides on the unrounded ratio: 60 ms against 25 ms is 2.4 and passes, while 3.004 is printed
  // as 3.00 and still fails.
  return ratio <= 3.0 ? 0 : 1;
}
