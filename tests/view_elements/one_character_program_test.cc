// The real program (build/bin/softphone) meets text that is one character
// as the reader sees it: a letter with thousands of combining marks. A
// sender named "e" with 469 marks sends "e" with 10,000 marks, then calls.
// The program, registered at kamailio, runs on a 1024x768 Xvfb of the
// test's own under openbox beside a notification server that records every
// notice, its window minimised; it is read by AT-SPI as a screen reader
// reads it. Cut before that one character, every bounded text showed "…"
// alone: the bubble (and "Show more" changed nothing for nine clicks), the
// notice's body, the ringing screen's caller, and "Call from …" and "New
// message from …" lost the name. Each shows the letter and as many marks as
// fit; the bubble grows by a page a click. The ringing screen, expanded,
// names no one the call came through: it was not redirected.
//
// Run in English, German and Greek (the words around the text differ).
//
// Text that starts with blank lines and turns its direction: a message of
// six line breaks and a right-to-left override left open showed blank lines
// and "…" in its notice, and the override turned the "…" and what followed
// the name in a title. Every screen shows the text from its first line to
// see, and closes the direction it leaves open before the "…".
//
// With SOFTPHONE_TEST_SHOTS naming a folder, the screens are saved there
// (and the notices' texts) for a person to look at.
#include <gtest/gtest.h>
#include <gdk/gdk.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessible_tree.h"
#include "app_e2e.h"
#include "command_output.h"
#include "l10n/s.h"
#include "notice_server.h"
#include "raw_sip.h"
#include "real_program_fixture.h"
#include "screen_reader.h"
#include "sipp_scenarios.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

const std::string kMark = "\u0301";

std::string letterWithMarks(std::size_t marks) {
  std::string out = "e";
  for (std::size_t i = 0; i < marks; ++i) out += kMark;
  return out;
}

std::size_t characters(const std::string& text) { return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())); }

bool startsWithTheLetter(const std::string& text) { return text.rfind("e" + kMark + kMark, 0) == 0; }

// Shows the letter, after whatever words lead (a name inside a title).
bool holdsTheLetter(const std::string& text) { return text.find("e" + kMark + kMark) != std::string::npos; }

// A MESSAGE to alice from "marks", named `name`, as kamailio takes it over
// TCP from `socket`. Its Call-ID is the socket's own: the languages' runs
// share the stored messages, and a MESSAGE taken already is not shown again.
std::string messageFrom(const RawSipSocket& socket, const std::string& name, const std::string& body,
                        const std::string& from = "marks") {
  const std::string domain = AppE2e::domain();
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  const std::string user = "sip:alice@" + domain;
  return withLinesAndBody("MESSAGE " + user + " SIP/2.0\r\nVia: SIP/2.0/TCP " + local + ";rport;branch=z9hG4bK-" +
                              from + "\r\nFrom: \"" + name + "\" <sip:" + from + "@" + domain + ">;tag=f-" + from +
                              "\r\nTo: <" + user + ">\r\nCall-ID: " + from + "-" +
                              std::to_string(socket.localPort()) + "@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n"
                              "Max-Forwards: 70\r\nContact: <sip:" + from + "@" + local + ";transport=tcp>\r\n",
                          {"Content-Type: text/plain;charset=utf-8"}, body);
}

int finalAnswer(RawSipSocket& socket, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto message = socket.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!message || message->rfind("SIP/2.0 ", 0) != 0) continue;
    const int code = std::atoi(message->c_str() + 8);
    if (code >= 200) return code;
  }
  return 0;
}

// `name`'s MESSAGE of `text` (from the user `from`) sent over `socket`,
// and taken: kamailio answers 200.
void sendMessage(RawSipSocket& socket, const std::string& name, const std::string& text,
                 const std::string& from = "marks") {
  ASSERT_TRUE(socket.connected());
  ASSERT_TRUE(socket.send(messageFrom(socket, name, text, from)));
  ASSERT_EQ(finalAnswer(socket, 20s), 200);
}

bool isCallNotice(const Notified& n) { return n.hasAction("answer"); }
bool isMessageNotice(const Notified& n) { return !n.hasAction("answer") && !n.body.empty(); }

std::string nameOf(const std::vector<AccessibleNode>& tree, const std::string& id) {
  const AccessibleNode* node = showingWithId(tree, id);
  return node ? node->name : "(not showing)";
}

