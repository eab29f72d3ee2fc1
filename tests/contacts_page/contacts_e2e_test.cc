// The contacts page in the whole application registered at kamailio: a
// local contact and an LDAP directory (slapd on 127.0.0.1) listed and
// filtered; the local contact's busy lamp subscribed at a notifier of the
// test's own (a UDP socket that kamailio reaches as the user "7" + its
// port), its dialog states shown, and the pickup of a ringing call.
#include <gtest/gtest.h>
#include <gtkmm/entry.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "app_e2e.h"
#include "config/config.h"
#include "contacts/status_parser.h"
#include "https_test_server.h"
#include "raw_sip.h"
#include "slapd_server.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/contacts/contact_card.h"
#include "views/contacts/contacts_view.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLocalUuid = "11111111-aaaa-bbbb-cccc-000000000049";
constexpr const char* kPickupCallId = "ringing-call@pbx";

// The first line and the headers of a SIP message, by name (compact forms
// are not used by the engine or kamailio).
std::vector<std::string> headerLines(const std::string& message, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream in(message);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0) found.push_back(line);
  }
  return found;
}

std::string uriOf(const std::string& headerValue) {
  const auto open = headerValue.find('<');
  const auto close = headerValue.find('>', open);
  if (open != std::string::npos && close != std::string::npos) return headerValue.substr(open + 1, close - open - 1);
  return headerValue.substr(0, headerValue.find(';'));
}

// The busy-lamp notifier: answers SUBSCRIBEs that kamailio hands it, sends
// dialog NOTIFYs, and records the INVITEs that reach it.
class DialogNotifier {
 public:
  // The application whose proxy the notifier talks through.
  void attach(AppE2e& app) { app_ = &app; }
  std::string number() const { return "7" + std::to_string(socket_.localPort()); }

  // Runs the application until a request of `method` (with `event` for
  // SUBSCRIBE) arrives; SUBSCRIBEs are answered on the way.
  std::optional<std::string> await(const std::string& method, const std::string& event,
                                   std::chrono::milliseconds limit) {
    std::optional<std::string> wanted;
    app_->ui().waitFor(
        [&] {
          // (A wait below 2 ms ends before the socket is polled.)
          while (auto message = socket_.receive(5ms)) {
            if (message->rfind("SUBSCRIBE ", 0) == 0) answer(*message);
            if (message->rfind(method + " ", 0) == 0 &&
                (event.empty() || sipHeader(*message, "Event").find(event) == 0)) {
              wanted = message;
            }
          }
          return wanted.has_value();
        },
        limit);
    return wanted;
  }

  // A NOTIFY of one early dialog in the dialog subscription.
  void notifyEarly(const std::string& direction, const std::string& remoteDisplay) {
    const std::string entity = "sip:" + number() + "@" + AppE2e::domain();
    const std::string dialogBody =
        "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
        std::to_string(version_++) + "\" state=\"full\" entity=\"" + entity + "\">\n<dialog id=\"d1\" call-id=\"" +
        kPickupCallId + "\" local-tag=\"L\" remote-tag=\"R\" direction=\"" + direction +
        "\"><state>early</state><local><identity>" + entity + "</identity></local><remote><identity display=\"" +
        remoteDisplay + "\">sip:300@" + AppE2e::domain() + "</identity></remote></dialog>\n</dialog-info>\n";
    notify(dialogSubscribe_, "dialog", "application/dialog-info+xml", dialogBody);
  }

  // A NOTIFY in the subscription `subscribe` opened.
  void notify(const std::string& subscribe, const std::string& event, const std::string& contentType,
              const std::string& body) {
    const int cseq = cseq_++;
    std::ostringstream notify;
    notify << "NOTIFY " << uriOf(sipHeader(subscribe, "Contact")) << " SIP/2.0\r\n"
           << "Via: SIP/2.0/UDP 127.0.0.1:" << socket_.localPort() << ";branch=z9hG4bK-notify" << cseq << ";rport\r\n"
           << "Max-Forwards: 70\r\n"
           << "From: <" << uriOf(sipHeader(subscribe, "To")) << ">;tag=" << kTag << "\r\n"
           << "To: " << sipHeader(subscribe, "From") << "\r\n"
           << "Call-ID: " << sipHeader(subscribe, "Call-ID") << "\r\n"
           << "CSeq: " << cseq << " NOTIFY\r\n"
           << "Contact: <sip:" << number() << "@127.0.0.1:" << socket_.localPort() << ">\r\n"
           << "Event: " << event << "\r\nSubscription-State: active;expires=600\r\n"
           << "Content-Type: " << contentType << "\r\nContent-Length: " << body.size() << "\r\n\r\n"
           << body;
    // Through the proxy, as an in-dialog request to the subscriber's contact.
    socket_.sendTo(app_->kamailio().port(), notify.str());
  }

