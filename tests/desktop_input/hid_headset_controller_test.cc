// The headset controller over the fake hidapi library, a call repository
// of test calls and the virtual clock.
#include "helper/hid_headset_controller.h"

#include <gtest/gtest.h>

#include "hid_fixture.h"
#include "test_call.h"

using fake_hid::Device;
using headset::findUsage;
using headset::HidHeadsetController;
using headset::HidReport;
using headset::parseHidReportDescriptor;
using pj::PjInvState;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Hook switch in input report 1 (bit 0 of its byte), Off-Hook and Ring
// LEDs in output report 2 (bits 0 and 1): both LEDs share a report.
const Bytes kSharedLeds = {
    0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01,              // Telephony, Headset, collection
    0x85, 0x01, 0x09, 0x20, 0x75, 0x01, 0x95, 0x01,  // report 1: Hook Switch, 1 bit
    0x81, 0x02, 0x75, 0x07, 0x81, 0x01,              // input, 7 bits padding
    0x85, 0x02, 0x05, 0x08, 0x09, 0x17, 0x09, 0x18,  // report 2: LED Off-Hook, Ring
    0x75, 0x01, 0x95, 0x02, 0x91, 0x02,              // output, 2 bits
    0x95, 0x06, 0x91, 0x01, 0xC0};                   // padding, end
// The LEDs only, without report ids and without a hook switch.
const Bytes kNoReportId = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x08, 0x09, 0x17, 0x09, 0x18,
                           0x75, 0x01, 0x95, 0x02, 0x91, 0x02, 0x95, 0x06, 0x91, 0x01, 0xC0};
// Only the Ring LED.
const Bytes kRingOnly = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x02, 0x05, 0x08, 0x09, 0x18,
                         0x75, 0x01, 0x95, 0x01, 0x91, 0x02, 0xC0};

// A prefix byte holds the tag in its high four bits, the type in the next two and a size code in
// the last two. 0x26 is therefore tag 2, global, two bytes, and FF 00 reads little-endian as 0xFF.
// Size code 3 means four bytes, so 0x27 takes 1, 2, 3, 4 as 0x04030201. The final 0x95 announces
// one data byte that is not there, so it yields no item and the four before it are kept.
TEST(HidDescriptor, ParsesShortItemsAndStopsAtACutItem) {
  auto items = parseHidReportDescriptor({0x05, 0x0B, 0x26, 0xFF, 0x00, 0x27, 1, 2, 3, 4, 0xC0, 0x95});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (headset::HidItem{headset::ItemType::global, 0, 1, 0x0B}));
  EXPECT_EQ(items[1], (headset::HidItem{headset::ItemType::global, 2, 2, 0xFF}));
  EXPECT_EQ(items[2], (headset::HidItem{headset::ItemType::global, 2, 4, 0x04030201}));
  EXPECT_EQ(items[3].toString(), "HidItem(reportId: type: main, tag: 12, size: 0, value: 0)");
}

struct UsageCase {
  const char* name;
  Bytes descriptor;
  // The tag picks the direction: 8 for input items (prefix 0x81), 9 for output items (0x91). Page
  // 0 matches a usage on whichever page it was declared.
  int tag, page, usage;
  // The fields are report id, byte index, bit mask and report length. With a report id, index and
  // length count the id byte too; nullopt means the usage was not found.
  std::optional<HidReport> expected;
};

class HidUsages : public ::testing::TestWithParam<UsageCase> {};

TEST_P(HidUsages, FindsTheUsagePlace) {
  const auto& c = GetParam();
  EXPECT_EQ(findUsage(parseHidReportDescriptor(c.descriptor), c.tag, c.page, c.usage), c.expected) << c.name;
}

// Ring in kSharedLeds is the second 1-bit field of report 2, so its mask is 0x02. Two LED bits and
// six of padding make one data byte, which with the id gives index 1 and length 2. Without a
// report id the same bit sits at index 0 of a report of length 1. The hook switch is declared on
// the telephony page, so asking for it on page 8 finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidUsages,
    ::testing::Values(UsageCase{"off-hook, report 2", kSharedLeds, 9, 8, 0x17, HidReport{2, 1, 0x01, 2}},
                      UsageCase{"ring, report 2", kSharedLeds, 9, 8, 0x18, HidReport{2, 1, 0x02, 2}},
                      UsageCase{"hook switch, any page", kSharedLeds, 8, 0, 0x20, HidReport{1, 1, 0x01, 2}},
                      UsageCase{"hook switch on the LED page", kSharedLeds, 8, 8, 0x20, std::nullopt},
                      UsageCase{"ring as input", kSharedLeds, 8, 8, 0x18, std::nullopt},
                      UsageCase{"no report id", kNoReportId, 9, 8, 0x18, HidReport{0, 0, 0x02, 1}},
                      UsageCase{"no off-hook", kRingOnly, 9, 8, 0x17, std::nullopt}));

