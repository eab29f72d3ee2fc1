// Calls on real sound devices: a private PulseAudio daemon with null sinks
// stands in for the desktop's sound server, a sipp peer echoes the call's
// RTP, and no "setSoundDevice" is sent. Where no server answers, the server
// is not looked for before each call.
#include "engine_fixture.h"
#include "listening_sockets.h"
#include "pulse_daemon.h"
#include "sipp_scenarios.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

class WrapperAudioTest : public WrapperEngineTest {
 protected:
  static void SetUpTestSuite() {
    pulseDir_ = new TempDir();
    // Before the engine starts: the stack finds its devices at start.
    pulse_ = new PulseDaemon(pulseDir_->path() / "pulse");
    WrapperEngineTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    WrapperEngineTest::TearDownTestSuite();
    delete pulse_;
    delete pulseDir_;
  }

  void SetUp() override {
    ASSERT_TRUE(pulse_->ready()) << "the PulseAudio daemon did not start";
    // The sound server's client library keeps a thread per process.
    allowedExtraThreads_ = 4;
    WrapperEngineTest::SetUp();
  }

  // A sipp callee that sends RTP back as it comes and takes re-INVITEs;
  // answers the call id.
  int callEchoPeer(int accId, std::unique_ptr<PeerProcess>& sipp) {
    const int port = freePort();
    const int mediaPort = freePort();
    sipp = startSipp(peersDir_->path(), "echo", callee(mediaPort), port, "",
                     {"-rtp_echo", "-mp", std::to_string(mediaPort)});
    return dial(accId, port);
  }

  // The media status "checkCallAudio" reports for the call, asked every
  // half second (the first audio may take a moment) until it is `wanted` or
  // the wait is over.
  int checkedAudio(int callId, int wanted = 1, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    int status = checkedAudioOnce(callId);
    while (status != wanted && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(500ms);
      status = checkedAudioOnce(callId);
    }
    return status;
  }

  int checkedAudioOnce(int callId) {
    driver_->skipPending();  // the media event of the call's start may still be queued
    driver_->send({{"what", "checkCallAudio"}, {"callId", callId}});
    auto media = driver_->waitFor("onCallMediaState", [callId](const Json& e) { return e["callId"] == callId; });
    return media ? (*media)["mediaList"][0]["status"].get<int>() : -1;
  }

  // The loudest sample on each of the sinks (their monitors, or a source
  // name like "@DEFAULT_MONITOR@") while a tone is played into the
  // microphone.
  std::vector<int> echoPeaks(const std::string& name, const std::vector<std::string>& monitors) {
    const auto dir = pulseDir_->path();
    const auto tone = dir / "tone.wav";
    pulse_->run("sox -n -r 8000 -c 1 -b 16 " + tone.string() + " synth 1.5 sine 1000 vol 0.5");
    std::vector<std::unique_ptr<PeerProcess>> recorders;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      recorders.push_back(std::make_unique<PeerProcess>(
          std::vector<std::string>{"env", "PULSE_SERVER=" + pulse_->server(), "parecord", "--device=" + monitors[i],
                                   "--file-format=wav", "--format=s16le", "--rate=8000", "--channels=1",
                                   (dir / (name + std::to_string(i) + ".wav")).string()},
          dir / (name + std::to_string(i) + ".log")));
    }
    std::this_thread::sleep_for(300ms);
    pulse_->run("paplay --device=mic " + tone.string());
    std::this_thread::sleep_for(700ms);
    recorders.clear();
    std::vector<int> peaks;
    for (std::size_t i = 0; i < monitors.size(); ++i) peaks.push_back(peakOfWav(dir / (name + std::to_string(i) + ".wav")));
    return peaks;
  }

  void hangupAndWait(int callId, PeerProcess& sipp) {
    hangup(callId);
    EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; }));
    EXPECT_EQ(sipp.wait(10s), 0);
  }

  static inline TempDir* pulseDir_ = nullptr;
  static inline PulseDaemon* pulse_ = nullptr;
};

