/*
 * Resolves the data and cache folders from the environment, creates them on demand and decodes
 * character references in stored text. getBasePath joins the platform folder, the fixed subfolder
 * and the optional part, has ensureDirsExists make that folder, and only then appends the file
 * name, without creating the file. When a cache folder cannot be made, the same request runs again
 * for the data folder, whose failure reaches the caller. The decoder is independent of this and
 * works in one pass from left to right.
 */
#include "helper/path_helper.h"

#include <glib.h>

#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/logger.h"

namespace fs = std::filesystem;

namespace {
const logging::Logger kLog("pathHelper");
constexpr const char* kFolder = "softphone";

// Read from the environment each time (GLib caches its answer for the
// process, which would pin tests and the user to the first value).
std::string platformDir(PathType type) {
  const char* variable = type == PathType::appFiles ? "XDG_DATA_HOME" : "XDG_CACHE_HOME";
  const char* value = g_getenv(variable);
  // A relative value counts as unset, so the result does not depend on the working directory.
  if (value && g_path_is_absolute(value)) return value;
  fs::path home = g_get_home_dir();
  if (const char* h = g_getenv("HOME"); h && g_path_is_absolute(h)) home = h;
  return (type == PathType::appFiles ? home / ".local" / "share" : home / ".cache").string();
}

const std::unordered_map<std::string_view, std::string_view>& entities() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
#include "helper/html_entities.inc"
  };
  return table;
}

void appendCodePoint(std::string& out, unsigned long cp) {
  // Invalid code points become U+FFFD, as browsers do.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  // g_unichar_to_utf8 writes up to six bytes and no terminator, so the append must use the length
  // it returns.
  char buf[6];
  gint len = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
  out.append(buf, static_cast<size_t>(len));
}
}  // namespace

void ensureDirsExists(const std::string& path) {
  // Folders made here hold call logs, messages and logs: the user's alone.
  std::vector<fs::path> missing;
  // The walk goes up to the first existing parent and must run before create_directories, since
  // afterwards new folders cannot be told from old ones. Folders that were already there keep
  // their permissions.
  for (fs::path p = path; !p.empty() && !fs::exists(p); p = p.parent_path()) missing.push_back(p);
  fs::create_directories(path);
  for (const auto& p : missing) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

std::string getBasePath(PathType pathType, const std::optional<std::string>& part,
                        const std::optional<std::string>& filename) {
  fs::path folder = fs::path(platformDir(pathType)) / kFolder;
  if (part) folder /= *part;
  try {
    ensureDirsExists(folder.string());
  } catch (const std::exception& e) {
    kLog.info(std::string("getBasePath: ensureDirsExists failed: ") + e.what());
    // The second call passes appFiles, which rethrows on failure, so the recursion goes one level
    // deep at most.
    if (pathType == PathType::cachedFiles) return getBasePath(PathType::appFiles, part, filename);
    throw;
  }
  return filename ? (folder / *filename).string() : folder.string();
}

std::string pathFromZelvat(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    size_t semi = text.find(';', i);
    // The limit of 12 leaves at most ten decimal digits, or nine hexadecimal ones after the x,
    // which std::stoul can hold in a 64-bit unsigned long.
    if (i + 1 < text.size() && text[i + 1] == '#' && semi != std::string::npos && semi - i <= 12) {
      std::string digits = text.substr(i + 2, semi - i - 2);
      bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
      if (hex) digits = digits.substr(1);
      const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
      if (!digits.empty() && digits.find_first_not_of(allowed) == std::string::npos) {
        appendCodePoint(out, std::stoul(digits, nullptr, hex ? 16 : 10));
        i = semi + 1;
        continue;
      }
    } else if (semi != std::string::npos && semi - i <= 40) {
      // The key keeps the semicolon but not the ampersand: "&amp;" is looked up as "amp;".
      auto it = entities().find(std::string_view(text).substr(i + 1, semi - i));
      if (it != entities().end()) {
        out += it->second;
        // Going on behind the semicolon keeps decoded text from being decoded again: "&amp;lt;"
        // becomes "&lt;" and stays so.
        i = semi + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}
