/*
 * Checks a cache that holds five entries and hands each one it drops to a callback, whether it was
 * pushed out, replaced or removed. The callback records the key and closes the client, so the
 * tests see both the order of disposal and which object was hit.
 */
#include "helper/disposing_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Stands for an HTTP client: knows whether it was closed.
struct Client {
  std::string host;
  bool closed = false;
};

struct Fixture {
  // Declared before the cache and so destroyed after it: the callback writes here.
  std::vector<std::string> disposed;
  helper::DisposingCache<std::string, std::shared_ptr<Client>> cache{
      [this](const std::string& host, std::shared_ptr<Client>& client) {
        disposed.push_back(host);
        if (client) client->closed = true;  // a missing client is ignored
      }};
};

TEST(DisposingCache, SixthHostClosesTheLeastRecentlyUsed) {
  Fixture f;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_shared<Client>(Client{"h" + std::to_string(i)}));
    f.cache.put(clients.back()->host, clients.back());
  }
  ASSERT_NE(f.cache.get("h0"), nullptr);  // h0 is now the most recent
  EXPECT_TRUE(f.cache.containsKey("h1"));  // does not refresh h1
  // With h0 refreshed, h1 is the oldest of the five and has to go.
  f.cache.put("h5", std::make_shared<Client>(Client{"h5"}));
  EXPECT_EQ(f.disposed, std::vector<std::string>{"h1"});
  EXPECT_TRUE(clients[1]->closed);
  EXPECT_FALSE(f.cache.containsKey("h1"));
  EXPECT_EQ(f.cache.size(), 5u);
  f.cache.put("h6", nullptr);
  // A null client takes a place like any other, so h2 goes next.
  EXPECT_EQ(f.disposed.back(), "h2");
}

TEST(DisposingCache, ReplaceAndRemoveDispose) {
  Fixture f;
  auto first = std::make_shared<Client>(Client{"a"});
  auto second = std::make_shared<Client>(Client{"a"});
  f.cache.put("a", first);
  f.cache.put("a", second);
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);
  EXPECT_EQ(f.cache.size(), 1u);
  auto removed = f.cache.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get(), second.get());
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(f.cache.remove("a"));
  EXPECT_EQ(f.cache.get("a"), nullptr);
  // One entry for the replacement and one for the removal; removing a missing key adds none.
  EXPECT_EQ(f.disposed, (std::vector<std::string>{"a", "a"}));
}

}  // namespace
