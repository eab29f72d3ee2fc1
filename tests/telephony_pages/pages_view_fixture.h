#pragma once
// The telephony pages on the X display, on the GTK thread: the real feature
// managers against a PBX mock over HTTPS, the call-control stand-in. The
// managers live for the whole run, so one call control and one store serve
// every test of a binary; each test has a mock of its own.
#include <glib.h>
#include <gtest/gtest.h>
#include <time.h>

#include <gtkmm/container.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feature_handling/pbx_web_api.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "pbx_features_fixture.h"
#include "temp_home.h"
#include "test_call_control.h"
#include "ui_harness.h"

namespace telpagestest {

using namespace std::chrono_literals;

// The longest turn of this thread's main loop while it lives: from the end
// of one poll to the start of the next, so all that a turn ran counts,
// whoever runs the loop (the harness's waits too) and whatever the thread
// did in between. Also in the thread's processor time: the work a turn did,
// which a busy machine does not stretch (there a turn's wall time also holds
// the waits for a slow X server and for a core).
class LongestTurn {
 public:
  LongestTurn() : last_(std::chrono::steady_clock::now()), lastCpu_(threadCpu()) {
    current() = this;
    g_main_context_set_poll_func(nullptr, &LongestTurn::timedPoll);
  }
  ~LongestTurn() {
    g_main_context_set_poll_func(nullptr, nullptr);  // back to g_poll
    current() = nullptr;
  }
  LongestTurn(const LongestTurn&) = delete;
  LongestTurn& operator=(const LongestTurn&) = delete;

  std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }
  std::chrono::milliseconds longestWork() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longestCpu_);
  }

 private:
  static LongestTurn*& current() {
    static LongestTurn* meter = nullptr;
    return meter;
  }
  static std::chrono::nanoseconds threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  static gint timedPoll(GPollFD* fds, guint count, gint timeout) {
    LongestTurn* meter = current();
    if (meter) {
      meter->longest_ = std::max(meter->longest_, std::chrono::steady_clock::now() - meter->last_);
      meter->longestCpu_ = std::max(meter->longestCpu_, threadCpu() - meter->lastCpu_);
    }
    const gint ready = g_poll(fds, count, timeout);
    if (meter) {
      meter->last_ = std::chrono::steady_clock::now();
      meter->lastCpu_ = threadCpu();
    }
    return ready;
  }

  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
  std::chrono::nanoseconds lastCpu_;
  std::chrono::nanoseconds longestCpu_{};
};

// This process's resident memory in MiB (0 when unknown).
inline long residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

// The names of the named widgets under `root`, in the order of their
// containers (depth first).
inline void namesInOrder(Gtk::Widget& root, const std::string& prefix, std::vector<std::string>& names) {
  const std::string name = root.get_name();
  if (name.rfind(prefix, 0) == 0) names.push_back(name);
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) namesInOrder(*child, prefix, names);
  }
}

class PagesViewTest : public nettest::MakerRootTest {
 protected:
  void SetUp() override {
    MakerRootTest::SetUp();
    thread_local TestCallControl cc;
    thread_local std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
    thread_local std::unique_ptr<MemoryConfigSource> source;
    cc.identityValue.username = "201";
    cc.identityValue.extension = "20";
    cc.identityValue.domain = "pbx.example";
    installCallControl(&cc);
    cc_ = &cc;
    store_ = store;
    for (const char* key : {"userInterface", "telephony"}) store_->remove(key);
    if (!source) {
      source = std::make_unique<MemoryConfigSource>(store_);
      setConfigBoxSource(source.get());
    }
    S::load("en_US");
  }
  void TearDown() override {
    // Registration lost: every manager stops and forgets its state.
    cc_->setMode(pj::Mode::idle);
    // Requests still under way end against this test's mock.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
    server_.reset();
    MakerRootTest::TearDown();
  }
  // The PBX mock of this test, then the account registered.
  void serve(UiHarness& ui, const Json& routes) {
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path());
    Identity id;
    id.domain = "localhost:" + std::to_string(server_->port());
    id.username = "201";
    id.password = "sip-secret";
    store_->put("identity", id);
    auto started = feature_handling::PbxWebApi::instance().started();
    ASSERT_TRUE(ui.waitFor([&] { return started.isDone(); }, 5s));
    const std::string authority = feature_handling::pbxApiAuthority(id.domain);
    ASSERT_TRUE(ui.waitFor([&] { return feature_handling::PbxWebApi::instance().domain() == authority; }, 5s));
    // A failure of an earlier test's mock is no failure of this one's.
    ASSERT_NO_FATAL_FAILURE(waitForAnswers(ui));
    feature_handling::PbxWebApi::instance().onIdentityEnableToggle();
    cc_->setMode(pj::Mode::registered);
  }
  // Until every request asked so far has been answered: the web API asks
  // one request at a time, so once a request asked now has its answer, the
  // earlier ones have ended.
  void waitForAnswers(UiHarness& ui) {
    auto probe = feature_handling::PbxWebApi::instance().getPersonalVoiceMailBoxState("0");
    ASSERT_TRUE(ui.waitFor([&] { return probe.isDone(); }, 5s));
    ui.pump();
  }
  int sent(const std::string& path, const std::string& query = "") {
    int n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == path && r["query"].get<std::string>().find(query) != std::string::npos) n++;
    return n;
  }
  bool sensitive(UiHarness& ui, const std::string& name) {
    auto* widget = ui.find(name);
    return widget && widget->is_sensitive();
  }

  TempHome home_;
  TempDir work_;
  std::shared_ptr<MemoryConfigStore> store_;
  TestCallControl* cc_ = nullptr;
  std::unique_ptr<nettest::HttpsTestServer> server_;
};

}  // namespace telpagestest
