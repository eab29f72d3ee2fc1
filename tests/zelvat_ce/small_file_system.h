#pragma once
// Small file systems for the full-disk tests, mounted in a forked test
// process only: it enters a mount namespace of its own first, so nothing it
// mounts shows outside and everything goes when the process ends.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvat_test {

// Exit code of a child that found no way to mount a small file system.
constexpr int kNoSmallFileSystem = 77;

// Exit code that inChildWithin gives a child it killed when its time was up.
constexpr int kChildHung = -2;

// Runs `child` in a forked process and returns its exit code (-1 when a
// signal ended it, such as SIGBUS), or kChildHung when it did not end within
// `limit` (it is killed then).
inline int inChildWithin(const std::function<int()>& child, std::optional<std::chrono::milliseconds> limit) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = child();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (!limit) {
    waitpid(pid, &status, 0);
  } else {
    const auto end = std::chrono::steady_clock::now() + *limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return kChildHung;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `child` in a forked process and returns its exit code (-1 when a
// signal ended it, such as SIGBUS).
inline int inChild(const std::function<int()>& child) { return inChildWithin(child, std::nullopt); }

// A mount namespace of this process's own (in a user namespace when not root).
inline bool enterPrivateMountNamespace() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A tmpfs of `size` (for example "256k") at `at`.
inline bool mountSmallTmpfs(const std::string& at, const std::string& size = "256k") {
  if (!enterPrivateMountNamespace()) return false;
  return mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// A btrfs of 64 MB (data and metadata mixed, as on a small disk) made in the
// image file `image` and loop-mounted at `at`. False without mkfs.btrfs or
// where loop devices cannot be mounted (not root).
inline bool mountSmallBtrfs(const std::string& image, const std::string& at) {
  if (!std::filesystem::exists("/usr/sbin/mkfs.btrfs") && !std::filesystem::exists("/sbin/mkfs.btrfs")) return false;
  if (!enterPrivateMountNamespace()) return false;
  {
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 64u << 20);
  }
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin ";
  if (std::system((path + "mkfs.btrfs -q -f --mixed " + quoted(image) + " >/dev/null 2>&1").c_str()) != 0) return false;
  return std::system((path + "mount -o loop " + quoted(image) + " " + quoted(at) + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes the file `path` until the file system holds no byte more, then
// syncs it.
inline void fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  off_t at = 0;
  for (size_t size : {block.size(), size_t{4096}, size_t{512}, size_t{1}}) {
    while (true) {
      ssize_t n = ::pwrite(fd, block.data(), size, at);
      if (n <= 0) break;
      at += n;
    }
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace zelvat_test
