#include "config/yaml_map.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "helper/number_text.h"
#include "logging/logger.h"

namespace {

const logging::Logger kLog("config");

bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( "." digits | digits ( "." digits? )? ) ( [eE] [-+]? digits )?
bool isFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracDigits = i > fracStart;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == expStart) return false;
  }
  return i == s.size();
}

// A plain scalar as YAML 1.2's core schema types it; checked by hand, in
// one pass, since documents come from peers.
Json plainScalar(const std::string& s) {
  if (isNullText(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  auto integer = [&](std::string_view digits, int base, bool negative) -> Json {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return s;  // too large: keep the text
    return negative ? -v : v;
  };
  std::string_view view(s);
  std::string_view unsignedPart = (s[0] == '-' || s[0] == '+') ? view.substr(1) : view;
  if (allOf(unsignedPart, isDigit)) return integer(unsignedPart, 10, s[0] == '-');
  if (view.starts_with("0o") && allOf(view.substr(2), isOctal)) return integer(view.substr(2), 8, false);
  if (view.starts_with("0x") && allOf(view.substr(2), isHex)) return integer(view.substr(2), 16, false);
  if (isFloat(view)) {
    if (auto d = helper::parseDecimal(view); d && std::isfinite(*d)) return *d;
  }
  // Infinities and NaN (".inf", ".nan") do not fit Json; they stay texts.
  return s;
}

// A scalar with its tag: "?" marks a plain scalar, "!" a quoted one; an
// explicit core-schema tag (!!str, !!int, ...) decides itself.
Json scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return plainScalar(text);
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool") {
    return plainScalar(text);
  }
  return text;
}

// Flow collections are scanned whole before yaml-cpp hands out their first
// event, at some 500 bytes a token: a 2 MB flow nested a million levels deep
// took 290 MiB before any count could see it. Each flow collection, and each
// of its entries after the first, needs a '[', '{' or ','; a document with
// more of them than its entries allow (2 per entry, 1 for the top) is beyond
// the limits, whatever yaml-cpp would make of it. Texts holding many of them
// count as well: real documents have a handful.
void checkFlowIndicators(std::string_view text, const YamlMapLimits& limits) {
  const std::size_t allowed = 2 * limits.maxEntries + 1;
  std::size_t seen = 0;
  for (char c : text) {
    if (c != '[' && c != '{' && c != ',') continue;
    if (++seen > allowed) {
      throw YamlLimitError("more than " + std::to_string(allowed) + " flow indicators ('[', '{', ',')");
    }
  }
}

// Counts the parser's events against the limits and throws at the first one
// too many, before anything is built. Entries are counted as the converter
// below makes them: list items and map values, an alias with the entries of
// what it names.
class LimitCounter : public YAML::EventHandler {
 public:
  explicit LimitCounter(const YamlMapLimits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    leaf(anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (begin()) {
      auto it = anchored_.find(anchor);
      add(it == anchored_.end() ? 0 : it->second);
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor, false);
  }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor, true);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

 private:
  struct Collection {
    bool map = false;
    std::size_t nodes = 0;  // keys and values of a map, items of a list
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::uint64_t entriesBefore = 0;
  };

  // A node starts in the open collection; false for a map's key, which is no
  // entry of its own.
  bool begin() {
    if (open_.empty()) return true;  // the top, counted as nothing
    Collection& parent = open_.back();
    const bool key = parent.map && parent.nodes % 2 == 0;
    ++parent.nodes;
    if (key && parent.nodes / 2 + 1 > limits_.maxKeysPerMap) {
      throw YamlLimitError("a map with more than " + std::to_string(limits_.maxKeysPerMap) + " keys");
    }
    if (!key) add(1);
    return !key;
  }
  void add(std::uint64_t entries) {
    // Each addition is at most the limit, so the sum cannot wrap.
    entries_ += entries;
    if (entries_ > limits_.maxEntries) {
      throw YamlLimitError("more than " + std::to_string(limits_.maxEntries) + " entries");
    }
  }
  void leaf(YAML::anchor_t anchor) {
    begin();
    if (anchor != YAML::NullAnchor) anchored_[anchor] = 0;
  }
  void open(YAML::anchor_t anchor, bool map) {
    begin();
    if (open_.size() >= limits_.maxDepth) {
      throw YamlLimitError("nesting deeper than " + std::to_string(limits_.maxDepth));
    }
    open_.push_back({map, 0, anchor, entries_});
  }
  void close() {
    const Collection done = open_.back();
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) anchored_[done.anchor] = entries_ - done.entriesBefore;
  }

  const YamlMapLimits& limits_;
  std::vector<Collection> open_;
  // The entries inside each anchored node, for its aliases.
  std::unordered_map<YAML::anchor_t, std::uint64_t> anchored_;
  std::uint64_t entries_ = 0;
};

// Builds the value of a tree that LimitCounter has passed: its depth and
// size are bounded.
Json convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar(node);
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) list.push_back(convert(item));
      return list;
    }
    case YAML::NodeType::Map: {
      Json map = Json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() && !entry.first.IsNull()) throw YamlError("map key is no scalar");
        std::string key = entry.first.IsNull() ? "null" : entry.first.Scalar();
        // Appended unsearched; a repeated key is resolved once at the end.
        helper::appendMember(map, std::move(key), convert(entry.second));
      }
      helper::dropRepeatedKeys(map);
      return map;
    }
  }
  return nullptr;
}

}  // namespace

Json readYaml(std::string_view text, const YamlMapLimits& limits) {
  if (text.size() > limits.maxInputBytes) {
    throw YamlLimitError("document too large: " + std::to_string(text.size()) + " bytes");
  }
  checkFlowIndicators(text, limits);
  const std::string copy(text);
  YAML::Node root;
  try {
    std::istringstream in(copy);
    YAML::Parser parser(in);
    LimitCounter counter(limits);
    parser.HandleNextDocument(counter);
    root = YAML::Load(copy);
  } catch (const YAML::Exception& e) {
    throw YamlError(std::string("not a YAML document: ") + e.what());
  }
  return convert(root);
}

std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits) {
  try {
    return readYaml(text, limits);
  } catch (const std::exception& e) {
    kLog.warning("could not read YAML document", e.what());
    return std::nullopt;
  }
}
