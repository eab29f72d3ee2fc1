#pragma once
// A contact picture loaded by URL (with optional request headers): the
// connections to each host are kept for the next picture, for at most five
// hosts; a failed load closes its host's connections. Limits: 1 s to
// connect, 2 s to the response head, 5 s for the body, 1 s to decode,
// 16 MiB. Loads run off the worker; a dead, slow or lying server fails only
// its own picture.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/http_connections.h"
#include "runtime/task.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace contacts {

using Picture = std::shared_ptr<GdkPixbuf>;

// The largest picture decoded (width x height); larger ones are refused
// before any pixel memory is taken (12 MP, a camera photo; 48 MB decoded).
inline constexpr std::int64_t kMaxPicturePixels = 12'000'000;
// Pictures are shown as avatars of at most 144 px; decoded with their
// shorter side at most this (room for high-density screens).
inline constexpr int kPictureSide = 512;

// Which kinds of picture a decode takes. Directories (LDAP, Google, Exchange,
// Microsoft Graph) serve PNG or JPEG photos; anything else from them, SVG
// above all (whose <use> references can fan out into seconds of work), is
// refused before a decoder sees it. A local picture the user chose may be
// any kind gdk-pixbuf reads.
enum class PictureKinds { any, pngOrJpeg };

// Decodes picture bytes (gdk-pixbuf), scaled down while loading to
// kPictureSide; throws on bytes that are no picture, on kinds not taken and
// on pictures above kMaxPicturePixels. Blocking: call it off the worker that
// serves the user.
Picture decodePicture(const std::string& bytes, PictureKinds kinds = PictureKinds::any);

class TovrNetworkImage {
 public:
  // (bytes so far, total when known); then, once, the end of the stream.
  struct Progress {
    std::function<void(std::size_t, std::optional<std::size_t>)> onBytes;
    std::function<void()> onClosed;
  };

  explicit TovrNetworkImage(std::string url, std::optional<std::map<std::string, std::string>> headers = std::nullopt)
      : url_(std::move(url)), headers_(std::move(headers)) {}

  const std::string& url() const { return url_; }
  // Tighter limits for pictures from outside (a PBX's picture address): a
  // smaller answer, and PNG or JPEG only.
  TovrNetworkImage& restrict(std::size_t maxBytes, bool pngOrJpegOnly) {
    maxBytes_ = maxBytes;
    pngOrJpegOnly_ = pngOrJpegOnly;
    return *this;
  }
  double scale() const { return 1.0; }
  // Equal by URL alone: headers do not count.
  bool operator==(const TovrNetworkImage& other) const { return url_ == other.url_; }
  // TovrNetworkImage("<url>", scale: 1.0)
  std::string toString() const;

  // Fails with std::runtime_error: "image not found", "empty image",
  // "client could not be created", or the error of the transfer or decoder.
  rt::Task<Picture> load(Progress progress = {}) const;

  // The kept connections of a host, made when missing (the least recently
  // used host beyond five is closed); none for an empty host.
  static std::shared_ptr<net::HttpConnections> connectionsFor(const std::string& host);
  // Closes and forgets a host's connections.
  static void dropConnections(const std::string& host);
  static bool hasConnections(const std::string& host);

 private:
  rt::Task<Picture> fetch(std::string host, Progress progress) const;

  std::string url_;
  std::optional<std::map<std::string, std::string>> headers_;
  std::size_t maxBytes_ = 0;  // 0: the pictures' general limit
  bool pngOrJpegOnly_ = false;
};

// Whether the bytes start as a PNG or a JPEG file does.
bool isPngOrJpeg(const std::string& bytes);

}  // namespace contacts