// The data bytes leave out the report id, so their number is the length minus one when there is an
// id: length 4 with index 3 gives three bytes, the mask in the last. Switching off gives the same
// number of bytes, zeroed, which also clears a neighbour's bit in a shared report.
TEST(HidReportBytes, CarryOnlyTheirOwnBit) {
  HidReport ring{2, 1, 0x02, 2};
  EXPECT_EQ(ring.getDataBytes(true), Bytes{0x02});
  EXPECT_EQ(ring.getDataBytes(false), Bytes{0x00});
  EXPECT_EQ(ring.toString(), "HidReport(reportId=0x2, value[1]=0x2, reportLen=2)");
  EXPECT_EQ((HidReport{0x1a, 3, 0x80, 4}.getDataBytes(true)), (Bytes{0, 0, 0x80}));
  // Without a report id the bit counts from the first data byte.
  EXPECT_EQ((HidReport{0, 0, 0x02, 1}.getDataBytes(true)), Bytes{0x02});
}

// The repository and the controller are created, used and destroyed on the worker, so the tests
// reach them through on(). The answer and hang-up callbacks just record call ids and leave the
// call's state alone; a test that needs the call to move on does so with setState().
class Controller : public HidFixture {
 protected:
  void SetUp() override {
    HidFixture::SetUp();
    on([this] {
      repo = std::make_unique<CallRepository<TestCall>>();
      auto calls = std::make_unique<headset::RepositoryCalls<TestCall>>(
          *repo,
          [this] {
            // Records the first incoming call and stops, so one lift adds at most one id.
            for (const auto& call : repo->getAll(false)) {
              if (call->state() == pj::CallState::incoming) {
                answered.push_back(call->callId);
                return;
              }
            }
          },
          [this](const std::shared_ptr<TestCall>& call) { hungUp.push_back(call->callId); });
      // The flag is read through a callback when the controller asks for it, so a test can change
      // it after construction.
      controller = std::make_unique<HidHeadsetController>(std::move(calls), [this] { return ignoreHidEvents; });
    });
  }
  void TearDown() override {
    on([this] {
      // The controller goes first because its calls adapter was built on a reference to the
      // repository. Both must be gone before the base TearDown ends the worker they live on.
      controller.reset();
      repo.reset();
    });
    HidFixture::TearDown();
  }

  void addHeadset(const Bytes& descriptor, std::string path = "/dev/hidraw1") {
    fake_hid::addDevice({.path = std::move(path), .descriptor = descriptor});
  }
  std::shared_ptr<TestCall> add(std::int64_t id, Direction direction, PjInvState inv, bool hidden = false) {
    auto call = std::make_shared<TestCall>(id, direction, inv, hidden);
    on([&] { repo->add(call); });
    on([] {});  // the repository's events reach listeners after the turn
    return call;
  }
  void setState(const std::shared_ptr<TestCall>& call, PjInvState inv) {
    on([&] {
      // The earlier state has to be read before invState changes, because state() follows invState
      // and the listeners are told what the call was before.
      auto before = call->state();
      call->invState = inv;
      call->report(CallChange::state, before);
    });
    on([] {});
  }
  void ring(bool on_) {
    on([&] { controller->setRinging(on_); });
  }
  // Reports in the order sent, with the report id as first byte; the device path is dropped, so a
  // test with two devices reads fake_hid::writes() itself.
  std::vector<Bytes> writes() {
    std::vector<Bytes> out;
    for (const auto& w : fake_hid::writes()) out.push_back(w.bytes);
    return out;
  }
  // Input arrives as one burst, acted on 20 ms after its last byte.
  void press(const Bytes& burst, const std::string& path = "/dev/hidraw1") {
    fake_hid::pushInput(path, burst);
    // 40 ms covers the 5 ms poll that picks up the bytes and the 20 ms of quiet that closes the
    // burst.
    advance(milliseconds(40));
  }

