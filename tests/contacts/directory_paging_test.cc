// The paging rule of the directories, driven page by page as a fetch drives
// it, against servers that lead on without end. The directories' own tests
// play the same servers over HTTPS.
#include "contacts/directory_paging.h"

#include <gtest/gtest.h>

#include <functional>

#include "directory_test_util.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;

struct Item {
  std::string id;
  std::string text;
};
// Page n of a server; every page names a next one.
using Server = std::function<std::vector<Item>(std::size_t n)>;

struct Pages {
  std::size_t pages = 0;
  std::size_t taken = 0;
  std::optional<DirectoryStop> stop;
};

class DirectoryPagingTest : public ::testing::Test {
 protected:
  ScopedWorker worker{"main"};
  contacts_test::LogLines logs;
  const logging::Logger log{"DirectoryPagingTest"};

  void SetUp() override { logs.capture(*worker, {"DirectoryPagingTest"}); }
  void TearDown() override { contacts_test::LogLines::release(*worker); }

  Pages fetch(std::size_t pageSize, const Server& server) {
    return runOn(*worker, [this, pageSize, &server] {
      DirectoryPaging paging(log, "getContacts", pageSize);
      Pages run;
      do {
        for (const auto& item : server(run.pages)) run.taken += paging.take(item.id, item.text);
        run.pages++;
      } while (paging.nextPage(true) && run.pages < 10 * kMaxDirectoryContacts);
      EXPECT_EQ(paging.taken(), run.taken);
      run.stop = paging.stop();
      return run;
    });
  }
};

std::vector<Item> numbered(std::size_t from, std::size_t count) {
  std::vector<Item> items;
  for (std::size_t i = from; i < from + count; i++) items.push_back({"id-" + std::to_string(i), ""});
  return items;
}

TEST_F(DirectoryPagingTest, AServerThatLeadsOnIsStoppedByTheRule) {
  const std::vector<Item> unnamed{{"", "{\"name\":\"Ann\"}"}, {"", "{\"name\":\"Bob\"}"}, {"", "{\"name\":\"Ann\",\"n\":1}"}};
  using Kind = DirectoryStop::Kind;
  struct Case {
    const char* what;
    std::size_t pageSize;
    Server server;
    Pages expected;
    std::string warning;
  } cases[] = {
      // The pages 100,000 items fill at the directory's page size.
      {"one new item a page of 10", 10, [](std::size_t n) { return numbered(n, 1); },
       {10'000, 10'000, DirectoryStop{Kind::pages, 10'000}}, "stopped after 10000 pages"},
      {"one new item a page of 20", 20, [](std::size_t n) { return numbered(n, 1); },
       {5'000, 5'000, DirectoryStop{Kind::pages, 5'000}}, "stopped after 5000 pages"},
      {"one new item a page of 2000", 2000, [](std::size_t n) { return numbered(n, 1); },
       {50, 50, DirectoryStop{Kind::pages, 50}}, "stopped after 50 pages"},
      {"the same page again", 20, [](std::size_t) { return numbered(0, 3); },
       {2, 3, DirectoryStop{Kind::repeatedPage, 0}}, "a page brought no new contact, stopped"},
      {"the same page of items without id", 20, [&](std::size_t) { return unnamed; },
       {2, 3, DirectoryStop{Kind::repeatedPage, 0}}, "a page brought no new contact, stopped"},
      {"a page of repeats behind new ones", 20,
       [](std::size_t n) { return n < 3 ? numbered(n * 2, 3) : numbered(0, 7); },
       {4, 7, DirectoryStop{Kind::repeatedPage, 0}}, "a page brought no new contact, stopped"},
      {"full pages of new items", 2000, [](std::size_t n) { return numbered(n * 3000, 3000); },
       {34, 100'000, DirectoryStop{Kind::contacts, 100'000}}, "stopped at 100000 contacts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = logs.text().size();
    const Pages run = fetch(c.pageSize, c.server);
    EXPECT_EQ(run.pages, c.expected.pages);
    EXPECT_EQ(run.taken, c.expected.taken);
    // A stop is a failed fetch: the items taken are no complete list.
    EXPECT_EQ(run.stop, c.expected.stop);
    EXPECT_EQ(logs.text().substr(mark), "WARNING getContacts: " + c.warning + "\n");
  }
}

// A last page (no next one) ends the fetch without a warning, also when it
// brought nothing new, and completes it; items beyond the bound on it are
// told, and fail it.
TEST_F(DirectoryPagingTest, ALastPageEndsQuietlyUnlessItemsWereLeftOut) {
  runOn(*worker, [this] {
    DirectoryPaging quiet(log, "getContacts", 20);
    EXPECT_TRUE(quiet.take("a", ""));
    EXPECT_FALSE(quiet.take("a", ""));
    EXPECT_FALSE(quiet.nextPage(false));
    EXPECT_FALSE(quiet.stop());
    DirectoryPaging exactly(log, "getContacts", 20);
    for (std::size_t i = 0; i < kMaxDirectoryContacts; i++) exactly.take(std::to_string(i), "");
    EXPECT_FALSE(exactly.nextPage(false));
    EXPECT_FALSE(exactly.stop());
    DirectoryPaging full(log, "getContacts", 20);
    for (std::size_t i = 0; i <= kMaxDirectoryContacts; i++) full.take(std::to_string(i), "");
    EXPECT_EQ(full.taken(), kMaxDirectoryContacts);
    EXPECT_FALSE(full.nextPage(false));
    EXPECT_EQ(full.stop(), (DirectoryStop{DirectoryStop::Kind::contacts, kMaxDirectoryContacts}));
  });
  EXPECT_EQ(logs.text(), "WARNING getContacts: stopped at 100000 contacts\n");
}

}  // namespace
