/*
 * Loads a contact picture over HTTP and decodes it to a pixbuf of bounded size. load wraps fetch:
 * fetch takes the host's connections from a shared pool, sends the request, checks the answer and
 * has decodePicture run through rt::runBlocking; load then reports the end of the stream and, on
 * failure, drops the host's pool entry. The pool is process-wide and guarded by poolMutex. Size
 * limits apply in two stages, to the response bytes and then to the dimensions the picture
 * declares.
 */
#include "contacts/tovr_network_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "contacts/local_picture.h"
#include "helper/disposing_cache.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/log_safety.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace contacts {
namespace {
const logging::Logger kLog("TovrNetworkImage");

constexpr auto kConnect = std::chrono::seconds(1);
constexpr auto kHead = std::chrono::seconds(2);
constexpr auto kBody = std::chrono::seconds(5);
constexpr auto kDecode = std::chrono::seconds(1);

using Pool = helper::DisposingCache<std::string, std::shared_ptr<net::HttpConnections>>;

std::mutex poolMutex;
// Callers hold poolMutex for as long as they use the returned reference or a pointer from get().
// The callback closes the connections of an entry the cache disposes of.
Pool& pool() {
  static Pool connections([](const std::string&, std::shared_ptr<net::HttpConnections>& c) { c->close(); });
  return connections;
}

// The URL taken against the working directory as a file URI (an absolute
// URL stays as it is).
std::string resolved(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::error_code ec;
  return "file://" + (std::filesystem::current_path(ec) / url).string();
}

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return "";
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

namespace {

// What the loader saw of the picture's size before decoding it.
struct SizeCheck {
  int width = 0;
  int height = 0;
  bool refused = false;
};

// Called by the loader from within write or close, once the header has told the dimensions and
// before pixels are allocated. The result goes back to decodePicture through `data`.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
  // Widened to 64 bits before multiplying: 100000 x 100000 would overflow an int. Exactly
  // 12,000,000 pixels, such as 4000 x 3000, still pass.
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > kMaxPicturePixels) {
    // A size of 0 tells the image module to allocate nothing: a small file
    // can declare a canvas of gigabytes.
    check->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // Scaling by the shorter side leaves the longer one above kPictureSide: 4000 x 3000 has the
  // factor 512 / 3000 and becomes 683 x 512. Smaller pictures are not enlarged.
  const int shorter = std::min(width, height);
  if (shorter <= kPictureSide) return;
  const double factor = static_cast<double>(kPictureSide) / shorter;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * factor))),
                             std::max(1, static_cast<int>(std::lround(height * factor))));
}

}  // namespace

namespace {

// Compares the signature only; a truncated or damaged file still passes and fails later in the
// decoder.
bool isPng(const std::string& bytes) { return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
bool isJpeg(const std::string& bytes) { return bytes.starts_with(std::string_view("\xFF\xD8\xFF", 3)); }

}  // namespace

Picture decodePicture(const std::string& bytes, PictureKinds kinds) {
  GdkPixbufLoader* loader = nullptr;
  if (kinds == PictureKinds::pngOrJpeg) {
    if (!isPngOrJpeg(bytes)) throw std::runtime_error("not a PNG or JPEG picture");
    // The loader of that kind alone: nothing sniffs the bytes as another.
    loader = gdk_pixbuf_loader_new_with_type(isPng(bytes) ? "png" : "jpeg", nullptr);
    if (loader == nullptr) throw std::runtime_error("cannot decode picture: no loader");
  } else {
    // This loader picks its image module from the bytes themselves.
    loader = gdk_pixbuf_loader_new();
  }
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &check);
  GError* error = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // The loader has to be closed before its last reference goes, also after a failed write. `error`
  // is passed on only if the write succeeded, since a GError that is already set must not be set
  // again.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* pixbuf = written && closed && !check.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader; without a reference of our own it would go with the loader
  // in the next line. The returned Picture's deleter gives this reference back.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  std::string message = error ? error->message : "no picture";
  if (error) g_error_free(error);
  // Checked before the general failure, so that a refused size is reported with its dimensions and
  // not as whatever error the zero size led to.
  if (check.refused) {
    throw std::runtime_error("picture of " + std::to_string(check.width) + "x" + std::to_string(check.height) +
                             " pixels refused");
  }
  if (!pixbuf) throw std::runtime_error("cannot decode picture: " + message);
  return Picture(pixbuf, [](GdkPixbuf* p) { g_object_unref(p); });
}

