// The contact avatar's loading against a real HTTPS server on 127.0.0.1 (the
// test CA as the maker's root), reloads on the virtual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "contacts/contact.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "temp_home.h"
#include "ui/elements/contacts_avatar.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

using namespace elements;
using contacts::Contact;
using contacts::ContactPtr;
using contacts::GoogleContact;

using nettest::asLatin1Text;

// Drives ContactsAvatarModel through successful, failing and refused picture loads and counts what
// reaches the server. The fixture starts a server with fixed routes, and the helpers build its
// answers and the contacts pointing at them. The model lives on a worker, and the test's thread
// reaches it through runOn. Two kinds of time are mixed: reload delays pass on the virtual clock,
// while requests take real time and are waited for by polling. Request counts and the captured log
// lines together show whether a load was started, refused or served without a new request.
std::string placeholderPng() {
  // SOFTPHONE_SOURCE_DIR must be set, since a std::string cannot be built from a null pointer.
  std::ifstream in(std::string(std::getenv("SOFTPHONE_SOURCE_DIR")) + "/assets/images/unknown_caller.png",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Builds one route's answer for the server. JSON text has to be valid UTF-8, which raw PNG bytes
// are not, so binary bodies are passed through asLatin1Text and marked with latin1; text bodies
// leave the mark out.
Json answer(int status, const std::string& type, const std::string& body, bool latin1 = false) {
  Json a{{"status", status}, {"reason", "R"}, {"headers", {{"Content-Type", type}}}, {"body", body}};
  if (latin1) a["latin1"] = true;
  return a;
}

// Makes a contact from the person JSON with one photo in its list, so it goes through the same
// parsing as fetched data. Different ids give different contacts, which the update test relies on.
ContactPtr googleContact(const std::string& id, const std::string& photoUrl) {
  return std::make_shared<Contact>(
      GoogleContact::fromPerson(Json{{"resourceName", id}, {"photos", {{{"url", photoUrl}}}}}));
}

// Members are destroyed in reverse order, so the worker ends before the server, the directories
// and the clock it may use. The model is released earlier still, in TearDown, because that has to
// happen on the worker.
class AvatarTest : public nettest::MakerRootTest {
 protected:
  VirtualClockScope time;
  TempHome home;
  TempDir work;
  std::unique_ptr<nettest::HttpsTestServer> server;
  ScopedWorker worker{"main"};
  std::shared_ptr<ContactsAvatarModel> model;
  // Shared with the sink, which keeps its own pointer, so the vector lives as long as something
  // can write to it. It is filled and read on the worker, so it needs no lock.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  void SetUp() override {
    MakerRootTest::SetUp();
    std::string png = placeholderPng();
    // A missing asset reads as an empty string; this stops the test in the setup instead of
    // letting empty pictures cause confusing failures later.
    ASSERT_GT(png.size(), 100u);
    // PNG magic, then too much.
    std::string big = png.substr(0, 8) + std::string(5 * 1024 * 1024, 'x');
    // /p.png and /q.png serve the same bytes under two paths, so the request counts can tell which
    // address was used.
    Json routes = {{"/fail.png", answer(500, "text/plain", "down")},
                   {"/p.png", answer(200, "image/png", asLatin1Text(png), true)},
                   {"/q.png", answer(200, "image/png", asLatin1Text(png), true)},
                   {"/big.png", answer(200, "image/png", asLatin1Text(big), true)},
                   {"/page.html", answer(200, "text/html", "<html>no picture</html>")}};
    server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
    // The level and the sink are set for the worker the call runs on, so this has to be a job on
    // the model's worker.
    runOn(*worker, [l = lines] {
      logging::setWorkerLevel(logging::Level::ALL);
      logging::setWorkerRecordSink([l](const logging::LogRecord& r) {
        if (r.loggerName == "ContactsAvatar") l->push_back(r.message);
      });
    });
  }
  void TearDown() override {
    // Releases the model on its own worker and then takes the sink away; runOn waits for the job,
    // so both are done before the base class tears down.
    runOn(*worker, [this] {
      model.reset();
      logging::setWorkerRecordSink(nullptr);
    });
    MakerRootTest::TearDown();
  }

  // Counts requests that really arrived at the server, so a picture taken from the cache does not
  // add to it.
  int requestsOf(const std::string& path) {
    int n = 0;
    for (const auto& r : server->requests()) n += r.value("path", "") == path;
    return n;
  }
  int linesWith(const std::string& part) {
    return runOn(*worker, [&] {
      int n = 0;
      for (const auto& l : *lines) n += l.find(part) != std::string::npos;
      return n;
    });
  }
  // Replaces the model by a new one and builds it in the same job, so no other job on the worker
  // sees it unbuilt. A previous model is released there too.
  void make(ContactPtr contact, std::optional<std::string> address) {
    runOn(*worker, [&] {
      model = std::make_shared<ContactsAvatarModel>(contact, 20, address);
      model->build();
    });
  }
  bool loaded() {
    return waitUntil([&] { return runOn(*worker, [&] { return model->loadDone(); }); });
  }
  bool hasPicture() {
    return runOn(*worker, [&] { return model->picture() != nullptr; });
  }
  // Moves the virtual clock, then waits for an empty job, so the worker has had a turn to act on
  // the new time before the caller checks.
  void advance(int ms) {
    time.clock->advance(std::chrono::milliseconds(ms));
    runOn(*worker, [] {});
  }
};

// Follows the first load and its reloads: after round 1 the server has seen 2 requests, after
// round 2 it has 3 and after round 3 it has 4. That makes four failures and three reloads in all.
TEST_F(AvatarTest, AFailingPhotoIsReloadedAtMostThreeTimesSevenSecondsApart) {
  make(googleContact("people/1", server->url("/fail.png")), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return requestsOf("/fail.png") == 1; }));
  ASSERT_TRUE(loaded());
  for (int reload = 1; reload <= 3; reload++) {
    // The clock may move on once the failure has been noticed; moved earlier, the time would pass
    // before the delay to the reload has begun.
    ASSERT_TRUE(waitUntil([&] { return linesWith("error loading primary image ") == reload; }));
    advance(6999);
    EXPECT_EQ(requestsOf("/fail.png"), reload) << "not before 7 s";
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return requestsOf("/fail.png") == reload + 1; })) << reload;
    ASSERT_TRUE(loaded());
  }
  ASSERT_TRUE(waitUntil([&] { return linesWith("error loading primary image ") == 4; }));
  advance(7000);
  advance(7000);
  // A fourth reload would go over the network in real time, which the virtual clock does not
  // cover, so it is given 300 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requestsOf("/fail.png"), 4) << "three reloads, then the placeholder stays";
  EXPECT_EQ(runOn(*worker, [&] { return model->reloads(); }), 3);
  EXPECT_FALSE(hasPicture());
  EXPECT_FALSE(runOn(*worker, [&] { return model->source().has_value(); }));
}

