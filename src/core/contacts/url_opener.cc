/*
 * Hands addresses to the desktop's default handler through GIO, behind one shared, mutex-guarded
 * opener that is created on first use.
 */
#include "contacts/url_opener.h"

#include <gio/gio.h>

#include <mutex>

namespace contacts {
namespace {

class DesktopUrlOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    GError* error = nullptr;
    bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }
};

std::mutex openerMutex;
std::shared_ptr<UrlOpener>& installed() {
  static std::shared_ptr<UrlOpener> opener;
  return opener;
}

}  // namespace

// Returns a shared_ptr of the caller's own, so an opener in use survives being replaced.
std::shared_ptr<UrlOpener> urlOpener() {
  std::lock_guard lock(openerMutex);
  if (!installed()) installed() = std::make_shared<DesktopUrlOpener>();
  return installed();
}

void setUrlOpener(std::shared_ptr<UrlOpener> opener) {
  std::lock_guard lock(openerMutex);
  // After null, the next urlOpener() makes a new desktop opener.
  installed() = std::move(opener);
}

}  // namespace contacts
