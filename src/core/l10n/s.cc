#include "l10n/s.h"

#include <map>
#include <memory>

#include "l10n/catalog.h"
#include "l10n/locale_name.h"

namespace {

constexpr std::size_t kEnglish = 0;

// The parsed patterns of one language's parameterised texts.
class MessageTable {
 public:
  explicit MessageTable(std::size_t language) : formats_(l10n::catalog::keyCount()) {
    for (std::size_t k = 0; k < formats_.size(); ++k) {
      const l10n::KeyInfo& info = l10n::catalog::key(k);
      const char* pattern = l10n::catalog::text(language, k);
      if (info.paramCount == 0 || pattern == nullptr) continue;
      std::vector<std::string> names(info.paramNames, info.paramNames + info.paramCount);
      formats_[k] = std::make_unique<l10n::MessageFormat>(pattern, names);
    }
  }
  const l10n::MessageFormat& format(std::size_t key) const { return *formats_[key]; }

 private:
  std::vector<std::unique_ptr<l10n::MessageFormat>> formats_;
};

// Everything a worker knows about its language. Workers share nothing here.
struct WorkerTexts {
  std::string currentName;
  // Locale name -> language; absent until the first load that finds a table.
  std::optional<std::map<std::string, std::size_t>> registry;
  // The last current locale name looked up and the language it resolved to.
  std::optional<std::string> cacheName;
  std::optional<std::size_t> cacheLanguage;
  std::vector<std::unique_ptr<MessageTable>> tables;
};

thread_local WorkerTexts tTexts;

const std::vector<std::string>& languageNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < l10n::catalog::languageCount(); ++i) v.emplace_back(l10n::catalog::languageName(i));
    return v;
  }();
  return names;
}

std::optional<std::size_t> languageIndex(const std::string& name) {
  const auto& names = languageNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Registers the table that a locale name chooses; false when there is none.
bool initializeMessages(const std::string& name) {
  auto chosen = l10n::chooseTable(name, languageNames());
  if (!chosen) return false;
  auto& registry = tTexts.registry;
  if (!registry) registry.emplace();
  if (!registry->count(*chosen)) {
    std::string canonical = l10n::canonicalLocaleName(*chosen);
    if (auto table = l10n::chooseTable(canonical, languageNames())) {
      std::size_t language = *languageIndex(*table);
      (*registry)[*chosen] = language;
      (*registry)[canonical] = language;
      tTexts.cacheName.reset();
    }
  }
  return true;
}

// The language whose table answers for the current locale name; English when
// no table was registered for it.
std::size_t currentLanguage() {
  if (tTexts.cacheName != tTexts.currentName) {
    tTexts.cacheLanguage.reset();
    if (tTexts.registry) {
      std::vector<std::string> names;
      for (const auto& entry : *tTexts.registry) names.push_back(entry.first);
      if (auto chosen = l10n::chooseTable(tTexts.currentName, names)) tTexts.cacheLanguage = tTexts.registry->at(*chosen);
    }
    tTexts.cacheName = tTexts.currentName;
  }
  return tTexts.cacheLanguage.value_or(kEnglish);
}

// The language that holds the key's text: the current one, else English.
std::size_t languageFor(std::size_t key) {
  std::size_t language = currentLanguage();
  return l10n::catalog::text(language, key) ? language : kEnglish;
}

const MessageTable& tableOf(std::size_t language) {
  auto& tables = tTexts.tables;
  if (tables.empty()) tables.resize(l10n::catalog::languageCount());
  if (!tables[language]) tables[language] = std::make_unique<MessageTable>(language);
  return *tables[language];
}

}  // namespace

const S& S::current() {
  thread_local const S texts;
  return texts;
}

void S::load(const std::string& localeName) {
  std::string canonical = l10n::canonicalLocaleName(localeName);
  initializeMessages(canonical);
  // A name without a table still becomes current: its texts are English.
  tTexts.currentName = canonical;
}

void S::load(const std::string& language, const std::optional<std::string>& script,
             const std::optional<std::string>& country) {
  load(l10n::localeNameOf(language, script, country));
}

std::string S::currentLocaleName() { return tTexts.currentName; }

std::vector<std::string> S::supportedLanguages() { return languageNames(); }

bool S::isSupported(const std::string& localeName) {
  std::string language = localeName.substr(0, localeName.find_first_of("_-"));
  return languageIndex(language).has_value();
}

std::string S::plainText(std::size_t key) { return l10n::catalog::text(languageFor(key), key); }

std::string S::formatText(std::size_t key, std::vector<l10n::MessageArg> args) {
  std::size_t language = languageFor(key);
  const std::string& pluralLocale = tTexts.currentName.empty() ? languageNames()[kEnglish] : tTexts.currentName;
  return tableOf(language).format(key).format(args, pluralLocale);
}