// The second address is used right after the contact's photo fails: the clock is never moved here,
// so no reload delay can be involved.
TEST_F(AvatarTest, ThePictureAddressShowsAfterTheFirstFailure) {
  std::string address = server->url("/p.png");
  make(googleContact("people/1", server->url("/fail.png")), address);
  ASSERT_TRUE(waitUntil([&] { return hasPicture(); }));
  EXPECT_EQ(requestsOf("/fail.png"), 1);
  EXPECT_EQ(requestsOf("/p.png"), 1);
  // The key holds the kind of source and the address, which shows where the picture came from; the
  // bytes alone would not tell.
  EXPECT_EQ(runOn(*worker, [&] { return model->source()->key; }), "TovrNetworkImage:" + address);
  EXPECT_EQ(linesWith("error loading primary image "), 1);
}

TEST_F(AvatarTest, ANewContactReloadsTheSameArgumentsDoNot) {
  auto first = googleContact("people/1", server->url("/fail.png"));
  make(first, std::nullopt);
  ASSERT_TRUE(loaded());
  // Just the size changes, from 20 to 30, and that must not start a load.
  runOn(*worker, [&] { model->update(first, 30, std::nullopt); });
  // An absent request cannot be waited for, so the test allows 200 ms of real time for a wrong one
  // to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(requestsOf("/fail.png"), 1) << "same contact, same address: nothing";
  runOn(*worker, [&] { model->update(googleContact("people/2", server->url("/q.png")), 30, std::nullopt); });
  ASSERT_TRUE(waitUntil([&] { return hasPicture(); }));
  EXPECT_EQ(requestsOf("/q.png"), 1);
  // A changed picture address reloads too (the photo comes from the cache now).
  runOn(*worker, [&] { model->update(googleContact("people/2", server->url("/q.png")), 30, server->url("/p.png")); });
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(waitUntil([&] { return hasPicture(); }));
  // Still one request after the second load of the same photo: the repeat was answered without
  // asking the server.
  EXPECT_EQ(requestsOf("/q.png"), 1);
}

TEST_F(AvatarTest, OversizedNonImageAndNonWebAddressesKeepThePlaceholder) {
  // fetched tells whether the address should reach the server at all; the others have to be turned
  // away before a source is made.
  struct Case {
    std::string address;
    bool fetched;
  };
  std::vector<Case> cases = {{server->url("/big.png"), true},
                             {server->url("/page.html"), true},
                             {"file:///etc/hostname", false},
                             {"ftp://127.0.0.1/p.png", false}};
  // The log lines are not cleared between cases, so the expected number grows: 1 after /big.png
  // and 2 after /page.html.
  int refused = 0;
  for (const auto& c : cases) {
    // Without a contact the address is the sole picture, and its failure is logged as a foreground
    // image, not as a primary one.
    make(nullptr, c.address);
    ASSERT_TRUE(loaded()) << c.address;
    if (c.fetched) {
      refused++;
      ASSERT_TRUE(waitUntil([&] { return linesWith("error loading foreground image ") == refused; })) << c.address;
    } else {
      EXPECT_FALSE(runOn(*worker, [&] { return model->source().has_value(); })) << c.address;
    }
    EXPECT_FALSE(hasPicture()) << c.address;
  }
  // One request per refused picture: a body that is too large or not an image is not asked for
  // again within the test.
  EXPECT_EQ(requestsOf("/big.png"), 1);
  EXPECT_EQ(requestsOf("/page.html"), 1);
}

}  // namespace
