/*
 * Runs each request as one libcurl easy transfer and turns the result into a response or an
 * HttpError. send(), sendBlocking() and openStream() all end in perform(), on a blocking job, the
 * caller's thread or a detached thread. The curl callbacks collect head, body and the reason for
 * an abort in a Transfer on perform()'s stack. For a stream, the transfer thread instead queues
 * chunks in HttpStream::Shared under its mutex and posts a wake to the worker, where the one
 * pending read is completed.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "helper/string_utils.h"
#include "logging/logger.h"
#include "net/http_connections.h"
#include "net/log_safety.h"
#include "net/tls_trust.h"
#include "net/user_agent.h"
#include "runtime/async.h"

namespace net {
namespace {

const logging::Logger kLog("HttpClient");
using helper::StringUtils;

// Header blocks of a normal answer are a few kilobytes.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// Transfers start on several threads; call_once lets one of them initialise libcurl while the
// others wait until that is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a string allocated by curl_url_get, which has to go back through curl_free; null is fine
// there. A copy would free the same pointer twice, so keep it a plain local.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The scheme decides the TLS hook and the allowed redirects; the other three are kept so that
// perform() can scrub them from error texts.
struct UrlParts {
  std::string scheme;
  std::string query;
  std::string user;
  std::string password;
};

// Parses the URL; throws std::invalid_argument for anything but an http or
// https URL with a host.
UrlParts checkUrl(const std::string& url) {
  // With flags 0 curl guesses no scheme, so "host/path" already fails here. The messages carry the
  // redacted URL because they can end up in logs.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("not a URL: " + redactUrl(url));
  }
  UrlParts parts;
  CurlText scheme, host, query, user, password;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK) {
    parts.scheme = StringUtils::toLower(scheme.text);
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw std::invalid_argument("not an http or https URL: " + redactUrl(url));
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text || !*host.text) {
    throw std::invalid_argument("URL without host: " + redactUrl(url));
  }
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK && query.text) parts.query = query.text;
  if (curl_url_get(handle.get(), CURLUPART_USER, &user.text, 0) == CURLUE_OK && user.text) parts.user = user.text;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &password.text, 0) == CURLUE_OK && password.text) {
    parts.password = password.text;
  }
  return parts;
}

// The method goes into the request line as it stands, so only 1 to 16 letters A-Z pass; a blank or
// line break would change the request. "get" is refused, not converted.
void checkMethod(const std::string& method) {
  if (method.empty() || method.size() > 16) throw std::invalid_argument("bad HTTP method");
  for (char c : method) {
    if (c < 'A' || c > 'Z') throw std::invalid_argument("bad HTTP method");
  }
}

// State of one perform() call, reached by the callbacks through their user pointer. tooLarge and
// headLate record why a callback stopped the transfer, since curl's own code does not tell.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Summed over all header blocks of the transfer, interim answers and redirects included; a new
  // status line does not reset it.
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  bool headSeen = false;
  bool headLate = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::filesystem::path trustFile;
  TrustNote trust;
  void* streaming = nullptr;  // StreamTransfer of an answer read as a stream
};

// curl calls this once per complete header line, the status line and the closing blank line
// included. Returning anything but n makes curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->tooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The status line of this block came first, so statusCode is already its own. A blank line after
  // a 1xx block does not count as the head.
  if (line.empty() && t->response.statusCode >= 200) t->headSeen = true;
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue or a followed redirect) starts over.
    t->response.headers.clear();
    t->response.reasonPhrase.clear();
    // "HTTP/1.1 404 Not Found" gives code "404" and reason "Not Found". In "HTTP/2 200" there is
    // no second space, so substr takes the whole rest as the code and the reason stays empty.
    auto firstSpace = line.find(' ');
    if (firstSpace != std::string_view::npos) {
      auto rest = line.substr(firstSpace + 1);
      auto secondSpace = rest.find(' ');
      std::string_view code = rest.substr(0, secondSpace);
      std::from_chars(code.data(), code.data() + code.size(), t->response.statusCode);
      if (secondSpace != std::string_view::npos) t->response.reasonPhrase = StringUtils::trim(rest.substr(secondSpace + 1));
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(StringUtils::trim(line.substr(0, colon)), StringUtils::trim(line.substr(colon + 1)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit; an answer of exactly
  // maxResponseBytes still passes.
  if (t->response.body.size() + n > t->request->maxResponseBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// curl calls this regularly even while nothing arrives, which is what lets headTimeout fire on a
// silent server. A non-zero return aborts the transfer. An unknown total comes as 0 and is passed
// on as nullopt.
int onTransferInfo(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& request = *t->request;
  if (request.headTimeout && !t->headSeen && std::chrono::steady_clock::now() - t->started > *request.headTimeout) {
    t->headLate = true;
    return 1;
  }
  if (request.onProgress && t->headSeen) {
    request.onProgress(static_cast<std::size_t>(received),
                       total > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(total)) : std::nullopt);
  }
  return 0;
}

// Runs when curl sets up the TLS context of a new connection; on a reused one it does not run and
// trust keeps its empty path. It returns CURLE_OK even when the maker's root could not be added,
// so the handshake goes on with the system roots.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->trust = addMakerRootToContext(static_cast<SSL_CTX*>(sslContext), t->trustFile);
  return CURLE_OK;
}

// Aborts by our own callbacks would land in the default branch as protocol, which is why perform()
// looks at its flags before calling this.
HttpErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::protocol;
  }
}

// perform() returns with exactly one of response and error set. trust is filled in both cases, so
// a failed handshake can be logged together with the state of the maker's root.
struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  TrustNote trust;
};

// curl_easy_setopt is variadic and cannot convert its argument: T must be exactly what the option
// reads, hence the 1L and the casts to long or curl_off_t. A refused option throws, so no transfer
// runs without a restriction it was meant to have.
template <typename T>
void setOpt(CURL* curl, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl option failed: ") + curl_easy_strerror(rc));
}

Outcome perform(const HttpRequest& request, void* streaming = nullptr);

// Declared ahead because perform() installs them, while their bodies need HttpStream::Shared,
// which is defined further down.
size_t onStreamHeader(char* data, size_t size, size_t count, void* user);
size_t onStreamBody(char* data, size_t size, size_t count, void* user);
int onStreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Blocks until the transfer is over. A request that cannot be sent or set up throws; a failed
// transfer comes back in Outcome::error. With streaming set, the returned response has an empty
// body, since the chunks went to the stream's queue.
Outcome perform(const HttpRequest& request, void* streaming) {
  checkMethod(request.method);
  UrlParts url = checkUrl(request.url);
  initCurlOnce();
  // Held until the easy handle is gone, so the shared connections outlive it.
  std::shared_ptr<HttpConnections> connections = request.connections;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.trustFile = makerRootCertificatePath();
  transfer.streaming = streaming;
  // Zeroed because curl may fail without writing a text; the first byte then tells whether there
  // is one to append.
  char errorText[CURL_ERROR_SIZE] = {0};

  setOpt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not work with transfers on several
  // threads.
  setOpt(curl, CURLOPT_NOSIGNAL, 1L);
  setOpt(curl, CURLOPT_ERRORBUFFER, errorText);
  setOpt(curl, CURLOPT_USERAGENT, kUserAgent);
  setOpt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A stream has no limit in all; its waits are bounded (onStreamProgress).
  if (!streaming) setOpt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Connecting may not outlast the request's own limit: timeout 5000 with connectTimeout 10000
  // gives 5000. For a stream, which has no CURLOPT_TIMEOUT_MS, this minimum is the limit curl
  // itself applies to connecting.
  setOpt(curl, CURLOPT_CONNECTTIMEOUT_MS,
         static_cast<long>(std::min(request.connectTimeout, request.timeout).count()));
  setOpt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  if (request.followRedirects) {
    setOpt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // An https request never continues in the clear.
    setOpt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme == "https" ? "https" : "http,https");
  }
  setOpt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  setOpt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  setOpt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (url.scheme == "https") {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    if (rc != CURLE_OK) {
      // Only the OpenSSL back end offers the hook; without it the maker's
      // root could not be trusted, so say so plainly.
      throw std::runtime_error(std::string("TLS back end lacks the context hook: ") + curl_easy_strerror(rc));
    }
    setOpt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  }
  setOpt(curl, CURLOPT_HEADERFUNCTION, streaming ? &onStreamHeader : &onHeader);
  setOpt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  setOpt(curl, CURLOPT_WRITEFUNCTION, streaming ? &onStreamBody : &onBody);
  if (streaming) {
    setOpt(curl, CURLOPT_XFERINFOFUNCTION, &onStreamProgress);
    setOpt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // By default curl makes no progress calls at all; without this the callback set above would
    // never run.
    setOpt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  setOpt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (request.headTimeout || request.onProgress) {
    setOpt(curl, CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
    setOpt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    setOpt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  // A closed HttpConnections gives null, and the transfer then opens a connection of its own.
  if (connections && connections->shareHandle()) setOpt(curl, CURLOPT_SHARE, connections->shareHandle());

  // HEAD needs NOBODY: CUSTOMREQUEST changes only the word sent, and curl would go on waiting for
  // a body. A GET with a body needs the custom word because POSTFIELDS below turns the request
  // into a POST.
  if (request.method == "HEAD") {
    setOpt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    setOpt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The size is given explicitly so that zero bytes inside the body do not end it. curl keeps the
  // pointer without copying, so request.body must stay unchanged until the transfer is over.
  if (request.body) {
    setOpt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    setOpt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  // curl_slist_append returns the head of the list, usually the pointer already owned. release()
  // before reset() keeps that list from being freed; on failure the old list is still owned and
  // gets freed.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::runtime_error("out of memory");
    headers.release();
    headers.reset(next);
  };
  // No "Expect: 100-continue" round trip for bodies.
  addHeader("Expect:");
  for (const auto& [name, value] : request.headers) {
    if (StringUtils::toLower(StringUtils::trim(name)) == "user-agent") continue;
    // A line break in name or value, or a colon in the name, would let one entry become a
    // different or a second header, so the request is refused before anything is sent.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("bad request header");
    }
    addHeader(name + ": " + value);
  }
  setOpt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(curl);
  Outcome outcome;
  outcome.trust = transfer.trust;
  if (rc != CURLE_OK) {
    // Our own flags win over curl's code: a body over the limit ends as a curl write error, which
    // kindOf() would call protocol, but is reported as tooLarge.
    HttpErrorKind kind = transfer.tooLarge  ? HttpErrorKind::tooLarge
                         : transfer.headLate ? HttpErrorKind::timeout
                                             : kindOf(rc);
    std::string message = curl_easy_strerror(rc);
    if (errorText[0]) message += std::string(": ") + errorText;
    if (transfer.tooLarge) message = "answer too large";
    if (transfer.headLate) message = "no response head in time";
    // curl's texts name hosts and ports, never queries; stay safe anyway.
    message = scrub(scrub(scrub(std::move(message), url.query), url.password), url.user);
    outcome.error = HttpError(kind, message, static_cast<int>(rc));
    return outcome;
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  transfer.response.statusCode = static_cast<int>(code);
  outcome.response = std::move(transfer.response);
  return outcome;
}

void logTrust(const TrustNote& note) {
  if (note.path.empty()) return;  // no TLS handshake was started
  // A missing file is only a fine-level note, a file that is there but cannot be used is a
  // warning; success stays silent.
  switch (note.kind) {
    case TrustNote::Kind::added:
      break;
    case TrustNote::Kind::missing:
      kLog.finer("maker root certificate not present at " + note.path + ", system roots only");
      break;
    case TrustNote::Kind::unreadable:
      kLog.warning("maker root certificate at " + note.path + " not usable (" + note.detail + "), system roots only");
      break;
  }
}

}  // namespace

// What the transfer thread and the reading worker share. The worker-only
// members are touched on the worker alone.
struct HttpStream::Shared {
  std::shared_ptr<rt::Worker> worker;
  std::string shown;  // method and redacted URL, for the log
  std::mutex mutex;
  // The transfer thread waits here while the queue is full; taking a chunk or dropping the stream
  // notifies it.
  std::condition_variable room;
  std::deque<std::string> chunks;
  // Sum of the sizes in chunks; both change together under the mutex.
  std::size_t buffered = 0;
  // runStream() sets either this or error, once, under the mutex, when the transfer is over.
  bool ended = false;
  std::optional<HttpError> error;
  // Atomic because the progress callback reads it without the mutex.
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> maxBodyBytes{0};
  // Worker only.
  rt::Completer<std::shared_ptr<HttpStream>> opened;
  // The one pending read, set by nextOf() and cleared before it is completed.
  std::optional<rt::Completer<std::optional<std::string>>> waiting;

  // On the worker: hands what has arrived to a waiting reader.
  void wake() {
    // Chunks go before error and end, so a reader gets everything that arrived before a break. The
    // mutex is released and waiting cleared before completing, because the reader may go on to
    // call next(), which needs both. With nothing to report, the read stays pending.
    if (!waiting) return;
    std::unique_lock lock(mutex);
    auto reader = *waiting;
    if (!chunks.empty()) {
      std::string chunk = std::move(chunks.front());
      chunks.pop_front();
      buffered -= chunk.size();
      lock.unlock();
      room.notify_all();
      waiting.reset();
      reader.complete(std::optional<std::string>(std::move(chunk)));
    } else if (error) {
      auto failure = std::make_exception_ptr(*error);
      lock.unlock();
      waiting.reset();
      reader.completeError(failure);
    } else if (ended) {
      lock.unlock();
      waiting.reset();
      reader.complete(std::optional<std::string>());
    }
  }

  // From the transfer thread.
  void postWake() {
    // Weak, so a queued wake does not keep the shared part alive. A wake that finds no reader does
    // nothing, and no data is lost by that: nextOf() looks into the queue itself.
    std::weak_ptr<Shared> weak = self;
    worker->post([weak] {
      if (auto s = weak.lock()) s->wake();
    });
  }
  // Set by openStream(); left empty, the posted wakes would find nothing to lock and a waiting
  // reader would hang.
  std::weak_ptr<Shared> self;
};

namespace {

// More than this waiting unread holds the transfer until the reader catches up.
constexpr std::size_t kStreamBuffer = 1024 * 1024;

// Lives on runStream()'s stack and is touched by the transfer thread alone, so it needs no lock.
// bodyBytes counts the whole body so far, chunks already read included, unlike Shared::buffered.
struct StreamTransfer {
  std::shared_ptr<HttpStream::Shared> shared;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastData = start;
  bool headGiven = false;
  bool timedOut = false;
  std::size_t bodyBytes = 0;
};

size_t onStreamHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = onHeader(data, size, count, user);
  // onHeader() returned 0 over the header limit; passing that on aborts the transfer.
  if (n != size * count) return n;
  auto* st = static_cast<StreamTransfer*>(t->streaming);
  std::string_view line(data, n);
  bool blank = line == "\r\n" || line == "\n";
  if (!blank || st->headGiven || t->response.statusCode < 200) return n;
  // The head of the final answer is complete: hand it over now.
  st->headGiven = true;
  st->lastData = std::chrono::steady_clock::now();
  // A copy, because trailers after the body may still change t->response on this thread while the
  // worker uses the head.
  HttpResponse head = t->response;
  // Holds the shared part: nobody else may hold it before the stream exists.
  st->shared->worker->post([s = st->shared, head = std::move(head)]() mutable {
    kLog.fine(s->shown + " -> " + std::to_string(head.statusCode));
    s->opened.complete(std::make_shared<HttpStream>(s, std::move(head)));
  });
  return n;
}

size_t onStreamBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* st = static_cast<StreamTransfer*>(t->streaming);
  std::size_t n = size * count;
  auto& shared = *st->shared;
  if (st->bodyBytes + n > shared.maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  st->bodyBytes += n;
  {
    std::unique_lock lock(shared.mutex);
    // Blocking here stops curl from reading the socket, which slows the server down. The test
    // comes before the chunk is added, so the queue can pass the mark by one chunk: 1048575 bytes
    // waiting plus 16384 makes 1064959.
    shared.room.wait(lock, [&] { return shared.buffered < kStreamBuffer || shared.cancelled; });
    if (shared.cancelled) return 0;
    shared.chunks.emplace_back(data, n);
    shared.buffered += n;
  }
  // Taken after the wait above, so time spent on a slow reader does not count as silence of the
  // server.
  st->lastData = std::chrono::steady_clock::now();
  shared.postWake();
  return n;
}

int onStreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto* st = static_cast<StreamTransfer*>(t->streaming);
  if (st->shared->cancelled) return 1;
  auto now = std::chrono::steady_clock::now();
  // Before the head: the whole wait; afterwards: the wait for more data.
  auto since = st->headGiven ? st->lastData : st->start;
  // With a timeout of 30 s, a head at 12 s and the last chunk at 40 s, the transfer is stopped
  // once 70 s have passed without more data.
  if (now - since > t->request->timeout) {
    st->timedOut = true;
    return 1;
  }
  return 0;
}

// Body of the detached thread. It owns its request and a share of the state, since openStream()
// has long returned, and it turns exceptions into a failure because one leaving a thread ends the
// process.
void runStream(HttpRequest request, std::shared_ptr<HttpStream::Shared> shared) {
  StreamTransfer st;
  st.shared = shared;
  std::optional<HttpError> failure;
  try {
    Outcome outcome = perform(request, &st);
    if (outcome.error) failure = outcome.error;
    if (!failure && !st.headGiven) failure = HttpError(HttpErrorKind::protocol, "answer without head");
    // Order matters: an abort from the progress callback arrives as protocol, is renamed to a
    // timeout if that was the cause, and a closed stream overrides both.
    if (failure && st.timedOut) failure = HttpError(HttpErrorKind::timeout, "no data in time");
    if (failure && shared->cancelled) failure = HttpError(HttpErrorKind::protocol, "stream closed");
  } catch (const std::exception& e) {
    failure = HttpError(HttpErrorKind::protocol, e.what());
  }
  {
    std::lock_guard lock(shared->mutex);
    if (failure) {
      shared->error = failure;
    } else {
      shared->ended = true;
    }
  }
  // Without a head there is no HttpStream and so no reader; the failure goes to the task of
  // openStream() instead. failure is set on every path that leads here, so it can be dereferenced.
  if (!st.headGiven) {
    shared->worker->post([shared, failure] {
      kLog.fine(shared->shown + " failed (" + httpErrorKindName(failure->kind()) + "): " + failure->what());
      shared->opened.completeError(std::make_exception_ptr(*failure));
    });
    return;
  }
  shared->postWake();
}

}  // namespace

HttpStream::HttpStream(std::shared_ptr<Shared> shared, HttpResponse head)
    : shared_(std::move(shared)), head_(std::move(head)) {}

HttpStream::~HttpStream() {
  {
    // Set under the mutex although atomic: otherwise the transfer thread could test it, miss the
    // notification and then sleep in onStreamBody(). The thread is not joined; it ends by itself.
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
  }
  shared_->room.notify_all();
  if (shared_->waiting) {
    auto reader = *shared_->waiting;
    shared_->waiting.reset();
    reader.completeError(std::make_exception_ptr(HttpError(HttpErrorKind::protocol, "stream closed")));
  }
}

namespace {

rt::Task<std::optional<std::string>> nextOf(HttpStream::Shared& shared) {
  if (shared.waiting) throw std::logic_error("HttpStream::next while a read is pending");
  shared.waiting.emplace();
  // Taken before wake(), which may complete the read at once and clear waiting.
  auto task = shared.waiting->task();
  shared.wake();
  return task;
}

// Keeps the shared part alive, not the stream: dropping the stream still
// ends the transfer and fails this read.
rt::Task<std::string> readAllOf(std::shared_ptr<HttpStream::Shared> shared) {
  std::string body;
  for (;;) {
    auto pending = nextOf(*shared);
    std::optional<std::string> chunk = co_await pending;
    // None marks the end of the body; a broken transfer throws out of the co_await above, and the
    // text collected so far is dropped.
    if (!chunk) break;
    body += *chunk;
  }
  co_return body;
}

}  // namespace

rt::Task<std::optional<std::string>> HttpStream::next() { return nextOf(*shared_); }

rt::Task<std::string> HttpStream::readAll() { return readAllOf(shared_); }

// Compared with all bytes received since the start, from the next chunk on: a limit of 8 MB set
// after 10 MB fails the transfer at that chunk.
void HttpStream::setMaxBodyBytes(std::size_t limit) { shared_->maxBodyBytes = limit; }

rt::Task<std::shared_ptr<HttpStream>> HttpClient::openStream(HttpRequest request) {
  // Checked here too, so a bad request throws std::invalid_argument to the caller; from
  // runStream() it would come back as a protocol error.
  checkMethod(request.method);
  checkUrl(request.url);
  auto worker = rt::Worker::currentShared();
  if (!worker) throw std::logic_error("openStream outside a worker");
  auto shared = std::make_shared<HttpStream::Shared>();
  shared->self = shared;
  shared->worker = worker;
  shared->shown = request.method + " " + redactUrl(request.url);
  shared->maxBodyBytes = request.maxResponseBytes;
  auto opened = shared->opened.task();
  std::thread(runStream, std::move(request), shared).detach();
  return opened;
}

rt::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  checkMethod(request.method);
  bool https = checkUrl(request.url).scheme == "https";
  // Built before the request is moved into the job, which leaves nothing to build it from.
  std::string shown = request.method + " " + redactUrl(request.url);
  // The task is a named local on purpose: GCC 12 destroys a temporary with a
  // destructor inside a co_await expression twice.
  auto job = [request = std::move(request)] { return perform(request); };
  rt::Task<Outcome> pending = rt::runBlocking(std::move(job));
  Outcome outcome = co_await pending;
  // Logged before the error is thrown, so a refused certificate leaves the note about the maker's
  // root next to it.
  if (https) logTrust(outcome.trust);
  if (outcome.error) {
    kLog.fine(shown + " failed (" + httpErrorKindName(outcome.error->kind()) + "): " + outcome.error->what());
    throw *outcome.error;
  }
  kLog.fine(shown + " -> " + std::to_string(outcome.response->statusCode));
  co_return std::move(*outcome.response);
}

HttpResponse HttpClient::sendBlocking(const HttpRequest& request) {
  Outcome outcome = perform(request);
  if (outcome.error) throw *outcome.error;
  return std::move(*outcome.response);
}

}  // namespace net
