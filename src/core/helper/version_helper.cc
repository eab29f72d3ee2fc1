#include "helper/version_helper.h"

#include <regex>
#include <stdexcept>

#include "logging/logger.h"

namespace {
const logging::Logger kLog("VersionHelper");

std::int64_t toInt64(const std::string& digits) {
  // std::stoll throws std::out_of_range when the number does not fit.
  return std::stoll(digits);
}
}  // namespace

Version Version::parse(const std::string& text) {
  static const std::regex pattern(R"(^\s*(.*?)\s*[-/]?\s*(\d+)\.(\d+)(?:\.(\d+))?(?:\s*[-/]\s*(.*))?\s*$)");
  // The text can come from a peer (a "Server" header); std::regex recurses per
  // character, so overlong texts are treated as not matching.
  constexpr std::size_t kMaxLength = 1024;
  std::smatch m;
  if (text.size() > kMaxLength || !std::regex_match(text, m, pattern)) {
    kLog.info("failure to parse version from: " + text);
    return Version{};
  }
  Version v;
  if (m[1].length() > 0) v.prefix = m[1].str();
  v.major = toInt64(m[2].str());
  v.minor = toInt64(m[3].str());
  if (m[4].matched) {
    try {
      v.patch = toInt64(m[4].str());
    } catch (const std::out_of_range&) {
      v.patch = 0;
    }
  }
  if (m[5].matched) v.suffix = m[5].str();
  return v;
}

Version Version::fromJson(const Json& map) {
  auto intOr = [&](const char* key) -> std::int64_t {
    auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
  };
  auto textOr = [&](const char* key) -> std::optional<std::string> {
    auto it = map.find(key);
    if (it != map.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  Version v;
  v.major = intOr("major");
  v.minor = intOr("minor");
  v.patch = intOr("patch");
  v.prefix = textOr("prefix");
  v.suffix = textOr("suffix");
  return v;
}

Json Version::toJson() const {
  Json j;
  j["major"] = major;
  j["minor"] = minor;
  j["patch"] = patch;
  j["prefix"] = prefix ? Json(*prefix) : Json(nullptr);
  j["suffix"] = suffix ? Json(*suffix) : Json(nullptr);
  return j;
}

std::string Version::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

int Version::compareNumbers(const Other& other) const {
  Version o;
  if (auto* v = std::get_if<Version>(&other)) {
    o = *v;
  } else if (auto* s = std::get_if<std::string>(&other)) {
    o = parse(*s);
  } else {
    kLog.info("version compare type not defined");
    o = Version{0, 0, 0, std::nullopt, std::nullopt};
  }
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  return 0;
}

bool Version::operator>=(const Other& other) const { return compareNumbers(other) >= 0; }
bool Version::operator>(const Other& other) const { return compareNumbers(other) > 0; }
bool Version::operator<=(const Other& other) const { return compareNumbers(other) <= 0; }

std::size_t std::hash<Version>::operator()(const Version& v) const noexcept {
  std::size_t h = std::hash<std::int64_t>()(v.major);
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>()(v.minor));
  mix(std::hash<std::int64_t>()(v.patch));
  mix(std::hash<std::string>()(v.prefix.value_or("\x01")));
  mix(std::hash<std::string>()(v.suffix.value_or("\x01")));
  return h;
}

const std::string& getVersion() {
  static const std::string version = [] {
    static const std::regex pattern(R"(^(\d+\.\d+\.\d+))");
    std::smatch m;
    std::string text = SOFTPHONE_VERSION_TEXT;
    if (std::regex_search(text, m, pattern)) return m[1].str();
    return std::string("uninitialized");
  }();
  return version;
}
