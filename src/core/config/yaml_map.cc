#include "config/yaml_map.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/storable_texts.h"
#include "helper/number_text.h"
#include "helper/string_utils.h"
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

// How a scalar is read, from its tag: "?" marks a plain scalar, typed as
// the core schema says, "!" a quoted one, which stays a text; an explicit
// core-schema tag (!!str, !!int, ...) decides itself.
enum class Typing : std::uint8_t { plain, null, text };

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Typing typingOf(const std::string& tag) {
  if (tag == "?") return Typing::plain;
  if (tag == "tag:yaml.org,2002:null") return Typing::null;
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool") {
    return Typing::plain;
  }
  return Typing::text;
}

// The settings hold texts, numbers, truth values, maps and lists: the tags
// of YAML's core schema and none. Any other tag names a value that YAML
// readers make into something else (!!binary bytes, !!timestamp a date,
// !!set, !!omap and !!pairs other collections, a local "!name" whatever its
// reader wants): taken as a text, map or list it would be stored as what it
// is not, so it is refused.
void refuseForeignTag(const std::string& tag, bool collection) {
  if (tag == "?" || tag == "!") return;
  if (tag.starts_with(kCoreTag)) {
    const std::string_view name = std::string_view(tag).substr(kCoreTag.size());
    const bool known = collection ? (name == "map" || name == "seq")
                                  : (name == "str" || name == "int" || name == "float" || name == "bool" ||
                                     name == "null");
    if (known) return;
  }
  constexpr std::size_t kShown = 64;
  std::string shown = tag.starts_with(kCoreTag) ? "!!" + tag.substr(kCoreTag.size()) : tag;
  if (shown.size() > kShown) shown = cutBetweenCharacters(std::move(shown), kShown) + "...";
  throw YamlError("a tag the settings do not read: " + shown +
                  " (only !!str, !!int, !!float, !!bool, !!null, !!map and !!seq)");
}

// A core tag names the type of its value: a value of another type
// (`!!int abc`, `!!bool 5`, `!!map` on a list) is no value of that tag, and
// YAML readers refuse it as well; taken as what it is it would be stored as
// what the document says it is not.
void refuseMisfitTag(const std::string& tag, std::string_view node, bool fits) {
  if (fits) return;
  throw YamlError("a " + std::string(node) + " tagged !!" + tag.substr(kCoreTag.size()) + " that is none");
}

void refuseMisfitScalar(const std::string& tag, const std::string& value) {
  if (!tag.starts_with(kCoreTag)) return;
  const std::string_view name = std::string_view(tag).substr(kCoreTag.size());
  if (name == "null") return refuseMisfitTag(tag, "text", isNullText(value));
  if (name == "int") return refuseMisfitTag(tag, "text", plainScalar(value).is_number_integer());
  if (name == "float") return refuseMisfitTag(tag, "text", plainScalar(value).is_number());
  if (name == "bool") return refuseMisfitTag(tag, "text", plainScalar(value).is_boolean());
}

void refuseMisfitCollection(const std::string& tag, bool map) {
  if (!tag.starts_with(kCoreTag)) return;
  const std::string_view name = std::string_view(tag).substr(kCoreTag.size());
  refuseMisfitTag(tag, map ? "map" : "list", name == (map ? "map" : "seq"));
}

// Flow collections are scanned whole before yaml-cpp hands out their first
// event, at some 500 bytes a token: a 2 MB flow nested a million levels deep
// took 290 MiB before any count could see it. Each flow collection, and each
// of its entries after the first, needs a '[', '{' or ','; a document with
// more of them than its entries allow (2 per entry, 1 for the top) is beyond
// the limits, whatever yaml-cpp would make of it. Quoted scalars, anchors,
// tags and aliases are tokens of their own without any of them (a flow of a
// million '""' took 95 MB before yaml-cpp found it no YAML, "!a !a ..." and
// "&a &a ..." as much): each '"', '\'', '!', '&' and '*' where a token can
// begin (at the start, after white space, a flow indicator or a quote) counts
// with the same allowance. Texts holding many of either count as well: real
// documents have a handful.
bool beginsToken(char c) { return c == '"' || c == '\'' || c == '!' || c == '&' || c == '*'; }

bool endsToken(char c) { return std::string_view(" \t\n\r[]{},\"'").find(c) != std::string_view::npos; }

