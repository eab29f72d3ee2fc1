#pragma once
// Our own crash-report client: one JSON event per error, posted through the
// program's HTTPS client to the endpoint a DSN names
// (https://<32 hex digit key>@<host>[:port]/<project number>). The key goes
// in an auth header only, never in a URL or a log line. Events are built and
// passed through the before-send hook on the worker that started the client;
// a thread of the client sends them. The queue is bounded: what does not fit
// or cannot be sent is dropped.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "helper/json.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace sentry {

// The parts of a DSN.
struct Dsn {
  std::string publicKey;
  std::string host;  // with ":port" when given
  std::string projectId;

  // None unless https, a key of 32 lowercase hex digits, a host and a
  // project number.
  static std::optional<Dsn> parse(const std::string& text);
  std::string storeUrl() const;
  std::string authHeader() const;
};

// The endpoint setting: preferences key "sentryDsn", else the build's default.
std::string configuredDsn();
constexpr const char* kDsnPreferenceKey = "sentryDsn";
constexpr const char* kRelease = "1.6.2";

class CrashReportClient {
 public:
  // Returns the event to send, or none to drop it.
  using BeforeSend = std::function<std::optional<Json>(Json event)>;

  // Starts the client of the process on the calling worker; later calls do
  // nothing. An empty or invalid DSN gives a client that sends nothing.
  static rt::Task<void> init(std::string dsn, BeforeSend beforeSend);
  // The client, on the worker that started it; null elsewhere and before.
  static CrashReportClient* current();
  // Ends the client and its thread (tests; a later init starts a new one).
  static void shutdown();

  ~CrashReportClient();
  // Builds the event (texts masked like log lines) and queues it.
  void captureError(const std::string& error, const std::string& stackTrace);

  static constexpr std::size_t kMaxQueued = 10;

 private:
  CrashReportClient(std::optional<Dsn> dsn, BeforeSend beforeSend);
  Json makeEvent(const std::string& error, const std::string& stackTrace) const;
  void senderLoop();

  std::optional<Dsn> dsn_;
  BeforeSend beforeSend_;
  std::weak_ptr<rt::Worker> worker_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace sentry
