// The whole application registered at kamailio gets texts whose laying out
// grows faster than their length: one word of 10,000 Latin and of 10,000
// Greek letters, one of 100,000 characters, 512 KB of text and 2,000 short
// lines, each from a sender of its own through kamailio (over TCP, as the
// application registers). The desktop notice's body stays short; the
// overview's tiles keep their height; opening each conversation, showing
// more of its text, narrowing and widening the window and going back cost
// the main thread well under a second of processor time each (laid out
// whole, the 10,000-letter word took 13 s to open and 26 s per resize).
//
// Run in English, German and Greek (the words around the text differ).
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include "app_e2e.h"
#include "bounded_time.h"
#include "notifications/local_notification.h"
#include "notifications/notification.h"
#include "raw_sip.h"
#include "ui/main_page/my_home_page_state.h"
#include "widget_extents.h"

namespace {

using namespace std::chrono_literals;

// Processor time of the main thread that stands for a stall: laying out a
// bounded part takes some tens of milliseconds (up to 0.28 s on two cores
// running six tests), the whole text minutes.
constexpr double kStallSeconds = 3.0;

struct Case {
  const char* sender;
  std::string text;
};

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

std::vector<Case> cases() {
  return {{"word10k", repeated("a", 10000)},
          {"greek10k", repeated("λ", 20000)},
          {"word100k", repeated("x", 100000)},
          {"text512k", repeated("Grüße aus Köln, καλημέρα από την Αθήνα, hello from Leeds. ", 512 * 1024)},
          {"lines2000", repeated("line\n", 2000 * 5)}};
}

// A MESSAGE to the application's user from `sender`, as kamailio takes it
// over TCP from `socket`.
std::string messageFrom(AppE2e& app, const RawSipSocket& socket, const std::string& sender, const std::string& body) {
  const std::string local = "127.0.0.1:" + std::to_string(socket.localPort());
  const std::string user = "sip:" + app.username() + "@" + AppE2e::domain();
  const std::string callId = "long-" + sender;
  return withLinesAndBody("MESSAGE " + user + " SIP/2.0\r\nVia: SIP/2.0/TCP " + local + ";rport;branch=z9hG4bK-" +
                              callId + "\r\nFrom: <sip:" + sender + "@" + AppE2e::domain() + ">;tag=f-" + callId +
                              "\r\nTo: <" + user + ">\r\nCall-ID: " + callId + "@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n"
                              "Max-Forwards: 70\r\nContact: <sip:" + sender + "@" + local + ";transport=tcp>\r\n",
                          {"Content-Type: text/plain;charset=utf-8"}, body);
}

// The final status answered to the sender's MESSAGE; 0 when none came.
int answerTo(RawSipSocket& socket, const std::string& sender, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto message = socket.receive(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!message || message->rfind("SIP/2.0 ", 0) != 0) continue;
    if (sipHeader(*message, "Call-ID") != "long-" + sender + "@127.0.0.1") continue;
    const int code = std::atoi(message->c_str() + 8);
    if (code >= 200) return code;
  }
  return 0;
}

std::string noticeBody() {
  auto notice = notifications::NotificationManager::instance().getNotification(notifications::NotificationType::message);
  auto* local = dynamic_cast<notifications::LocalNotification*>(notice.get());
  return local ? local->body : "";
}

std::size_t characters(const std::string& text) { return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())); }

std::size_t lineCount(const std::string& text) { return 1 + std::count(text.begin(), text.end(), '\n'); }

// What `act` and the main loop after it cost the main thread until `done`
// holds (at most 60 s) and 300 ms more have passed.
double mainThreadCost(AppE2e& app, const std::function<void()>& act, const std::function<bool()>& done) {
  const double start = threadCpuSeconds();
  act();
  EXPECT_TRUE(app.ui().waitFor(done, 60s)) << "did not come to an end";
  app.settle(300ms);
  return threadCpuSeconds() - start;
}

bool laidOut(Gtk::Widget* widget) { return widget && widget->get_mapped() && widget->get_allocated_height() > 1; }

