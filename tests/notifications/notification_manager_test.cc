// The notice model, ids, texts and response routing of the desktop
// notifications, on a real worker with a recording facility.
#include <gtest/gtest.h>

#include <memory>

#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/call_notices.h"
#include "notifications/dbus_notifications.h"
#include "notifications/notification.h"
#include "recording_facility.h"
#include "temp_home.h"
#include "worker_test_util.h"

using namespace notifications;

namespace {

// The manager is made, used and released on the worker thread, and tests reach it through on().
// The recording facility stands at the other end: it keeps what was shown or cancelled, and its
// click() plays the user's response back into the manager.
class Notices : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = rt::Worker::spawn("main");
    facility = std::make_shared<RecordingFacility>();
    on([this] {
      logging::setWorkerLevel(logging::Level::ALL);
      logging::setWorkerRecordSink([this](const logging::LogRecord& record) {
        // The level name is put in front, so a test can ask for "FINER Showing ..." and check
        // level and text at once.
        lines.push_back(std::string(logging::levelName(record.level)) + " " + record.message);
      });
      // No asset folder is given, so init has no icon to pass on.
      manager = std::make_shared<LocalNotificationManager>(facility, std::nullopt);
    });
    // Default messages, not the loaded ones: titles in these tests read "call from Ann", where the
    // loaded texts give "Call from Ann".
    awaitOn(worker, [this] { return manager->init(LocalizedMessages{}); });
  }
  void TearDown() override {
    // The manager is released on its own worker, and before the sink goes, so what it may still
    // log has somewhere to go. The sink must be gone before the fixture is, since it captures it.
    on([this] {
      manager.reset();
      logging::setWorkerRecordSink({});
    });
    worker->stop();
    worker->join();
  }

  template <typename F>
  std::invoke_result_t<F> on(F fn) {
    return runOn(worker, std::move(fn));
  }

  // The id of the tracked notice of a type, "-" for none.
  std::string tracked(NotificationType type) {
    return on([this, type] {
      auto notice = manager->getNotification(type);
      return notice ? notice->id : std::string("-");
    });
  }
  bool logged(const std::string& part) {
    return on([this, part] {
      for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::shared_ptr<rt::Worker> worker;
  std::shared_ptr<RecordingFacility> facility;
  std::shared_ptr<LocalNotificationManager> manager;
  std::vector<std::string> lines;
};

// `result` is what the callback reports back: true lets the manager drop the notice, false keeps
// it tracked. The counter is held by reference and must outlive the notice.
ActionCallback counting(int& calls, bool result = true) {
  return [&calls, result](const std::optional<std::string>&) {
    ++calls;
    return result;
  };
}

// The described text also fixes the order of the types, which other tests rely on when they match
// the beginning of such a log line.
TEST_F(Notices, FreshManagerTracksNothingForEveryType) {
  for (NotificationType type : kAllNotificationTypes) EXPECT_EQ(tracked(type), "-") << notificationTypeName(type);
  EXPECT_EQ(on([this] { return manager->describeTracked(); }),
            "{register: null, call: null, missedCall: null, message: null, voicemail: null, other: null}");
}

// Ids 0 and 1 take turns. A missed call takes over the id of the ringing call, so the server swaps
// the text in place, and the next call uses whichever id the missed notice does not hold.
TEST_F(Notices, CallAndMissedCallShareTheIdPair) {
  int unused = 0;
  // Returns the payload, built as id, "show" and type, so "1:show:call" tells in one string which
  // id the call got.
  auto ring = [&] {
    return on([&] {
      auto notice = manager->createCallNotification("Ann", "sub", counting(unused), counting(unused));
      notice->show();
      return notice->payload();
    });
  };
  auto miss = [&] { on([&] { manager->createMissedCallNotification(1, "Ann", false)->show(); }); };

  EXPECT_EQ(ring(), "0:show:call");
  miss();  // takes the call's id 0 and replaces it in place
  EXPECT_EQ(tracked(NotificationType::missedCall), "0");
  EXPECT_EQ(tracked(NotificationType::call), "-");
  EXPECT_TRUE(facility->cancelled.empty());  // the call's notice was replaced, not closed
  // The missed notice still holds 0, so this call has to take 1; with 0 it would overwrite the
  // missed call on the screen.
  EXPECT_EQ(ring(), "1:show:call");
  miss();  // withdraws the old missed notice 0 and takes 1
  EXPECT_EQ(facility->cancelled, std::vector<int>{0});
  EXPECT_EQ(tracked(NotificationType::missedCall), "1");
  EXPECT_EQ(tracked(NotificationType::call), "-");
  // Now the missed notice holds 1, and the call goes back to 0.
  EXPECT_EQ(ring(), "0:show:call");

  std::vector<int> ids;
  for (const auto& shown : facility->shown) ids.push_back(shown.id);
  // In order: call 0, missed 0, call 1, missed 1, call 0. Each missed call repeats the id of the
  // call before it.
  EXPECT_EQ(ids, (std::vector<int>{0, 0, 1, 1, 0}));
}

TEST_F(Notices, MissedCallWithoutTrackedCallTakesIdZero) {
  on([this] { manager->createMissedCallNotification(1, "Bo", false)->show(); });
  EXPECT_EQ(tracked(NotificationType::missedCall), "0");
}

// One expected notice. `make` runs on the worker with the test's manager, and the other fields are
// what it should produce.
struct TextRow {
  const char* name;
  std::function<LocalNotificationPtr(LocalNotificationManager&)> make;
  std::string title;
  std::string body;
  int id;
};

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(Notices, TitlesBodiesAndIdsPerType) {
  // The limits in numbers: a title or a missed caller's name ends at 300 characters, "…" included,
  // so "message from " (13) leaves room for 286 of the name. A body keeps six lines. A
  // registration reason is cut to 199 characters and "…" before its code is added, and a direction
  // mark in front does not use up one of the 199. Several missed calls drop the name, and 4
  // messages in 0 chats read like a single one.
  const std::vector<TextRow> rows = {
      {"missed 1", [](auto& m) { return m.createMissedCallNotification(1, "Ann", false); }, "call missed", "Ann", 0},
      {"missed 3", [](auto& m) { return m.createMissedCallNotification(3, "Ann", true); }, "3 missed calls", "", 0},
      {"message 1", [](auto& m) { return m.createMessageNotification(1, 5, "Bo", "hi"); }, "message from Bo", "hi", 3},
      {"message 4 in 1", [](auto& m) { return m.createMessageNotification(4, 1, "Bo", "hi"); },
       "4 messages from Bo", "hi", 3},
      {"message 4 in 3", [](auto& m) { return m.createMessageNotification(4, 3, "Bo", "hi"); },
       "4 messages in 3 chats", "hi", 3},
      {"message 4 in 0", [](auto& m) { return m.createMessageNotification(4, 0, "Bo", "hi"); }, "message from Bo",
       "hi", 3},
      {"register", [](auto& m) { return m.createRegisterNotification(403, "Forbidden"); }, "registration failed",
       "Forbidden (403)", 4},
      {"voicemail 0", [](auto& m) { return m.createVoicemailBoxNotification(0, [] {}); }, "0 new voicemail", "", 2},
      {"voicemail 1", [](auto& m) { return m.createVoicemailBoxNotification(1, [] {}); }, "1 new voicemail", "", 2},
      {"voicemail 2", [](auto& m) { return m.createVoicemailBoxNotification(2, [] {}); }, "2 new voicemails", "", 2},
      // A sender's text or name of any length: a few lines of the desktop.
      {"message of 2,000 lines", [](auto& m) { return m.createMessageNotification(1, 1, "Bo", repeated("line\n", 2000)); },
       "message from Bo", repeated("line\n", 5) + "line…", 3},
      {"message from a long name", [](auto& m) { return m.createMessageNotification(1, 1, repeated("N", 500), "hi"); },
       "message from " + repeated("N", 286) + "…", "hi", 3},
      {"missed call from a long name", [](auto& m) { return m.createMissedCallNotification(1, repeated("N", 500), false); },
       "call missed", repeated("N", 299) + "…", 0},
      {"register with a long reason", [](auto& m) { return m.createRegisterNotification(500, repeated("x", 10000)); },
       "registration failed", repeated("x", 199) + "… (500)", 4},
      // A text that starts with blank lines shows what follows them; a
      // direction it leaves open is closed before what is joined to it.
      {"message after six blank lines",
       [](auto& m) { return m.createMessageNotification(1, 1, "Bo", repeated("\n", 6) + "hi\nthere"); },
       "message from Bo", "hi\nthere", 3},
      {"register with a reason that turns", [](auto& m) { return m.createRegisterNotification(403, "\u202E" "Forbidden"); },
       "registration failed", "\u202E" "Forbidden\u202C (403)", 4},
      {"register with a long reason that turns",
       [](auto& m) { return m.createRegisterNotification(500, "\u202E" + repeated("x", 10000)); }, "registration failed",
       "\u202E" + repeated("x", 199) + "\u202C… (500)", 4},
  };
  // The notices are built on one manager without being shown, so no row changes the ids or the
  // tracking that the next row meets.
  for (const auto& row : rows) {
    auto notice = on([&] { return row.make(*manager); });
    EXPECT_EQ(notice->title, row.title) << row.name;
    EXPECT_EQ(notice->body, row.body) << row.name;
    EXPECT_EQ(notice->id, std::to_string(row.id)) << row.name;
    // These types leave the duration to the server with -1; the ringing call uses 0 instead.
    EXPECT_EQ(notice->details.expireTimeout, -1) << row.name;
    EXPECT_TRUE(notice->details.actions.empty()) << row.name;
    // Of the types in this table, the message notice is the one that carries a category.
    EXPECT_EQ(notice->details.category.has_value(), notice->type == NotificationType::message) << row.name;
  }
  EXPECT_TRUE(facility->shown.empty());  // made, not shown
}

// Pins the order of the buttons as well as their ids. The desktop shows them in the order given,
// and a response comes back with the id, not the label.
TEST_F(Notices, CallNoticeNeverExpiresAndOffersDeclineThenAnswer) {
  int unused = 0;
  auto notice = on([&] { return manager->createCallNotification("Ann", "Group A", counting(unused), counting(unused)); });
  EXPECT_EQ(notice->title, "call from Ann");
  EXPECT_EQ(notice->body, "Group A");
  EXPECT_EQ(notice->details.expireTimeout, 0);
  using Action = std::pair<std::string, std::string>;
  // Pairs of id and label. They look alike here because the default label equals the id; with the
  // loaded texts the first would be "decline" with "Reject".
  EXPECT_EQ(notice->details.actions, (std::vector<Action>{{"decline", "decline"}, {"answer", "answer"}}));
  // Logged on creation: the notice has not been shown at this point.
  EXPECT_TRUE(logged("FINER Creating call-notification with id 0"));
  on([&] { manager->createVoicemailBoxNotification(2, [] {}); });
  // The log text is matched letter for letter, so this string and the one in the manager have to
  // change together.
  EXPECT_TRUE(logged("Creating voicemnail-notification with id 2"));
}

// Both messages get id 3. The second show finds a message already tracked and is logged as an
// update, yet the facility is called both times.
TEST_F(Notices, ShowTracksAndLogsShowingThenUpdating) {
  on([this] { manager->createMessageNotification(1, 1, "Bo", "a")->show(); });
  on([this] { manager->createMessageNotification(2, 1, "Bo", "b")->show(); });
  EXPECT_TRUE(logged("FINER Showing notification from type message with id 3"));
  EXPECT_TRUE(logged("FINER Updateting notification from type message with id 3"));
  ASSERT_EQ(facility->shown.size(), 2u);
  EXPECT_EQ(facility->shown[1].payload, "3:show:message");
  EXPECT_EQ(facility->shown[1].details.category, std::optional<std::string>("im.received"));
  // Looks up by id string, whereas the other tests look up by type. An id that is not tracked
  // gives null.
  EXPECT_EQ(on([this] { return manager->getNotification(std::string("3")) != nullptr; }), true);
  EXPECT_EQ(on([this] { return manager->getNotification(std::string("7")) != nullptr; }), false);
}

// The log line is written even though nothing is removed, so the check on the tracked state is
// what shows that the register notice survived.
TEST_F(Notices, RemoveOfAnUntrackedTypeChangesNothing) {
  on([this] { manager->createRegisterNotification(503, "x")->show(); });
  std::string before = on([this] { return manager->describeTracked(); });
  on([this] { manager->remove(NotificationType::message); });
  EXPECT_EQ(on([this] { return manager->describeTracked(); }), before);
  EXPECT_TRUE(logged("FINEST remove notification: {register: Id: 4"));
}

// Withdrawing missed calls while none is tracked leaves a ringing call's
// notice (id 0) alone.
TEST_F(Notices, DismissWithoutTrackedNoticeCancelsNothing) {
  int unused = 0;
  on([&] { manager->createCallNotification("Ann", "", counting(unused), counting(unused))->show(); });
  on([this] { manager->dismiss(NotificationType::missedCall); });
  EXPECT_TRUE(facility->cancelled.empty());
  EXPECT_EQ(tracked(NotificationType::call), "0");

  // The missed call takes id 0 from the ringing call. Now a missed call is tracked, so the same
  // dismiss cancels 0 and forgets it.
  on([this] { manager->createMissedCallNotification(1, "Ann", false)->show(); });
  on([this] { manager->dismiss(NotificationType::missedCall); });
  EXPECT_EQ(facility->cancelled, std::vector<int>{0});
  EXPECT_EQ(tracked(NotificationType::missedCall), "-");
}

// Contrasts the two ways to close. dismissAll makes one cancel-all call and leaves the table as it
// was, while a notice's own dismiss() cancels its id and also stops the tracking.
TEST_F(Notices, DismissAllKeepsTracking) {
  on([this] { manager->createMessageNotification(1, 1, "Bo", "a")->show(); });
  on([this] { manager->dismissAll(); });
  EXPECT_EQ(facility->cancelAlls, 1);
  EXPECT_EQ(tracked(NotificationType::message), "3");
  on([this] { manager->getNotification(NotificationType::message); });
  // The lookup returns the general notice type, so the cast is needed to reach dismiss().
  on([this] { std::dynamic_pointer_cast<LocalNotification>(manager->getNotification(NotificationType::message))->dismiss(); });
  EXPECT_EQ(facility->cancelled, std::vector<int>{3});
  EXPECT_EQ(tracked(NotificationType::message), "-");
}

// Texts are filled in when a notice is created. A change of locale therefore leaves existing
// notices alone and shows from the next one on.
TEST_F(Notices, LocaleAfterInitServesTheNextNoticeOnly) {
  auto before = on([this] { return manager->createRegisterNotification(403, "Forbidden"); });
  LocalizedMessages german;
  german.registrationFailed = "Registrierung fehlgeschlagen";
  on([&] { manager->setLocale(german); });
  auto after = on([this] { return manager->createRegisterNotification(403, "Forbidden"); });
  EXPECT_EQ(before->title, "registration failed");
  EXPECT_EQ(after->title, "Registrierung fehlgeschlagen");
}

TEST(LocalizedMessagesTest, FillersReplaceEveryOccurrenceInOrder) {
  LocalizedMessages texts;
  EXPECT_EQ(texts.newMessagesFrom("2", "Bo"), "2 messages from Bo");
  EXPECT_EQ(texts.newMessagesInXChats("5", "2"), "5 messages in 2 chats");
  EXPECT_EQ(texts.callFrom("Ann"), "call from Ann");
  EXPECT_EQ(texts.newMessageFrom("Ann"), "message from Ann");
  // The name stands twice in this template, which checks that filling does not stop at the first
  // hit.
  texts.callFromTemplate = "{remote} calls, {remote}!";
  EXPECT_EQ(texts.callFrom("Ann"), "Ann calls, Ann!");
  // A placeholder that an earlier step inserted is filled by a later one.
  EXPECT_EQ(texts.newMessagesFrom("{remote}", "Bo"), "Bo messages from Bo");
  // The first step puts "{unreadChats}" where the message count goes, and the second step then
  // fills both places with 3.
  EXPECT_EQ(texts.newMessagesInXChats("{unreadChats}", "3"), "3 messages in 3 chats");
}

// A name goes into a title isolated, what it leaves open closed inside:
// an override in it turns none of the template's words.
TEST(LocalizedMessagesTest, NamesGoInIsolated) {
  LocalizedMessages texts;
  texts.callFromTemplate = "{remote} calls";
  const std::string turned = "\u202EMallory";
  // From outside in: a left-to-right mark, an isolate, and the name with its override. The
  // override is closed first (U+202C) and the isolate after it (U+2069), so they nest properly. A
  // plain name such as "Ann" gets none of these marks, as the test above shows.
  const std::string isolated = "\u200E\u2068\u202EMallory\u202C\u2069";
  EXPECT_EQ(texts.callFrom(turned), isolated + " calls");
  EXPECT_EQ(texts.newMessageFrom(turned), "message from " + isolated);
  EXPECT_EQ(texts.newMessagesFrom("2", turned), "2 messages from " + isolated);
}

// The loaded templates must still contain their placeholders, because the names and counts are
// known only when a notice is made. If the lookup filled or dropped them, titles would lose the
// caller.
TEST(LocalizedMessagesTest, GetWithLocaleKeepsPlaceholders) {
  LocalizedMessages english = getWithLocale(S::current());
  EXPECT_EQ(english.actionDecline, "Reject");
  EXPECT_EQ(english.actionAnswer, "Answer");
  EXPECT_EQ(english.callFromTemplate, "Call from {remote}");
  EXPECT_EQ(english.newMessagesFromTemplate, "{unreadMessages} new messages from {remote}");
  EXPECT_EQ(english.newMessagesInXChatsTemplate, "{unreadMessages} new messages in {unreadChats} chats");
  EXPECT_EQ(english.newMessageFromTemplate, "New message from {remote}");
  EXPECT_EQ(english.registrationFailed, "Registration failed");
  EXPECT_EQ(english.missedCall, "Missed call");
  // Has no placeholder: the manager puts the number in front, giving "2 missed calls".
  EXPECT_EQ(english.missedCallsNotification, "missed calls");
  EXPECT_EQ(english.notificationVoicemail, "new voicemail");
  EXPECT_EQ(english.notificationVoicemails, "new voicemails");
  EXPECT_EQ(english.callFrom("Ann"), "Call from Ann");
}

TEST(StringUtilsReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  using helper::StringUtils;
  EXPECT_EQ(StringUtils::replaceAll("a-b-c", "-", "+"), "a+b+c");
  // Each "a" becomes two, so three give six. Searching the inserted text again would find another
  // "a" each time and not end.
  EXPECT_EQ(StringUtils::replaceAll("aaa", "a", "aa"), "aaaaaa");
  // An empty search text would match at each position, so the input comes back unchanged.
  EXPECT_EQ(StringUtils::replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(StringUtils::replaceAll("", "a", "x"), "");
}

// The "&" of an inserted "&lt;" must not be escaped again, or the result would read "&amp;lt;".
// Replacing "&" before the brackets, or going through the text once, both keep to that.
TEST(EscapeBodyMarkup, EscapesTheThreeMarkupCharacters) {
  EXPECT_EQ(escapeBodyMarkup("<b>A&B</b>"), "&lt;b&gt;A&amp;B&lt;/b&gt;");
  EXPECT_EQ(escapeBodyMarkup("plain text"), "plain text");
}

// --- responses ---

TEST_F(Notices, InitPassesTheDefaultActionAndNoIconWithoutAssets) {
  EXPECT_TRUE(facility->initialised);
  EXPECT_EQ(facility->label, "Open notification");
  EXPECT_EQ(facility->icon, std::nullopt);
  EXPECT_TRUE(logged("FINER Starting initialization of local_notification."));
  EXPECT_TRUE(logged("FINER Finished initialization of local_notification."));
}

TEST(NoticesIcon, InitPassesTheAppIconPathInTheAssetFolder) {
  TempDir assets;
  auto worker = rt::Worker::spawn("main");
  auto facility = std::make_shared<RecordingFacility>();
  awaitOn(worker, [&] {
    auto manager = std::make_shared<LocalNotificationManager>(facility, assets.path());
    auto task = manager->init(LocalizedMessages{});
    return task;
  });
  // The path is handed over as built from the asset folder; the test puts no image there.
  EXPECT_EQ(facility->icon, (assets.path() / "images/TV_Marivelt-SoftPhone-2_App-Icon_512x512px_Logo.png").string());
  worker->stop();
  worker->join();
}

// A click on the body has no action id, which the log shows as actionId=null. It is passed on as a
// type, and unlike a handled action it leaves the notice tracked.
TEST_F(Notices, BodyClickOnTrackedNoticeGoesToTheTapFunction) {
  std::vector<NotificationType> taps;
  on([&] {
    manager->setOnNotificationTap([&taps](NotificationType type) { taps.push_back(type); });
    manager->createMessageNotification(1, 1, "Bo", "a")->show();
  });
  on([&] { facility->click(3, "3:show:message"); });
  EXPECT_EQ(taps, std::vector<NotificationType>{NotificationType::message});
  EXPECT_EQ(tracked(NotificationType::message), "3");  // stays tracked
  EXPECT_TRUE(logged("INFO [NotifDiag] onDidReceiveNotificationResponse entered at "));
  EXPECT_TRUE(logged(": id=3 actionId=null type=selectedNotification payload=3:show:message"));
}

// An empty `delivered` means that the tap function must not be called for this payload.
struct PayloadRow {
  const char* payload;
  std::optional<NotificationType> delivered;
};

// With id 9 not tracked, the type can come only from the third part of the payload. A third part
// that names no known type counts as "other", and a payload with fewer parts delivers nothing.
TEST_F(Notices, BodyClickOnUntrackedNoticeUsesThePayload) {
  const std::vector<PayloadRow> rows = {
      {"9:show:voicemail", NotificationType::voicemail},
      {"9:show:nonsense", NotificationType::other},
      {"9:show", std::nullopt},  // old two-part form: skipped
      {"9", std::nullopt},       // unusable
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    std::vector<NotificationType> taps;
    // `taps` is new in each round, so the tap function is set again to point at it.
    on([&] {
      manager->setOnNotificationTap([&taps](NotificationType type) { taps.push_back(type); });
      facility->click(9, std::string(row.payload));
    });
    std::vector<NotificationType> expected;
    if (row.delivered) expected.push_back(*row.delivered);
    EXPECT_EQ(taps, expected) << row.payload;
  }
  EXPECT_TRUE(logged("FINEST notification tap: cannot determine type from old-format payload, skipping"));
  EXPECT_TRUE(logged("WARNING notification tap with unexpected payload: 9"));
}

// A click can arrive before the program has set its tap function, for instance during start-up.
// One type is stored, so the voicemail click replaces the message click.
TEST_F(Notices, ClickBeforeTheTapFunctionIsDeliveredOnceLaterType) {
  on([this] { facility->click(3, "3:show:message"); });
  on([this] { facility->click(2, "2:show:voicemail"); });
  EXPECT_TRUE(logged("arrived before callback registered, storing as pending"));
  std::vector<NotificationType> taps;
  // Starts at a value the run cannot produce, so the 0 checked below proves that the assignment
  // took place.
  size_t duringSet = 99;
  on([&] {
    manager->setOnNotificationTap([&taps](NotificationType type) { taps.push_back(type); });
    duringSet = taps.size();  // delivered after this job, not inside the setter
  });
  EXPECT_EQ(duringSet, 0u);
  // This read is itself a job on the worker, queued behind the delivery, so it sees the result
  // without a sleep.
  EXPECT_EQ(on([&] { return taps; }), std::vector<NotificationType>{NotificationType::voicemail});
  // Setting a function again must find nothing stored; otherwise the old click would be delivered
  // a second time.
  on([&] {
    manager->clearOnNotificationTap();
    manager->setOnNotificationTap([&taps](NotificationType type) { taps.push_back(type); });
  });
  EXPECT_EQ(on([&] { return taps.size(); }), 1u);  // once only
}

// Guards against answering twice. The first click runs the callback, which returns true, and the
// notice is dropped; the same click again finds no notice with id 0 and is merely logged.
TEST_F(Notices, ActionRunsTheCallbackOnceThenTakesTheNotHandledPath) {
  int answered = 0;
  int declined = 0;
  on([&] { manager->createCallNotification("Ann", "", counting(answered), counting(declined))->show(); });
  on([&] { facility->click(0, "0:show:call", "answer"); });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(tracked(NotificationType::call), "-");
  EXPECT_TRUE(logged("FINE received notification response, callback: function, action: answer"));
  // Repeats the click, now with typed text, which adds a log line of its own.
  on([&] { facility->click(0, "0:show:call", "answer", "typed"); });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(declined, 0);
  EXPECT_TRUE(logged("WARNING [NotifDiag] no tracked notification found for id=0 (active: {register: null, call: null"));
  EXPECT_TRUE(logged("SEVERE notification(0) not handled: action tapped: answer with payload: 0:show:call"));
  EXPECT_TRUE(logged("SEVERE notification action tapped with input: typed"));
}

// Two ways for a notice to stay: the decline callback runs and returns false, and an action id
// without a callback is logged as null and runs nothing.
TEST_F(Notices, ActionReturningFalseKeepsTheNoticeTracked) {
  int answered = 0;
  int declined = 0;
  on([&] { manager->createCallNotification("Ann", "", counting(answered), counting(declined, false))->show(); });
  on([&] { facility->click(0, "0:show:call", "decline"); });
  on([&] { facility->click(0, "0:show:call", "unknown"); });
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(tracked(NotificationType::call), "0");
  EXPECT_TRUE(logged("callback: null, action: unknown"));
}

// The main worker's calls and message store raise their notices on the
// worker's NotificationManager once the start-up has initialised it.
TEST(CallNotices, InitRoutesTheCallsNoticesToTheDesktop) {
  auto worker = rt::Worker::spawn("main");
  auto facility = std::make_shared<RecordingFacility>();
  awaitOn(worker, [facility] {
    // The recording facility must be installed first, since initNotifications sets up the worker's
    // current manager and then routes the calls' notices to it.
    NotificationManager::installForTesting(facility);
    return initNotifications(S::current());
  });
  runOn(worker, [] {
    // Neither of these two calls is followed by show(): on this interface missed calls and
    // messages are shown at once. The ringing and registration notices in the next test are
    // returned and shown by the caller.
    pj::CallServices::instance().notifications->createMissedCallNotification(2, "Ann", false);
    pj::CallServices::instance().notifications->createMessageNotification(1, 1, "Bo", "<hi>");
  });
  ASSERT_EQ(facility->shown.size(), 2u);
  EXPECT_EQ(facility->shown[0].title, "2 missed calls");
  EXPECT_EQ(facility->shown[1].title, "New message from Bo");  // the loaded texts
  EXPECT_EQ(facility->shown[1].body, "<hi>");                 // escaping is the facility's
  // Undoes the routing on the worker that set it up, while that worker still runs jobs.
  runOn(worker, [] { pj::CallServices::instance().reset(); });
  worker->stop();
  worker->join();
}

// Call control's ringing and registration notices reach the desktop through
// the same routing, and a pressed "answer" comes back to call control.
TEST(CallNotices, CallAndRegisterNoticesAreShownAndAnswered) {
  auto worker = rt::Worker::spawn("main");
  auto facility = std::make_shared<RecordingFacility>();
  awaitOn(worker, [facility] {
    NotificationManager::installForTesting(facility);
    return initNotifications(S::current());
  });
  // Shared with the callback, so the counter lives as long as either the test or the notice holds
  // it.
  auto answered = std::make_shared<int>(0);
  runOn(worker, [answered] {
    auto& notices = *pj::CallServices::instance().notifications;
    auto ringing = notices.createCallNotification(
        "Ann", "100 to Sales", [answered](const std::optional<std::string>&) { return ++*answered > 0; },
        [](const std::optional<std::string>&) { return true; });
    ringing->show();
    notices.createRegisterNotification(403, "Forbidden")->show();
  });
  ASSERT_EQ(facility->shown.size(), 2u);
  // A copy, so the id and payload used for the click below are exactly those the desktop was
  // given.
  const auto call = facility->shown[0];
  EXPECT_EQ(call.body, "100 to Sales");
  EXPECT_EQ(call.details.expireTimeout, 0);
  EXPECT_NE(facility->shown[1].body.find("403"), std::string::npos);
  // Plays the server's part: the id finds the tracked notice, and the action id "answer" selects
  // the first of the two callbacks given above.
  runOn(worker, [facility, call] { facility->click(call.id, call.payload, std::string("answer")); });
  EXPECT_EQ(*answered, 1);
  runOn(worker, [] { pj::CallServices::instance().reset(); });
  worker->stop();
  worker->join();
}

}  // namespace
