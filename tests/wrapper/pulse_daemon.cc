/*
 * Brings up a PulseAudio daemon that reads nothing but a script written into the given folder, and
 * measures recorded sound. The constructor writes the script, starts the process, exports the
 * socket's address to this process and then polls with a client command until one succeeds. Those
 * environment variables are process-wide, so two daemons alive at once would overwrite each
 * other's, and the destructor clears them before it drops the process.
 */
#include "pulse_daemon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <sys/wait.h>

PulseDaemon::PulseDaemon(const std::filesystem::path& dir, const std::string& modules) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  const auto config = dir_ / "default.pa";
  std::ofstream(config)
      << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
      << modules;
  const std::string d = dir_.string();
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"env", "HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                               "PULSE_STATE_PATH=" + d, "pulseaudio", "-n", "-F", config.string(),
                               "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                               "--log-target=stderr"},
      dir_ / "pulseaudio.log");
  setenv("PULSE_SERVER", server().c_str(), 1);
  // Clients keep their cookie here, not in HOME.
  setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
  // At most 100 tries with 50 ms between them, so about 5 s plus the time of the commands. If none
  // succeeds, ready_ stays false and nothing is thrown; callers have to ask ready().
  for (int i = 0; i < 100 && !ready_; ++i) {
    int status = -1;
    run("pactl info", &status);
    ready_ = status == 0;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseDaemon::~PulseDaemon() {
  unsetenv("PULSE_SERVER");
  unsetenv("PULSE_COOKIE");
  process_.reset();
}

std::string PulseDaemon::run(const std::string& commandLine, int* status) const {
  const std::string command = "PULSE_SERVER=" + server() + " " + commandLine + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int result = pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so a tool ended by a signal reports
    // -1, as does a failed popen.
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  } else if (status) {
    *status = -1;
  }
  return output;
}

int peakOfWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto data = bytes.find("data");
  if (bytes.size() < 44 || data == std::string::npos) return -1;
  int peak = 0;
  // Skips the four letters of the chunk name and its four-byte size, then reads little-endian
  // pairs; an odd last byte is ignored.
  for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
    const auto sample = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    // Widened to int first, because the absolute value of -32768 does not fit in 16 bits.
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak;
}
