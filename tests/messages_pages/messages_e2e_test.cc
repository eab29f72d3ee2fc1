// The messages screen end to end: the application registered at kamailio,
// a sipp as the peer "msg" (kamailio routes that user to the message port):
// two incoming messages make a tile with the red mark, the notice and the
// sidebar's dot; the thread clears them; typing notices go both ways; a
// reply reaches sipp byte for byte and shows after the 200; a refused one
// shows the failure and nothing in the thread.
#include <gtest/gtest.h>

#include <gtkmm/textview.h>

#include <fstream>
#include <regex>

#include "app_e2e.h"
#include "notifications/local_notification.h"
#include "notifications/notification.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/top_bar/press_button.h"

namespace {

using namespace std::chrono_literals;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers every MESSAGE with `code`, logging what it got to `log`.
std::unique_ptr<PeerProcess> startInbox(AppE2e& app, const std::string& name, const std::string& code,
                                        const std::filesystem::path& log) {
  const std::string scenario =
      "<?xml version=\"1.0\"?><scenario name=\"inbox\">\n<recv request=\"MESSAGE\"/>\n"
      "<send><![CDATA[\nSIP/2.0 " + code +
      "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
      "Content-Length: 0\n\n]]></send>\n</scenario>\n";
  return startSipp(app.work(), name, scenario, app.kamailio().messagePort(), "",
                   {"-m", "1000", "-trace_msg", "-message_file", log.string()});
}

// sipp as "msg" sends a MESSAGE to the user; whether it got the 200.
bool sendFromMsg(AppE2e& app, const std::string& name, const std::string& type, const std::string& body) {
  const std::string user = "sip:" + app.username() + "@" + AppE2e::domain();
  const std::string scenario =
      "<?xml version=\"1.0\"?><scenario name=\"" + name + "\">\n<send retrans=\"500\"><![CDATA[\nMESSAGE " + user +
      " SIP/2.0\nVia: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\nFrom: <sip:msg@" + AppE2e::domain() +
      ">;tag=[pid]m\nTo: <" + user + ">\nCall-ID: [call_id]\nCSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Type: " + type +
      "\nContent-Length: [len]\n\n" + body + "]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
  auto sipp = startSipp(app.work(), name, scenario, freePort(), "127.0.0.1:" + std::to_string(app.kamailio().port()));
  bool accepted = sipp->wait(15s) == 0;
  if (!accepted) ADD_FAILURE() << fileText(app.work() / (name + ".log")) << fileText(app.work() / (name + ".err"));
  return accepted;
}

// The message of sipp's log that holds `needle`, from its first line on.
std::string loggedMessageWith(const std::string& log, const std::string& needle) {
  auto at = log.find(needle);
  if (at == std::string::npos) return "";
  auto start = log.rfind("MESSAGE sip:", at);
  auto end = log.find("\n-----", at);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool sidebarDot(UiHarness& ui) {
  auto* button = ui.find("sidebar.messages");
  if (!button) return false;
  std::vector<Gtk::Widget*> open{button};
  while (!open.empty()) {
    auto* w = open.back();
    open.pop_back();
    if (auto* icon = dynamic_cast<topbar::BadgedIcon*>(w)) return icon->badge() != topbar::Badge::none;
    if (auto* container = dynamic_cast<Gtk::Container*>(w)) {
      for (auto* child : container->get_children()) open.push_back(child);
    }
  }
  return false;
}

std::string noticeTitle() {
  auto notice = notifications::NotificationManager::instance().getNotification(notifications::NotificationType::message);
  auto* local = dynamic_cast<notifications::LocalNotification*>(notice.get());
  return local ? local->title : "";
}

std::vector<std::string> bubbleTexts(UiHarness& ui) {
  std::vector<std::string> out;
  for (int i = 0; ui.find("thread.message_" + std::to_string(i)); ++i) out.push_back(ui.textOf("thread.message_" + std::to_string(i)));
  return out;
}

TEST(MessagesE2e, ConversationWithASippPeer) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  UiHarness& ui = app.ui();
  const std::string key = "msg@" + AppE2e::domain();
  const auto inboxLog = app.work() / "messages_inbox.log";
  auto inbox = startInbox(app, "messages_inbox", "200 OK", inboxLog);

  // Two messages arrive.
  ASSERT_TRUE(sendFromMsg(app, "messages_in1", "text/plain;charset=utf-8", "Grüße 👋"));
  ASSERT_TRUE(sendFromMsg(app, "messages_in2", "text/plain;charset=utf-8", "Grüße 👋"));
  ASSERT_TRUE(ui.waitFor([&] { return noticeTitle() == "2 new messages from msg"; }, 10s))
      << "notice: " << noticeTitle();
  ASSERT_TRUE(ui.waitFor([&] { return sidebarDot(ui); }, 10s)) << "the sidebar shows no dot";

  (void)app.page()->switchToScreen(Screen::messages);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("messages.tile_" + key) != nullptr; }, 10s));
  EXPECT_EQ(ui.textOf("messages.preview_" + key), "Grüße 👋");
  EXPECT_NE(ui.find("messages.unread_" + key), nullptr);

  // Opening the thread clears the mark and the dot.
  ui.click("messages.tile_" + key);
  ASSERT_TRUE(ui.waitFor([&] { return bubbleTexts(ui).size() == 2; }, 10s));
  ASSERT_TRUE(ui.waitFor([&] { return !sidebarDot(ui); }, 10s)) << "the dot stays";

  // Typing tells sipp (its log is read once sipp has ended: it writes it late).
  ui.type("thread.input", "A");
  app.settle(1s);

  // sipp's own "active".
  const std::string composing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
      "<state>active</state><contenttype>text/plain</contenttype><refresh>60</refresh></isComposing>";
  EXPECT_TRUE(sendFromMsg(app, "messages_typing", "application/im-iscomposing+xml", composing));
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("thread.typing") == "msg is typing..."; }, 10s))
      << "typing shows \"" << ui.textOf("thread.typing") << "\"";

  // A reply, trimmed, reaches sipp byte for byte and shows after the 200.
  auto* input = dynamic_cast<Gtk::TextView*>(ui.find("thread.input"));
  ASSERT_NE(input, nullptr);
  input->get_buffer()->set_text(" Antwort ✓\nzwei ");
  ui.click("thread.send");
  ASSERT_TRUE(ui.waitFor([&] { return bubbleTexts(ui).size() == 3; }, 15s)) << "the reply does not show";
  EXPECT_EQ(bubbleTexts(ui).back().rfind("Antwort ✓\nzwei", 0), 0u) << bubbleTexts(ui).back();
  inbox->stop();
  const std::string log = fileText(inboxLog);
  EXPECT_NE(loggedMessageWith(log, "<state>active</state>").find("application/im-iscomposing+xml"), std::string::npos)
      << "sipp got no isComposing \"active\":\n" << log;
  std::string reply = loggedMessageWith(log, "Antwort");
  ASSERT_FALSE(reply.empty()) << "sipp got no reply:\n" << log;
  EXPECT_TRUE(std::regex_search(reply, std::regex("Content-Type: *text/plain; *charset=utf-8", std::regex::icase)))
      << reply;
  EXPECT_TRUE(std::regex_search(reply, std::regex("Content-Length: *16\r?\n"))) << reply;
  EXPECT_NE(reply.find("\r\n\r\nAntwort ✓\nzwei"), std::string::npos) << reply;

  // Refused with 488: the failure shows, the thread stays as it was.
  auto refusing = startInbox(app, "messages_refusing", "488 Not Acceptable Here", app.work() / "messages_refusing.log");
  app.settle(500ms);
  input->get_buffer()->set_text("abgelehnt");
  ui.click("thread.send");
  // The engine does not learn the refusal's code from liblinphone (its error
  // information is empty then): the failure shows, with 408.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("frame.toast").rfind("Send failed (", 0) == 0; }, 15s))
      << "toast: " << ui.textOf("frame.toast");
  app.settle(1s);
  EXPECT_EQ(bubbleTexts(ui).size(), 3u);
  refusing->stop();

  // Leave the application idle for the next test.
  ui.click("thread.back");
  (void)app.page()->switchToScreen(Screen::dialNumber);
  app.settle(300ms);
}

}  // namespace