  std::unique_ptr<CallRepository<TestCall>> repo;
  std::unique_ptr<HidHeadsetController> controller;
  std::vector<std::int64_t> answered, hungUp;  // touched on the worker only
  bool ignoreHidEvents = false;
};

TEST_F(Controller, SharedReportRingOffWhileOffHookSendsNothing) {
  addHeadset(kSharedLeds);
  auto active = add(1, Direction::outgoing, PjInvState::confirmed);
  EXPECT_EQ(writes(), (std::vector<Bytes>{{2, 0x01}}));  // off-hook on
  ring(true);
  ring(false);
  // Only the ring bit, then nothing: an all-zero report 2 would clear off-hook.
  EXPECT_EQ(writes(), (std::vector<Bytes>{{2, 0x01}, {2, 0x02}}));
  // The ringing state is updated even though no report went out, so the next ring(true) counts as
  // a change.
  EXPECT_FALSE(on([&] { return controller->container()->ringing; }));
}

// An incoming call that still rings does not count as active, while an outgoing one does from
// calling on. The visible call stays in the repository throughout, so the headset remains open
// when the hidden one ends and the off-hook LED can be switched off and on again.
TEST_F(Controller, OffHookFollowsActiveCallsHiddenOnesToo) {
  addHeadset(kSharedLeds);
  auto visible = add(2, Direction::incoming, PjInvState::incoming);
  EXPECT_TRUE(writes().empty());
  auto hidden = add(1, Direction::outgoing, PjInvState::calling, true);
  EXPECT_EQ(writes(), (std::vector<Bytes>{{2, 0x01}}));
  setState(hidden, PjInvState::disconnected);
  EXPECT_EQ(writes(), (std::vector<Bytes>{{2, 0x01}, {2, 0x00}}));
  setState(visible, PjInvState::confirmed);
  EXPECT_EQ(writes().back(), (Bytes{2, 0x01}));
  // Holding must not put the headset on-hook: the held call still counts as active. The connected
  // state passed to report() is the one before the hold.
  on([&] {
    visible->hold(true);
    visible->report(CallChange::state, pj::CallState::connected);
  });
  on([] {});
  EXPECT_TRUE(on([&] { return controller->container()->offHook; }));
}

TEST_F(Controller, LastVisibleCallEndingSwitchesRingOffThenCloses) {
  addHeadset(kSharedLeds);
  auto call = add(1, Direction::incoming, PjInvState::incoming);
  EXPECT_TRUE(writes().empty());  // nothing is on, nothing searched
  ring(true);
  EXPECT_EQ(fake_hid::openHandles(), 1);
  // Taken as a baseline, so the check below counts just the exit caused by the call's end.
  int exits = fake_hid::exitCalls();
  setState(call, PjInvState::disconnected);
  EXPECT_EQ(writes(), (std::vector<Bytes>{{2, 0x02}, {2, 0x00}}));
  EXPECT_EQ(fake_hid::openHandles(), 0);
  EXPECT_EQ(fake_hid::exitCalls(), exits + 1);
  EXPECT_EQ(on([&] { return controller->container(); }), nullptr);
}

// What one hook burst does, after a quiet second.
struct HookCase {
  const char* name;
  Bytes descriptor;
  // Calls get the ids 1, 2 and so on in this order; answered and hungUp below refer to them.
  std::vector<std::pair<Direction, PjInvState>> calls;
  Bytes burst;
  bool ignoreHidEvents;
  std::vector<std::int64_t> answered, hungUp;
};

class HookBursts : public Controller, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookBursts, TurnIntoCallActions) {
  const auto& c = GetParam();
  addHeadset(c.descriptor);
  std::int64_t id = 1;
  for (const auto& [direction, inv] : c.calls) add(id++, direction, inv);
  // Ringing is switched on even for cases without an incoming call, because this opens the headset
  // whose input is to be read. It is also a command, after which bursts are ignored for a second;
  // the 1100 ms below step past that.
  ring(true);
  ignoreHidEvents = c.ignoreHidEvents;
  advance(milliseconds(1100));
  press(c.burst);
  EXPECT_EQ(on([&] { return answered; }), c.answered) << c.name;
  EXPECT_EQ(on([&] { return hungUp; }), c.hungUp) << c.name;
}