TEST_F(WrapperAudioTest, ACallUsesTheSystemsDevicesAndPlaysTheEcho) {
  TempDir logs;
  driver_->send({{"what", "logToFile"}, {"filePath", (logs.path() / "sip.log").string()}});
  const int accId = registerUser("bob50");
  std::unique_ptr<PeerProcess> sipp;
  const int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  EXPECT_EQ(checkedAudio(callId), 1) << "audio RTP both ways";
  const int peak = echoPeaks("echo", {"speaker.monitor"})[0];
  std::cout << "[figures] echo peak on the speaker: " << peak << "\n";
  EXPECT_GT(peak, 2000) << "the tone played into the microphone came back on the speaker";
  hangupAndWait(callId, *sipp);

  std::ifstream in(logs.path() / "sip.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Where a sound server runs, its own default devices (not ALSA's
  // "default", whose 32 ms blocks sent some packets 40 ms apart).
  EXPECT_NE(text.find("sound devices: capture PulseAudio: Microphone, playback PulseAudio: Speaker"),
            std::string::npos)
      << "the log names the devices chosen";
}

TEST_F(WrapperAudioTest, ACallFollowsTheDefaultSinkChosenSinceTheStart) {
  TempDir logs;
  driver_->send({{"what", "logToFile"}, {"filePath", (logs.path() / "sip.log").string()}});
  // A headset plugged in after the engine started becomes the default.
  int status = -1;
  const std::string module = pulse_->run(
      "pactl load-module module-null-sink sink_name=usb sink_properties=device.description=USB-Headset", &status);
  ASSERT_EQ(status, 0) << module;
  pulse_->run("pactl set-default-sink usb", &status);
  ASSERT_EQ(status, 0);
  const int accId = registerUser("bob54");
  std::unique_ptr<PeerProcess> sipp;
  const int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  EXPECT_EQ(checkedAudio(callId), 1);
  auto peaks = echoPeaks("usb", {"usb.monitor", "speaker.monitor"});
  std::cout << "[figures] echo peak on the new default: " << peaks[0] << ", old default " << peaks[1] << "\n";
  EXPECT_GT(peaks[0], 2000) << "the call plays on the default sink of the moment";
  EXPECT_LT(peaks[1], 200);

  // The user picks the speaker again during the call: the call goes along.
  pulse_->run("pactl set-default-sink speaker", &status);
  ASSERT_EQ(status, 0);
  std::this_thread::sleep_for(300ms);
  peaks = echoPeaks("back", {"usb.monitor", "speaker.monitor"});
  EXPECT_GT(peaks[1], 2000) << "the call moved to the new default";
  EXPECT_LT(peaks[0], 200);
  hangupAndWait(callId, *sipp);
  pulse_->run("pactl unload-module " + module.substr(0, module.find('\n')));

  std::ifstream in(logs.path() / "sip.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("playback PulseAudio: USB-Headset"), std::string::npos) << "the log names the new choice";
}

// The engine keeps its choice of devices between calls while nothing
// changes: a default chosen between two calls of one engine run must still
// be the next call's.
TEST_F(WrapperAudioTest, TheNextCallFollowsADefaultSinkChosenAfterAnEarlierCall) {
  TempDir logs;
  driver_->send({{"what", "logToFile"}, {"filePath", (logs.path() / "sip.log").string()}});
  int status = -1;
  pulse_->run("pactl set-default-sink speaker", &status);
  ASSERT_EQ(status, 0);
  const int accId = registerUser("bob55");
  std::unique_ptr<PeerProcess> sipp;
  int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  EXPECT_EQ(checkedAudio(callId), 1);
  hangupAndWait(callId, *sipp);

  const std::string module = pulse_->run(
      "pactl load-module module-null-sink sink_name=usb2 sink_properties=device.description=USB-Headset-2", &status);
  ASSERT_EQ(status, 0) << module;
  pulse_->run("pactl set-default-sink usb2", &status);
  ASSERT_EQ(status, 0);
  callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  EXPECT_EQ(checkedAudio(callId), 1);
  const auto peaks = echoPeaks("usb2", {"usb2.monitor", "speaker.monitor"});
  std::cout << "[figures] second call: echo peak on the new default " << peaks[0] << ", old default " << peaks[1]
            << "\n";
  EXPECT_GT(peaks[0], 2000) << "the second call plays on the default sink of its moment";
  EXPECT_LT(peaks[1], 200);
  hangupAndWait(callId, *sipp);
  pulse_->run("pactl set-default-sink speaker");
  pulse_->run("pactl unload-module " + module.substr(0, module.find('\n')));

  std::ifstream in(logs.path() / "sip.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("playback PulseAudio: USB-Headset-2"), std::string::npos) << "the log names the new choice";
}

TEST_F(WrapperAudioTest, ACallOnTheNullDeviceIsReportedSilent) {
  driver_->send({{"what", "setSoundDevice"}, {"capture", -99}, {"playback", -99}});
  const int accId = registerUser("bob51");
  std::unique_ptr<PeerProcess> sipp;
  const int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  EXPECT_EQ(checkedAudio(callId, 0, 2s), 0) << "a call on the null device is silent for the user";
  hangupAndWait(callId, *sipp);
}

TEST_F(WrapperAudioTest, SetSoundDeviceMovesARunningCallToAnotherSink) {
  const int accId = registerUser("bob53");
  std::unique_ptr<PeerProcess> sipp;
  const int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  ASSERT_EQ(checkedAudio(callId), 1);
  driver_->skipPending();
  driver_->send({{"what", "queryAudioDevices"}});
  const auto list = driver_->waitFor("onListAudioDevices");
  ASSERT_TRUE(list);
  int microphone = -1;
  int headset = -1;
  for (const Json& d : (*list)["devices"]) {
    if (d["driver"] != "PulseAudio") continue;
    if (d["name"] == "Microphone" && d["inputCount"] == 1) microphone = d["id"];
    if (d["name"] == "Headset" && d["outputCount"] == 1) headset = d["id"];
  }
  ASSERT_GE(microphone, 0) << list->dump();
  ASSERT_GE(headset, 0) << list->dump();
  // Before: the echo plays on the default sink only.
  auto peaks = echoPeaks("before", {"@DEFAULT_MONITOR@", "headset.monitor"});
  EXPECT_GT(peaks[0], 2000);
  EXPECT_LT(peaks[1], 200);

  driver_->send({{"what", "setSoundDevice"}, {"capture", microphone}, {"playback", headset}});
  EXPECT_EQ(checkedAudio(callId), 1) << "the call's audio goes on";
  peaks = echoPeaks("after", {"@DEFAULT_MONITOR@", "headset.monitor"});
  std::cout << "[figures] echo peak after the switch: default sink " << peaks[0] << ", headset " << peaks[1] << "\n";
  EXPECT_GT(peaks[1], 2000) << "the echo now plays on the chosen sink";
  EXPECT_LT(peaks[0], 200) << "and no longer on the default one";
  hangupAndWait(callId, *sipp);
}

TEST_F(WrapperAudioTest, PlaybackMovesToTheDefaultSinkWhenItsSinkGoes) {
  const int accId = registerUser("bob52");
  std::unique_ptr<PeerProcess> sipp;
  const int callId = callEchoPeer(accId, sipp);
  ASSERT_GE(callId, 0);
  ASSERT_EQ(checkedAudio(callId), 1);
  pulse_->run("pactl set-default-sink spare");
  std::string module;
  std::istringstream modules(pulse_->run("pactl list short modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=speaker") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  int status = -1;
  pulse_->run("pactl unload-module " + module, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(checkedAudio(callId), 1) << "the call's audio goes on";
  const std::string inputs = pulse_->run("pactl list sink-inputs");
  const std::string spareIndex = [&] {
    std::istringstream sinks(pulse_->run("pactl list short sinks"));
    for (std::string line; std::getline(sinks, line);) {
      if (line.find("spare") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return std::string();
  }();
  EXPECT_NE(inputs.find("Sink: " + spareIndex + "\n"), std::string::npos) << inputs;
  hangupAndWait(callId, *sipp);
}

// ---- no sound server when the engine starts ----

class WrapperSoundServerLookTest : public WrapperEngineTest {
 protected:
  void SetUp() override {
    // Before the engine starts: PULSE_SERVER names a socket nothing listens on.
    serverDir_ = std::make_unique<TempDir>();
    setenv("PULSE_SERVER", ("unix:" + socketPath().string()).c_str(), 1);
    setenv("PULSE_COOKIE", (serverDir_->path() / "cookie").c_str(), 1);
    allowedExtraThreads_ = 4;
    WrapperEngineTest::SetUp();
  }
  void TearDown() override {
    WrapperEngineTest::TearDown();
    unsetenv("PULSE_SERVER");
    unsetenv("PULSE_COOKIE");
  }
  std::filesystem::path socketPath() const { return serverDir_->path() / "pulse" / "native"; }

  // Dials an echoing sipp and waits until the call is up; answers the call id.
  int callEchoPeer(int accId, std::unique_ptr<PeerProcess>& sipp, const std::string& name) {
    const int port = freePort();
    const int mediaPort = freePort();
    sipp = startSipp(peersDir_->path(), name, callee(mediaPort), port, "", {"-rtp_echo", "-mp", std::to_string(mediaPort)});
    return dial(accId, port);
  }

  // Hangs up and waits until the stack has let the call go.
  void hangupAndWait(int callId, PeerProcess& sipp) {
    hangup(callId);
    EXPECT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; }));
    EXPECT_EQ(sipp.wait(10s), 0);
    std::this_thread::sleep_for(300ms);
  }

  std::unique_ptr<TempDir> serverDir_;
};

// A machine without a sound server: the server is looked for where its
// socket appears, not again before every call (each look was two
// connection attempts and two ALSA card probes before the INVITE).
TEST_F(WrapperSoundServerLookTest, AServerThatDoesNotAnswerIsNotLookedForBeforeEveryCall) {
  std::filesystem::create_directories(socketPath().parent_path());
  // A server where its socket appears that takes each connection and closes
  // it at once: it never answers, and its connection attempts are counted.
  testsupport::ConnectionCounter server(testsupport::listenOnUnixSocket(socketPath()));
  ASSERT_TRUE(server.ready());
  const int accId = registerUser("bob56");
  std::unique_ptr<PeerProcess> sipp;
  int callId = callEchoPeer(accId, sipp, "first");
  ASSERT_GE(callId, 0);
  hangupAndWait(callId, *sipp);
  EXPECT_GE(server.count(), 1) << "the socket that appeared was looked at";
  const int looked = server.count();
  for (const char* name : {"second", "third"}) {
    // Beyond the few seconds the absence of a server used to be trusted.
    std::this_thread::sleep_for(5500ms);
    callId = callEchoPeer(accId, sipp, name);
    ASSERT_GE(callId, 0);
    hangupAndWait(callId, *sipp);
  }
  EXPECT_EQ(server.count(), looked) << "connection attempts before the later calls";
}

}  // namespace
