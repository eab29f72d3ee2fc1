// The shared enumerations, media and device reports, and the sound device list.
#include <gtest/gtest.h>

#include "config/config_error.h"
#include "l10n/s.h"
#include "pj/media_info.h"
#include "pj/sip_enums.h"
#include "pj/sound_device.h"
#include "worker_test_util.h"

using namespace pj;

// The held flag matters for a confirmed call, while an incoming or disconnected one keeps its
// state even with held set. For an early call the direction decides: incoming gives incoming,
// pickup gives calling.
TEST(SipEnums, CallStateFromParts) {
  struct Row {
    PjInvState inv;
    Direction direction;
    bool held;
    CallState expected;
  } rows[] = {
      {PjInvState::early, Direction::incoming, false, CallState::incoming},
      {PjInvState::early, Direction::pickup, false, CallState::calling},
      {PjInvState::calling, Direction::outgoing, false, CallState::calling},
      {PjInvState::incoming, Direction::incoming, true, CallState::incoming},
      {PjInvState::confirmed, Direction::outgoing, true, CallState::held},
      {PjInvState::connecting, Direction::incoming, false, CallState::connected},
      {PjInvState::nullState, Direction::incoming, false, CallState::disconnected},
      {PjInvState::disconnected, Direction::outgoing, true, CallState::disconnected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(enumName(r.inv) + " " + enumName(r.direction) + (r.held ? " held" : ""));
    EXPECT_EQ(callStateFromParts(r.inv, r.direction, r.held), r.expected);
  }
  EXPECT_EQ(enumName(CallState::held), "held");
}

TEST(SipEnums, ModeFromJsonPendingAndLocalizedNames) {
  EXPECT_EQ(modeFromJson(Json()), std::nullopt);
  EXPECT_EQ(modeFromJson(Json("dancing")), std::nullopt);
  // A mode is read by its name only, so an integer gives no mode, just like an unknown name, and
  // does not raise.
  EXPECT_EQ(modeFromJson(Json(2)), std::nullopt);
  EXPECT_EQ(modeFromJson(Json("noNetwork")), Mode::noNetwork);
  S::load("en_US");
  const S& s = S::current();
  // The text does not tell whether a mode is pending: failure and noNetwork also read
  // "Registering", yet they are not pending.
  struct Row {
    Mode mode;
    bool pending;
    const char* text;
  } rows[] = {
      {Mode::idle, false, "Inactive"},       {Mode::registering, true, "Registering"},
      {Mode::registered, false, "Registered"}, {Mode::unregistering, true, "Registering"},
      {Mode::failure, false, "Registering"}, {Mode::destroying, true, "Registering"},
      {Mode::destroyed, false, "Inactive"},  {Mode::noNetwork, false, "Registering"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(enumName(r.mode));
    EXPECT_EQ(isPending(r.mode), r.pending);
    EXPECT_EQ(toLocalizedString(r.mode, s), r.text);
  }
}

TEST(SipEnums, CallStateNamesInTheWorkersLanguage) {
  S::load("en_US");
  EXPECT_EQ(callStateText(CallState::calling, S::current()), "Calling");
  EXPECT_EQ(callStateText(CallState::incoming, S::current()), "Ringing");
  EXPECT_EQ(callStateText(CallState::held, S::current()), "Held");
  S::load("de_DE");
  EXPECT_EQ(callStateText(CallState::calling, S::current()), "Ausgehender Ruf");
  // Puts English back, because the language loaded last stays current after this test.
  S::load("en_US");
}

TEST(SipEnums, EngineIntegers) {
  EXPECT_EQ(invStateFromIndex(5), PjInvState::confirmed);
  EXPECT_EQ(invStateFromIndex(0), PjInvState::nullState);
  // 7 and -1 lie just outside the accepted range. They must raise and not become an enum value
  // without a name.
  EXPECT_THROW(invStateFromIndex(7), ConfigFormatError);
  EXPECT_THROW(invStateFromIndex(-1), ConfigFormatError);
  EXPECT_EQ(ipChangeModeFromWrapperOp(0), IpChangeMode::none);
  EXPECT_EQ(ipChangeModeFromWrapperOp(7), IpChangeMode::completed);
  EXPECT_THROW(ipChangeModeFromWrapperOp(8), ConfigFormatError);
  EXPECT_EQ(ipChangeModeFromJson(Json()), std::nullopt);
  EXPECT_EQ(ipChangeModeFromJson(Json("triggered")), IpChangeMode::triggered);
  // Stricter than modeFromJson: a missing value gives none here too, but an unknown name raises.
  EXPECT_THROW(ipChangeModeFromJson(Json("later")), ConfigFormatError);
  EXPECT_EQ(enumCount<CallOp>(), 14u);
  EXPECT_EQ(enumIndex(CallOp::checkAudio), 13u);
  EXPECT_EQ(enumByName<TransferMethod>("transferReplaces"), TransferMethod::transferReplaces);
}

// A missing key and an explicit null both give -1, whereas a missing type raises.
TEST(MediaInfo, AudioPortMinusOneWhenMissing) {
  EXPECT_EQ(MediaInfo::fromJson({{"type", 1}, {"status", 1}}).audioPort, -1);
  EXPECT_EQ(MediaInfo::fromJson({{"type", 1}, {"status", 1}, {"audioPort", nullptr}}).audioPort, -1);
  MediaInfo info = MediaInfo::fromJson({{"type", 1}, {"status", 2}, {"audioPort", 4}});
  EXPECT_EQ(MediaInfo::fromJson(info.toJson()), info);
  EXPECT_THROW(MediaInfo::fromJson({{"status", 1}}), ConfigFormatError);
}

namespace {
// A complete entry. The test below removes one key from it to get a bad one.
Json device(int id, const char* name) {
  return {{"id", id}, {"name", name}, {"driver", "ALSA"}, {"caps", 3}, {"inputCount", 2}, {"outputCount", 0}};
}
}  // namespace

TEST(SoundDevice, UpdatesNotifiesAndKeepsTheListOnABadEntry) {
  ScopedWorker w("main");
  // Atomic because the listener counts on the worker while the test's thread polls.
  std::atomic<int> notified{0};
  runOn(*w, [&] {
    auto& list = SoundDevice::instance();
    list.registerVoid({&notified}, [&] { ++notified; });
    list.updateAudioDevices({{"what", "listAudioDevices"}, {"devices", {device(1, "Mic"), device(2, "Headset")}}});
  });
  // The listener may run after the job that changed the list, so the count is waited for and not
  // read at once.
  ASSERT_TRUE(waitUntil([&] { return notified == 1; }));
  runOn(*w, [&] {
    auto& list = SoundDevice::instance();
    // A failed ASSERT inside a lambda leaves only the lambda; the test goes on after runOn.
    ASSERT_EQ(list.availableDevices().size(), 2u);
    EXPECT_EQ(list.availableDevices()[1].toString(), "AudioDevicInfo(id: 2, name: Headset, inputCount: 2, outputcount: 0)");
    Json noCaps = device(3, "Speaker");
    noCaps.erase("caps");
    // The first entry is valid and only the second lacks caps. Neither may be taken over, so the
    // size checked below is still 2 and not 1 or 3.
    EXPECT_THROW(list.updateAudioDevices({{"devices", {device(3, "A"), noCaps}}}), ConfigFormatError);
    EXPECT_THROW(list.updateAudioDevices({{"devices", {Json("not a device")}}}), ConfigFormatError);
    EXPECT_EQ(list.availableDevices().size(), 2u);
    // A null message and a null device list are both ignored: no exception, no change, no
    // notification.
    list.updateAudioDevices(Json());
    list.updateAudioDevices({{"devices", nullptr}});
  });
  // An empty job gives anything queued before it its turn, so an unwanted notification would show
  // in the count below.
  runOn(*w, [] {});
  EXPECT_EQ(notified, 1);
  // Unlike null, an empty array is a real answer: it clears the list and notifies, which brings
  // the count to 2.
  runOn(*w, [&] { SoundDevice::instance().updateAudioDevices({{"devices", Json::array()}}); });
  ASSERT_TRUE(waitUntil([&] { return notified == 2; }));
  runOn(*w, [&] {
    EXPECT_TRUE(SoundDevice::instance().availableDevices().empty());
    EXPECT_TRUE(SoundDevice::instance().ringDevices().empty());
    // The listener refers to notified, a local of this test, so it has to be gone before the test
    // returns.
    SoundDevice::instance().deregisterAll();
  });
}
