/*
 * Prepares and runs the real program: an account is written through this process's own workers,
 * then the program starts as a child whose log file is read back to follow its progress. Store the
 * account before starting the program.
 */
#include "real_program.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/cfg_tools.h"
#include "helper/worker_config_init.h"
#include "store_test_util.h"
#include "worker_test_util.h"

namespace {

// The env command replaces itself with the program, so the process id stays the same. Entries of
// environment come after the language settings and override them. SOFTPHONE_BINARY_DIR must be
// set.
std::vector<std::string> programCommand(const std::string& language, const std::vector<std::string>& environment) {
  std::vector<std::string> command{"env", "LANG=" + language, "LC_ALL=", "LANGUAGE=", "LC_MESSAGES="};
  command.insert(command.end(), environment.begin(), environment.end());
  command.push_back(std::string(std::getenv("SOFTPHONE_BINARY_DIR")) + "/bin/softphone");
  return command;
}

}  // namespace

bool storeAccountForTheProgram(const MakerDomainPeers& peers, const std::string& user) {
  store_test::stopStorageWorker();
  bool stored = false;
  {
    // The inner block ends this worker before the storage worker is stopped for the second time.
    ScopedWorker pj("pj");
    runOn(*pj, [] { initWorkerConfig(IsolateId::pj); });
    const Identity identity = MakerDomainPeers::identityAt(user, peers.kamailio.port());
    stored = awaitOn(*pj, [identity] { return CfgTools::store(identity); });
  }
  store_test::stopStorageWorker();
  return stored;
}

RealProgram::RealProgram(const std::filesystem::path& log, const std::string& language,
                         const std::vector<std::string>& environment)
    : log_(log), process_(programCommand(language, environment), log) {}

std::string RealProgram::output() const {
  std::ifstream in(log_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool RealProgram::waitForOutput(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
  // Rereads the whole log at each poll, so the texts may come in any order.
  auto holdsAll = [&] {
    const std::string text = output();
    for (const auto& wanted : texts) {
      if (text.find(wanted) == std::string::npos) return false;
    }
    return true;
  };
  return waitUntil(holdsAll, limit, std::chrono::milliseconds(200));
}
