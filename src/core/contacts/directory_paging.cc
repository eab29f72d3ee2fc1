/*
 * Decides item by item and page by page whether a fetch goes on. For each page the caller offers
 * its items to take or takeItem and then calls nextPage, which judges the page by the flags those
 * calls set and clears fresh_ for the next one. Both sets of known items last for the whole fetch,
 * so a repeat is noticed on a later page too.
 */
#include "contacts/directory_paging.h"

#include <functional>

#include "runtime/async.h"

namespace contacts {
namespace {
// Sets of at least this many ids are freed off the worker.
constexpr std::size_t kFreeOffWorkerFrom = 256;
}  // namespace

DirectoryPaging::DirectoryPaging(const logging::Logger& log, std::string method, std::size_t pageSize)
    : log_(log), method_(std::move(method)), maxPages_(maxPages(pageSize)) {}

DirectoryPaging::~DirectoryPaging() {
  // The ids of a large directory take long to free (tens of ms for
  // 100,000), and the fetch ends on the main worker.
  if (ids_.size() + texts_.size() >= kFreeOffWorkerFrom) {
    rt::releaseOffWorker(std::make_pair(std::move(ids_), std::move(texts_)));
  }
}

std::size_t DirectoryPaging::maxPages(std::size_t pageSize) {
  if (pageSize == 0) pageSize = 1;
  // Rounds up, so that a last, partly filled page counts: 1000 a page gives 100 pages, 999 gives
  // 101.
  return (kMaxDirectoryContacts + pageSize - 1) / pageSize;
}

bool DirectoryPaging::full() {
  if (taken_ < kMaxDirectoryContacts) return false;
  refused_ = true;
  return true;
}

bool DirectoryPaging::take(std::string_view id, std::string_view text) {
  if (full()) return false;
  const bool fresh = id.empty() ? texts_.insert(std::hash<std::string_view>{}(text)).second
                                : ids_.emplace(id).second;
  if (!fresh) return false;
  taken_++;
  fresh_ = true;
  return true;
}

bool DirectoryPaging::takeItem(std::string_view id, const Json& item) {
  if (full()) return false;
  if (!id.empty()) return take(id, std::string_view());
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  return take(id, std::string_view(item.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

bool DirectoryPaging::nextPage(bool hasNext) {
  pages_++;
  const bool fresh = fresh_;
  fresh_ = false;
  // A last page ends the fetch without a stop, even one that brought nothing new, unless an item
  // was refused: exactly 100,000 items with no next page are a complete list.
  if (!hasNext && !refused_) return false;
  if (refused_ || taken_ == kMaxDirectoryContacts) {
    log_.warning(method_ + ": stopped at " + std::to_string(taken_) + " contacts");
    stop_ = DirectoryStop{DirectoryStop::Kind::contacts, taken_};
  } else if (!fresh) {
    log_.warning(method_ + ": a page brought no new contact, stopped");
    stop_ = DirectoryStop{DirectoryStop::Kind::repeatedPage, 0};
  } else if (pages_ >= maxPages_) {
    log_.warning(method_ + ": stopped after " + std::to_string(pages_) + " pages");
    stop_ = DirectoryStop{DirectoryStop::Kind::pages, pages_};
  } else {
    return true;
  }
  return false;
}

}  // namespace contacts
