// The bounds of an LDAP search against a stand-in server on 127.0.0.1 that
// speaks raw BER: it answers the bind, then plays its part of the search
// (one huge entry, a slow trickle of references or entries, a flood of
// references, too much in all). slapd plays the normal path in
// ldap_contacts_service_test.cc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "contacts/contact.h"
#include "contacts/ldap_contacts_service.h"
#include "directory_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- BER, as much as the stand-in needs ---

std::string berLength(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}
std::string header(unsigned char tag, std::size_t contentSize) { return static_cast<char>(tag) + berLength(contentSize); }
std::string tlv(unsigned char tag, const std::string& content) { return header(tag, content.size()) + content; }
std::string integer(int value) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
    value >>= 8;
  } while (value > 0);
  if (static_cast<unsigned char>(bytes.front()) & 0x80) bytes.insert(bytes.begin(), '\0');
  return tlv(0x02, bytes);
}
std::string message(int id, const std::string& operation) { return tlv(0x30, integer(id) + operation); }
// BindResponse (0x61) or SearchResultDone (0x65), success.
std::string success(unsigned char tag) { return tlv(tag, tlv(0x0a, std::string(1, '\0')) + tlv(0x04, "") + tlv(0x04, "")); }
std::string entry(const std::string& cn, const std::string& photo = "") {
  std::string attributes = tlv(0x30, tlv(0x04, "cn") + tlv(0x31, tlv(0x04, cn)));
  if (!photo.empty()) attributes += tlv(0x30, tlv(0x04, "jpegPhoto") + tlv(0x31, tlv(0x04, photo)));
  return tlv(0x64, tlv(0x04, "cn=" + cn + ",dc=example,dc=org") + tlv(0x30, attributes));
}
std::string reference(int n) { return tlv(0x73, tlv(0x04, "ldap://elsewhere.example/dc=" + std::to_string(n))); }

// The start of an entry message whose photo is `photoBytes` long, up to the
// photo's first byte.
std::string hugeEntryStart(int id, std::size_t photoBytes) {
  const std::string dn = tlv(0x04, "cn=Huge,dc=example,dc=org");
  const std::string type = tlv(0x04, "jpegPhoto");
  const std::size_t value = header(0x04, photoBytes).size() + photoBytes;
  const std::size_t set = header(0x31, value).size() + value;
  const std::size_t attribute = type.size() + set;
  const std::size_t attributes = header(0x30, attribute).size() + attribute;
  const std::size_t entryContent = dn.size() + header(0x30, attributes).size() + attributes;
  const std::size_t messageContent = integer(id).size() + header(0x64, entryContent).size() + entryContent;
  return header(0x30, messageContent) + integer(id) + header(0x64, entryContent) + dn + header(0x30, attributes) +
         header(0x30, attribute) + type + header(0x31, value) + header(0x04, photoBytes);
}

// --- the stand-in server ---

// One connection on 127.0.0.1: the bind is answered, then `play` gets the
// search's message id and a sender; it ends when the client is gone, when
// the test ends, or when it returns.
class RawLdapServer {
 public:
  // Sends bytes; false once the client is gone or the test ends.
  using Send = std::function<bool(const std::string&)>;
  using Play = std::function<void(int searchId, const Send& send, const std::atomic<bool>& stop)>;

