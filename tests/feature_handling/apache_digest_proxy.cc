/*
 * Does the whole start in the constructor: it writes the password file and the configuration into
 * dir_, spawns the server and returns once the port takes connections, so a finished object can be
 * used at once. The destructor ends that process within a bounded time, and the two log readers
 * read the files Apache writes in dir_. pid_ links start and end: above zero it is a child that
 * still has to be waited for.
 */
#include "apache_digest_proxy.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; the child gets the test's own environment through
// it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// HA1 of the htdigest file, made by the openssl tool rather than the code
// under test.
std::string md5OfText(const std::string& text) {
  fs::path input = fs::temp_directory_path() / ("ha1-" + std::to_string(getpid()));
  // The unnamed stream closes at the end of the statement, so the text is on disk before openssl
  // reads it.
  std::ofstream(input, std::ios::binary) << text;
  std::string command = "openssl dgst -md5 -r '" + input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("openssl not started");
  char buffer[128] = {0};
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  fs::remove(input);
  if (out.size() < 32) throw std::runtime_error("openssl dgst failed");
  // With -r the digest comes first and the file name after it; an MD5 in hex is 32 characters.
  return out.substr(0, 32);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ApacheDigestProxy::ApacheDigestProxy(const nettest::IssuedCert& cert, fs::path dir, Options options)
    : dir_(std::move(dir)), port_(nettest::unusedPort()) {
  if (access(kApache, X_OK) != 0) throw std::runtime_error("apache2 is not installed (scripts/install-deps.sh)");
  fs::create_directories(dir_);
  // Apache's children run as www-data when started as root: they read the
  // password file, so the folders on the way must be open to them.
  for (fs::path p = dir_; p.has_relative_path() && p != p.root_path(); p = p.parent_path()) {
    // Folders from here up are shared and keep their permissions. For /tmp/a/b the loop opens b,
    // then a, and stops.
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  const fs::path passwords = dir_ / "digest.pw";
  // One htdigest line, user:realm:HA1. The realm is part of the hash and must equal AuthName
  // below, or Apache finds no such user.
  std::ofstream(passwords) << options.user << ":" << options.realm << ":"
                           << md5OfText(options.user + ":" + options.realm + ":" + options.password) << "\n";
  fs::permissions(passwords, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);

  std::ostringstream conf;
  const std::string d = dir_.string();
  conf << "ServerRoot \"" << d << "\"\n"
       << "ServerName localhost\n"
       << "Listen 127.0.0.1:" << port_ << "\n"
       << "PidFile \"" << d << "/httpd.pid\"\n"
       << "DefaultRuntimeDir \"" << d << "\"\n"
       << "ErrorLog \"" << d << "/error.log\"\n"
       << "LogLevel warn auth_digest:info\n"
       << "LogFormat \"%m %U %>s\" pbx\n"
       << "CustomLog \"" << d << "/access.log\" pbx\n";
  // The file given with -f replaces the system's configuration, so every module needed is loaded
  // here: "ssl" gives ssl_module from mod_ssl.so.
  for (const char* module : {"mpm_event", "authn_core", "authz_core", "ssl", "auth_digest", "authn_file", "authz_user",
                             "setenvif", "proxy", "proxy_http"}) {
    conf << "LoadModule " << module << "_module " << kModules << "/mod_" << module << ".so\n";
  }
  if (geteuid() == 0) conf << "User www-data\nGroup www-data\n";
  // One child process of 8 threads, so the limit on workers is 1 x 8.
  conf << "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
       << "MinSpareThreads 1\nMaxSpareThreads 8\n"
       << "SSLEngine on\n"
       << "SSLCertificateFile \"" << cert.cert.string() << "\"\n"
       << "SSLCertificateKeyFile \"" << cert.key.string() << "\"\n"
       << "SetEnvIf Request_URI \"^/\" AuthDigestEnableQueryStringHack=On\n"
       << "<Location \"/\">\n"
       << "  AuthType Digest\n"
       << "  AuthName \"" << options.realm << "\"\n"
       << "  AuthDigestDomain \"/\"\n"
       << "  AuthDigestProvider file\n"
       << "  AuthUserFile \"" << passwords.string() << "\"\n"
       << "  AuthDigestNonceLifetime " << options.nonceLifetimeSeconds << "\n"
       // Apache then checks every nc and sends an opaque with each challenge.
       << "  AuthDigestNcCheck On\n"
       << "  Require valid-user\n"
       << "</Location>\n"
       << "ProxyPass \"/\" \"http://127.0.0.1:" << options.backendPort << "/\"\n"
       << "ProxyPassReverse \"/\" \"http://127.0.0.1:" << options.backendPort << "/\"\n";
  const fs::path confFile = dir_ / "apache2.conf";
  std::ofstream(confFile) << conf.str();

  // In the foreground the spawned process is the server itself, not a launcher that exits, so pid_
  // can be waited for and signalled. cargv points into these strings: argv must not change once it
  // is filled.
  std::vector<std::string> argv = {kApache, "-f", confFile.string(), "-DFOREGROUND"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (posix_spawn(&pid_, kApache, nullptr, nullptr, cargv.data(), environ) != 0) {
    throw std::runtime_error("could not start apache2");
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!nettest::tcpListening(port_)) {
    int status = 0;
    // A server that ends early, on a configuration error for example, is reported at once with its
    // log instead of after 10 seconds. It is reaped here, hence the -1.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("apache2 ended at start: " + readText(dir_ / "error.log"));
    }
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("apache2 did not listen in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ApacheDigestProxy::~ApacheDigestProxy() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Bounded: a stuck server is killed.
  for (int i = 0; i < 250; i++) {
    // 250 rounds of 20 ms give the server about 5 seconds to end by itself.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string ApacheDigestProxy::errorLog() const { return readText(dir_ / "error.log"); }

// Reads the whole file again in each round. After 5 seconds it returns what is there, so the
// result can be shorter than atLeast and callers must check its size.
std::vector<std::string> ApacheDigestProxy::accessLog(std::size_t atLeast) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_ / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
    if (lines.size() >= atLeast || std::chrono::steady_clock::now() > end) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