// A directive ("%YAML", "%TAG") changes how yaml-cpp reads what follows (a
// tag prefix is copied into every node that names it: a 1 MB prefix named
// by 2,000 tags took 30 s); the documents read here never need one, so it is
// refused before the parser sees the text. A directive stands in a
// document's prologue: a line starting with '%' before the document's first
// content, or after a "..." that ends a document. Once content began, a '%'
// at the start of a line is text of a scalar ('note: "50\n%"' is "50 %"),
// or, where yaml-cpp takes it for a directive, the start of a second
// document, which the reader refuses at its start, before any node of it.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isDocumentEnd(std::string_view line) {
  return line.starts_with("...") && (line.size() == 3 || isBlank(line[3]));
}

void refuseDirectives(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  bool prologue = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!prologue) {
      prologue = isDocumentEnd(line);
      continue;
    }
    if (line.starts_with('%')) throw YamlLimitError("a directive ('%' at the start of a line before the content)");
    const std::size_t first = line.find_first_not_of(" \t");
    // Blank lines, comments and the end of a document keep it open.
    prologue = first == std::string_view::npos || line[first] == '#' || isDocumentEnd(line);
  }
}

void checkTokenCounts(std::string_view text, const YamlMapLimits& limits) {
  const std::size_t allowed = 2 * limits.maxEntries + 1;
  std::size_t indicators = 0;
  std::size_t starts = 0;
  char before = '\n';
  for (char c : text) {
    if (c == '[' || c == '{' || c == ',') {
      if (++indicators > allowed) {
        throw YamlLimitError("more than " + std::to_string(allowed) + " flow indicators ('[', '{', ',')");
      }
    } else if (beginsToken(c) && endsToken(before)) {
      if (++starts > allowed) {
        throw YamlLimitError("more than " + std::to_string(allowed) + " quoted scalars, anchors, tags and aliases");
      }
    }
    before = c;
  }
}

// One event of the parser as the reader keeps it. An alias keeps the span
// of events of the node it names, which the builder reads again in its
// place: the document is never held as a tree of shared nodes.
struct Event {
  enum class Kind : std::uint8_t { null, scalar, list, map, end, alias };
  Kind kind = Kind::null;
  Typing typing = Typing::text;
  std::string text;
  std::size_t from = 0;  // alias: the first event of the named node
  std::size_t to = 0;    // alias: one past its last event

  static Event of(Kind kind) {
    Event event;
    event.kind = kind;
    return event;
  }
  static Event scalar(Typing typing, std::string text) {
    Event event = of(Kind::scalar);
    event.typing = typing;
    event.text = std::move(text);
    return event;
  }
  static Event alias(std::size_t from, std::size_t to) {
    Event event = of(Kind::alias);
    event.from = from;
    event.to = to;
    return event;
  }
};

// Refuses a document after the first at its start: one settings document
// is one YAML document, a bound like the others.
class SecondDocumentRefusal : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override { throw YamlLimitError("a stream of more than one document"); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapEnd() override {}
};

// What a node holds once its aliases are expanded.
struct Totals {
  std::uint64_t entries = 0;  // map values and list items inside it
  std::uint64_t bytes = 0;    // bytes of its keys' and scalars' texts
  std::size_t levels = 0;     // maps and lists nested in it, itself included
};