// The whole screen saved as `name`.png, and `notice` (a recorded one) as
// `name`.txt, when SOFTPHONE_TEST_SHOTS names a folder.
void shot(const std::string& name, const std::optional<Notified>& notice = std::nullopt) {
  const char* folder = std::getenv("SOFTPHONE_TEST_SHOTS");
  const char* x = std::getenv("DISPLAY");
  if (!folder || !*folder || !x) return;
  if (GdkDisplay* display = gdk_display_open(x)) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    if (GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                       gdk_window_get_height(root))) {
      gdk_pixbuf_save(screen, (std::string(folder) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
      g_object_unref(screen);
    }
    gdk_display_close(display);
  }
  if (notice) {
    std::FILE* file = std::fopen((std::string(folder) + "/" + name + ".txt").c_str(), "w");
    if (!file) return;
    std::fprintf(file, "summary: %s\nbody: %s\n", notice->summary.c_str(), notice->body.c_str());
    std::fclose(file);
  }
}

// The program registered at kamailio under openbox beside the notice
// recorder, its main window minimised: where a sender's text meets every
// screen.
class MinimisedProgramTest : public RealProgramTest {
 protected:
  void startMinimised(const char* language) {
    ASSERT_NO_FATAL_FAILURE(startUnderOpenbox({.language = language}));
    commandOutput("timeout 10 xdotool windowminimize --sync " + mainWindow() + " 2>/dev/null");
  }
  // `name`, the user `user`, calls: rings until answered or declined, or
  // with `giveUpMs` gives up after that long.
  std::unique_ptr<PeerProcess> callFrom(const std::string& name, const std::string& user, int giveUpMs = 0) {
    const int proxy = peers.kamailio.port();
    const std::string scenario = giveUpMs ? cancellingCaller("alice", proxy, rtp.port(), name, user, giveUpMs)
                                          : stayingCaller("alice", proxy, rtp.port(), name, user);
    return startSipp(work.path(), user, scenario, freePort(), "127.0.0.1:" + std::to_string(proxy));
  }

  RtpSink rtp;
};

class OneCharacterProgram : public MinimisedProgramTest, public testing::WithParamInterface<const char*> {};