  explicit RawLdapServer(Play play) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0) {
      throw std::runtime_error("listener failed");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, play = std::move(play)] { serve(play); });
  }
  ~RawLdapServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  // Reads one whole message; its id, or -1 when the client is gone.
  int readMessage(int fd) {
    auto readBytes = [&](std::size_t n, std::string& into) {
      while (n > 0 && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t got = recv(fd, buffer, std::min(n, sizeof buffer), 0);
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
      }
      return n == 0;
    };
    std::string head;
    if (!readBytes(2, head)) return -1;
    std::size_t length = static_cast<unsigned char>(head[1]);
    if (length & 0x80) {
      std::string more;
      if (!readBytes(length & 0x7f, more)) return -1;
      length = 0;
      for (unsigned char c : more) length = (length << 8) | c;
    }
    std::string content;
    if (!readBytes(length, content) || content.size() < 3 || content[0] != 0x02) return -1;
    int id = 0;
    for (std::size_t i = 0; i < static_cast<unsigned char>(content[1]); i++) id = (id << 8) | static_cast<unsigned char>(content[2 + i]);
    return id;
  }

  void serve(const Play& play) {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
    }
    if (fd < 0) return;
    Send send = [this, fd](const std::string& bytes) {
      std::size_t at = 0;
      while (at < bytes.size() && !stop_) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return at == bytes.size();
    };
    const int bindId = readMessage(fd);
    if (bindId >= 0 && send(message(bindId, success(0x61)))) {
      const int searchId = readMessage(fd);
      if (searchId >= 0) play(searchId, send, stop_);
    }
    // Until the client goes (it abandons, unbinds and closes) or the test ends.
    while (readMessage(fd) >= 0) {
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `make(n)` every `pace` until the client is gone or the test ends.
RawLdapServer::Play trickle(std::function<std::string(int)> make, std::chrono::milliseconds pace) {
  return [make, pace](int id, const RawLdapServer::Send& send, const std::atomic<bool>& stop) {
    for (int n = 0; !stop; n++) {
      if (!send(message(id, make(n)))) return;
      for (auto until = Clock::now() + pace; !stop && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    }
  };
}

// The process's highest resident memory from now on starts at what it holds now.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

class LdapBoundsTest : public ::testing::Test {
 protected:
  TempHome home;
  ScopedWorker worker{"main"};
  contacts_test::LogLines logs;

  void SetUp() override { logs.capture(*worker, {"LdapContactService"}); }
  void TearDown() override { contacts_test::LogLines::release(*worker); }

  std::optional<SourceRecords> fetch(const RawLdapServer& server, LdapLimits limits = LdapLimits()) {
    ContactsAccount account("ldap-account");
    account.type = ContactsAccountType::ldap;
    account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                          {"password", ""}, {"base", "dc=example,dc=org"}};
    auto service = std::make_shared<LdapContactsService>(account, limits);
    auto future = startOn(*worker, [service] { return service->getContacts(); });
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("fetch did not end");
    return future.get();
  }
};

// One entry announcing 256 MiB is refused by the length it announces: the
// fetch fails at once, without taking the entry in.
TEST_F(LdapBoundsTest, AnEntryLargerThanTheMessageBoundFailsBeforeItIsRead) {
  constexpr std::size_t kPhoto = 256u << 20;
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    if (!send(hugeEntryStart(id, kPhoto))) return;
    const std::string chunk(1 << 20, 'p');
    for (std::size_t sent = 0; sent < kPhoto; sent += chunk.size()) {
      if (!send(chunk)) return;
    }
  });
  resetPeakMemory();
  const std::size_t before = peakMemoryKb();
  const auto start = Clock::now();
  EXPECT_FALSE(fetch(server));
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_LT(peakMemoryKb() - before, 64u * 1024) << "KiB more at the peak";
  const std::size_t whole = hugeEntryStart(1, kPhoto).size() + kPhoto;
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: An LDAP message of " +
                              std::to_string(whole - header(0x30, whole).size()) +
                              " bytes is larger than 16777216 bytes"))
      << logs.text();
}

// Servers that keep the search going without a silence long enough for the
// silence limit: the fetch fails at its time bound.
TEST_F(LdapBoundsTest, ASearchThatKeepsTricklingEndsAtTheTimeBound) {
  struct Case {
    const char* what;
    RawLdapServer::Play play;
  } cases[] = {
      {"a reference every second", trickle(reference, 1000ms)},
      {"an entry every two seconds", trickle([](int n) { return entry("P" + std::to_string(n)); }, 2000ms)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawLdapServer server(c.play);
    LdapLimits limits;
    limits.time = 3s;
    const auto start = Clock::now();
    EXPECT_FALSE(fetch(server, limits));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: The LDAP search did not end within 3 s"))
        << logs.text();
  }
}

// An answer of more bytes in all than the bound fails the fetch.
TEST_F(LdapBoundsTest, AnAnswerLargerThanTheWholeBoundFails) {
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    for (int n = 0; n < 30; n++) {
      if (!send(message(id, entry("P" + std::to_string(n), std::string(100 * 1024, 'p'))))) return;
    }
    send(message(id, success(0x65)));
  });
  LdapLimits limits;
  limits.bytes = 1 << 20;
  EXPECT_FALSE(fetch(server, limits));
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: The LDAP answer is larger than 1048576 bytes"))
      << logs.text();
}

// References count with the entries: at kMaxDirectoryContacts of them
// together the search ends with the entries read, and one warning.
TEST_F(LdapBoundsTest, ReferencesCountTowardsTheBoundOfEntries) {
  constexpr int kHalf = static_cast<int>(kMaxDirectoryContacts) * 3 / 5;
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    std::string batch;
    auto references = [&](int count) {
      for (int n = 0; n < count; n++) {
        batch += message(id, reference(n));
        if (batch.size() > (1 << 16) && !send(std::exchange(batch, std::string()))) return false;
      }
      return true;
    };
    if (!references(kHalf)) return;
    batch += message(id, entry("First"));
    if (!references(kHalf)) return;
    batch += message(id, entry("Second")) + message(id, success(0x65));
    send(batch);
  });
  auto result = fetch(server);
  ASSERT_TRUE(result) << logs.text();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(std::get<LdapEntry>(result->front()).dn, "cn=First,dc=example,dc=org");
  EXPECT_TRUE(logs.startsWith("WARNING getContacts: stopped at " + std::to_string(kMaxDirectoryContacts) +
                              " entries and references"))
      << logs.text();
}

}  // namespace
