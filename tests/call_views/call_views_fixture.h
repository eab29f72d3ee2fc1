#pragma once
// Scripted calls for the call views: real main-worker calls on a worker of
// the test (their requests land on the test's "pjsipPort"), call control
// stood in by a recorder over the fixture's repository, the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main_call_fixture.h"
#include "recording_context.h"
#include "ui/call_screens/call_screen_control.h"

namespace call_views_test {

using call_screens::UiCallPtr;

// Records what the views ask of call control; hold is applied to the call.
class RecordingControl : public call_screens::CallScreenControl {
 public:
  std::vector<UiCallPtr> getAll() const override { return repo->getAll(); }
  std::vector<UiCallPtr> getByState(const std::vector<pj::CallState>& states) const override {
    return repo->getByState(states);
  }
  void doHangup() override { ops.push_back("hangup"); }
  void answer(UiCallPtr call) override { ops.push_back("answer " + std::to_string(call->callId)); }
  void toggleHold() override {
    ops.push_back("toggleHold");
    if (mainCall) mainCall->toggleHold();
  }
  void toggleMic() override { ops.push_back("toggleMic"); }
  void splitConference() override { ops.push_back("split"); }
  void setNewMain(UiCallPtr call, UiCallPtr second) override {
    ops.push_back("setNewMain " + std::to_string(call->callId) + " " +
                  (second ? std::to_string(second->callId) : std::string("-")));
  }
  rt::Task<UiCallPtr> doCall(std::optional<std::string> number, std::optional<pj::NamedUri>,
                             std::optional<Json>) override {
    ops.push_back("doCall " + number.value_or(""));
    co_return nullptr;
  }
  const Identity& identity() const override { return ident; }

  pj::UiCall::Repository* repo = nullptr;
  UiCallPtr mainCall;
  Identity ident;
  std::vector<std::string> ops;
};

// A contact as the calls see it, with a local extension.
class TestContact : public pj::CallContact {
 public:
  explicit TestContact(LocalContact local) : local_(std::move(local)) {}
  std::string sourceType() const override { return "local"; }
  bool hasAnalyzedNumber(const std::string&) const override { return false; }
  bool hasPhoto() const override { return false; }
  std::optional<std::string> getTheName() const override { return local_.name; }
  std::optional<std::string> primaryNumber() const override { return local_.number; }
  std::optional<LocalContact> localPart() const override { return local_; }

 private:
  LocalContact local_;
};

inline LocalContact doorContact(std::string action, std::string light = "") {
  LocalContact local;
  local.name = "Front door";
  local.number = "299";
  local.phoneNumberType = PhoneNumberType::door;
  local.doorAction = std::move(action);
  local.doorLightAction = std::move(light);
  return local;
}

class CallViewsTest : public main_call_test::MainCallTest {
 protected:
  void SetUp() override {
    start(true);
    control->identity.domain = "pbx.example";
    control->identity.username = "100";
    on([this] {
      recording.repo = repo.get();
      recording.ident = control->identity;
      call_screens::installCallScreenControl(&recording);
    });
  }
  void TearDown() override {
    on([] { call_screens::installCallScreenControl(nullptr); });
    MainCallTest::TearDown();
  }

  // A call from or to `number`, in the given state.
  UiCallPtr call(std::int64_t id, pj::PjInvState inv, Direction direction = Direction::incoming,
                 const std::string& number = "") {
    std::string uri = "sip:" + (number.empty() ? std::to_string(200 + id) : number) + "@pbx.example";
    return announce(main_call_test::announcement(id, direction, inv, uri));
  }
  UiCallPtr connected(std::int64_t id) {
    auto made = call(id, pj::PjInvState::incoming);
    state(id, pj::PjInvState::confirmed);
    return made;
  }
  void hold(const UiCallPtr& target, bool held = true) {
    on([target, held] { target->hold(held); });
  }
  // The "callOp <op>" requests with their maps.
  std::vector<Json> callOps(const std::string& op) {
    std::vector<Json> out;
    for (const auto& m : sentMessages()) {
      if (m.value("what", "") == "callOp" && m.value("op", "") == op) out.push_back(m);
    }
    return out;
  }

  RecordingControl recording;  // touched on the worker only
  RecordingContext context;
};

}  // namespace call_views_test