// Keeps the parser's events and checks each one against the limits as it
// comes, throwing at the first one too many, before any value is built.
// Entries, texts and nesting are counted as the builder below makes them:
// an alias, also one that a merge key ("<<") names, counts everything the
// node it names holds, from that node's totals kept when it closed. An alias
// inside the collection it names (which would hold itself) is refused.
class BoundedRecorder : public YAML::EventHandler {
 public:
  BoundedRecorder(const YamlMapLimits& limits, std::vector<Event>& events) : limits_(limits), events_(events) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, Event::of(Event::Kind::null)); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    refuseForeignTag(tag, false);
    refuseMisfitScalar(tag, value);
    leaf(anchor, Event::scalar(typingOf(tag), value));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchored_.find(anchor);
    if (it == anchored_.end()) throw YamlError("an alias to an unknown anchor");
    const Anchored named = it->second;
    if (named.open) throw YamlLimitError("an alias inside the collection it names");
    if (begin() && named.collection) throw YamlError("map key is no scalar");
    if (open_.size() + named.totals.levels > limits_.maxDepth) throw deeperThanTheLimit();
    add(named.totals.entries, named.totals.bytes);
    nested(named.totals.levels);
    events_.push_back(Event::alias(named.from, named.to));
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    refuseForeignTag(tag, true);
    refuseMisfitCollection(tag, false);
    open(anchor, false);
  }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    refuseForeignTag(tag, true);
    refuseMisfitCollection(tag, true);
    open(anchor, true);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

 private:
  struct Collection {
    bool map = false;
    std::size_t nodes = 0;  // keys and values of a map, items of a list
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::size_t from = 0;  // its first event
    Totals before;         // the document's totals when it opened
    std::size_t levelsInside = 0;
  };
  struct Anchored {
    std::size_t from = 0;
    std::size_t to = 0;
    Totals totals;
    bool collection = false;
    bool open = false;
  };

  // A node starts in the open collection; true for a map's key, which is no
  // entry of its own.
  bool begin() {
    if (open_.empty()) return false;  // the top, counted as nothing
    Collection& parent = open_.back();
    const bool key = parent.map && parent.nodes % 2 == 0;
    ++parent.nodes;
    if (key && parent.nodes / 2 + 1 > limits_.maxKeysPerMap) {
      throw YamlLimitError("a map with more than " + std::to_string(limits_.maxKeysPerMap) + " keys");
    }
    if (!key) add(1, 0);
    return key;
  }
  void add(std::uint64_t entries, std::uint64_t bytes) {
    // Each addition is at most the limit, so the sums cannot wrap.
    count_.entries += entries;
    if (count_.entries > limits_.maxEntries) {
      throw YamlLimitError("more than " + std::to_string(limits_.maxEntries) + " entries");
    }
    count_.bytes += bytes;
    if (count_.bytes > limits_.maxInputBytes) {
      throw YamlLimitError("texts of more than " + std::to_string(limits_.maxInputBytes) + " bytes");
    }
  }
  YamlLimitError deeperThanTheLimit() const {
    return YamlLimitError("nesting deeper than " + std::to_string(limits_.maxDepth));
  }
  void nested(std::size_t levels) {
    if (!open_.empty()) open_.back().levelsInside = std::max(open_.back().levelsInside, levels);
  }
  void leaf(YAML::anchor_t anchor, Event event) {
    begin();
    add(0, event.text.size());
    if (anchor != YAML::NullAnchor) {
      Anchored& named = anchored_[anchor] = Anchored();
      named.from = events_.size();
      named.to = events_.size() + 1;
      named.totals.bytes = event.text.size();
    }
    events_.push_back(std::move(event));
  }
  void open(YAML::anchor_t anchor, bool map) {
    if (begin()) throw YamlError("map key is no scalar");
    if (open_.size() >= limits_.maxDepth) throw deeperThanTheLimit();
    Collection& opened = open_.emplace_back();
    opened.map = map;
    opened.anchor = anchor;
    opened.from = events_.size();
    opened.before = count_;
    if (anchor != YAML::NullAnchor) {
      Anchored& named = anchored_[anchor] = Anchored();
      named.collection = true;
      named.open = true;
    }
    events_.push_back(Event::of(map ? Event::Kind::map : Event::Kind::list));
  }
  void close() {
    const Collection done = open_.back();
    open_.pop_back();
    events_.push_back(Event::of(Event::Kind::end));
    const std::size_t levels = done.levelsInside + 1;
    nested(levels);
    if (done.anchor == YAML::NullAnchor) return;
    Anchored& named = anchored_[done.anchor];
    named.from = done.from;
    named.to = events_.size();
    named.totals = {count_.entries - done.before.entries, count_.bytes - done.before.bytes, levels};
    named.open = false;
  }

  const YamlMapLimits& limits_;
  std::vector<Event>& events_;
  std::vector<Collection> open_;
  // Each anchor's node: its events and totals, for its aliases. An anchor
  // named again names the new node from then on (the parser gives it a new
  // number).
  std::unordered_map<YAML::anchor_t, Anchored> anchored_;
  Totals count_;
};

Json valueOf(const Event& event) {
  if (event.kind == Event::Kind::null || event.typing == Typing::null) return nullptr;
  if (event.typing == Typing::plain) return plainScalar(event.text);
  return event.text;
}

bool isMergeKey(const Event& event) {
  return event.kind == Event::Kind::scalar && event.typing == Typing::plain && event.text == "<<";
}

// YAML's merge key: the map a plain "<<" names, or each map of the list it
// names, gives its entries to the map holding the key, each where that map
// has no entry of its own, an earlier map of a list before a later one. The
// entries are moved, never copied (what the key names was counted where it
// was read); a map that then has more keys than a map may have is refused.
void mergeNamedMaps(Json& map, const std::vector<std::size_t>& mergeKeys, const YamlMapLimits& limits) {
  using Entries = Json::object_t::Container;
  Entries& entries = map.get_ref<Json::object_t&>();
  auto noMap = [] { return YamlError("a merge key ('<<') that names no map or list of maps"); };
  // A repeated key takes its last value: the merged entries go first, a
  // list's maps from its last to its first, then the map's own.
  Entries merged;
  for (std::size_t at : mergeKeys) {
    Json& named = entries[at].second;
    std::vector<Json*> maps;
    if (named.is_object()) {
      maps.push_back(&named);
    } else if (named.is_array()) {
      for (auto item = named.rbegin(); item != named.rend(); ++item) {
        if (!item->is_object()) throw noMap();
        maps.push_back(&*item);
      }
    } else {
      throw noMap();
    }
    for (Json* one : maps) {
      for (auto& entry : one->get_ref<Json::object_t&>()) merged.emplace_back(std::move(entry));
    }
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (next < mergeKeys.size() && mergeKeys[next] == i) {
      ++next;
      continue;
    }
    merged.emplace_back(std::move(entries[i]));
  }
  entries = std::move(merged);
  helper::dropRepeatedKeys(map);
  if (entries.size() > limits.maxKeysPerMap) {
    throw YamlLimitError("a map with more than " + std::to_string(limits.maxKeysPerMap) + " keys once merged");
  }
}

