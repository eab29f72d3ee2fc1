/*
 * Supplies the information page's paths and opens its bundled PDFs. openDocument() copies the
 * asset into a private temporary folder on a blocking task and then passes the copy's path to the
 * platform's opener. The folder is made once and shared by the whole process.
 */
#include "ui/info/info_page_model.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "helper/file_helper.h"
#include "runtime/async.h"
#include "helper/version_helper.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("InfoPage");

// Writes the bytes to a new file in the private folder, replacing an older
// copy; a link at that name is never followed.
std::string writePrivateCopy(const std::string& name, const std::string& bytes) {
  const std::string path = (std::filesystem::path(InfoPageModel::privateTempDir()) / name).string();
  ::unlink(path.c_str());
  // O_EXCL makes the call fail if anything exists at that name, which is why the older copy is
  // unlinked first. Mode 0600 keeps the copy to this user.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  try {
    writeAll(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // close() can report a write error that came late, so the copy counts as good only after it
  // succeeds.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  return path;
}
}  // namespace

InfoPageModel::InfoPageModel(InfoPagePlatform platform) : platform_(std::move(platform)) {}

const std::string& InfoPageModel::version() { return getVersion(); }

std::string InfoPageModel::logoPath(const std::string& assetsDir, bool dark) {
  return (std::filesystem::path(assetsDir) / "images" /
          (dark ? "logo_name_white_bg_transparent_w256.png" : "logo_name_bg_transparent_w256.png"))
      .string();
}

const std::string& InfoPageModel::privateTempDir() {
  // The copying runs inside runBlocking, so the first use may come from several threads; the lock
  // lets one of them make the folder.
  static std::mutex lock;
  static std::string dir;
  std::lock_guard<std::mutex> guard(lock);
  if (dir.empty()) {
    std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / "softphone-XXXXXX").string();
    // mkdtemp() replaces the XXXXXX in place. On failure `dir` stays empty, and the next call
    // tries again.
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "cannot make a private folder");
    }
    dir = pattern;
  }
  return dir;
}

rt::Task<void> InfoPageModel::openDocument(std::string name) {
  const std::string source = (std::filesystem::path(platform_.assetsDir) / "pdf" / name).string();
  std::optional<std::string> path;
  try {
    auto copying = rt::runBlocking([source, name] {
      std::optional<std::string> bytes = readTextFile(source);
      if (!bytes) throw std::runtime_error("cannot read " + source);
      return writePrivateCopy(name, *bytes);
    });
    path = co_await copying;
  } catch (const std::exception& e) {
    kLog.severe("an error occurred while exporting pdf " + name + ": " + e.what());
  }
  // Without a copy there is nothing to open, and the failure has been logged already.
  if (!path) co_return;
  std::string result;
  try {
    auto opening = platform_.openFile(*path);
    result = co_await opening;
  } catch (const std::exception& e) {
    // A throwing opener is turned into a result text, so both outcomes end in the same log line.
    result = std::string("error: ") + e.what();
  }
  kLog.finer("sharing " + name + ": " + result);
}
