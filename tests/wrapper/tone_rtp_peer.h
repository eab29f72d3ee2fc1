#pragma once
// The RTP end of a call for the conference tests: a UDP socket on
// 127.0.0.1 (the port a sipp peer's SDP names) that sends a sine tone in
// PCMU to whoever sends it RTP, and measures how loud a tone of a given
// frequency is in the PCMU it receives.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class ToneRtpPeer {
 public:
  explicit ToneRtpPeer(double toneHz);
  ~ToneRtpPeer();
  ToneRtpPeer(const ToneRtpPeer&) = delete;
  ToneRtpPeer& operator=(const ToneRtpPeer&) = delete;

  int port() const { return port_; }
  // Listens for `window` and answers the amplitude (16-bit scale) of a
  // tone of `hz` in the audio received meanwhile; -1 when no audio came.
  double levelOf(double hz, std::chrono::milliseconds window);

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  double toneHz_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<short> heard_;
  std::thread thread_;
};
