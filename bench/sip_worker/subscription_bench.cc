// 500 dialog subscriptions through SubscriptionContainers on a main worker,
// the SIP worker's front and the fake engine library, each NOTIFY a dialog
// body of about 1 KB. Prints the time until all 500 had their first NOTIFY,
// the time a burst of 500 NOTIFYs takes to reach the listeners, and the
// longest turn of the main worker's port handler.
// Goals: the burst within 1 s, no main-worker turn over 16 ms.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

#include "config/cfg_tools.h"
#include "fake_wrapper.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "pj/isolated/isolate_interface_impl.h"
#include "pj/messages/port_message.h"
#include "pj/subscription/subscription.h"
#include "runtime/ports.h"
#include "runtime/worker.h"

using Clock = std::chrono::steady_clock;
using fake_wrapper::Json;

namespace {

// Both waits compare their counters with this number. Adding 1000 to the index gives user1000 to
// user1499, so the names are equally long and the bodies equal in size.
constexpr int kCount = 500;
constexpr const char* kDomain = "s0123456789.pbx.tovrproxy.net";

// Runs fn on the worker and blocks the calling thread until its result is there. The posted
// closure holds fn and the promise by reference, which is sound only because get() keeps this
// frame alive until the value is set. Calling it from the worker itself would wait for a task that
// cannot start.
template <typename F>
auto on(const std::shared_ptr<rt::Worker>& worker, F fn) {
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  worker->post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  return result.get();
}

// The size is checked before each dialog is added, so the body passes 1,000 bytes by at most one
// dialog plus the closing tag. The version in the root element is what the listener uses to tell
// the first NOTIFY (1) from the burst (2).
std::string dialogBody(const std::string& user, int version) {
  std::string body = "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
                     std::to_string(version) + "\" state=\"full\" entity=\"sip:" + user + "@" + kDomain + "\">\n";
  for (int i = 0; body.size() < 1000; ++i) {
    body += " <dialog id=\"d" + std::to_string(i) + "\" direction=\"initiator\"><state>confirmed</state>"
            "<local><identity>sip:" + user + "@" + kDomain + "</identity></local></dialog>\n";
  }
  return body + "</dialog-info>\n";
}

Json notifyEvent(const std::string& identifier, const std::string& user, int version) {
  Json headers = Json::array({Json{{"name", "Event"}, {"printed", "Event: dialog"}},
                              Json{{"name", "Subscription-State"}, {"printed", "Subscription-State: active;expires=3600"}},
                              Json{{"name", "Content-Type"}, {"printed", "Content-Type: application/dialog-info+xml"}}});
  return {{"what", "onNotify"},
          {"identifier", identifier},
          {"message", {{"method", "NOTIFY"}, {"headers", headers}, {"body", dialogBody(user, version)}}}};
}

}  // namespace

