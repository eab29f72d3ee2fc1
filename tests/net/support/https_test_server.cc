#include "https_test_server.h"

#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "net/tls_trust.h"

extern char** environ;

namespace nettest {

void runCommand(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + command);
}

int unusedPort() { return testsupport::pickFreePort(); }

namespace {

// The system's interpreter, as the other test helpers start it (dbusmock):
// a version manager's shim in front of "python3" on the PATH (pyenv) costs
// half a second at every start, seconds on a busy machine, and the servers
// are started many times. The server needs the standard library only.
const char* pythonInterpreter() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

bool tcpListening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TestCa::TestCa(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), cert_(dir_ / (name + ".pem")), key_(dir_ / (name + ".key")) {
  runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" +
             key_.string() + "' -out '" + cert_.string() + "' -subj '/CN=" + name +
             "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

IssuedCert TestCa::issue(const std::string& stem, const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses) const {
  IssuedCert out{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  auto csr = dir_ / (stem + ".csr");
  auto ext = dir_ / (stem + ".ext");
  std::string names;
  for (const auto& n : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    if (!names.empty()) f << "subjectAltName=" << names << "\n";
  }
  std::string cn = dnsNames.empty() ? "server" : dnsNames.front();
  runCommand("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + out.key.string() +
             "' -out '" + csr.string() + "' -subj '/CN=" + cn + "'");
  runCommand("openssl x509 -req -days 2 -in '" + csr.string() + "' -CA '" + cert_.string() + "' -CAkey '" +
             key_.string() + "' -set_serial " + std::to_string(std::rand() + 1000) + " -extfile '" + ext.string() +
             "' -out '" + out.cert.string() + "'");
  return out;
}

HttpsTestServer::HttpsTestServer(const IssuedCert& cert, const Json& routes, std::filesystem::path workDir, int port,
                                 bool plain)
    : log_(workDir / ("requests-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".jsonl")),
      plain_(plain) {
  auto routesFile = workDir / ("routes-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json");
  std::ofstream(routesFile) << routes.dump();
  std::ofstream(log_).flush();

  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> argv = {"python3",   HTTPS_TEST_SERVER_SCRIPT, "--cert", cert.cert.string(),
                                   "--key",     cert.key.string(),        "--routes", routesFile.string(),
                                   "--log",     log_.string(),            "--port", std::to_string(port)};
  if (plain) argv.push_back("--plain");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, pythonInterpreter(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("could not start python3");
  }
  // Wait (bounded) for "PORT <n>".
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  if (line.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("test HTTPS server did not start");
  }
  port_ = std::stoi(line.substr(5));
}

HttpsTestServer::~HttpsTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsTestServer::url(const std::string& path, const std::string& host) const {
  return (plain_ ? "http://" : "https://") + host + ":" + std::to_string(port_) + path;
}

std::vector<Json> HttpsTestServer::requests() const {
  std::vector<Json> out;
  std::ifstream in(log_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Only whole lines: the server may be writing the last one (a large
  // body takes more than one write).
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    if (end > start) out.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

void trustAsMakerRoot(const std::filesystem::path& certificate) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  setenv(net::kMakerRootCertEnv, certificate.c_str(), 1);
}

void forgetMakerRoot() { unsetenv(net::kMakerRootCertEnv); }

std::string asLatin1Text(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      text += static_cast<char>(0xc0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return text;
}

}  // namespace nettest