using D = Direction;
using S = PjInvState;
// For a device with a hook switch, a burst is a row of two-byte reports: 1, 0, 1, 1 is a drop
// followed by a lift, and the lift counts. A drop ends the calling call if there is one, here id
// 2, and otherwise the connected ones. Devices without a hook switch are read by fixed patterns, 1
// 0 8 to answer and 1 0 0 to hang up, and these work even with ignoreHidEvents set.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookBursts,
    ::testing::Values(
        HookCase{"lift answers ringing", kSharedLeds, {{D::incoming, S::incoming}}, {1, 1}, false, {1}, {}},
        HookCase{"lift without ringing", kSharedLeds, {{D::outgoing, S::confirmed}}, {1, 1}, false, {}, {}},
        HookCase{"last report decides", kSharedLeds, {{D::incoming, S::incoming}}, {1, 0, 1, 1}, false, {1}, {}},
        HookCase{"drop ends only calling",
                 kSharedLeds,
                 {{D::outgoing, S::confirmed}, {D::outgoing, S::calling}},
                 {1, 0},
                 false,
                 {},
                 {2}},
        HookCase{"drop ends every connected",
                 kSharedLeds,
                 {{D::outgoing, S::confirmed}, {D::incoming, S::confirmed}},
                 {1, 0},
                 false,
                 {},
                 {1, 2}},
        HookCase{"ignoreHidEvents", kSharedLeds, {{D::incoming, S::incoming}}, {1, 1}, true, {}, {}},
        HookCase{"pattern 1 0 8 without hook", kNoReportId, {{D::incoming, S::incoming}}, {1, 0, 8}, true, {1}, {}},
        HookCase{"pattern 1 0 0 without hook", kNoReportId, {{D::outgoing, S::confirmed}}, {1, 0, 0}, true, {}, {1}},
        HookCase{"other bytes", kNoReportId, {{D::incoming, S::incoming}}, {2, 0, 8}, false, {}, {}}));

TEST_F(Controller, BurstsWithinASecondOfACommandAreIgnored) {
  addHeadset(kSharedLeds);
  add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  // The burst pushed at 480 ms is acted on after the poll and 20 ms of quiet, about half a second
  // after the ring command and so inside the ignored second.
  advance(milliseconds(480));
  press({1, 1});  // acted on at about 500 ms
  EXPECT_TRUE(on([&] { return answered; }).empty());
  advance(milliseconds(1000));
  press({1, 1});  // at about 1.5 s
  EXPECT_EQ(on([&] { return answered; }), std::vector<std::int64_t>{1});
}

TEST_F(Controller, LedEchoOfADeviceWithoutHookDoesNotEndTheAnsweredCall) {
  addHeadset(kNoReportId);
  auto call = add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  advance(milliseconds(1100));
  press({1, 0, 8});
  EXPECT_EQ(on([&] { return answered; }), std::vector<std::int64_t>{1});
  // Answering was just recorded, so the test connects the call itself. The off-hook report this
  // sends starts a new ignored second; without it the following 1, 0, 0 would be taken as a
  // hang-up.
  setState(call, PjInvState::confirmed);  // off-hook on: a command
  press({1, 0, 0});                       // the headset's echo
  EXPECT_TRUE(on([&] { return hungUp; }).empty());
  // Without report id the reports go out with id 0 and the bit in the data.
  EXPECT_EQ(writes(), (std::vector<Bytes>{{0, 0x02}, {0, 0x01}}));
}

// Neither byte alone is a complete report. The second arrives 10 ms after the first, before the 20
// ms of quiet are over, so they join to 1, 1: report 1 with the hook bit set.
TEST_F(Controller, BytesCloserThanTwentyMillisecondsFormOneBurst) {
  addHeadset(kSharedLeds);
  add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  advance(milliseconds(1100));
  fake_hid::pushInput("/dev/hidraw1", {1});
  advance(milliseconds(10));
  fake_hid::pushInput("/dev/hidraw1", {1});
  advance(milliseconds(40));
  EXPECT_EQ(on([&] { return answered; }), std::vector<std::int64_t>{1});
}

