/*
 * Sends error reports to a Sentry endpoint from a background thread, so the worker that reports an
 * error never waits for the network. init() creates the one client under gClientMutex and ties it
 * to the calling worker; current() hands it out on that worker alone. captureError() builds a
 * masked event, passes it through the before-send hook and puts its JSON text in a bounded queue,
 * which senderLoop() empties one request at a time. The queue and the stop flag are shared between
 * the two threads under mutex_. A report that is refused or fails is logged at fine level and not
 * tried again.
 */
#include "sentry/crash_report_client.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>

#include "config/uuid_gen.h"
#include "helper/preferences.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "logging/secret_mask.h"
#include "net/http_client.h"

namespace sentry {
namespace {

const logging::Logger kLog("sentry_client");

// Timeout given to each request. The destructor joins the sender thread, so a send in progress can
// delay shutdown().
constexpr std::chrono::seconds kSendLimit{15};

// The process's one client and the worker it belongs to.
std::mutex gClientMutex;
std::unique_ptr<CrashReportClient> gClient;

// Upper-case digits do not pass: the key must be exactly 32 characters from 0-9 and a-f.
bool isHexKey(const std::string& key) {
  return key.size() == 32 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string isoNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json osContext() {
  Json os{{"name", "Linux"}};
  struct utsname name {};
  if (uname(&name) == 0) os["kernel_version"] = name.release;
  return os;
}

// "SomeError: text" names its type; other texts are of type "Error".
// Read in one pass: error texts can carry what a peer wrote, and
// std::regex recurses once per character of a long name.
std::string errorType(const std::string& text) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto nameChar = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == ':' || c == '.'; };
  if (text.empty() || !letter(text[0])) return "Error";
  // The longest run of name characters; a type needs ": " right after it
  // (a space ends the run, and the colon before it is the run's last).
  std::size_t end = 1;
  while (end < text.size() && nameChar(text[end])) end++;
  // For "std::bad_alloc: oom" the run is "std::bad_alloc:", so end is 15 and the first 14
  // characters are the type. "Connection lost: x" stops at the first space with no colon before it
  // and gives "Error".
  if (end < 2 || end >= text.size() || text[end] != ' ' || text[end - 1] != ':') return "Error";
  return text.substr(0, end - 1);
}

Json frames(const std::string& stackTrace) {
  Json list = Json::array();
  for (const auto& line : helper::StringUtils::split(stackTrace, "\n")) {
    std::string frame = helper::StringUtils::trim(line);
    if (!frame.empty()) list.push_back({{"function", logging::maskSecrets(frame)}});
  }
  // Oldest call first, as the service expects.
  std::reverse(list.begin(), list.end());
  return list;
}

}  // namespace

std::optional<Dsn> Dsn::parse(const std::string& text) {
  // The key part excludes ':', so a DSN of the form key:secret@host does not match.
  static const std::regex kDsn(R"(^https://([^@/:]+)@([A-Za-z0-9.\-]+(?::[0-9]{1,5})?)/([0-9]+)$)");
  std::smatch match;
  if (!std::regex_match(text, match, kDsn)) return std::nullopt;
  Dsn dsn{match[1], match[2], match[3]};
  if (!isHexKey(dsn.publicKey)) return std::nullopt;
  return dsn;
}

std::string Dsn::storeUrl() const { return "https://" + host + "/api/" + projectId + "/store/"; }

std::string Dsn::authHeader() const {
  return std::string("Sentry sentry_version=7, sentry_client=marivelt-softphone/") + kRelease +
         ", sentry_key=" + publicKey;
}

// A preference that is set but empty still wins over the build's default, and init() then starts a
// client that sends nothing.
std::string configuredDsn() {
  if (auto set = Preferences::getString(kDsnPreferenceKey)) return helper::StringUtils::trim(*set);
  return SOFTPHONE_SENTRY_DSN;
}

