#pragma once
// Real HTTPS peers for tests on 127.0.0.1: a certificate authority of the
// test's own (made with the openssl tool) and a small HTTPS server
// (https_test_server.py) that answers from a table of routes and records
// every request it gets.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/json.h"
#include "temp_home.h"

namespace nettest {

struct IssuedCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A fresh CA in `dir`. Certificates it issues are valid for two days.
class TestCa {
 public:
  TestCa(std::filesystem::path dir, std::string name);
  const std::filesystem::path& certPath() const { return cert_; }
  // A server certificate for the given DNS names and IP addresses.
  IssuedCert issue(const std::string& fileStem, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

// Runs the HTTPS server until destroyed. `routes` maps a path to an answer
// ({"status", "reason", "headers": [[name, value]...], "body", "delayMs"})
// or a list of answers given in turn. A `plain` server speaks HTTP without
// TLS (for a reverse proxy of the test in front of it).
class HttpsTestServer {
 public:
  HttpsTestServer(const IssuedCert& cert, const Json& routes, std::filesystem::path workDir, int port = 0,
                  bool plain = false);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  // https://<host>:<port><path> (http:// when plain)
  std::string url(const std::string& path, const std::string& host = "localhost") const;
  // The requests received so far, oldest first.
  std::vector<Json> requests() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool plain_ = false;
};

// A body of bytes for a route marked "latin1": true (the server sends each
// character as one byte).
std::string asLatin1Text(const std::string& bytes);

// Runs a shell command; throws when it fails.
void runCommand(const std::string& command);
// A TCP port on 127.0.0.1 that nobody listens on right now.
int unusedPort();
// Something accepts TCP connections on 127.0.0.1:port.
bool tcpListening(int port);

// The certificates most HTTPS tests need: the CA that stands in for the
// maker's root, a stranger CA, and server certificates for 127.0.0.1.
struct TestPki {
  TempDir dir;
  TestCa maker{dir.path(), "maker-ca"};
  TestCa stranger{dir.path(), "stranger-ca"};
  IssuedCert good = maker.issue("good", {"localhost"}, {"127.0.0.1"});
  IssuedCert strangerSigned = stranger.issue("stranger", {"localhost"}, {"127.0.0.1"});
  IssuedCert otherHost = maker.issue("other-host", {"other.example"}, {});
};

// Makes the HTTPS client of this process trust `certificate` as the maker's
// root and talk to 127.0.0.1 directly (no proxy from the environment).
void trustAsMakerRoot(const std::filesystem::path& certificate);
// Back to the default maker's root.
void forgetMakerRoot();

// A fixture whose suite shares one TestPki and whose tests trust its maker CA.
class MakerRootTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { trustAsMakerRoot(pki_->maker.certPath()); }
  void TearDown() override { forgetMakerRoot(); }

  static inline TestPki* pki_ = nullptr;
};

}  // namespace nettest
