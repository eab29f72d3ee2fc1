// The number selection on the worker's real call repository: it ends by
// itself when its own call is disconnected or the last call ends, and a
// repository that goes first leaves it harmless.
#include "call/repository_calls_view.h"
#include "main_call_fixture.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::PjInvState;

namespace {

class NrSearchOnCalls : public MainCallTest {
 protected:
  void SetUp() override {
    start(true);
    on([this] {
      view = std::make_shared<RepositoryCallsView<pj::UiCall>>(*repo);
      search = std::make_unique<contacts::NrSearch>(view);
      search->setOnDone([this](bool aborted) { done.push_back(aborted); });
    });
  }
  void TearDown() override {
    on([this] {
      search.reset();
      view.reset();
    });
    MainCallTest::TearDown();
  }
  void select(std::optional<std::string> callId) {
    on([this, callId] {
      search->start(contacts::PhoneNrSearch{
          "choose", [](contacts::ChosenTarget) -> rt::Task<std::optional<std::string>> { co_return std::nullopt; },
          callId});
    });
  }
  bool pending() {
    return on([this] { return search->pending().has_value(); });
  }

  std::shared_ptr<RepositoryCallsView<pj::UiCall>> view;
  std::unique_ptr<contacts::NrSearch> search;
  std::vector<bool> done;
};

TEST_F(NrSearchOnCalls, EndsWithItsOwnCallOrTheLastCall) {
  announce(announcement(1, Direction::outgoing, PjInvState::calling));
  state(1, PjInvState::confirmed);
  announce(announcement(2, Direction::incoming, PjInvState::incoming));
  EXPECT_EQ(on([this] { return view->visibleCallCount(); }), 2u);

  // A transfer target for call 1: the other call ending leaves it.
  select("1");
  state(2, PjInvState::disconnected, 486);
  EXPECT_TRUE(pending());
  // Its own call ends: the selection is aborted.
  state(1, PjInvState::disconnected);
  EXPECT_FALSE(pending());
  EXPECT_EQ(done, std::vector<bool>{true});
  EXPECT_TRUE(on([this] { return view->isDisconnected("1") && view->isDisconnected("x") && view->isDisconnected("99"); }));

  // A further call belongs to no call: it ends with the last call.
  announce(announcement(3, Direction::outgoing, PjInvState::calling));
  announce(announcement(4, Direction::outgoing, PjInvState::calling));
  EXPECT_FALSE(on([this] { return view->isDisconnected("3"); }));
  select(std::nullopt);
  state(3, PjInvState::disconnected);
  EXPECT_TRUE(pending());
  state(4, PjInvState::disconnected);
  EXPECT_FALSE(pending());
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
}

TEST_F(NrSearchOnCalls, ADetachedRepositoryCountsNoCallsAndCallsNothing) {
  announce(announcement(1, Direction::outgoing, PjInvState::calling));
  select("1");
  on([this] { view->detach(); });
  EXPECT_EQ(on([this] { return view->visibleCallCount(); }), 0u);
  state(1, PjInvState::disconnected);  // no listener of the view is left
  EXPECT_TRUE(pending());
  EXPECT_TRUE(done.empty());
}

}  // namespace
