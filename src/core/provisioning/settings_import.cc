// Importing and exporting settings XML through the store and files; the
// merge itself is in settings_merge.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "config/cfg_tools.h"
#include "helper/file_helper.h"
#include "logging/logger.h"
#include "provisioning/settings_merge.h"

namespace {
const logging::Logger kLog("provisioning");

constexpr std::size_t kMaxImportBytes = 8 * 1024 * 1024;

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read settings file " + path);
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxImportBytes) throw std::runtime_error("settings file too large: " + path);
  }
  if (in.bad()) throw std::runtime_error("cannot read settings file " + path);
  return text;
}
}  // namespace

rt::Task<bool> importConfigXml(std::string text) {
  auto current = Config::fromMemory();
  Config config = co_await current;
  std::optional<Config> merged = importedSettings(config, text, nullptr);
  if (!merged) co_return false;
  auto stored = CfgTools::store(std::move(*merged));
  co_return co_await stored;
}

rt::Task<bool> importConfigFromFile(std::string path) {
  std::string text = readWholeFile(path);
  auto imported = importConfigXml(std::move(text));
  co_return co_await imported;
}

rt::Task<std::optional<bool>> importConfigFromChosenFileOrCancel() {
  rt::Completer<std::optional<std::string>> chosen;
  selectFile(FileKind::custom, {"xml"}, [chosen](std::optional<std::string> path) mutable { chosen.complete(path); });
  auto waiting = chosen.task();
  std::optional<std::string> path = co_await waiting;
  if (!path) co_return std::nullopt;
  auto imported = importConfigFromFile(*path);
  co_return co_await imported;
}

rt::Task<bool> importConfigFromChosenFile() {
  auto importing = importConfigFromChosenFileOrCancel();
  std::optional<bool> imported = co_await importing;
  co_return imported.value_or(false);
}

namespace {

std::string systemError(int error) { return std::strerror(error); }

// `text` in a new file of its own beside `path` (a name no file had: a
// file of the user's that was there under any name stays), mode 0600,
// synced: its name, or why not (nothing left behind).
struct WrittenBeside {
  std::string path;
  std::optional<std::string> failed;
};

WrittenBeside writeSyncedOwnerOnlyBeside(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  // Created with O_EXCL and mode 0600: never an existing file or a link.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return {{}, systemError(errno)};
  std::size_t written = 0;
  std::optional<std::string> failed;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = systemError(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 && !failed) failed = systemError(errno);
  if (::close(fd) != 0 && !failed) failed = systemError(errno);
  if (failed) {
    ::unlink(temp.c_str());
    return {{}, failed};
  }
  return {std::move(temp), std::nullopt};
}

}  // namespace

rt::Task<SettingsExport> exportSettings(std::string path) {
  auto current = Config::fromMemory();
  Config config = co_await current;
  // Written beside the target and read back from the disk as the import
  // reads a file, laid over the settings stored now; only a file the import
  // takes, and that gives these settings back, replaces the target. A failed
  // export leaves no file of its own and keeps the one that was there.
  SettingsExport outcome;
  const WrittenBeside written = writeSyncedOwnerOnlyBeside(path, config.getXmlText(true));
  const std::string& temp = written.path;
  if (written.failed) {
    outcome = {SettingsExport::Failure::notWritten, *written.failed};
  } else {
    std::string why;
    std::optional<Config> readBack;
    try {
      readBack = importedSettings(config, readWholeFile(temp), &why);
    } catch (const std::runtime_error& e) {
      why = e.what();
    }
    if (!readBack) {
      outcome = {SettingsExport::Failure::notReadBack, why};
    } else if (!sameSettings(*readBack, config)) {
      outcome = {SettingsExport::Failure::notReadBack, "the settings read back differ from the settings stored"};
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
      outcome = {SettingsExport::Failure::notWritten, systemError(errno)};
    }
  }
  if (!outcome) {
    if (!temp.empty()) ::unlink(temp.c_str());
    kLog.warning("settings not exported to " + path + ": " + outcome.reason);
  }
  co_return outcome;
}
