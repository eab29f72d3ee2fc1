/*
 * Holds a libcurl share handle through which transfers on different threads reuse connections, and
 * counts the objects not closed yet.
 */
#include "net/http_connections.h"

#include <curl/curl.h>

namespace net {
namespace {
std::atomic<int> openConnections{0};

// curl calls these around each access to the shared connections; user is the object's own mutex_.
void lockShare(CURL*, curl_lock_data, curl_lock_access, void* user) { static_cast<std::mutex*>(user)->lock(); }
void unlockShare(CURL*, curl_lock_data, void* user) { static_cast<std::mutex*>(user)->unlock(); }
}  // namespace

HttpConnections::HttpConnections() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  if (share) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(&mutex_));
  }
  share_ = share;
  openConnections++;
}

HttpConnections::~HttpConnections() {
  close();
  // Transfers hold a reference while they run: nobody uses the handle now.
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpConnections::close() {
  // Only the first call counts, so the destructor after an explicit close() does not decrement
  // twice.
  if (!closed_.exchange(true)) openConnections--;
}

int HttpConnections::openCount() { return openConnections; }

}  // namespace net