  // The final answer to a request that came through the proxy.
  void reply(const std::string& request, const std::string& status) {
    std::ostringstream out;
    out << "SIP/2.0 " << status << "\r\n";
    for (const auto& via : headerLines(request, "Via")) out << via << "\r\n";
    out << "From: " << sipHeader(request, "From") << "\r\n";
    std::string to = sipHeader(request, "To");
    if (to.find(";tag=") == std::string::npos) to += std::string(";tag=") + kTag;
    out << "To: " << to << "\r\n"
        << "Call-ID: " << sipHeader(request, "Call-ID") << "\r\n"
        << "CSeq: " << sipHeader(request, "CSeq") << "\r\n";
    for (const auto& route : headerLines(request, "Record-Route")) out << route << "\r\n";
    out << "Contact: <sip:" << number() << "@127.0.0.1:" << socket_.localPort() << ">\r\n";
    if (request.rfind("SUBSCRIBE ", 0) == 0) out << "Expires: 600\r\n";
    out << "Content-Length: 0\r\n\r\n";
    socket_.sendTo(app_->kamailio().port(), out.str());
  }

 private:
  static constexpr const char* kTag = "notifier49";

  // Accepted; a presence subscription hears at once that the user is there.
  void answer(const std::string& subscribe) {
    reply(subscribe, "200 OK");
    if (sipHeader(subscribe, "Event").rfind("dialog", 0) == 0 && dialogSubscribe_.empty()) {
      dialogSubscribe_ = subscribe;
    } else if (sipHeader(subscribe, "Event").rfind("presence", 0) == 0) {
      const std::string entity = "sip:" + number() + "@" + AppE2e::domain();
      notify(subscribe, "presence", "application/pidf+xml",
             "<?xml version=\"1.0\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + entity +
                 "\"><tuple id=\"t1\"><status><basic>open</basic></status></tuple></presence>\n");
    }
  }

  AppE2e* app_ = nullptr;
  RawSipSocket socket_{RawSipSocket::Transport::Udp, 9};
  std::string dialogSubscribe_;
  int cseq_ = 1;
  int version_ = 0;
};

std::vector<std::string> listedNames(UiHarness& ui) {
  std::vector<std::string> names;
  auto* page = dynamic_cast<ContactsView*>(ui.findShown("contacts.page"));
  if (!page) return names;
  for (const auto& contact : page->model().filtered()) names.push_back(contact->getTheName().value_or(""));
  return names;
}

bool lists(UiHarness& ui, const std::vector<std::string>& wanted) {
  auto names = listedNames(ui);
  for (const auto& name : wanted) {
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  }
  return true;
}

std::string describe(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\"" + n + "\" ";
  return out;
}

// The directory: a person whose office number holds "1234", and one more.
std::string directoryLdif() {
  return ldaptest::baseLdif() +
         ldaptest::personLdif(ldaptest::kSuffix, "Anna Berg",
                              "telephoneNumber: +49 531 1234\n") +
         ldaptest::personLdif(ldaptest::kSuffix, "Otto Lang", "telephoneNumber: +49 531 9876\n");
}

struct Directory {
  TempDir dir;
  nettest::TestPki pki;
  ldaptest::SlapdServer slapd{dir.path(), directoryLdif(), pki.good};
};

