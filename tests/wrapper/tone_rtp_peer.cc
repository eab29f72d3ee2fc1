/*
 * Plays the far end of a call on a loopback UDP socket: a thread sends a sine tone as mu-law RTP
 * and decodes what it receives. Nothing is sent until a first RTP packet shows where the peer is.
 * The thread appends samples to a buffer under a mutex; levelOf empties that buffer, sleeps while
 * it fills, then measures one frequency in it.
 */
#include "tone_rtp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 160;  // 20 ms

// Mu-law bytes travel inverted. 0xff becomes 0 and decodes to 0; 0x80 becomes 0x7f, exponent 7 and
// mantissa 15, and decodes to (252 << 7) - 132 = 32124.
short fromMuLaw(unsigned char code) {
  code = static_cast<unsigned char>(~code);
  const int exponent = (code >> 4) & 0x07;
  const int magnitude = ((((code & 0x0f) << 3) + 0x84) << exponent) - 0x84;
  return static_cast<short>((code & 0x80) != 0 ? -magnitude : magnitude);
}

unsigned char toMuLaw(int sample) {
  const int sign = sample < 0 ? 0x80 : 0;
  // The clip at 32635 keeps the sum with the bias 0x84 within 32767, so the search can start at
  // bit 0x4000. 8000 becomes 8132, exponent 5, mantissa 15, code 0xa0, which decodes to 7932.
  int magnitude = std::min(std::abs(sample), 32635) + 0x84;
  int exponent = 7;
  for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0f;
  return static_cast<unsigned char>(~(sign | (exponent << 4) | mantissa));
}

}  // namespace

ToneRtpPeer::ToneRtpPeer(double toneHz) : toneHz_(toneHz) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname reads it back.
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

ToneRtpPeer::~ToneRtpPeer() {
  // The thread uses the socket until it is joined, so close comes last. It sees the flag within
  // about 20 ms, the longest poll waits.
  stop_ = true;
  thread_.join();
  close(fd_);
}

void ToneRtpPeer::run() {
  sockaddr_in peer{};
  bool known = false;
  unsigned short sequence = 0;
  unsigned int timestamp = 0;
  long sample = 0;
  auto nextSend = std::chrono::steady_clock::now();
  unsigned char packet[1500];
  while (!stop_) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A late send gives a negative wait, which poll would take as no timeout at all; hence the 0.
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count()))) > 0) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      // The engine's RTP socket: answered from here (symmetric RTP).
      if (n > 12 && (packet[0] >> 6) == 2) {
        peer = from;
        known = true;
      }
      if (n > 12 && (packet[0] >> 6) == 2 && (packet[1] & 0x7f) == 0) {
        // Each contributing source adds 4 bytes: a first byte of 0x82 means a 20-byte header.
        const std::size_t header = 12 + 4 * static_cast<std::size_t>(packet[0] & 0x0f);
        std::lock_guard lock(mutex_);
        for (std::size_t i = header; i < static_cast<std::size_t>(n); ++i) heard_.push_back(fromMuLaw(packet[i]));
      }
    }
    if (std::chrono::steady_clock::now() < nextSend) continue;
    // Stepping from the planned time keeps delays from adding up. It also steps while no peer is
    // known, so the first packet heard sets off no burst.
    nextSend += std::chrono::milliseconds(20);
    if (!known) continue;
    unsigned char out[12 + kFrame];
    out[0] = 0x80;
    out[1] = 0;  // PCMU
    out[2] = static_cast<unsigned char>(sequence >> 8);
    out[3] = static_cast<unsigned char>(sequence & 0xff);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(0x5a + i);
    // `sample` runs on across packets, so the sine has no jump at their borders.
    for (int i = 0; i < kFrame; ++i, ++sample) {
      out[12 + i] = toMuLaw(static_cast<int>(8000 * std::sin(2 * std::numbers::pi * toneHz_ * sample / kRate)));
    }
    ++sequence;
    timestamp += kFrame;
    sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
}

double ToneRtpPeer::levelOf(double hz, std::chrono::milliseconds window) {
  {
    std::lock_guard lock(mutex_);
    // Drops audio from before the window.
    heard_.clear();
  }
  std::this_thread::sleep_for(window);
  std::vector<short> samples;
  {
    std::lock_guard lock(mutex_);
    samples.swap(heard_);
  }
  if (samples.empty()) return -1;
  // Goertzel: the amplitude of the one frequency over the whole window.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double previous = 0;
  double beforePrevious = 0;
  for (short s : samples) {
    const double current = s + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  // Scaled so that a sine of amplitude 8000 reads about 8000. Rounding can push the power just
  // below 0, hence the max.
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}
