#include "helper/version_helper.h"

#include <regex>
#include <stdexcept>
#include <vector>

#include "logging/logger.h"

namespace {
const logging::Logger kLog("VersionHelper");

std::int64_t toInt64(const std::string& digits) {
  // std::stoll throws std::out_of_range when the number does not fit.
  return std::stoll(digits);
}

// The character classes of the version pattern, as the C locale has them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isSeparator(char c) { return c == '-' || c == '/'; }

// Where the numbers of one candidate end and what follows them.
struct Tail {
  bool matches = false;
  std::size_t minorBegin = 0, minorEnd = 0;
  std::size_t patchBegin = 0, patchEnd = 0;  // empty: no patch number
  bool hasSuffix = false;
  std::size_t suffixBegin = 0, suffixEnd = 0;
};

// Reads the text as
//   blanks prefix blanks [-/]? blanks digits "." digits ("." digits)? (blanks [-/] blanks suffix)? blanks
// with the shortest prefix, in one pass: the peer's "Server" header must
// not be able to make this slow (a backtracking regular expression took
// seconds on a name followed by many blanks). Prefix and suffix end at a
// line break, as "." of a regular expression does.
class VersionScanner {
 public:
  explicit VersionScanner(const std::string& text) : t_(text), n_(text.size()), nextNonBlank_(n_ + 1, n_) {
    for (std::size_t i = n_; i-- > 0;) nextNonBlank_[i] = isBlank(t_[i]) ? nextNonBlank_[i + 1] : i;
    std::size_t lastNonBlank = n_;  // n_: all blank
    for (std::size_t i = n_; i-- > 0;) {
      if (!isBlank(t_[i])) {
        lastNonBlank = i;
        break;
      }
    }
    // A suffix reaches to the end or to a line break after which only blanks
    // follow; so it cannot start at or before a line break that precedes the
    // last non-blank character.
    if (lastNonBlank != n_) {
      for (std::size_t i = lastNonBlank; i-- > 0;) {
        if (isLineEnd(t_[i])) {
          suffixFloor_ = i + 1;
          break;
        }
      }
    }
  }

  std::optional<Version> scan() {
    std::size_t begin = nextNonBlank_[0];
    // The start of the numbers only moves forward as the prefix grows, and
    // every start inside one run of digits leaves the same rest behind: each
    // run is examined once.
    std::size_t runFrom = n_, runEnd = n_;
    Tail tail;
    for (std::size_t p = begin; p <= n_; ++p) {
      std::size_t q = nextNonBlank_[p];
      if (q < n_ && isSeparator(t_[q])) q = nextNonBlank_[q + 1];
      if (q < n_ && isDigit(t_[q])) {
        if (q < runFrom || q >= runEnd) {
          runFrom = q;
          runEnd = majorEnd(q);
          tail = tailAfterMajor(runEnd);
        }
        if (tail.matches) return build(begin, p, q, runEnd, tail);
      }
      if (p < n_ && isLineEnd(t_[p])) break;  // the prefix cannot span a line break
    }
    return std::nullopt;
  }

 private:
  std::size_t majorEnd(std::size_t q) const {
    while (q < n_ && isDigit(t_[q])) ++q;
    return q;
  }

  Tail tailAfterMajor(std::size_t i) const {
    Tail tail;
    if (i >= n_ || t_[i] != '.') return tail;
    tail.minorBegin = ++i;
    while (i < n_ && isDigit(t_[i])) ++i;
    tail.minorEnd = i;
    if (tail.minorEnd == tail.minorBegin) return tail;
    if (i + 1 < n_ && t_[i] == '.' && isDigit(t_[i + 1])) {
      tail.patchBegin = ++i;
      while (i < n_ && isDigit(t_[i])) ++i;
      tail.patchEnd = i;
    }
    std::size_t sep = nextNonBlank_[i];
    if (sep < n_ && isSeparator(t_[sep])) {
      std::size_t s = nextNonBlank_[sep + 1];
      if (s >= suffixFloor_) {
        std::size_t e = s;
        while (e < n_ && !isLineEnd(t_[e])) ++e;
        tail.matches = tail.hasSuffix = true;
        tail.suffixBegin = s;
        tail.suffixEnd = e;
        return tail;
      }
    }
    tail.matches = sep == n_;
    return tail;
  }

  Version build(std::size_t begin, std::size_t p, std::size_t q, std::size_t qEnd, const Tail& tail) const {
    Version v;
    if (p > begin) v.prefix = t_.substr(begin, p - begin);
    v.major = toInt64(t_.substr(q, qEnd - q));
    v.minor = toInt64(t_.substr(tail.minorBegin, tail.minorEnd - tail.minorBegin));
    v.patch = 0;
    if (tail.patchEnd > tail.patchBegin) {
      try {
        v.patch = toInt64(t_.substr(tail.patchBegin, tail.patchEnd - tail.patchBegin));
      } catch (const std::out_of_range&) {
        v.patch = 0;
      }
    }
    if (tail.hasSuffix) v.suffix = t_.substr(tail.suffixBegin, tail.suffixEnd - tail.suffixBegin);
    return v;
  }

  const std::string& t_;
  std::size_t n_;
  std::vector<std::size_t> nextNonBlank_;
  std::size_t suffixFloor_ = 0;
};
}  // namespace

Version Version::parse(const std::string& text) {
  // The text can come from a peer; overlong texts are treated as not matching.
  constexpr std::size_t kMaxLength = 1024;
  std::optional<Version> v;
  if (text.size() <= kMaxLength) v = VersionScanner(text).scan();
  if (!v) {
    kLog.info("failure to parse version from: " + text);
    return Version{};
  }
  return *v;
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
