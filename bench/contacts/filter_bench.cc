// The contacts page's filter: one pass over 10,000 local contacts once
// their names and numbers are indexed, as each typed character runs it.
// Processor time of the worker thread, median of the passes.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include "contacts/contact.h"
#include "runtime/worker.h"
#include "ui/contacts/contacts_page_model.h"

namespace {

constexpr int kContacts = 10000;
constexpr int kPasses = 21;

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  std::vector<contacts::ContactPtr> all;
  for (int i = 0; i < kContacts; i++) {
    LocalContact record;
    record.name = "Person " + std::to_string(i);
    record.number = "030" + std::to_string(1000000 + i);
    record.phoneNumberType = PhoneNumberType::work;
    all.push_back(std::make_shared<contacts::Contact>(record));
  }
  auto worker = rt::Worker::spawn("bench");
  std::promise<std::vector<double>> done;
  worker->post([&] {
    contacts_page::ContactSearchIndex index;
    index.filter(all, "warmup", false);  // names and numbers taken in once
    std::vector<double> passes;
    for (int i = 0; i < kPasses; i++) {
      const double start = threadCpuMs();
      const auto found = index.filter(all, i % 2 ? "1234" : "person 12", false);
      passes.push_back(threadCpuMs() - start);
      if (found.empty()) passes.back() = -1;
    }
    done.set_value(passes);
  });
  std::vector<double> passes = done.get_future().get();
  worker->stop();
  worker->join();
  std::sort(passes.begin(), passes.end());
  if (passes.front() < 0) {
    std::printf("FAIL: a filter found nothing\n");
    return 1;
  }
  std::printf("filter pass over %d contacts: median %.2f ms, worst %.2f ms (processor time)\n", kContacts,
              passes[passes.size() / 2], passes.back());
  return 0;
}
