/*
 * Draws random blocks of ports and tests each port by binding it for a moment, on TCP and UDP. A
 * mutex guards the generator and the set of ports already given, which threads share.
 */
#include "free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace testsupport {
namespace {

// Whether `port` can be bound now on 127.0.0.1 (and ::1 where there is one)
// with `type`.
bool bindable(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  if (!ok) return false;
  fd = socket(AF_INET6, type, 0);
  if (fd < 0) return true;  // no IPv6 here
  int only = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  address6.sin6_port = htons(static_cast<uint16_t>(port));
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6);
  // IPv6 sockets exist but ::1 does not, so IPv4 alone decides. errno is read before close() can
  // change it.
  const bool noIpv6 = rc != 0 && errno == EADDRNOTAVAIL;
  close(fd);
  return rc == 0 || noIpv6;
}

// Below the kernel's range for ephemeral ports, above the well-known ones.
std::pair<int, int> pickRange() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  // A range from 32768 gives 10000 to 32767. A start of 12000 or less would leave too few ports,
  // so the default stays.
  if (range >> first >> last && first > 12000) low = first;
  return {10000, low - 1};
}

}  // namespace

int pickFreePort(int span) {
  static std::mutex mutex;
  static std::set<int> given;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard lock(mutex);
  const auto [low, high] = pickRange();
  // The last port must fit too: with high 32767 and span 4, first is at most 32764.
  std::uniform_int_distribution<int> draw(low, high - span + 1);
  auto free = [](int port) { return !given.count(port) && bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port); };
  for (int i = 0; i < 200; ++i) {
    const int first = draw(random);
    bool all = true;
    for (int port = first; all && port < first + span; ++port) all = free(port);
    if (!all) continue;
    // The whole block is recorded, so a later block cannot overlap it.
    for (int port = first; port < first + span; ++port) given.insert(port);
    return first;
  }
  // After 200 failed draws the caller gets 0 and must test for it.
  return 0;
}

}  // namespace testsupport
