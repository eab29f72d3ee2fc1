#pragma once
// Control of the fake SIP engine library (libpjsua-wrapper.so of the tests).
// It records every request in order, answers requests by scripted rules and
// plays events from a thread of its own, calling the fetch callback there as
// the engine does. An event larger than the reader's buffer stays queued and
// the negated size it needs is returned, as the engine does.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_wrapper {

using Json = nlohmann::ordered_json;

struct InitCall {
  bool called = false;
  std::string userAgent;
  std::string second;
  int jitterBuffer = 0;
  int discardAlgorithm = -1;
  int count = 0;  // init calls since the last reset
};

// The events that answer one request (texts, played in order).
using Rule = std::function<std::vector<std::string>(const Json& request)>;

// Forgets requests, rules, queued events, the init call and a failing init.
void reset();
// Every later init answers -1, as the engine does when its stack cannot
// start, with these events queued before it returns (the engine's "onLog"
// error naming what is missing).
void failInit(std::vector<std::string> events);
InitCall initCall();
// Every request received, decoded, in order.
std::vector<Json> requests();
// The requests whose "what" is `what`.
std::vector<Json> requestsNamed(const std::string& what);
// Answers every later request named `what` with the rule's events.
void setRule(const std::string& what, Rule rule);
// Queues the events and calls the fetch callback, on the fake's thread.
void play(std::vector<std::string> events);
// Calls the fetch callback with nothing new queued.
void wakeUp();
// Events still queued.
std::size_t queued();
// Waits until the fake's thread has played everything handed to it.
bool waitPlayed(std::chrono::milliseconds limit = std::chrono::seconds(10));

// A rule for "register": "accountAdded" (status 0, the given account id),
// "onRegStarted", then "onRegState" 200 with the given Server header.
Rule registerAnswer(int accId = 0, const std::string& server = "Tovrandel Bastrion 2.6.1");

}  // namespace fake_wrapper
