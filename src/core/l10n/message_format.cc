/*
 * Parses a message pattern once into a tree of nodes and renders that tree for each set of
 * arguments. The constructor runs Parser, which turns parameter names into positions and throws
 * std::invalid_argument on a malformed pattern. format() then lets append() walk the tree
 * recursively into one string, choosing a case at each select or plural, with pluralCategory()
 * supplying the language's plural form. Arguments are matched by position, so they must come in
 * the order of the names given to the constructor.
 */
#include "l10n/message_format.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "helper/shown_text.h"

namespace l10n {

std::string argText(const MessageArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&arg)) return std::to_string(*i);
  // These words double as case keys when a select is made on a truth value.
  return std::get<bool>(arg) ? "true" : "false";
}

// A recursive descent parser: sequence() and argument() call each other, and pos_ is the next
// unread character. It holds a view and a reference to the constructor's arguments, so it must not
// outlive them.
class MessageFormat::Parser {
 public:
  Parser(std::string_view pattern, const std::vector<std::string>& names) : p_(pattern), names_(names) {}

  Sequence parseAll() {
    Sequence seq = sequence(false);
    return seq;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("message pattern: " + what + " at " + std::to_string(pos_));
  }
  bool atEnd() const { return pos_ >= p_.size(); }
  void skipSpace() {
    while (!atEnd() && (p_[pos_] == ' ' || p_[pos_] == '\t' || p_[pos_] == '\n')) ++pos_;
  }
  std::string word() {
    std::size_t start = pos_;
    while (!atEnd()) {
      char c = p_[pos_];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) break;
      ++pos_;
    }
    if (start == pos_) fail("name expected");
    return std::string(p_.substr(start, pos_ - start));
  }
  void expect(char c) {
    skipSpace();
    if (atEnd() || p_[pos_] != c) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  // Reads up to the closing brace of a case (nested) or to the end.
  Sequence sequence(bool nested) {
    Sequence seq;
    std::string literal;
    // Turns the gathered text into a literal node. Empty text adds none, so "{a}{b}" gives two
    // nodes.
    auto flush = [&] {
      if (!literal.empty()) {
        Node n;
        n.text = std::move(literal);
        seq.push_back(std::move(n));
        literal.clear();
      }
    };
    while (!atEnd()) {
      char c = p_[pos_];
      if (c == '}') {
        if (!nested) fail("unbalanced '}'");
        // Returns with pos_ still on the brace; argument() steps over it.
        flush();
        return seq;
      }
      if (c == '{') {
        ++pos_;
        flush();
        seq.push_back(argument());
      } else {
        // There is no escape syntax: an apostrophe is ordinary text, and a literal brace cannot be
        // written.
        literal += c;
        ++pos_;
      }
    }
    if (nested) fail("unterminated case");
    flush();
    return seq;
  }

  Node argument() {
    // Bounds the nesting so that a hostile pattern cannot exhaust the stack.
    if (++depth_ > kMaxDepth) fail("nested too deeply");
    skipSpace();
    std::string name = word();
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) fail("unknown parameter '" + name + "'");
    Node node;
    // The position replaces the name, so rendering needs no name lookup.
    node.arg = static_cast<std::size_t>(it - names_.begin());
    skipSpace();
    if (!atEnd() && p_[pos_] == '}') {
      ++pos_;
      node.kind = Node::Kind::value;
      --depth_;
      return node;
    }
    expect(',');
    skipSpace();
    std::string kind = word();
    if (kind == "select") {
      node.kind = Node::Kind::select;
    } else if (kind == "plural") {
      node.kind = Node::Kind::plural;
    } else {
      fail("unknown argument kind '" + kind + "'");
    }
    expect(',');
    bool hasOther = false;
    for (;;) {
      skipSpace();
      if (atEnd()) fail("unterminated argument");
      if (p_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::string key = word();
      // Select keys are free, plural keys are not. A form such as "=0" already fails in word(),
      // which does not accept '='.
      if (node.kind == Node::Kind::plural && key != "zero" && key != "one" && key != "two" && key != "few" &&
          key != "many" && key != "other") {
        fail("unknown plural form '" + key + "'");
      }
      hasOther = hasOther || key == "other";
      expect('{');
      // Spaces inside the case's braces belong to its text; those before the opening brace were
      // skipped.
      Sequence body = sequence(true);
      ++pos_;  // the case's closing brace
      node.cases.emplace_back(std::move(key), std::move(body));
    }
    // append() relies on this check when it dereferences the chosen case.
    if (!hasOther) fail("The 'other' case must be specified");
    --depth_;
    return node;
  }

  // Sixteen arguments may be nested in each other; the seventeenth fails.
  static constexpr int kMaxDepth = 16;
  std::string_view p_;
  const std::vector<std::string>& names_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

MessageFormat::MessageFormat(std::string_view pattern, const std::vector<std::string>& paramNames)
    : root_(Parser(pattern, paramNames).parseAll()) {}

std::string MessageFormat::format(const std::vector<MessageArg>& args, const std::string& pluralLocale) const {
  std::string out;
  append(root_, args, pluralLocale, out);
  return out;
}

void MessageFormat::append(const Sequence& seq, const std::vector<MessageArg>& args, const std::string& pluralLocale,
                           std::string& out) const {
  auto findCase = [](const Node& n, const std::string& key) -> const Sequence* {
    // The parser accepts repeated keys, and the first one wins.
    for (const auto& c : n.cases) {
      if (c.first == key) return &c.second;
    }
    return nullptr;
  };
  for (const Node& node : seq) {
    if (node.kind == Node::Kind::literal) {
      out += node.text;
      continue;
    }
    // Checked when the node is reached, so an argument missing in a case that is not chosen goes
    // unnoticed. Surplus arguments are ignored.
    if (node.arg >= args.size()) throw std::invalid_argument("message argument missing");
    const MessageArg& arg = args[node.arg];
    if (node.kind == Node::Kind::value) {
      // A name from outside with a right-to-left override would turn the
      // rest of the message round.
      out += helper::insertedText(argText(arg));
      continue;
    }
    const Sequence* chosen = nullptr;
    if (node.kind == Node::Kind::select) {
      std::string choice = argText(arg);
      chosen = findCase(node, choice);
      if (!chosen) {
        // Enumeration values print as "Type.value"; their name is the case key.
        auto dot = choice.rfind('.');
        // "CallState.ringing" is first tried whole and then as "ringing".
        if (dot != std::string::npos) chosen = findCase(node, choice.substr(dot + 1));
      }
    } else {
      const auto* count = std::get_if<std::int64_t>(&arg);
      if (!count) throw std::invalid_argument("plural count is not an integer");
      // The forms for 0, 1 and 2 go before the language's rules: English 0 takes a "zero" case if
      // there is one, although its category is "other". Without such a case the category decides.
      if (*count == 0) chosen = findCase(node, "zero");
      if (*count == 1) chosen = findCase(node, "one");
      if (*count == 2) chosen = findCase(node, "two");
      if (!chosen) chosen = findCase(node, pluralCategory(pluralLocale, *count));
    }
    if (!chosen) chosen = findCase(node, "other");
    append(*chosen, args, pluralLocale, out);
  }
}

std::string pluralCategory(const std::string& localeName, std::int64_t count) {
  // ICU rules are built once per worker and language.
  thread_local std::map<std::string, std::unique_ptr<icu::PluralRules>> rulesByLocale;
  auto it = rulesByLocale.find(localeName);
  if (it == rulesByLocale.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(localeName.c_str()), status));
    // The failure is cached as an empty pointer, so this locale answers "other" from then on
    // without asking ICU again.
    if (U_FAILURE(status)) rules.reset();
    it = rulesByLocale.emplace(localeName, std::move(rules)).first;
  }
  if (!it->second) return "other";
  // The category depends on the language: in Russian 21 gives "one", 3 gives "few" and 5 gives
  // "many".
  icu::UnicodeString keyword = it->second->select(static_cast<double>(count));
  std::string result;
  keyword.toUTF8String(result);
  return result;
}

}  // namespace l10n
