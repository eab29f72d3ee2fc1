// Registration over TLS against kamailio on 127.0.0.1 whose certificates come
// from certificate authorities made by the test: the engine trusts the
// system's roots plus the maker's root (SOFTPHONE_MAKER_ROOT_CERT, here the
// test's CA) and the account's own certificate file, and checks the host name.
#include <cstdlib>

#include "engine_fixture.h"
#include "https_test_server.h"
#include "raw_sip.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

enum class Server { trusted, otherCa, wrongName };
enum class Trust {
  makerRoot,           // the maker's root file is the test CA
  makerRootWithOthers,  // ... among other certificates and text
  accountCertificate,  // no maker's root; the account names the test CA
  systemOnly,          // no maker's root, no account certificate
};

struct TlsCase {
  const char* name;
  Server server;
  Trust trust;
  bool registers;
};

const TlsCase kCases[] = {
    {"MakerRootTrusted", Server::trusted, Trust::makerRoot, true},
    {"MakerRootAmongOtherCertificates", Server::trusted, Trust::makerRootWithOthers, true},
    {"AccountCertificateTrusted", Server::trusted, Trust::accountCertificate, true},
    {"SystemRootsOnly", Server::trusted, Trust::systemOnly, false},
    {"CertificateOfAnotherCa", Server::otherCa, Trust::makerRoot, false},
    {"HostNameMismatch", Server::wrongName, Trust::makerRoot, false},
};

class WrapperTlsTest : public WrapperEngineTest, public ::testing::WithParamInterface<TlsCase> {
 protected:
  static void SetUpTestSuite() {
    peersDir_ = new TempDir();
    const auto dir = peersDir_->path();
    makerCa_ = new nettest::TestCa(dir, "maker-test-root");
    const nettest::TestCa stranger(dir, "stranger-root");
    // The order is the order of Server: one TLS listener each.
    const auto trusted = makerCa_->issue("trusted", {"localhost"}, {"127.0.0.1"});
    const auto other = stranger.issue("other-ca", {"localhost"}, {"127.0.0.1"});
    const auto wrongName = makerCa_->issue("wrong-name", {"sip.example.invalid"}, {});
    // A root file may hold several certificates, with text around them.
    std::ifstream strangerPem(stranger.certPath()), makerPem(makerCa_->certPath());
    std::ofstream(dir / "maker-roots.pem") << "Roots of the maker\n" << strangerPem.rdbuf()
                                            << "\n-----BEGIN CERTIFICATE-----\nbroken\n"
                                            << makerPem.rdbuf() << "trailing text\n";
    kamailio_ = new Kamailio(dir, {{trusted.cert, trusted.key}, {other.cert, other.key},
                                   {wrongName.cert, wrongName.key}});
    if (driver_ == nullptr) driver_ = new WrapperDriver(libraryPath());
  }
  static void TearDownTestSuite() {
    unsetenv("SOFTPHONE_MAKER_ROOT_CERT");
    delete makerCa_;
    makerCa_ = nullptr;
    WrapperEngineTest::TearDownTestSuite();
  }

  void SetUp() override {
    // Read by the engine when an account registers; set while no engine runs.
    const auto dir = peersDir_->path();
    const Trust trust = GetParam().trust;
    const auto makerRoot = trust == Trust::makerRoot             ? makerCa_->certPath()
                           : trust == Trust::makerRootWithOthers ? dir / "maker-roots.pem"
                                                                 : dir / "no-maker-root.pem";
    setenv("SOFTPHONE_MAKER_ROOT_CERT", makerRoot.c_str(), 1);
    WrapperEngineTest::SetUp();
  }

  Json tlsRegisterRequest(const std::string& user, const TlsCase& c) const {
    Json r = registerRequest(user, Kamailio::kPassword);
    const int port = kamailio_->tlsPort(static_cast<std::size_t>(c.server));
    r["regUri"] = "sip:" + user + "@localhost:" + std::to_string(port) + ";transport=TLS";
    r["id"] = "sip:" + user + "@localhost";
    r["secure"] = true;
    r["certificatePath"] = c.trust == Trust::accountCertificate ? makerCa_->certPath().string() : "";
    return r;
  }

  static inline nettest::TestCa* makerCa_ = nullptr;
};

TEST_P(WrapperTlsTest, RegistersOnlyWithAVerifiedServer) {
  const TlsCase& c = GetParam();
  driver_->send(tlsRegisterRequest("alice-tls", c));
  auto added = driver_->waitFor("accountAdded");
  ASSERT_TRUE(added);
  ASSERT_EQ((*added)["status"], 0);
  const int accId = (*added)["accId"];

  // The first final answer: 200 from the registrar, or the failure the
  // engine reports when the TLS connection is refused.
  auto state = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 8s);
  ASSERT_TRUE(state) << "no registration state reported";
  if (c.registers) {
    EXPECT_EQ((*state)["code"], 200) << state->dump();
    EXPECT_EQ(headerValue((*state)["message"], "Server"), Kamailio::kServer);
    // A message the registrar relays on the TLS connection is its own.
    RawSipSocket sender(RawSipSocket::Transport::Udp, kamailio_->port());
    // A Call-ID and branch of its own: the registrar would take the same
    // request of the case before for a retransmission.
    ASSERT_TRUE(sender.send(requestFromSocket(sender, "MESSAGE", "alice-tls", kamailio_->port(), std::string("tls-") + c.name,
                                              {"Content-Type: text/plain"}, "through the registrar")));
    auto message = driver_->waitFor("onMessage");
    ASSERT_TRUE(message) << "a message relayed over TLS was not taken";
    EXPECT_EQ((*message)["body"], "through the registrar");
    // One with a URI of 10,000 characters is refused at once on the TLS
    // connection too (the parser took seconds for it), and the next is taken.
    const std::string longUri = "Reply-To: <sip:" + std::string(10000, 'u') + "@127.0.0.1>";
    ASSERT_TRUE(sender.send(requestFromSocket(sender, "MESSAGE", "alice-tls", kamailio_->port(),
                                              std::string("tls-long-") + c.name,
                                              {"Content-Type: text/plain", longUri}, "long")));
    EXPECT_TRUE(sender.receiveStarting("SIP/2.0 400", 5s)) << "the long URI was not refused";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender.send(requestFromSocket(sender, "MESSAGE", "alice-tls", kamailio_->port(),
                                              std::string("tls-next-") + c.name, {"Content-Type: text/plain"},
                                              "next")));
    auto next = driver_->waitFor("onMessage", [](const Json& e) { return e["body"] == "next"; }, 5s);
    EXPECT_TRUE(next);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  } else {
    EXPECT_NE((*state)["code"], 200) << state->dump();
    EXPECT_GE((*state)["code"].get<int>(), 400) << state->dump();
    // Nor does a later attempt get through.
    EXPECT_FALSE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }, 1s));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WrapperTlsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
