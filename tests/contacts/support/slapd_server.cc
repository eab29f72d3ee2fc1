/*
 * Runs a real slapd on loopback with two databases that differ in their size limit. The
 * constructor writes schema and configuration into its directory, loads the entries with slapadd
 * while no server is running, then starts slapd and waits until the plain and the TLS port both
 * listen. Callers build one LDIF text from baseLdif and personLdif, and it is split by suffix
 * between the databases. The process id is the state shared by pausing, resuming and the
 * destructor, which ends the process.
 */
#include "slapd_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Hands the runner's own environment on to slapd; POSIX leaves it to the program to declare this
// variable.
extern char** environ;

namespace ldaptest {
namespace {

// Fixed places of an installed OpenLDAP: the standard schemas and the mdb module must be found
// there, or slapd refuses its configuration.
constexpr const char* kSchemaDir = "/etc/ldap/schema";
constexpr const char* kModuleDir = "/usr/lib/ldap";

// personLdif gives each person this auxiliary class next to inetOrgPerson, so that entries may
// carry `company` and `ipPhone`. The matching rules decide what a search finds: company ignores
// case, ipPhone compares as a telephone number.
constexpr const char* kTestSchema =
    "attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'company'\n"
    "  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.2 NAME 'ipPhone'\n"
    "  EQUALITY telephoneNumberMatch SUBSTR telephoneNumberSubstringsMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.50 )\n"
    "objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'softphoneTestPerson' SUP top AUXILIARY\n"
    "  MAY ( company $ ipPhone ) )\n";

std::string database(const std::filesystem::path& dir, const std::string& suffix, const std::string& folder,
                     const std::string& extra) {
  // The mdb backend does not create its directory, so it has to exist before slapadd opens the
  // database.
  std::filesystem::create_directories(dir / folder);
  return "database mdb\nsuffix \"" + suffix + "\"\nrootdn \"cn=admin," + suffix +
         "\"\nrootpw secret\ndirectory " + (dir / folder).string() + "\nmaxsize 1073741824\n" + extra + "\n";
}

// The entries of `ldif` whose DN ends with `suffix`.
std::string entriesUnder(const std::string& ldif, const std::string& suffix) {
  // Entries are cut at blank lines, and the first line of each is taken for its DN. An entry that
  // starts with a comment or another blank line would thus be left out.
  std::string out;
  size_t start = 0;
  while (start < ldif.size()) {
    size_t end = ldif.find("\n\n", start);
    // The blank line stays with the entry it ends; the last entry may lack one and runs to the end
    // of the text.
    end = end == std::string::npos ? ldif.size() : end + 2;
    std::string entry = ldif.substr(start, end - start);
    size_t lineEnd = entry.find('\n');
    std::string dn = entry.substr(0, lineEnd);
    if (dn.size() >= suffix.size() && dn.compare(dn.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out += entry;
      // Such a last entry gets its closing newline here, so that whatever is appended next starts
      // a new entry.
      if (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) out += "\n";
    }
    start = end;
  }
  return out;
}

}  // namespace

std::string baseLdif() {
  std::string out;
  for (std::string suffix : {kSuffix, kLimitedSuffix}) {
    // Takes the first label of the suffix: in "dc=example,dc=org" the comma is at 10, so 7
    // characters from position 3 give "example".
    std::string dc = suffix.substr(3, suffix.find(',') - 3);
    out += "dn: " + suffix + "\nobjectClass: dcObject\nobjectClass: organization\no: " + dc + "\ndc: " + dc +
           "\n\n";
    out += "dn: ou=people," + suffix + "\nobjectClass: organizationalUnit\nou: people\n\n";
  }
  return out;
}

// `extra` is made of whole attribute lines, each with its newline. The newline added after it then
// forms the blank line at which entriesUnder cuts.
std::string personLdif(const std::string& suffix, const std::string& cn, const std::string& extra) {
  return "dn: cn=" + cn + ",ou=people," + suffix +
         "\nobjectClass: inetOrgPerson\nobjectClass: softphoneTestPerson\ncn: " + cn + "\nsn: " + cn + "\n" + extra +
         "\n";
}

SlapdServer::SlapdServer(std::filesystem::path dir, const std::string& ldif, const nettest::IssuedCert& tls)
    : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "test.schema") << kTestSchema;
  auto config = dir_ / "slapd.conf";
  {
    // The stream lives in a block of its own, so the file is written out and closed before slapadd
    // reads it.
    std::ofstream c(config);
    for (const char* schema : {"core", "cosine", "inetorgperson"}) {
      c << "include " << kSchemaDir << "/" << schema << ".schema\n";
    }
    c << "include " << (dir_ / "test.schema").string() << "\n";
    c << "pidfile " << (dir_ / "slapd.pid").string() << "\n";
    c << "modulepath " << kModuleDir << "\nmoduleload back_mdb\n";
    c << "TLSCertificateFile " << tls.cert.string() << "\nTLSCertificateKeyFile " << tls.key.string() << "\n\n";
    c << database(dir_, kSuffix, "db-example", "sizelimit unlimited");
    // A search that matches more than five entries here ends with sizeLimitExceeded, while the
    // other database returns them all.
    c << database(dir_, kLimitedSuffix, "db-limited", "sizelimit 5");
  }
  for (std::string suffix : {kSuffix, kLimitedSuffix}) {
    auto file = dir_ / ("data-" + suffix.substr(3, suffix.find(',') - 3) + ".ldif");
    std::ofstream(file) << entriesUnder(ldif, suffix);
    nettest::runCommand("slapadd -q -f '" + config.string() + "' -b " + suffix + " -l '" + file.string() + "'");
  }

  port_ = nettest::unusedPort();
  // Nothing is bound to the first port yet, so the second call may return the same number; it is
  // asked again until they differ.
  tlsPort_ = nettest::unusedPort();
  while (tlsPort_ == port_) tlsPort_ = nettest::unusedPort();
  std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
  // With -d slapd stays in the foreground, even at level 0. Without it slapd would detach, and the
  // process id kept here would be that of a parent already gone.
  std::vector<std::string> argv = {"/usr/sbin/slapd", "-f", config.string(), "-h", urls, "-d", "0"};
  std::vector<char*> cargv;
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "slapd.log").c_str(), O_WRONLY | O_CREAT, 0600);
  // A group of its own: when the runner's group loses its last parent
  // outside (a shell that started the suite in the background exits), the
  // kernel sends SIGHUP and SIGCONT to that group if a member is stopped,
  // and slapd would shut down in the middle of pause().
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, cargv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start slapd");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(nettest::tcpListening(port_) && nettest::tcpListening(tlsPort_))) {
    // Asking waitpid as well shows a slapd that ended at once, for instance over its
    // configuration, without waiting out the ten seconds.
    if (std::chrono::steady_clock::now() > end || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("slapd did not start; see " + (dir_ / "slapd.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SlapdServer::~SlapdServer() {
  if (pid_ <= 0) return;
  // A slapd still paused would not act on SIGTERM, so it is continued first.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // waitpid also collects the ended process, so no zombie is left. After five seconds it is
  // killed.
  while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A stopped slapd keeps its sockets: the kernel still accepts connections for it, but no request
// is answered until resume().
void SlapdServer::pause() { kill(pid_, SIGSTOP); }
void SlapdServer::resume() { kill(pid_, SIGCONT); }

}  // namespace ldaptest
