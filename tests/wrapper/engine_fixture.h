#pragma once
// The engine fixture shared by the wrapper tests: one kamailio per test
// program, the library loaded once, an engine started and destroyed around
// every test, and helpers that write sipp scenarios.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "sip_peers.h"
#include "temp_home.h"
#include "wrapper_driver.h"

namespace wrapper_test {

using namespace std::chrono_literals;

inline std::string libraryPath() {
  const char* dir = std::getenv("SOFTPHONE_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/libpjsua-wrapper.so";
}

inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The names of this process's threads, for a failure message.
inline std::string threadNames() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

inline long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

inline std::string headerValue(const Json& message, const std::string& name) {
  for (const Json& h : message.value("headers", Json::array())) {
    if (h.value("name", "") == name) {
      const std::string printed = h.value("printed", "");
      return printed.substr(printed.find(": ") + 2);
    }
  }
  return {};
}

inline const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio RTPPORT RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\nDIRECTION\r\n";

inline std::string sdp(int rtpPort, const std::string& direction) {
  std::string text = kSdp;
  text.replace(text.find("RTPPORT"), 7, std::to_string(rtpPort));
  text.replace(text.find("DIRECTION"), 9, "a=" + direction);
  return text;
}

inline std::string answer(const std::string& code, const std::string& body = "") {
  // Only a 200 to an INVITE is repeated until its ACK arrives.
  const std::string retrans = body.empty() ? "" : " retrans=\"500\"";
  std::string text = "<send" + retrans + "><![CDATA[\nSIP/2.0 " + code +
                     "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
                     "[last_Call-ID:]\n[last_CSeq:]\n[last_Record-Route:]\n"
                     "Contact: <sip:uas@[local_ip]:[local_port]>\n";
  if (body.empty()) return text + "Content-Length: 0\n\n]]></send>\n";
  return text + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body + "]]></send>\n";
}

inline std::string ereg(const std::string& name, const std::string& pattern) {
  return "<action><ereg regexp=\"" + pattern + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" +
         name + "\"/></action>";
}

class WrapperEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peersDir_ = new TempDir();
    kamailio_ = new Kamailio(peersDir_->path());
    driver_ = new WrapperDriver(libraryPath());
  }
  static void TearDownTestSuite() {
    delete kamailio_;
    delete peersDir_;
    // driver_ stays: the library stays loaded like in the application.
  }

  // Ends a death test's child, saying `why` first: the child ran the
  // suite's set-up for itself, and its kamailio and folder go with it.
  [[noreturn]] static void leaveChild(int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    delete kamailio_;
    kamailio_ = nullptr;
    delete peersDir_;
    peersDir_ = nullptr;
    std::_Exit(code);
  }
  [[noreturn]] static void fail(const std::string& why) { leaveChild(1, why); }

  void SetUp() override {
    ASSERT_TRUE(driver_->loaded()) << libraryPath();
    ASSERT_TRUE(kamailio_->ready()) << "kamailio did not start";
    baseThreads_ = threadCount();
    driver_->skipPending();
    firstEvent_ = driver_->events().size();
    ASSERT_EQ(driver_->init(), 0) << "the SIP stack did not start";
  }

  void TearDown() override {
    driver_->send({{"what", "destroy"}});
    // The engine thread and the stack's threads end within a bounded time
    // (its 2 s of grace for calls, then the stack's stop: 5 s were passed
    // once after a conference on a machine loaded with fuzzers).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (threadCount() > baseThreads_ + allowedExtraThreads_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(threadCount(), baseThreads_ + allowedExtraThreads_) << "threads left behind after destroy: " << threadNames();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.root())) {
      EXPECT_FALSE(entry.is_regular_file()) << "the engine wrote " << entry.path();
    }
    driver_->drain();
    if (HasFailure()) {
      for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i)
        std::cout << "event: " << driver_->events()[i].dump() << "\n";
      for (const auto& entry : std::filesystem::directory_iterator(peersDir_->path())) {
        std::ifstream in(entry.path());
        std::cout << "---- " << entry.path().filename() << "\n" << in.rdbuf() << "\n";
      }
    }
  }

  std::string regUri(const std::string& user) const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=TCP";
  }

  Json registerRequest(const std::string& user, const std::string& password) const {
    return {{"what", "register"}, {"regUri", regUri(user)}, {"secure", false},
            {"id", "sip:" + user + "@127.0.0.1"}, {"username", user}, {"password", password},
            {"certificatePath", ""}, {"useIce", false}, {"ipv6", "noPreference"},
            {"hasKeepAlive", true}, {"additionalDnsServer", ""}, {"useSystemDns", true},
            {"useStun", false}, {"useTurn", false},
            {"codecs", {{"G722", 205}, {"opus", 200}, {"PCMU", 150}, {"PCMA", 150},
                        {"speex/16000", 60}, {"speex/8000", 50}, {"speex/32000", 45}}}};
  }

  // Registers and answers the account id once the registrar said 200.
  int registerUser(const std::string& user) {
    driver_->send(registerRequest(user, Kamailio::kPassword));
    auto added = driver_->waitFor("accountAdded");
    EXPECT_TRUE(added);
    if (!added) return -1;
    EXPECT_EQ((*added)["status"], 0);
    const int accId = (*added)["accId"];
    auto state = driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; });
    EXPECT_TRUE(state) << "no 200 registration";
    return accId;
  }

  // Dials sipp and waits until the call is confirmed; answers the call id.
  int dial(int accId, int port, const std::string& user = "peer") {
    driver_->send({{"what", "newCall"}, {"target", "sip:" + user + "@127.0.0.1:" + std::to_string(port)},
                   {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    auto added = driver_->waitFor("callAdded");
    EXPECT_TRUE(added);
    if (!added) return -1;
    const int callId = (*added)["callId"];
    // A loaded machine may take longer than the usual wait to set a call up
    // (sipp and kamailio share its cores); it ends as soon as it is confirmed.
    EXPECT_TRUE(driver_->waitFor(
        "onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 5; },
        std::chrono::seconds(30)))
        << "call " << callId << " not confirmed";
    return callId;
  }

  // Holds a call, as call control does before it dials another one.
  void hold(int callId) {
    driver_->send({{"what", "holdCall"}, {"callId", callId}});
    EXPECT_TRUE(driver_->waitFor("onCallMediaState", [callId](const Json& e) {
      return e["callId"] == callId && e["mediaList"][0]["status"] == 2;
    })) << "call " << callId << " not held";
  }

  void hangup(int callId) {
    driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
  }

  // The engine keeps its stores in memory: nothing lands in HOME or XDG.
  TempHome home_;
  static inline TempDir* peersDir_ = nullptr;
  static inline Kamailio* kamailio_ = nullptr;
  static inline WrapperDriver* driver_ = nullptr;
  int baseThreads_ = 0;
  int allowedExtraThreads_ = 0;
  std::size_t firstEvent_ = 0;
};

}  // namespace wrapper_test