// Builds the value of events that BoundedRecorder has passed, without
// recursion: an alias reads the span of the node it names again in its
// place, within the totals already counted.
Json build(const std::vector<Event>& events, const YamlMapLimits& limits) {
  Json root;
  struct OpenValue {
    Json* value;
    std::optional<std::string> key;  // a map's key that waits for its value
    bool mergeKey = false;           // that key is a merge key
    std::vector<std::size_t> mergeKeys = {};  // where the map's merge keys are
  };
  std::vector<OpenValue> open;
  // An open value's children are only added while it is the innermost one,
  // so the pointers to open values stay valid.
  auto place = [&](Json value) -> Json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    OpenValue& parent = open.back();
    if (parent.value->is_array()) {
      auto& list = parent.value->get_ref<Json::array_t&>();
      list.push_back(std::move(value));
      return &list.back();
    }
    // Appended unsearched; a repeated key is resolved once, at the map's end.
    Json::object_t::Container& entries = parent.value->get_ref<Json::object_t&>();
    if (parent.mergeKey) parent.mergeKeys.push_back(entries.size());
    entries.emplace_back(std::move(*parent.key), std::move(value));
    parent.key.reset();
    parent.mergeKey = false;
    return &entries.back().second;
  };
  std::vector<std::pair<std::size_t, std::size_t>> spans = {{0, events.size()}};
  while (!spans.empty()) {
    if (spans.back().first == spans.back().second) {
      spans.pop_back();
      continue;
    }
    const Event& event = events[spans.back().first++];
    switch (event.kind) {
      case Event::Kind::alias:
        spans.emplace_back(event.from, event.to);
        break;
      case Event::Kind::null:
      case Event::Kind::scalar:
        if (!open.empty() && open.back().value->is_object() && !open.back().key) {
          open.back().key = event.kind == Event::Kind::null ? "null" : event.text;
          open.back().mergeKey = isMergeKey(event);
        } else {
          place(valueOf(event));
        }
        break;
      case Event::Kind::list:
      case Event::Kind::map:
        open.push_back({place(event.kind == Event::Kind::map ? Json::object() : Json::array()), std::nullopt});
        break;
      case Event::Kind::end:
        if (open.back().mergeKeys.empty()) {
          helper::dropRepeatedKeys(*open.back().value);
        } else {
          mergeNamedMaps(*open.back().value, open.back().mergeKeys, limits);
        }
        open.pop_back();
        break;
    }
  }
  return root;
}

}  // namespace

Json readYaml(std::string_view text, const YamlMapLimits& limits) {
  if (text.size() > limits.maxInputBytes) {
    throw YamlLimitError("document too large: " + std::to_string(text.size()) + " bytes");
  }
  // yaml-cpp hands bytes that are no UTF-8 on into its texts, and every
  // later use of the value (printing, a field read from a list) would fail;
  // it reads NUL bytes as UTF-16.
  if (!helper::StringUtils::isUtf8Text(text)) throw YamlError("not a YAML document: not UTF-8 text");
  refuseDirectives(text);
  checkTokenCounts(text, limits);
  std::vector<Event> events;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    BoundedRecorder recorder(limits, events);
    parser.HandleNextDocument(recorder);
    // A stream of several documents would otherwise be read as its first
    // one, the others dropped unseen. The next document is refused at its
    // start, before any of it is read.
    SecondDocumentRefusal refusal;
    parser.HandleNextDocument(refusal);
  } catch (const YAML::Exception& e) {
    throw YamlError(std::string("not a YAML document: ") + e.what());
  }
  return build(events, limits);
}

std::optional<Json> yamlToMap(std::string_view text, const YamlMapLimits& limits) {
  try {
    return readYaml(text, limits);
  } catch (const std::exception& e) {
    kLog.warning("could not read YAML document", e.what());
    return std::nullopt;
  }
}
