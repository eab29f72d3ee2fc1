// The process's one door to the secret service: a service that failed is
// asked again only once the user tries again, callers of an ask share it,
// and a prompt left open lets callers go on without waiting for the user.
#include "helper/box_key_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);

class BoxKeyGateTest : public ::testing::Test {
 protected:
  void SetUp() override { gate().reset(); }
  void TearDown() override {
    gate().setLookup(nullptr);
    gate().reset();
  }
  static BoxKeyGate& gate() { return BoxKeyGate::instance(); }
  std::vector<uint8_t> fetch(std::chrono::milliseconds wait = 2s) { return gate().fetch("/f", "config", true, wait); }
  // Waits (bounded) until the gate is no longer asking.
  bool answered() {
    for (int i = 0; i < 200; ++i) {
      if (gate().state() != BoxKeyState::asking) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::atomic<int> asks{0};
};

TEST_F(BoxKeyGateTest, AFailedServiceIsAskedAgainOnlyWhenTheUserTriesAgain) {
  gate().setLookup([this](const std::string&, const std::string&, bool) -> std::vector<uint8_t> {
    ++asks;
    throw SecretServiceUnavailable("prompt dismissed");
  });
  EXPECT_THROW(fetch(), SecretServiceUnavailable);
  ASSERT_TRUE(answered());
  EXPECT_EQ(gate().state(), BoxKeyState::refused);
  EXPECT_EQ(gate().reason(), "prompt dismissed");
  // Every later access: refused at once, nobody asked (no prompt loop).
  for (int i = 0; i < 5; ++i) EXPECT_THROW(fetch(), SecretServiceUnavailable);
  EXPECT_EQ(asks, 1);

  gate().setLookup([this](const std::string&, const std::string&, bool) {
    ++asks;
    return kKey;
  });
  gate().allowAsking();
  EXPECT_EQ(gate().state(), BoxKeyState::unknown);
  EXPECT_EQ(fetch(), kKey);
  EXPECT_EQ(asks, 2);
  ASSERT_TRUE(answered());
  EXPECT_EQ(gate().state(), BoxKeyState::available);
}

// A keyring that stays locked over a box holding sealed values: the stored
// settings are there behind it (never a first start) until an ask gives
// the key; a box without sealed values has nothing behind the lock.
TEST_F(BoxKeyGateTest, AFailureOverSealedValuesSaysStoredValuesAreBehindItUntilTheKeyComes) {
  struct Case {
    bool holdsSealedValues;
    bool behind;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.holdsSealedValues ? "sealed values" : "no sealed values");
    gate().reset();
    gate().setLookup([](const std::string&, const std::string&, bool) -> std::vector<uint8_t> {
      throw SecretServiceUnavailable("the keyring stayed locked");
    });
    EXPECT_THROW(gate().fetch("/f", "config", !c.holdsSealedValues, 2s), SecretServiceUnavailable);
    ASSERT_TRUE(answered());
    EXPECT_EQ(gate().storedValuesBehind(), c.behind);
    // "Try again" asks anew; until it is answered nothing has changed.
    gate().allowAsking();
    EXPECT_EQ(gate().storedValuesBehind(), c.behind);
    gate().setLookup([](const std::string&, const std::string&, bool) { return kKey; });
    EXPECT_EQ(gate().fetch("/f", "config", !c.holdsSealedValues, 2s), kKey);
    ASSERT_TRUE(answered());
    EXPECT_FALSE(gate().storedValuesBehind());
  }
}

TEST_F(BoxKeyGateTest, AKeyThatIsGoneDoesNotCloseTheGate) {
  gate().setLookup([this](const std::string&, const std::string&, bool) -> std::vector<uint8_t> {
    ++asks;
    throw BoxKeyUnavailable("missing while sealed values exist");
  });
  for (int i = 0; i < 3; ++i) EXPECT_THROW(fetch(), BoxKeyUnavailable);
  EXPECT_EQ(asks, 3);
  ASSERT_TRUE(answered());
  EXPECT_NE(gate().state(), BoxKeyState::refused);
}

TEST_F(BoxKeyGateTest, AnOpenPromptLetsCallersGoOnAndTheyShareItsAnswer) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  gate().setLookup([&](const std::string&, const std::string&, bool) {
    ++asks;
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return release; });
    return kKey;
  });
  std::atomic<int> listened{0};
  int id = gate().addListener([&] { ++listened; });
  // Two workers at once, each waiting only briefly.
  auto first = std::async(std::launch::async, [&] { return fetch(150ms); });
  auto second = std::async(std::launch::async, [&] { return fetch(150ms); });
  EXPECT_THROW(first.get(), BoxKeyPending);
  EXPECT_THROW(second.get(), BoxKeyPending);
  EXPECT_EQ(asks, 1) << "one prompt for both";
  EXPECT_EQ(gate().state(), BoxKeyState::asking);
  EXPECT_TRUE(gate().waitingForUser());
  // A caller that waits long enough gets the answer of the same ask.
  auto patient = std::async(std::launch::async, [&] { return fetch(5s); });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(patient.get(), kKey);
  EXPECT_EQ(asks, 1);
  ASSERT_TRUE(answered());
  EXPECT_EQ(gate().state(), BoxKeyState::available);
  EXPECT_FALSE(gate().waitingForUser());
  // asking, waiting for the user, available.
  EXPECT_GE(listened, 3);
  gate().removeListener(id);
}

}  // namespace
