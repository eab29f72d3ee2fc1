/*
 * Keeps the listeners of the calling thread under rising ids and passes each added link to a copy
 * of them, so a listener may listen or cancel during delivery.
 */
#include "ui/main_page/app_links.h"

#include <vector>

AppLinkStream& AppLinkStream::instance() {
  static thread_local AppLinkStream stream;
  return stream;
}

int AppLinkStream::listen(Listener listener) {
  int id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AppLinkStream::cancel(int id) { listeners_.erase(id); }

void AppLinkStream::add(const std::string& link) {
  std::vector<Listener> now;
  for (const auto& [id, listener] : listeners_) now.push_back(listener);
  for (const auto& listener : now) listener(link);
}