int main() {
  auto store = std::make_shared<MemoryConfigStore>();
  Identity identity;
  identity.username = "alice";
  identity.password = "pw";
  identity.domain = kDomain;
  store->put(*CfgTools::storeKeyOf(ConfigValue(identity)), ConfigValue(identity));

  fake_wrapper::reset();
  fake_wrapper::setRule("register", fake_wrapper::registerAnswer());
  // One subscribe request is answered with four events in order: the result with status 0, SENT,
  // ACCEPTED and the first NOTIFY. The user is the identifier up to the '@', so "user1000@..."
  // gives "user1000".
  fake_wrapper::setRule("subscribe", [](const Json& request) {
    std::string id = request["identifier"];
    std::string user = id.substr(0, id.find('@'));
    return std::vector<std::string>{
        Json{{"what", "subscribe"}, {"identifier", id}, {"status", 0}}.dump(),
        Json{{"what", "onStateChanged"}, {"identifier", id}, {"state", 1}, {"stateName", "SENT"}, {"cause", nullptr}}.dump(),
        Json{{"what", "onStateChanged"}, {"identifier", id}, {"state", 2}, {"stateName", "ACCEPTED"}, {"cause", nullptr}}.dump(),
        notifyEvent(id, user, 1).dump()};
  });

  auto main = rt::Worker::spawn("main");
  auto pj = rt::Worker::spawn("pj");
  installMemoryConfig(pj, store);

  // Filled and searched only in code run on the main worker, so the map needs no lock. The
  // counters below are also read by this thread and are therefore atomic.
  std::map<std::string, std::unique_ptr<pj::SubscriptionContainer>> containers;
  std::atomic<int> firstNotifies{0}, secondNotifies{0};
  std::atomic<long long> longestTurnUs{0};
  std::unique_ptr<rt::ReceivePort> ccPort;
  on(main, [&] {
    ccPort = std::make_unique<rt::ReceivePort>([&](Json m) {
      auto start = Clock::now();
      // The message is a JSON string holding JSON text, hence the second parse, which counts
      // towards the measured turn.
      Json map = Json::parse(m.get<std::string>());
      if (map["what"] == "notify") {
        auto it = containers.find(map["identifier"]);
        if (it != containers.end()) it->second->onNotify(map);
      }
      long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      long long seen = longestTurnUs.load();
      // Keeps the maximum: a failed exchange reloads seen, and the loop ends once the stored value
      // is at least us. With 400 stored and a turn of 900, 900 is written; a turn of 300 changes
      // nothing.
      while (us > seen && !longestTurnUs.compare_exchange_weak(seen, us)) {
      }
    });
    rt::registerPortWithName(ccPort->sendPort(), "callControlPort");
  });

  std::promise<void> ready;
  on(pj, [&] {
    auto* front = new pj::IsolateInterfaceImpl();
    auto started = front->init(S::current());
    started.onDone([&ready] { ready.set_value(); });
  });
  ready.get_future().wait();
  rt::sendToPortName("pjsipPort", Json(Json{{"what", "provisoningDone"}, {"enabled", true}}.dump()));
  while (fake_wrapper::requestsNamed("register").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // registered, and the follow-up behind it

  auto begin = Clock::now();
  on(main, [&] {
    for (int i = 0; i < kCount; ++i) {
      std::string user = "user" + std::to_string(1000 + i);
      auto subscription = std::make_shared<pj::Subscription>(user, *pj::NamedUri::parse1("sip:" + user + "@" + kDomain),
                                                             "dialog");
      // The closing quote in the searched text matters: the XML declaration's version="1.0" must
      // not match, or burst NOTIFYs would count as first ones.
      subscription->notifyCallback = [&firstNotifies, &secondNotifies](const pj::HeaderMap&, const pj::SubscriptionBody& body) {
        (body.content.find("version=\"1\"") != std::string::npos ? firstNotifies : secondNotifies)++;
      };
      auto container = std::make_unique<pj::SubscriptionContainer>(
          [](Json message) { rt::sendToPortName("pjsipPort", Json(message.dump())); });
      container->add(subscription);
      // The handler drops a NOTIFY whose identifier is not a key here, without counting it.
      containers[subscription->identifier()] = std::move(container);
    }
  });
  // The time limit ends the wait even if NOTIFYs are lacking, so the printed count has to be read
  // along with the time.
  while (firstNotifies < kCount && Clock::now() - begin < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double activeMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();

  // Built before the clock starts, so that composing the bodies is not part of the burst time. The
  // identifiers must equal the map's keys, as in user1000@domain#dialog.
  std::vector<std::string> burst;
  for (int i = 0; i < kCount; ++i) {
    std::string user = "user" + std::to_string(1000 + i);
    burst.push_back(notifyEvent(user + "@" + kDomain + "#dialog", user, 2).dump());
  }
  // Forgets the turns of the subscribing phase, leaving only the burst's in the last figure.
  longestTurnUs = 0;
  auto burstBegin = Clock::now();
  fake_wrapper::play(burst);
  while (secondNotifies < kCount && Clock::now() - burstBegin < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double burstMs = std::chrono::duration<double, std::milli>(Clock::now() - burstBegin).count();

  std::printf("subscriptions active: %d of %d in %.1f ms\n", firstNotifies.load(), kCount, activeMs);
  std::printf("burst of %d NOTIFYs at the listeners: %d in %.1f ms (goal 1000 ms)\n", kCount, secondNotifies.load(),
              burstMs);
  std::printf("longest main-worker turn during the burst: %.2f ms (goal 16 ms)\n", longestTurnUs.load() / 1000.0);

  rt::removePortNameMapping("pjsipPort");
  rt::removePortNameMapping("callControlPort");
  // _Exit does not flush stdio buffers, so without this the figures could be lost when the output
  // goes to a pipe or a file.
  std::fflush(stdout);
  std::_Exit(0);  // the workers and the front die with the process
}
