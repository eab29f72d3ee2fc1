/*
 * Removes what a sound client left in the configuration and temporary folders, by comparing
 * directory listings taken before and after. noteBefore() records the names present and the
 * configuration folders still missing; removeNew() touches only what that record lacks, and works
 * once for each completed noteBefore().
 */
#include "sound_server_leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pjw {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Names in `folder` that start with `head` and end with `tail`.
std::set<std::string> namesIn(const std::string& folder, const std::string& head, const std::string& tail) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(head, 0) == 0 && endsWith(name, tail)) names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

void SoundServerLeftovers::noteBefore() {
  watching_ = false;
  madeFolders_.clear();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return;
  const char* tmp = std::getenv("TMPDIR");
  tmp_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string config;
  if (configHome != nullptr && *configHome != '\0') {
    config = configHome;
  } else if (home != nullptr && *home != '\0') {
    config = std::string(home) + "/.config";
  } else {
    return;
  }
  config_ = config + "/pulse";
  for (const std::string& folder : {config, config_}) {
    if (!exists(folder)) madeFolders_.push_back(folder);
  }
  // Empty head and tail match every name. A folder that cannot be opened gives an empty set, so
  // whatever a missing folder holds later counts as new.
  links_ = namesIn(config_, "", "");
  runtimes_ = namesIn(tmp_, "pulse-", "");
  watching_ = true;
}

void SoundServerLeftovers::removeNew() {
  if (!watching_) return;
  watching_ = false;
  for (const std::string& name : namesIn(config_, "", "")) {
    if (links_.count(name) != 0) continue;
    const std::string path = config_ + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    // The runtime link, and the authentication cookie the client makes when
    // there is none.
    if ((S_ISLNK(info.st_mode) && endsWith(name, "-runtime")) || (S_ISREG(info.st_mode) && name == "cookie")) {
      unlink(path.c_str());
    }
  }
  // Only empty folders go: the client makes them empty, a server would have
  // put its socket there.
  for (const std::string& folder : namesIn(tmp_, "pulse-", "")) {
    if (runtimes_.count(folder) == 0) rmdir((tmp_ + "/" + folder).c_str());
  }
  // Innermost first: the outer folder cannot be removed while it still holds the pulse folder.
  // rmdir fails on a folder with other content, which therefore stays.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) rmdir(it->c_str());
  madeFolders_.clear();
}

}  // namespace pjw