rt::Task<void> CrashReportClient::init(std::string dsnText, BeforeSend beforeSend) {
  std::lock_guard lock(gClientMutex);
  // The first call wins: a later DSN or hook is ignored until shutdown() has run. The body never
  // suspends, so the lock is not held across a wait.
  if (gClient) co_return;
  std::optional<Dsn> dsn;
  if (dsnText.empty()) {
    kLog.fine("no crash report endpoint set, reports are not sent");
  } else {
    dsn = Dsn::parse(dsnText);
    // The endpoint holds the key: never logged.
    if (!dsn) kLog.warning("the crash report endpoint is not valid, reports are not sent");
  }
  gClient.reset(new CrashReportClient(std::move(dsn), std::move(beforeSend)));
  co_return;
}

// The raw pointer is valid only until shutdown(). The result is also null when the client was
// started outside a worker, because worker_ is then empty.
CrashReportClient* CrashReportClient::current() {
  std::lock_guard lock(gClientMutex);
  if (!gClient) return nullptr;
  auto owner = gClient->worker_.lock();
  if (!owner || !owner->isCurrent()) return nullptr;
  return gClient.get();
}

void CrashReportClient::shutdown() {
  std::unique_ptr<CrashReportClient> client;
  {
    std::lock_guard lock(gClientMutex);
    // Moved out so that the destructor, which joins the sender, runs after gClientMutex is
    // released; otherwise current() would block for as long as the last send takes.
    client = std::move(gClient);
  }
}

CrashReportClient::CrashReportClient(std::optional<Dsn> dsn, BeforeSend beforeSend)
    : dsn_(std::move(dsn)), beforeSend_(std::move(beforeSend)), worker_(rt::Worker::currentShared()) {
  if (dsn_) sender_ = std::thread([this] { senderLoop(); });
}

CrashReportClient::~CrashReportClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the sender cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

Json CrashReportClient::makeEvent(const std::string& error, const std::string& stackTrace) const {
  std::string id = newRandomUuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  Json exception{{"type", errorType(error)}, {"value", logging::maskSecrets(error)}};
  Json stack = frames(stackTrace);
  if (!stack.empty()) exception["stacktrace"] = {{"frames", stack}};
  return Json{{"event_id", id},
              {"timestamp", isoNow()},
              {"level", "error"},
              {"platform", "native"},
              {"release", kRelease},
              {"exception", {{"values", Json::array({exception})}}},
              {"contexts", {{"os", osContext()}}}};
}

void CrashReportClient::captureError(const std::string& error, const std::string& stackTrace) {
  if (!dsn_) return;
  std::optional<Json> event = makeEvent(error, stackTrace);
  // The hook runs on the caller's thread before mutex_ is taken, so a slow hook does not hold up
  // the sender.
  if (beforeSend_) event = beforeSend_(std::move(*event));
  if (!event) return;
  std::lock_guard lock(mutex_);
  // When full, the new report is dropped and the older ones stay. A report being sent has already
  // left the queue, so it does not count towards the ten.
  if (queue_.size() >= kMaxQueued) {
    kLog.fine("crash report queue full, report dropped");
    return;
  }
  queue_.push_back(event->dump());
  wake_.notify_one();
}

void CrashReportClient::senderLoop() {
  while (true) {
    std::string body;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping comes before sending: reports still queued are dropped.
      if (stopping_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = dsn_->storeUrl();
    request.headers = {{"Content-Type", "application/json"}, {"X-Sentry-Auth", dsn_->authHeader()}};
    request.body = std::move(body);
    request.timeout = kSendLimit;
    try {
      net::HttpResponse response = net::HttpClient::sendBlocking(request);
      if (response.statusCode >= 300) kLog.fine("crash report refused: " + std::to_string(response.statusCode));
    } catch (const std::exception& e) {
      // Not sent: dropped, no retry.
      kLog.fine(std::string("crash report not sent: ") + e.what());
    }
  }
}

}  // namespace sentry
