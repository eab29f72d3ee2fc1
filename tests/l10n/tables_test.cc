// The text tables themselves: coverage of every key in every language,
// translations that really differ from English, and patterns that work.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "l10n/catalog.h"
#include "l10n/message_format.h"

namespace {

using l10n::catalog::key;
using l10n::catalog::keyCount;
using l10n::catalog::text;

// Index of English in the catalog. LanguagesAreEnglishGermanGreek pins the order 0 en, 1 de, 2 el,
// which the sets in kSameAsEnglish follow too.
constexpr std::size_t kEnglish = 0;

// Keys whose text is the same word in English and the translation.
const std::set<std::string> kSameAsEnglish[] = {
    {},
    {"PhoneNumberTypeGoogleVoice", "PhoneNumberTypePager", "appSettingsTitle", "audioSetupPageTitle", "buttonOkLabel",
     "detailsTab", "eula", "faxNumber", "google", "hintCanonicalFormat", "importExport", "name", "outlook",
     "presenceOffline", "presenceOnline", "text", "title", "version", "voicemailScreenName", "callRecVia"},
    {"PhoneNumberTypeGoogleVoice", "buttonOkLabel", "google", "outlook", "title"},
};
// Contact names are composed the same way in every language.
const std::set<std::string> kEnglishOnly = {"fullNameByFirstname", "fullNameByLastname"};

// Returns a value, so it can't use the ASSERT_ macros, which need a void function. It records a
// failure and falls back to English, keeping the index valid for the caller.
std::size_t languageIndex(const std::string& name) {
  for (std::size_t i = 0; i < l10n::catalog::languageCount(); ++i) {
    if (name == l10n::catalog::languageName(i)) return i;
  }
  ADD_FAILURE() << "no table " << name;
  return kEnglish;
}

std::size_t keyIndex(const std::string& name) {
  for (std::size_t k = 0; k < keyCount(); ++k) {
    if (name == key(k).name) return k;
  }
  // The test is marked failed here; returning 0 lets the caller go on with an existing key.
  ADD_FAILURE() << "no key " << name;
  return 0;
}

TEST(TextTables, LanguagesAreEnglishGermanGreek) {
  ASSERT_EQ(l10n::catalog::languageCount(), 3u);
  EXPECT_STREQ(l10n::catalog::languageName(0), "en");
  EXPECT_STREQ(l10n::catalog::languageName(1), "de");
  EXPECT_STREQ(l10n::catalog::languageName(2), "el");
}

TEST(TextTables, KeysAreUniqueAndInCharacterCodeOrder) {
  ASSERT_GT(keyCount(), 300u);
  // A strict less-than between neighbours rules out duplicates as well as wrong order. strcmp
  // compares bytes, so upper-case letters sort before lower-case ones: "PhoneNumberTypeHome" comes
  // before "apiPassword".
  for (std::size_t k = 1; k < keyCount(); ++k) {
    EXPECT_LT(std::strcmp(key(k - 1).name, key(k).name), 0) << key(k - 1).name << " / " << key(k).name;
  }
}

class EveryLanguage : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryLanguage, EveryKeyHasAText) {
  std::size_t lang = languageIndex(GetParam());
  for (std::size_t k = 0; k < keyCount(); ++k) {
    // The composed-name keys have a text in the English table alone, so for German and Greek a
    // null pointer is the expected result, not a gap.
    bool englishOnly = lang != kEnglish && kEnglishOnly.count(key(k).name);
    const char* t = text(lang, k);
    if (englishOnly) {
      EXPECT_EQ(t, nullptr) << key(k).name;
    } else {
      // Stops here on null, because strlen below must not get a null pointer.
      ASSERT_NE(t, nullptr) << key(k).name;
      EXPECT_GT(std::strlen(t), 0u) << key(k).name;
    }
  }
}

// The tables carry these texts although nothing shows them (yet).
TEST_P(EveryLanguage, CarriesTheKeysNoOperationReads) {
  const char* const kUnread[] = {
      "PhoneNumberTypeCustom", "PhoneNumberTypeHome", "PhoneNumberTypeMobile", "accountPermissionAlertDescription",
      "accountPermissionAlertTitle", "apiPassword", "appInBackgroundNotificationTitle", "authDone", "buttonOkLabel",
      "callForwardingAmt", "callTerminatedByThisRemote", "calledFromLabel", "captureDevice", "close", "detailsTab",
      "dialerTitle", "dialogFullscreenIntentPermissonMessage", "dialogFullscreenIntentPermissonTitle",
      "dialscreenTabContacts", "dialscreenTabKeyboard", "dialscreenTabLast", "editContact", "enterNumber",
      "errorNoCallsFound", "functionKeys", "hintCanonicalFormat", "incomingCallsChannelName", "infoCanonicalFormat",
      "inputRequired", "lastStatus", "logFile", "messagesNotSupported", "messagesTab", "numberOrUri",
      "ongoingCallOnVmb", "pbxRefreshing", "playbackDevice", "register", "rememberMe", "remoteSite", "ringThroughApp",
      "ringThroughAppHint", "ringableDevice", "scriptFailure", "settingsSharingFailed", "setupPageSkip",
      "skipProvisioning", "startAppToCompleteBoot", "store", "subscribe", "text", "thisRemoteIsBusy",
      "thisRemoteIsUnavailable", "transferTo", "username", "valueRequired", "videoIsMjpeg"};
  // Fixes the length of the list, so an entry dropped or added by accident is noticed.
  ASSERT_EQ(std::size(kUnread), 57u);
  std::size_t lang = languageIndex(GetParam());
  for (const char* name : kUnread) {
    // Tells a key that is missing altogether from one that exists without a text.
    bool found = false;
    for (std::size_t k = 0; k < keyCount(); ++k) {
      if (std::strcmp(key(k).name, name) != 0) continue;
      found = true;
      const char* t = text(lang, k);
      EXPECT_TRUE(t && *t) << name << " has no text";
    }
    EXPECT_TRUE(found) << "no key " << name;
  }
}

