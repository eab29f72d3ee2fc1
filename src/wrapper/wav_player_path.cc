#include "wav_player_path.h"

#include <bctoolbox/vfs.h>

#include <cstring>
#include <string_view>

#include "redirects/redirected_calls.h"

namespace pjw {
namespace {

// Appended to the memory file's path; no real file has such a name (a
// /proc/self/fd entry of ours is no directory).
constexpr std::string_view kSuffix = "/pjw-memory.wav";
constexpr std::string_view kFdPrefix = "/proc/self/fd/";

bctbx_vfs_file_t* openForPlayer(bctbx_vfs_t* vfs, const char* name, int flags) {
  const std::string_view text = name ? name : "";
  if (text.size() > kFdPrefix.size() + kSuffix.size() && text.starts_with(kFdPrefix) && text.ends_with(kSuffix)) {
    const std::string path(text.substr(0, text.size() - kSuffix.size()));
    return bctbx_file_open2(vfs, path.c_str(), flags);
  }
  return bctbx_file_open2(vfs, name, flags);
}

bool redirectInstalled() {
  static const bool installed =
      redirectGroup(RedirectGroup::wavPlayer, {{"bctbx_file_open2", reinterpret_cast<void*>(&openForPlayer)}});
  return installed;
}

}  // namespace

std::string wavPlayerPath(const MemoryFile& file) {
  if (!file.valid() || !redirectInstalled()) return {};
  return file.path() + std::string(kSuffix);
}

}  // namespace pjw
