#pragma once
// The one rule of every paged directory fetch (Google People, Microsoft
// Graph, Exchange): a server may hand out pages without end, repeat pages,
// or bring one new contact per page. An item is taken once, known by its id
// or, when it has none, by its whole text. The fetch stops at a page that
// brings no item not taken before, at kMaxDirectoryContacts items (also
// within a page), and after the pages that many items fill at the
// directory's page size, so the bound in requests is what a full directory
// needs. Each stop is one warning, and fails the fetch (stop()): the items
// taken are no complete list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "contacts/directory_service.h"
#include "contacts/directory_stop.h"
#include "helper/json.h"
#include "logging/logger.h"

namespace contacts {

class DirectoryPaging {
 public:
  // `pageSize`: the items a full page of the directory holds; `method`
  // begins the warnings ("getContacts").
  DirectoryPaging(const logging::Logger& log, std::string method, std::size_t pageSize);
  ~DirectoryPaging();
  DirectoryPaging(const DirectoryPaging&) = delete;
  DirectoryPaging& operator=(const DirectoryPaging&) = delete;

  // The pages a fetch reads at most: kMaxDirectoryContacts items at
  // `pageSize` a page.
  static std::size_t maxPages(std::size_t pageSize);

  // An item of the current page: true when it is to be taken. False for an
  // item taken before, and for every item once kMaxDirectoryContacts are
  // taken (they count as left out). An item without id is known by `text`,
  // a JSON item by its JSON text.
  bool take(std::string_view id, std::string_view text);
  bool takeItem(std::string_view id, const Json& item);

  // Ends the current page; `hasNext`: the server names another. True when
  // the next page is to be requested; false when there is none, or (with
  // one warning) at the item bound, after a page that brought no new item,
  // or after maxPages pages.
  bool nextPage(bool hasNext);

  std::size_t taken() const { return taken_; }
  // The bound the fetch stopped at, once nextPage stopped at one.
  const std::optional<DirectoryStop>& stop() const { return stop_; }

 private:
  // At the bound: the item asking is left out.
  bool full();

  const logging::Logger& log_;
  std::string method_;
  std::size_t maxPages_;
  std::size_t pages_ = 0;
  std::size_t taken_ = 0;
  bool fresh_ = false;    // the current page brought a new item
  bool refused_ = false;  // an item was left out at the bound
  std::optional<DirectoryStop> stop_;
  std::unordered_set<std::string> ids_;
  // Items without id by a digest of their text: a server repeating pages of
  // nameless items must not cost their text twice.
  std::unordered_set<std::uint64_t> texts_;
};

}  // namespace contacts