TEST_F(Controller, JplMuteButtonIsIgnored) {
  // Hook switch at report 1, bit 4; the mute press starts 1, 8, 8.
  Bytes jpl = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01,
               0x09, 0x20, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x03, 0x95, 0x01, 0x81, 0x01,
               0x75, 0x08, 0x95, 0x01, 0x81, 0x01, 0x85, 0x02, 0x05, 0x08, 0x09, 0x17, 0x09, 0x18,
               0x75, 0x01, 0x95, 0x02, 0x91, 0x02, 0x95, 0x06, 0x91, 0x01, 0xC0};
  // Four bits of padding put the hook switch at bit 4, mask 0x10. The report has 4 + 1 + 3 + 8 =
  // 16 bits, two data bytes, and is three long with its id. In the mute burst the byte at index 1
  // is 0x08, which leaves that bit clear, so it is no lift.
  ASSERT_EQ(findUsage(parseHidReportDescriptor(jpl), 8, 0, 0x20), (HidReport{1, 1, 0x10, 3}));
  addHeadset(jpl);
  add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  advance(milliseconds(1100));
  press({1, 8, 8});
  EXPECT_TRUE(on([&] { return answered; }).empty());
  press({1, 0x10, 0});
  EXPECT_EQ(on([&] { return answered; }), std::vector<std::int64_t>{1});
}

TEST_F(Controller, DeviceWithoutOffHookIsClosedAndNotUsed) {
  // This device's descriptor has everything needed, but its usage page is 0x01. The empty
  // container below shows that it is passed over for its page, while the second device fails for
  // want of an off-hook LED.
  fake_hid::addDevice({.path = "/dev/hidraw0", .usagePage = 0x01, .descriptor = kSharedLeds});
  addHeadset(kRingOnly);
  add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  EXPECT_EQ(on([&] { return controller->container(); }), nullptr);
  EXPECT_EQ(fake_hid::openHandles(), 0);
  EXPECT_TRUE(writes().empty());
}

TEST_F(Controller, ReadErrorDropsTheHeadsetAndALaterOneIsFoundAtTheNextRing) {
  addHeadset(kSharedLeds);
  auto first = add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  fake_hid::pushReadError("/dev/hidraw1", L"No such device");
  fake_hid::removeDevice("/dev/hidraw1");
  // Four polls of 5 ms, enough for the queued read error to be met and the handle closed.
  advance(milliseconds(20));
  EXPECT_EQ(on([&] { return controller->container(); }), nullptr);
  EXPECT_EQ(fake_hid::openHandles(), 0);
  setState(first, PjInvState::disconnected);
  addHeadset(kSharedLeds, "/dev/hidraw7");
  add(2, Direction::incoming, PjInvState::incoming);
  // Ringing was never switched off for the first headset, yet this call must send a report: the
  // ringing state went with the dropped container, and the new search finds the device at the
  // other path.
  ring(true);
  auto all = fake_hid::writes();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().path, "/dev/hidraw7");
  EXPECT_EQ(all.back().bytes, (Bytes{2, 0x02}));
}

TEST_F(Controller, SendErrorIsLoggedAndTheStateKept) {
  addHeadset(kSharedLeds);
  add(1, Direction::incoming, PjInvState::incoming);
  // Fetches the headset beforehand, so that the write made to fail is the ring report.
  on([&] { controller->getContainer(); });
  fake_hid::failNextWrite("/dev/hidraw1");
  ring(true);
  ring(true);  // unchanged: not repeated
  // Just one write is set to fail, so a second attempt would have got through and shown up here.
  // The empty list proves that the repeated ring(true) sent nothing.
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(on([&] { return controller->container()->ringing; }));
}

TEST_F(Controller, NoLibraryLeavesCallsAlone) {
  // Removes the platform set by the fixture, so that the failed registration leaves none. The
  // headset added below exists in the fake library alone, and the call must still connect as
  // usual.
  paxel::HidPlatform::setInstance(nullptr);
  ASSERT_FALSE(paxel::HidLinux::registerWith("libhidapi-not-there.so.0"));
  addHeadset(kSharedLeds);
  auto call = add(1, Direction::incoming, PjInvState::incoming);
  ring(true);
  setState(call, PjInvState::confirmed);
  EXPECT_EQ(on([&] { return call->state(); }), pj::CallState::connected);
  EXPECT_EQ(on([&] { return controller->container(); }), nullptr);
  EXPECT_TRUE(writes().empty());
}

}  // namespace