TEST_P(OneCharacterProgram, ALetterWithThousandsOfMarksShowsOnEveryScreen) {
  S::load(GetParam());
  const S& texts = S::current();
  const std::string language = std::string(GetParam()).substr(0, 2);
  ASSERT_NO_FATAL_FAILURE(startMinimised(GetParam()));
  const ScreenReader reader(program().pid());

  const std::string name = letterWithMarks(469);  // 940 bytes
  const std::string text = letterWithMarks(10000);

  // The message and its notice.
  RawSipSocket socket(RawSipSocket::Transport::Tcp, peers.kamailio.port());
  ASSERT_NO_FATAL_FAILURE(sendMessage(socket, name, text));
  const auto messageNotice = notices().waitFor(0, isMessageNotice, 20s);
  ASSERT_TRUE(messageNotice.has_value()) << "no notice of the message";
  shot(language + "_message_notice_e10000", messageNotice);
  EXPECT_TRUE(holdsTheLetter(messageNotice->summary)) << messageNotice->summary;
  EXPECT_TRUE(startsWithTheLetter(messageNotice->body)) << messageNotice->body;
  EXPECT_LE(characters(messageNotice->body), 300u);

  // The same sender calls: the notice, then the ringing screen.
  const std::size_t before = notices().notifies().size();
  auto caller = callFrom(name, "marks", 20000);
  const auto ringing = notices().waitFor(before, isCallNotice, 15s);
  ASSERT_TRUE(ringing.has_value()) << "no notice of the ringing call";
  shot(language + "_minimised_call", ringing);
  EXPECT_TRUE(holdsTheLetter(ringing->summary)) << ringing->summary;
  EXPECT_LE(characters(ringing->summary), 300u);

  commandOutput("timeout 10 xdotool windowactivate --sync " + mainWindow() + " 2>/dev/null");
  auto tree = reader.readWhenShowing("callinfo.caller");
  shot(language + "_ringing_e469");
  EXPECT_TRUE(startsWithTheLetter(nameOf(tree, "callinfo.caller"))) << nameOf(tree, "callinfo.caller");
  EXPECT_TRUE(startsWithTheLetter(nameOf(tree, "callscreen.title"))) << nameOf(tree, "callscreen.title");
  if (!showingWithId(tree, "callinfo.table")) {
    ASSERT_TRUE(reader.act("callinfo.expand"));
    tree = reader.readWhenShowing("callinfo.table");
  }
  auto rowNamed = [&](const std::string& label) {
    for (const auto& node : tree) {
      if (node.has("showing") && node.name.rfind(label, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(rowNamed(texts.labelRemote())) << "the details show";
  EXPECT_FALSE(rowNamed(texts.redirectedVia())) << "the call was not redirected";
  EXPECT_EQ(caller->wait(40s), 0) << "the caller gave up";

  // The conversation: the bubble shows a page of the one character, and
  // "Show more" the next.
  ASSERT_TRUE(reader.act("sidebar.messages"));
  const std::string tile = "messages.tile_marks@" + AppE2e::domain();
  reader.readWhenShowing(tile);
  ASSERT_TRUE(reader.act(tile));
  tree = reader.readWhenShowing("thread.message_0");
  const std::string bubble = nameOf(tree, "thread.message_0");
  EXPECT_TRUE(startsWithTheLetter(bubble)) << bubble.substr(0, 80);
  EXPECT_GE(characters(bubble), 900u);
  EXPECT_LE(characters(bubble), 1100u);  // a page, and room for the time
  shot(language + "_bubble_e10000_page1");
  ASSERT_TRUE(reader.act("thread.more_0"));
  tree = reader.readWhen([&](const auto& read) { return characters(nameOf(read, "thread.message_0")) > 1500; });
  shot(language + "_bubble_e10000_page2");
  EXPECT_GE(characters(nameOf(tree, "thread.message_0")), 1900u) << "Show more shows more";

  EXPECT_TRUE(program().running());
}

INSTANTIATE_TEST_SUITE_P(DesktopLanguages, OneCharacterProgram,
                         testing::Values("en_US.UTF-8", "de_DE.UTF-8", "el_GR.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 5);
                         });

const std::string kOverride = "\u202E";     // right-to-left override
const std::string kPopDirection = "\u202C";  // its closer

std::size_t count(const std::string& text, const std::string& unit) {
  std::size_t found = 0;
  for (std::size_t at = text.find(unit); at != std::string::npos; at = text.find(unit, at + unit.size())) ++found;
  return found;
}

// A text whose every override is closed at its end (the text holds no
// line break that ends one).
bool directionClosed(const std::string& text) { return count(text, kOverride) == count(text, kPopDirection); }

// Closed before its "…".
bool closedBeforeTheEllipsis(const std::string& text) {
  const std::size_t cut = text.find("\u2026");
  return cut != std::string::npos && directionClosed(text.substr(0, cut));
}

// A sender's text against the English program, minimized under openbox.
class TextFromOutsideProgram : public MinimisedProgramTest {
 protected:
  void SetUp() override {
    MinimisedProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    S::load("en_US.UTF-8");
    ASSERT_NO_FATAL_FAILURE(startMinimised("en_US.UTF-8"));
  }
};

bool startsWithTheGreeting(const std::string& text) { return text.rfind(kOverride + "Hello", 0) == 0; }

TEST_F(TextFromOutsideProgram, BlankLinesFirstAndAnOverrideLeftOpenShowWhatFollowsAndTurnNothingElse) {
  const ScreenReader reader(program().pid());

  // Six line breaks, then an override that is never closed, then more than
  // a notice or a page shows.
  const std::string name = kOverride + "Mallory";
  std::string text = std::string(6, '\n') + kOverride + "Hello ";
  for (int i = 0; i < 1500; ++i) text += static_cast<char>('a' + i % 26);

  RawSipSocket socket(RawSipSocket::Transport::Tcp, peers.kamailio.port());
  ASSERT_NO_FATAL_FAILURE(sendMessage(socket, name, text, "turns"));
  const auto notice = notices().waitFor(0, isMessageNotice, 20s);
  ASSERT_TRUE(notice.has_value()) << "no notice of the message";
  shot("en_message_notice_leading_lines", notice);
  EXPECT_TRUE(startsWithTheGreeting(notice->body)) << "blank lines first: " << notice->body.substr(0, 40);
  EXPECT_TRUE(closedBeforeTheEllipsis(notice->body)) << notice->body;
  EXPECT_TRUE(directionClosed(notice->summary)) << notice->summary;

  // The same sender calls the minimised window: the notice, then the
  // window restored, and Return answers on the ringing screen.
  const std::size_t before = notices().notifies().size();
  auto caller = callFrom(name, "turns");
  const auto ringing = notices().waitFor(before, isCallNotice, 15s);
  ASSERT_TRUE(ringing.has_value()) << "no notice of the ringing call";
  shot("en_minimised_call_override", ringing);
  EXPECT_TRUE(directionClosed(ringing->summary)) << ringing->summary;
  commandOutput("timeout 10 xdotool windowactivate --sync " + mainWindow() + " 2>/dev/null");
  auto tree = reader.readWhenShowing("callactions.answer");
  shot("en_ringing_override");
  EXPECT_TRUE(directionClosed(nameOf(tree, "callinfo.caller"))) << nameOf(tree, "callinfo.caller");
  commandOutput("timeout 10 xdotool key --clearmodifiers Return 2>/dev/null");
  tree = reader.readWhenShowing("callactions.hangup");
  ASSERT_TRUE(showingWithId(tree, "callactions.hangup")) << "Return did not answer";
  shot("en_answered_with_return");
  ASSERT_TRUE(reader.act("callactions.hangup"));
  EXPECT_EQ(caller->wait(30s), 0) << "the caller was not answered and hung up";

  // The conversation (its tile reads as the sender's name alone: the
  // preview is seen on the screen): the bubble starts at the greeting, a
  // page closes the override before its "…", "Show more" shows the rest.
  ASSERT_TRUE(reader.act("sidebar.messages"));
  const std::string key = "turns@" + AppE2e::domain();
  tree = reader.readWhenShowing("messages.tile_" + key);
  shot("en_messages_preview_override");
  ASSERT_TRUE(reader.act("messages.tile_" + key));
  tree = reader.readWhenShowing("thread.message_0");
  const std::string bubble = nameOf(tree, "thread.message_0");
  shot("en_bubble_leading_lines_page1");
  EXPECT_TRUE(startsWithTheGreeting(bubble)) << bubble.substr(0, 40);
  EXPECT_TRUE(closedBeforeTheEllipsis(bubble)) << bubble;
  ASSERT_TRUE(reader.act("thread.more_0"));
  tree = reader.readWhen([&](const auto& read) { return characters(nameOf(read, "thread.message_0")) > 1100; });
  shot("en_bubble_leading_lines_page2");
  const std::string whole = nameOf(tree, "thread.message_0");
  EXPECT_TRUE(startsWithTheGreeting(whole)) << whole.substr(0, 40);
  EXPECT_EQ(whole.find("\u2026"), std::string::npos) << "the whole message shows";
  EXPECT_TRUE(directionClosed(whole));

  EXPECT_TRUE(program().running());
}

// A caller's or sender's name in a notice's title ("Call from …", "New
// message from …") goes in as into every other text: isolated, with what
// it leaves open closed inside. The titles were filled with the raw name,
// so a right-to-left override in it reached the notification server open
// at the template's words (whatever a language puts after the name), and a
// right-to-left name could set the direction of the whole title. A letter
// with more marks than a title shows, as the name, shows the letter within
// the title's bound.
TEST_F(TextFromOutsideProgram, NamesInNoticeTitlesAreIsolatedAndBounded) {
  const std::string turned = kOverride + "Mallory";
  const std::string isolated = "\u200E\u2068" + turned + kPopDirection + "\u2069";
  // The most marks a name can bring: the SIP engine takes an address of
  // at most 1 KiB.
  const std::string marks = letterWithMarks(469);
  auto boundedWithTheLetter = [](const std::string& summary, const std::string& words) {
    return summary.rfind(words + "e" + kMark + kMark, 0) == 0 && characters(summary) <= 300 &&
           summary.find("\u2026") != std::string::npos;
  };

  // Two messages of one sender, named each way: "New message from …",
  // then "2 new messages from …".
  RawSipSocket socket(RawSipSocket::Transport::Tcp, peers.kamailio.port());
  ASSERT_NO_FATAL_FAILURE(sendMessage(socket, turned, "Hello", "titles"));
  const auto first = notices().waitFor(0, [](const Notified& n) { return !n.hasAction("answer"); }, 20s);
  ASSERT_TRUE(first.has_value()) << "no notice of the message";
  shot("en_message_notice_title_override", first);
  EXPECT_EQ(first->summary, "New message from " + isolated);

  const std::size_t messagesBefore = notices().notifies().size();
  RawSipSocket second(RawSipSocket::Transport::Tcp, peers.kamailio.port());
  ASSERT_NO_FATAL_FAILURE(sendMessage(second, marks, "Hello again", "titles"));
  const auto again = notices().waitFor(messagesBefore, [](const Notified& n) { return !n.hasAction("answer"); }, 20s);
  ASSERT_TRUE(again.has_value()) << "no notice of the second message";
  shot("en_message_notice_title_e10000", again);
  EXPECT_TRUE(boundedWithTheLetter(again->summary, "2 new messages from ")) << again->summary.substr(0, 80);

  // Calls from either name to the minimised window: "Call from …", and
  // once the caller gives up the missed call names the caller alone.
  struct Caller {
    std::string name, user;
    std::function<bool(const std::string&)> titled;
  };
  const Caller callers[] = {
      {turned, "titleturned", [&](const std::string& summary) { return summary == "Call from " + isolated; }},
      {marks, "titlemarks", [&](const std::string& summary) { return boundedWithTheLetter(summary, "Call from "); }},
  };
  for (const Caller& call : callers) {
    SCOPED_TRACE(call.user);
    const std::size_t before = notices().notifies().size();
    auto caller = callFrom(call.name, call.user, 3000);
    const auto ringing = notices().waitFor(before, isCallNotice, 15s);
    ASSERT_TRUE(ringing.has_value()) << "no notice of the ringing call";
    shot("en_call_notice_" + call.user, ringing);
    EXPECT_TRUE(call.titled(ringing->summary)) << ringing->summary.substr(0, 80);
    EXPECT_EQ(caller->wait(40s), 0) << "the caller did not give up as planned";
    const auto missed = notices().waitFor(before, [](const Notified& n) { return !n.hasAction("answer"); }, 15s);
    ASSERT_TRUE(missed.has_value()) << "no notice of the missed call";
    shot("en_missed_notice_" + call.user, missed);
    EXPECT_TRUE(directionClosed(missed->body)) << missed->body.substr(0, 80);
    EXPECT_LE(characters(missed->body), 300u);
  }

  // Read, the messages leave no unread ones for the tests that follow
  // (they share the stored messages).
  const ScreenReader reader(program().pid());
  commandOutput("timeout 10 xdotool windowactivate --sync " + mainWindow() + " 2>/dev/null");
  ASSERT_TRUE(reader.act("sidebar.messages"));
  const std::string tile = "messages.tile_titles@" + AppE2e::domain();
  reader.readWhenShowing(tile);
  shot("en_messages_list_titles");
  ASSERT_TRUE(reader.act(tile));
  reader.readWhenShowing("thread.message_1");
  shot("en_thread_titles");

  EXPECT_TRUE(program().running());
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Direction controls a sender opens and closes again before the first
// letter, or nests deeper than 16: a caller's name of 16 overrides opened
// and closed, then "Mallory", showed "yrollaM" on the ringing screen and in
// "Call from …"; a message of 17 nested controls, the innermost left to
// right, read backwards in its bubble; a leading right-to-left mark was
// dropped. Each screen shows the text as the whole text reads.
TEST_F(TextFromOutsideProgram, DirectionControlsClosedAgainOrNestedDeepReadAsTheWholeText) {
  const ScreenReader reader(program().pid());

  const std::string name = repeated(kOverride, 16) + repeated(kPopDirection, 16) + "Mallory";
  const std::string deep =
      "x " + repeated(kOverride, 16) + "\u202D" "abc def" + repeated(kPopDirection, 17) + " y";
  const std::string text = "\u200F" "Hello! " + deep;

  RawSipSocket socket(RawSipSocket::Transport::Tcp, peers.kamailio.port());
  ASSERT_NO_FATAL_FAILURE(sendMessage(socket, name, text, "nests"));
  const auto notice = notices().waitFor(0, isMessageNotice, 20s);
  ASSERT_TRUE(notice.has_value()) << "no notice of the message";
  shot("en_message_notice_nested", notice);
  EXPECT_EQ(notice->body, text);

  const std::size_t before = notices().notifies().size();
  auto caller = callFrom(name, "nests");
  const auto ringing = notices().waitFor(before, isCallNotice, 15s);
  ASSERT_TRUE(ringing.has_value()) << "no notice of the ringing call";
  shot("en_minimised_call_closed_again", ringing);
  commandOutput("timeout 10 xdotool windowactivate --sync " + mainWindow() + " 2>/dev/null");
  auto tree = reader.readWhenShowing("callactions.answer");
  shot("en_ringing_closed_again");
  // The overrides closed again leave the right-to-left paragraph the
  // first one set: a right-to-left mark.
  EXPECT_EQ(nameOf(tree, "callinfo.caller"), "\u200FMallory");
  ASSERT_TRUE(reader.act("callactions.decline") || reader.act("callactions.hangup"));
  (void)caller->wait(30s);

  ASSERT_TRUE(reader.act("sidebar.messages"));
  const std::string key = "nests@" + AppE2e::domain();
  tree = reader.readWhenShowing("messages.tile_" + key);
  ASSERT_TRUE(reader.act("messages.tile_" + key));
  tree = reader.readWhenShowing("thread.message_0");
  shot("en_bubble_nested");
  // The bubble's name ends in the spaces that keep room for its time.
  const std::string bubble = nameOf(tree, "thread.message_0");
  EXPECT_EQ(bubble.substr(0, bubble.find_last_not_of(' ') + 1), text);

  EXPECT_TRUE(program().running());
}

}  // namespace
