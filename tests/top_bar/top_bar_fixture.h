#pragma once
// The top bar's and the sidebar's models on the main worker: real feature
// managers on the call-control stand-in and the PBX mock over HTTPS, the
// main page played by a recording link, calls by a counter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contacts/nr_search.h"
#include "feature_handling/vmb_manager.h"
#include "pbx_features_fixture.h"
#include "ui/main_page_link.h"

namespace topbartest {

using namespace std::chrono_literals;

inline Json jsonBody(const Json& body) { return pbxtest::jsonAnswer(body.dump()); }
inline Json vmbBox(int id, const std::string& number, int active = 1) {
  return {{"id", id}, {"name", "Box " + std::to_string(id)}, {"active", active}, {"type", 0}, {"callnumber", number}};
}
inline Json newMessage(int id) {
  return {{"id", id}, {"boxid", 5}, {"msgtype", 0}, {"isnewmsg", 1}, {"msgdate", "01.02.26"}, {"msgtime", "10:00:00"}};
}

// The visible calls: a number the test sets.
class CountedCalls : public contacts::CallsView {
 public:
  size_t visibleCallCount() const override { return count; }
  bool isDisconnected(const std::string&) const override { return false; }
  std::shared_ptr<void> listen(std::function<void()> onChange) override {
    listener = std::move(onChange);
    return std::shared_ptr<void>(nullptr, [this](void*) { listener = nullptr; });
  }
  void set(size_t n) {
    count = n;
    if (listener) listener();
  }
  size_t count = 0;
  std::function<void()> listener;
};

class TopBarTest : public pbxtest::PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    run([this] {
      cc_->identityValue.extension = "20";
      link_.vmbAnimation = &animation_;
      link_.switchToScreen = [this](const SwitchRequest& r) { switches_.push_back(r); };
      link_.windowWidth = [this] { return width_; };
      link_.currentScreen = [this] { return screen_; };
      link_.settingsExpanded = [this] { return settingsExpanded_; };
      link_.expandedChanged = [this](bool v) { expandedReports_.push_back(v); };
      link_.openDrawer = [this] { drawerOpen_ = true; };
      link_.closeDrawer = [this] { drawerOpen_ = false; };
      link_.shouldShowRedDot = [this](std::optional<Screen> s) { return s ? dots_.count(*s) > 0 : !dots_.empty(); };
    });
  }
  void TearDown() override {
    run([] { contacts::NrSearch::instance().clear(); });
    PbxFeaturesTest::TearDown();
  }

  // The PBX mock with an identity whose own box number is "70".
  void serve(const Json& routes) {
    servePbx(routes);
    Identity id = identity("localhost:" + std::to_string(server_->port()));
    id.vmb = "70";
    store_->put("identity", id);
  }
  void storePui(const PuiSettings& pui) { store_->put("userInterface", pui); }
  // Runs the jobs the worker has queued, a few deep.
  void drain() {
    for (int i = 0; i < 6; i++) run([] {});
  }

  MainPageLink link_;
  VmbAnimation animation_;
  std::vector<SwitchRequest> switches_;
  int width_ = 1280;
  Screen screen_ = Screen::dialNumber;
  bool settingsExpanded_ = false;
  std::vector<bool> expandedReports_;
  bool drawerOpen_ = false;
  std::set<Screen> dots_;
  std::shared_ptr<CountedCalls> calls_ = std::make_shared<CountedCalls>();
};

}  // namespace topbartest
