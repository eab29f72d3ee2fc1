// The contacts cache: lookups against 100,000 indexed contacts, and
// populating 10,000 contacts of three numbers each, side by side with
// libphonenumber's parse and validation of the same numbers.
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "bench_numbers.h"
#include "contacts/contacts_cache.h"
#include "runtime/worker.h"

namespace {
using Clock = std::chrono::steady_clock;
using i18n::phonenumbers::PhoneNumberUtil;
using namespace contacts;

// Runs fn on the worker and blocks until its result is there, which is why the posted job may
// refer to this frame. It must not be called from the worker itself, which would wait for its own
// next job. fn has to return a value, hence the "return 0" in some callers.
template <class F>
auto onWorker(const std::shared_ptr<rt::Worker>& worker, F fn) {
  std::promise<std::invoke_result_t<F>> promise;
  auto future = promise.get_future();
  worker->post([&] { promise.set_value(fn()); });
  return future.get();
}

// Waits for a task made on the worker.
template <class F>
void awaitTask(const std::shared_ptr<rt::Worker>& worker, F makeTask) {
  std::promise<void> promise;
  auto future = promise.get_future();
  // The posted job only starts the task. The future is released by onDone, so the wait also covers
  // what the task does in later turns of the worker.
  worker->post([&] {
    auto task = makeTask();
    task.onDone([&promise] { promise.set_value(); });
  });
  future.get();
}

// Takes perContact numbers in a row for each contact, at most three, as attrs has three names.
// Numbers left over at the end that do not fill a contact are dropped. The names count by the
// first number's index: c0, c3, c6 for three each.
std::vector<ContactPtr> makeContacts(const std::vector<std::string>& numbers, size_t perContact) {
  const char* attrs[] = {"telephoneNumber", "mobile", "homePhone"};
  std::vector<ContactPtr> contacts;
  for (size_t i = 0; i + perContact <= numbers.size(); i += perContact) {
    LdapEntry e{"cn=c" + std::to_string(i) + ",dc=example,dc=com", {}, {}};
    e.attributes.push_back({"cn", {BerValue{BerValue::kOctetString, "Contact " + std::to_string(i)}}});
    for (size_t k = 0; k < perContact; k++) {
      e.attributes.push_back({attrs[k], {BerValue{BerValue::kOctetString, numbers[i + k]}}});
    }
    contacts.push_back(std::make_shared<Contact>(std::move(e)));
  }
  return contacts;
}

struct Stats {
  double median, p99;
};
// Sorts its own copy and needs at least one value. For 2,000 values the median is at index 1000
// and p99 at index 1980.
Stats stats(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace

int main() {
  auto worker = rt::Worker::spawn("bench");
  Identity id;
  id.countryCode = "DE";
  id.areaCode = "531";
  id.domain = "pbx.example.com";
  // The defaults are set in the same turn, before the cache is constructed, and the cache is made
  // on the worker that later uses and deletes it.
  auto* cache = onWorker(worker, [&] {
    AnalysisDefaults::current().set(id);
    return new ContactsCacheImpl();
  });
  awaitTask(worker, [&] { return cache->localContactsLoaded(); });
  onWorker(worker, [&] {
    AnalysisDefaults::current().set(id);  // the updater found no stored identity
    return 0;
  });
  bool ok = true;

  // Populating 10,000 contacts of three numbers each.
  auto numbers = benchNumbers(30000, 7);
  // Fetched before the clock starts, so that building the library's single instance is not counted
  // as parsing.
  const auto* util = PhoneNumberUtil::GetInstance();
  auto start = Clock::now();
  size_t valid = 0;
  for (const auto& text : numbers) {
    i18n::phonenumbers::PhoneNumber n;
    if (util->Parse(text, "DE", &n) == PhoneNumberUtil::NO_PARSING_ERROR && util->IsValidNumber(n)) valid++;
  }
  double parseMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Built outside both measured spans: populateMs covers the populating alone.
  auto contacts = makeContacts(numbers, 3);
  ContactsAccount acc(std::string("bench-small"));
  acc.type = ContactsAccountType::ldap;
  start = Clock::now();
  awaitTask(worker, [&] { return cache->populate(contacts, ContactType::ldap, acc); });
  double populateMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Read before the larger account is populated, so the figure belongs to the 10,000 contacts.
  double turnMs = onWorker(worker, [&] { return std::chrono::duration<double, std::milli>(cache->lastPopulateTurn()).count(); });
  std::printf("populate 10,000 contacts x 3 numbers: %.1f ms (libphonenumber parse+validate of 30,000: %.1f ms, ratio %.2f, limit 3)\n",
              populateMs, parseMs, populateMs / parseMs);
  std::printf("  worker turn replacing, indexing, announcing: %.1f ms (limit 100)\n", turnMs);
  // The first limit moves with the machine: a parse time of 200 ms allows 600 ms for populating.
  // The limit for the turn is fixed.
  ok = ok && populateMs <= 3 * parseMs && turnMs < 100;

  // 100,000 indexed contacts.
  auto many = benchNumbers(100000, 11);
  ContactsAccount big(std::string("bench-big"));
  big.type = ContactsAccountType::ldap;
  awaitTask(worker, [&] { return cache->populate(makeContacts(many, 1), ContactType::ldap, big); });
  std::printf("index entries: %zu\n", onWorker(worker, [&] { return cache->indexSize(); }));

  // Texts never seen before: other writings of indexed numbers and new numbers.
  auto fresh = benchNumbers(2000, 99);
  std::vector<std::string> unseen;
  // Even places take an indexed number with spaces around it; the highest index used is 1998 * 37
  // = 73,926, within the 100,000. Odd places take numbers from another seed.
  for (size_t i = 0; i < 2000; i++) unseen.push_back(i % 2 ? fresh[i] : "  " + many[i * 37] + " ");
  auto firstLookups = onWorker(worker, [&] {
    std::vector<double> micros;
    for (const auto& text : unseen) {
      // The clock is read on the worker, around the lookup alone, so posting and waking are not in
      // the figures.
      auto t0 = Clock::now();
      cache->getByNumber(text);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return micros;
  });
  auto repeated = onWorker(worker, [&] {
    std::vector<double> micros;
    // Must come after the first pass, which has shown the cache every text once. Five rounds over
    // 2,000 texts give 10,000 samples.
    for (int round = 0; round < 5; round++) {
      for (const auto& text : unseen) {
        auto t0 = Clock::now();
        cache->getByNumber(text);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    return micros;
  });
  auto first = stats(firstLookups);
  auto again = stats(repeated);
  std::printf("getByNumber, unseen text:        median %.1f us, p99 %.1f us (limit 1000)\n", first.median, first.p99);
  std::printf("getByNumber, repeated hit/miss:  median %.2f us, p99 %.2f us (limit 5)\n", again.median, again.p99);
  // With 2,000 first lookups, p99 lets the 19 slowest ones pass the limit without failing the run.
  ok = ok && first.median < 1000 && first.p99 < 1000 && again.median < 5 && again.p99 < 5;

  onWorker(worker, [&] {
    delete cache;
    return 0;
  });
  worker->stop();
  worker->join();
  std::printf("%s (%zu valid)\n", ok ? "ok" : "OVER A LIMIT", valid);
  return ok ? 0 : 1;
}