TEST_P(EveryLanguage, EveryPatternFormatsWithEachKindOfValue) {
  std::size_t lang = languageIndex(GetParam());
  for (std::size_t k = 0; k < keyCount(); ++k) {
    const l10n::KeyInfo& info = key(k);
    const char* pattern = text(lang, k);
    // Texts without parameters have nothing to fill in, and the English-only keys have no German
    // or Greek pattern to try.
    if (info.paramCount == 0 || !pattern) continue;
    std::vector<std::string> names(info.paramNames, info.paramNames + info.paramCount);
    l10n::MessageFormat format(pattern, names);
    // The first round passes 0, true and "<v>", the second 3, false and "other", so plural and
    // select patterns are tried with differing values.
    for (int variant = 0; variant < 2; ++variant) {
      std::vector<l10n::MessageArg> args;
      for (std::size_t p = 0; p < info.paramCount; ++p) {
        switch (info.paramTypes[p]) {
          case 'i': args.emplace_back(std::int64_t{variant ? 3 : 0}); break;
          case 'b': args.emplace_back(variant == 0); break;
          default: args.emplace_back(std::string(variant ? "other" : "<v>")); break;
        }
      }
      std::string out;
      EXPECT_NO_THROW(out = format.format(args, GetParam())) << info.name;
      EXPECT_FALSE(out.empty()) << info.name;
      // None of the values contains a brace, so one left in the result comes from the pattern,
      // e.g. a placeholder that was not replaced.
      EXPECT_EQ(out.find('{'), std::string::npos) << info.name << ": " << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, EveryLanguage, ::testing::Values("en", "de", "el"));

// Runs for German and Greek only; comparing English with itself would make the difference check
// pointless.
class Translation : public ::testing::TestWithParam<std::string> {};

TEST_P(Translation, DiffersFromEnglishExceptSharedWords) {
  std::size_t lang = languageIndex(GetParam());
  const auto& same = kSameAsEnglish[lang];
  for (std::size_t k = 0; k < keyCount(); ++k) {
    const char* t = text(lang, k);
    if (!t) continue;
    if (same.count(key(k).name)) {
      // Words listed as shared must still be equal, so an entry that no longer applies fails too.
      EXPECT_STREQ(t, text(kEnglish, k)) << key(k).name;
    } else {
      EXPECT_STRNE(t, text(kEnglish, k)) << key(k).name;
    }
  }
}

TEST_P(Translation, AuthHintQuotesTheButtonOfTheSameLanguage) {
  std::size_t lang = languageIndex(GetParam());
  // The English pair is checked as well. The button label is looked for with its quotes, so a
  // renamed button breaks the test until the hint follows.
  for (std::size_t l : {kEnglish, lang}) {
    std::string hint = text(l, keyIndex("authDialogHint"));
    std::string button = text(l, keyIndex("authButtonLabel"));
    EXPECT_NE(hint.find("'" + button + "'"), std::string::npos) << hint;
  }
}

TEST_P(Translation, OkConfirmationAsksForLatinOk) {
  // The export confirmation accepts what lower-cases to "ok", so every
  // language must ask for the Latin letters.
  std::string t = text(languageIndex(GetParam()), keyIndex("acceptWithOkText"));
  EXPECT_NE(t.find("'ok'"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Texts, Translation, ::testing::Values("de", "el"));

TEST(TextTables, GermanUsesOnlyLatin1Characters) {
  std::size_t de = languageIndex("de");
  for (std::size_t k = 0; k < keyCount(); ++k) {
    const char* t = text(de, k);
    if (!t) continue;
    // Read as unsigned char so that bytes from 0x80 up compare as such; as signed char they would
    // be negative and skip the check.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; ++p) {
      // Any multi-byte UTF-8 sequence must be a two-byte one of U+0080..U+00FF.
      if (*p >= 0x80) {
        // U+0080 to U+00FF are encoded with lead byte C2 or C3, e.g. "ü" as C3 BC. The following
        // byte is then stepped over, as BC on its own would fail this check.
        EXPECT_TRUE(*p == 0xC2 || *p == 0xC3) << key(k).name << ": " << t;
        ++p;
        // A text cut off after a lead byte would otherwise carry the loop past its terminating
        // zero.
        if (!*p) break;
      }
    }
  }
}

TEST(TextTables, LineBreaksAndMarkupSitWhereTheUserSeesThem) {
  for (std::size_t lang = 0; lang < l10n::catalog::languageCount(); ++lang) {
    for (const char* name : {"configNotSet", "relayNotSet"}) {
      std::string t = text(lang, keyIndex(name));
      auto nl = t.find('\n');
      ASSERT_NE(nl, std::string::npos) << name;
      EXPECT_EQ(t[nl - 1], ' ') << name;
      EXPECT_EQ(t.find('\n', nl + 1), std::string::npos) << name;
    }
    for (const char* name : {"needsMSLoginResponse", "needsMSLoginFailedResponse"}) {
      std::string t = text(lang, keyIndex(name));
      // Looks for the markup right after a full stop; the tag is stored as plain characters in the
      // text.
      EXPECT_NE(t.find(".<br>"), std::string::npos) << name;
    }
  }
}

}  // namespace