TEST(LongTextsE2e, LongWordsAndLongTextsCostABoundedTimeOnEveryScreen) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  UiHarness& ui = app.ui();
  RawSipSocket socket(RawSipSocket::Transport::Tcp, app.kamailio().port());
  ASSERT_TRUE(socket.connected());

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.sender);
    ASSERT_TRUE(socket.send(messageFrom(app, socket, c.sender, c.text)));
    ASSERT_EQ(answerTo(socket, c.sender, 20s), 200);
    // The notice shows how the text begins, in a few lines.
    ASSERT_TRUE(ui.waitFor([&] { return noticeBody().substr(0, 4) == c.text.substr(0, 4); }, 20s))
        << "notice body \"" << noticeBody().substr(0, 80) << "\"";
    const std::string body = noticeBody();
    EXPECT_LE(characters(body), 300u);
    EXPECT_LE(lineCount(body), 6u);
  }

  const double overview = mainThreadCost(
      app, [&] { (void)app.page()->switchToScreen(Screen::messages); },
      [&] {
        for (const Case& c : cases()) {
          if (!laidOut(ui.find(std::string("messages.tile_") + c.sender + "@" + AppE2e::domain()))) return false;
        }
        return true;
      });
  EXPECT_LT(overview, kStallSeconds) << "showing the overview";

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.sender);
    const std::string key = std::string(c.sender) + "@" + AppE2e::domain();
    // A preview is at most its two lines, whatever the text holds.
    auto* tile = ui.find("messages.tile_" + key);
    ASSERT_NE(tile, nullptr);
    EXPECT_LE(tile->get_allocated_height(), 150) << "the tile grew with the text";
    EXPECT_EQ(ui.textOf("messages.preview_" + key).find('\n'), std::string::npos);
    EXPECT_LE(ui.find("messages.preview_" + key)->get_tooltip_text().size(), 4000u);

    const double open = mainThreadCost(
        app, [&] { ui.click("messages.tile_" + key); }, [&] { return laidOut(ui.findShown("thread.message_0")); });
    EXPECT_LT(open, kStallSeconds) << "opening the conversation";
    const std::string shown = ui.textOf("thread.message_0");
    EXPECT_EQ(shown.substr(0, 40), c.text.substr(0, 40));
    EXPECT_LE(characters(shown), 1100u);
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << "a cut text ends in an ellipsis";

    // "Show more" shows whole under the bubble, in the narrow window too.
    for (int width : {400, 1000}) {
      const double resize = mainThreadCost(
          app, [&] { EXPECT_TRUE(app.resizeWindow(width, 760)); },
          [&] { return laidOut(ui.findShown("thread.more_0")); });
      EXPECT_LT(resize, kStallSeconds) << "resizing to " << width;
      // A loaded machine may still be laying the bubble out at the new
      // width: what counts is where it all ends up.
      std::string faults;
      ui.waitFor(
          [&] {
            faults = extents::placementFaults([&](const std::string& name) { return ui.findShown(name); }, "thread",
                                              {"more_0", "back", "input", "send"});
            return faults.empty();
          },
          10s);
      EXPECT_EQ(faults, "") << width << " px";
    }

    const double more = mainThreadCost(
        app, [&] { ui.click("thread.more_0"); },
        [&] { return characters(ui.textOf("thread.message_0")) > characters(shown) + 500; });
    EXPECT_LT(more, kStallSeconds) << "showing more";
    EXPECT_EQ(ui.textOf("thread.message_0").substr(0, 40), c.text.substr(0, 40));

    const double back = mainThreadCost(
        app, [&] { ui.click("thread.back"); }, [&] { return laidOut(ui.findShown("messages.tile_" + key)); });
    EXPECT_LT(back, kStallSeconds) << "going back";
  }

  // The overview narrows with the window: its tiles were as wide as the
  // wide window's list and held the page (the conversation's too) wider.
  ASSERT_TRUE(app.resizeWindow(400, 760));
  const std::string first = std::string("tile_") + cases().front().sender + "@" + AppE2e::domain();
  EXPECT_TRUE(ui.waitFor([&] {
    return extents::placementFaults([&](const std::string& name) { return ui.findShown(name); }, "messages",
                                    {first, "add"}) == "";
  })) << extents::placementFaults([&](const std::string& name) { return ui.findShown(name); }, "messages",
                                  {first, "add"});
  ASSERT_TRUE(app.resizeWindow(1000, 760));

  (void)app.page()->switchToScreen(Screen::dialNumber);
  app.settle(300ms);
}

}  // namespace
