#pragma once
// Pictures the views show, kept by key for the next view that shows the
// same source (main worker). A small least-recently-used cache: the oldest
// goes beyond its capacity, and a picture that failed is evicted by its
// user so that the next try loads it anew.
#include <functional>
#include <map>
#include <string>

#include "contacts/tovr_network_image.h"
#include "helper/disposing_cache.h"
#include "runtime/task.h"

namespace elements {

using contacts::Picture;

// Where a picture comes from: the key it is kept under and how to load it
// (the load fails with an exception; it never gives null).
struct ImageSource {
  std::string key;
  std::function<rt::Task<Picture>()> load;
};

class ImageCache {
 public:
  static constexpr std::size_t kCapacity = 100;

  // The calling worker's cache.
  static ImageCache& instance();

  explicit ImageCache(std::size_t capacity = kCapacity);
  // The kept picture, else a load; a load running for the key is shared.
  // Fails with the load's error (nothing is kept then).
  rt::Task<Picture> precache(const ImageSource& source);
  // The kept picture or null.
  Picture get(const std::string& key);
  bool contains(const std::string& key) const { return pictures_.containsKey(key); }
  // Forgets the key's picture; true when one was kept.
  bool evict(const std::string& key);

 private:
  static rt::Task<Picture> run(ImageCache* cache, std::shared_ptr<bool> alive, ImageSource source);

  helper::DisposingCache<std::string, Picture> pictures_;
  std::map<std::string, rt::Task<Picture>> loading_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~ImageCache() { *alive_ = false; }
};

}  // namespace elements