bool isPngOrJpeg(const std::string& bytes) { return isPng(bytes) || isJpeg(bytes); }

std::string TovrNetworkImage::toString() const { return "TovrNetworkImage(\"" + url_ + "\", scale: 1.0)"; }

// Lookup and insertion happen under one lock, so two simultaneous loads of a host share one set.
// The caller gets its own shared_ptr, which keeps the object alive after the pool has let go of
// it.
std::shared_ptr<net::HttpConnections> TovrNetworkImage::connectionsFor(const std::string& host) {
  if (host.empty()) return nullptr;
  std::lock_guard lock(poolMutex);
  if (auto* kept = pool().get(host)) return *kept;
  auto fresh = std::make_shared<net::HttpConnections>();
  pool().put(host, fresh);
  return fresh;
}

void TovrNetworkImage::dropConnections(const std::string& host) {
  std::lock_guard lock(poolMutex);
  pool().remove(host);
}

bool TovrNetworkImage::hasConnections(const std::string& host) {
  std::lock_guard lock(poolMutex);
  return pool().containsKey(host);
}

// The failure is kept as text and handled after the try block, so onClosed runs once on success
// and failure alike, before the result or the exception reaches the caller. Whatever
// std::exception fetch threw, the caller sees a std::runtime_error with the same message.
rt::Task<Picture> TovrNetworkImage::load(Progress progress) const {
  std::string host = hostOf(resolved(url_));
  std::optional<std::string> failure;
  Picture picture;
  try {
    auto fetching = fetch(host, progress);
    picture = co_await fetching;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (progress.onClosed) progress.onClosed();
  if (failure) {
    kLog.warning(toString() + ": " + *failure);
    // The next load of this host starts on new connections.
    dropConnections(host);
    throw std::runtime_error(*failure);
  }
  co_return picture;
}

rt::Task<Picture> TovrNetworkImage::fetch(std::string host, Progress progress) const {
  auto connections = connectionsFor(host);
  if (!connections) throw std::runtime_error("client could not be created");
  net::HttpRequest request;
  request.url = resolved(url_);
  request.connections = connections;
  request.connectTimeout = kConnect;
  request.headTimeout = kHead;
  // The sum of both phases, 2 s + 5 s = 7 s.
  request.timeout = kHead + kBody;
  request.maxResponseBytes = maxBytes_ ? maxBytes_ : kMaxPictureBytes;
  if (headers_) {
    for (const auto& [name, value] : *headers_) request.headers.emplace_back(name, value);
  }
  if (progress.onBytes) {
    // Reported on the worker that loads.
    std::weak_ptr<rt::Worker> worker = rt::Worker::currentShared();
    auto onBytes = progress.onBytes;
    request.onProgress = [worker, onBytes](std::size_t received, std::optional<std::size_t> total) {
      if (auto w = worker.lock()) w->post([onBytes, received, total] { onBytes(received, total); });
    };
  }
  auto sending = net::HttpClient::send(std::move(request));
  net::HttpResponse response = co_await sending;
  if (response.statusCode != 200) {
    kLog.warning("failed to fetch " + toString());
    throw std::runtime_error("image not found");
  }
  if (response.body.empty()) {
    kLog.warning("fetch 0 bytes with " + toString());
    throw std::runtime_error("empty image");
  }
  // Tested here as well as in decodePicture, so that a wrong kind is logged and no decode is
  // started for it.
  if (pngOrJpegOnly_ && !isPngOrJpeg(response.body)) {
    kLog.warning("not a PNG or JPEG picture: " + net::redactUrl(url_));
    throw std::runtime_error("not a PNG or JPEG picture");
  }
  const PictureKinds kinds = pngOrJpegOnly_ ? PictureKinds::pngOrJpeg : PictureKinds::any;
  // The body moves into the closure, which thus owns the bytes it decodes and does not depend on
  // this coroutine's frame.
  auto decoding = rt::runBlocking([body = std::move(response.body), kinds] { return decodePicture(body, kinds); });
  auto limited = rt::withTimeout(decoding, kDecode);
  co_return co_await limited;
}

}  // namespace contacts
