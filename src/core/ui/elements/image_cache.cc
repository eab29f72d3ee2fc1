/*
 * Keeps finished pictures in pictures_ and running loads in loading_, so that requests for a key
 * during its load share one task. precache looks in both before it starts run, which takes the key
 * out of loading_ and stores the picture on success. A failure is not kept, so the next request
 * loads again.
 */
#include "ui/elements/image_cache.h"

#include <stdexcept>

namespace elements {

ImageCache& ImageCache::instance() {
  thread_local ImageCache cache;
  return cache;
}

ImageCache::ImageCache(std::size_t capacity)
    : pictures_([](const std::string&, Picture&) {}, capacity) {}

Picture ImageCache::get(const std::string& key) {
  Picture* kept = pictures_.get(key);
  return kept ? *kept : nullptr;
}

bool ImageCache::evict(const std::string& key) {
  loading_.erase(key);
  return pictures_.remove(key).has_value();
}

rt::Task<Picture> ImageCache::precache(const ImageSource& source) {
  if (Picture kept = get(source.key)) return rt::Task<Picture>::fromValue(kept);
  auto running = loading_.find(source.key);
  if (running != loading_.end()) return running->second;
  auto task = run(this, alive_, source);
  // A load that finished at once has already been through run's erase; entering it now would leave
  // a finished, perhaps failed, task under the key.
  if (!task.isDone()) loading_[source.key] = task;
  return task;
}

rt::Task<Picture> ImageCache::run(ImageCache* cache, std::shared_ptr<bool> alive, ImageSource source) {
  std::exception_ptr failure;
  Picture picture;
  try {
    auto loading = source.load();
    picture = co_await loading;
    if (!picture) throw std::runtime_error("no picture");
  } catch (...) {
    failure = std::current_exception();
  }
  // The cache may be gone by the time the load ends; the waiters still get their result.
  if (*alive) {
    cache->loading_.erase(source.key);
    if (!failure) cache->pictures_.put(source.key, picture);
  }
  if (failure) std::rethrow_exception(failure);
  co_return picture;
}

}  // namespace elements