TEST(ContactsE2e, DirectoryAndLocalContactsListedFilteredAndTheBusyLampPicksUp) {
  // Both exist before the application: they go into its provisioning file.
  Directory directory;
  DialogNotifier notifier;
  Config config;
  ContactsAccount ldap(std::string("22222222-aaaa-bbbb-cccc-000000000049"));
  ldap.type = ContactsAccountType::ldap;
  ldap.name = "Directory";
  ldap.properties.set("host", "127.0.0.1");
  ldap.properties.set("port", std::to_string(directory.slapd.port()));
  ldap.properties.set("ssl", "false");
  ldap.properties.set("bindDN", std::string("cn=admin,") + ldaptest::kSuffix);
  ldap.properties.set("password", "secret");
  ldap.properties.set("base", std::string("ou=people,") + ldaptest::kSuffix);
  config.contactsAccounts.set(ldap.uuid, ldap);
  LocalContact mueller(std::string{kLocalUuid});
  mueller.name = "Hans Müller";
  mueller.number = notifier.number();
  config.contacts.set(mueller.uuid, mueller);
  const Json map = config.toMap();
  AppE2eOptions options;
  options.sections = {{"contactsAccounts", map["contactsAccounts"]}, {"contacts", map["contacts"]}};

  APP_E2E_WITH(app, options);
  notifier.attach(app);
  UiHarness& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  (void)app.page()->switchToScreen(Screen::contacts);
  ASSERT_TRUE(ui.waitFor([&] { return lists(ui, {"Hans Müller", "Anna Berg", "Otto Lang"}); }, 20s))
      << "listed: " << describe(listedNames(ui));

  // The filter, 500 ms after the last key: upper case finds the umlaut.
  auto filter = [&](const std::string& text) {
    auto* entry = dynamic_cast<Gtk::Entry*>(ui.findShown("contacts.filter"));
    ASSERT_NE(entry, nullptr);
    entry->set_text(text);
  };
  filter("MÜL");
  ASSERT_TRUE(ui.waitFor([&] { return listedNames(ui) == std::vector<std::string>{"Hans Müller"}; }, 5s))
      << "listed: " << describe(listedNames(ui));
  filter("1234");
  ASSERT_TRUE(ui.waitFor([&] { return lists(ui, {"Anna Berg"}) && !lists(ui, {"Otto Lang"}); }, 5s))
      << "listed: " << describe(listedNames(ui));
  filter("");
  ASSERT_TRUE(ui.waitFor([&] { return lists(ui, {"Hans Müller", "Anna Berg", "Otto Lang"}); }, 5s));

  // The bell of the extension subscribes its dialog state at the notifier.
  const std::string bell = std::string("contacts.bell_") + kLocalUuid;
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown(bell) != nullptr; }, 10s)) << "no bell: not at a Bastrion?";
  ui.click(bell);
  auto subscribe = notifier.await("SUBSCRIBE", "dialog", 15s);
  ASSERT_TRUE(subscribe) << "no dialog SUBSCRIBE reached the notifier";
  EXPECT_NE(subscribe->find("SUBSCRIBE sip:" + notifier.number() + "@"), std::string::npos);

  const std::string row = std::string("contacts.number_") + kLocalUuid;
  // The row on screen (the grid may keep another one it made before).
  auto rowView = [&]() -> NumberRowView* {
    NumberRowView* any = nullptr;
    for (Gtk::Widget* widget : ui.findAll(row)) {
      auto* view = dynamic_cast<NumberRowView*>(widget);
      if (view && view->get_mapped()) return view;
      if (view && !any) any = view;
    }
    return any;
  };
  // An early dialog it makes: red, "Calling".
  notifier.notifyEarly("initiator", "Bob");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf(row + ".text") == "Calling"; }, 10s))
      << "row text: " << ui.textOf(row + ".text");
  ASSERT_NE(rowView(), nullptr);
  EXPECT_EQ(rowView()->model().display().color, contacts::presence_colors::kRed);
  EXPECT_NE(ui.find(row + ".call"), nullptr);

  // A call ringing there: the green bell, "Ringing" and the caller.
  notifier.notifyEarly("recipient", "Carol");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(row + ".bell") != nullptr; }, 10s))
      << "row text: " << ui.textOf(row + ".text");
  EXPECT_EQ(ui.textOf(row + ".text"), "Ringing");
  EXPECT_EQ(ui.textOf(row + ".title"), "Carol");

  // Its press picks the call up: an INVITE to the extension with Replaces.
  ASSERT_NE(rowView(), nullptr);
  ASSERT_TRUE(rowView()->get_mapped()) << "the list shows";
  ui.click(row);
  auto invite = notifier.await("INVITE", "", 15s);
  ASSERT_TRUE(invite) << "no INVITE reached the extension";
  EXPECT_EQ(sipHeader(*invite, "Replaces"), std::string(kPickupCallId) + ";to-tag=R;from-tag=L");
  notifier.reply(*invite, "486 Busy Here");
  // The call ends; the application is idle again.
  notifier.await("ACK", "", 3s);
  app.settle(1s);

  // A contact made in the editor is listed, and it is in the store that a
  // later process on this HOME reads.
  (void)app.page()->switchToScreen(Screen::contacts);
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("contacts.add") != nullptr; }, 10s));
  ui.click("contacts.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("details.name") != nullptr; }, 5s));
  ui.type("details.name", "Eva Neu");
  ui.type("details.number", "+49 30 7654321");
  ASSERT_TRUE(ui.waitFor([&] {
    auto* done = ui.findShown("details.done");
    return done && done->get_sensitive();
  }));
  ui.click("details.done");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("details.numberText_0") == "+49307654321"; }, 10s));
  ui.click("details.back");
  EXPECT_TRUE(ui.waitFor([&] { return lists(ui, {"Eva Neu", "Hans Müller", "Anna Berg"}); }, 10s))
      << "listed: " << describe(listedNames(ui));
  auto reading = Config::fromMemory();
  ASSERT_TRUE(ui.waitFor([&] { return reading.isDone(); }, 10s));
  bool stored = false;
  for (const auto& [uuid, contact] : reading.result().contacts) stored = stored || contact.name == "Eva Neu";
  EXPECT_TRUE(stored);
}

}  // namespace
