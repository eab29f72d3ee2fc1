// The text class as the application uses it: language choice per worker,
// English fallback, and the parameterised texts in all three languages.
#include "l10n/s.h"

#include <gtest/gtest.h>

#include <pango/pango.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Each case runs on a worker of its own, so it starts without a language.
void onNewWorker(const std::function<void()>& body) {
  // Joining before the return keeps the locals that callers capture by reference alive while body
  // runs, and makes the cases run one after another. An exception leaving body would end the
  // process, because it runs in a std::thread.
  std::thread worker(body);
  worker.join();
}

TEST(SLoad, ChoosesTheTableForTheLocale) {
  struct Case {
    const char* locale;
    const char* currentName;
    const char* ldap;
  };
  // The current name is the canonical form of what was asked for, not the name of the table in
  // use: "fr_FR" stays "fr_FR" while the text is English. The ldap text differs in the three
  // languages, so it tells which table answered.
  const Case cases[] = {
      {"de_AT", "de_AT", "LDAP-Server"},         {"de_DE", "de_DE", "LDAP-Server"},
      {"de-de", "de_DE", "LDAP-Server"},         {"DE", "DE", "LDAP-Server"},
      {"el_GR", "el_GR", "Διακομιστής LDAP"},    {"el", "el", "Διακομιστής LDAP"},
      {"el-gr", "el_GR", "Διακομιστής LDAP"},    {"fr_FR", "fr_FR", "LDAP server"},
      {"en", "en", "LDAP server"},               {"en_US", "en_US", "LDAP server"},
      {"C", "en_ISO", "LDAP server"},            {"deu_DE", "deu_DE", "LDAP server"},
      {"english", "english", "LDAP server"},     {"de_DE.UTF-8", "de_DE.UTF-8", "LDAP-Server"},
  };
  for (const auto& c : cases) {
    onNewWorker([&] {
      S::load(c.locale);
      EXPECT_EQ(S::currentLocaleName(), c.currentName) << c.locale;
      EXPECT_EQ(S::current().ldap(), c.ldap) << c.locale;
    });
  }
}

TEST(SLoad, LocaleFromItsParts) {
  onNewWorker([] {
    // One worker loads three times in a row, so each later load also has to replace the language
    // set by the one before.
    S::load("de", std::nullopt, std::string("DE"));
    EXPECT_EQ(S::currentLocaleName(), "de_DE");
    EXPECT_EQ(S::current().callStateIncoming(), "Klingelt");
    // An empty country is dropped, leaving the bare language name "el".
    S::load("el", std::nullopt, std::string(""));
    EXPECT_EQ(S::currentLocaleName(), "el");
    EXPECT_EQ(S::current().callStateIncoming(), "Χτυπάει");
    S::load("en", std::nullopt, std::nullopt);
    EXPECT_EQ(S::currentLocaleName(), "en");
    EXPECT_EQ(S::current().callStateIncoming(), "Ringing");
  });
}

TEST(SLoad, EnglishBeforeTheFirstLoad) {
  onNewWorker([] {
    // Without a load the name is empty, yet texts already come from English, including those with
    // a count.
    EXPECT_EQ(S::currentLocaleName(), "");
    EXPECT_EQ(S::current().regStateRegistered(), "Registered");
    EXPECT_EQ(S::current().tooltipShortcutVoicemail(3), "3 new voicemails");
  });
}

TEST(SLoad, LaterLoadsSwitchTheLanguageOfEveryObject) {
  onNewWorker([] {
    // This reference is obtained before any load and kept throughout: the language is looked up
    // when a text is asked for, not when the object is obtained, so a stored S follows later
    // loads.
    const S& before = S::current();
    S::load("de_DE");
    EXPECT_EQ(before.missedCall(), "Entgangener Anruf");
    S::load("el");
    EXPECT_EQ(before.missedCall(), "Αναπάντητη κλήση");
    S::load("de_AT");  // German is registered already and answers again
    EXPECT_EQ(S::current().missedCall(), "Entgangener Anruf");
    S::load("fr_FR");  // no French table: English, whatever came before
    EXPECT_EQ(before.missedCall(), "Missed call");
    EXPECT_EQ(S::currentLocaleName(), "fr_FR");
  });
}

TEST(SLoad, EachWorkerKeepsItsOwnLanguage) {
  // Both threads wait at this barrier, so each read happens after both loads. With a language
  // shared between threads, the later load would show up in both results.
  std::barrier sync(2);
  std::string german;
  std::string greek;
  std::thread a([&] {
    S::load("de_DE");
    sync.arrive_and_wait();  // both workers have loaded before either reads
    // Each thread writes a string of its own, and the main thread reads them after the joins, so
    // no lock is needed.
    german = S::current().registrationFailed();
  });
  std::thread b([&] {
    S::load("el_GR");
    sync.arrive_and_wait();
    greek = S::current().registrationFailed();
  });
  a.join();
  b.join();
  EXPECT_EQ(german, "Registrierung fehlgeschlagen");
  EXPECT_EQ(greek, "Η εγγραφή απέτυχε");
}

TEST(SSupport, LanguagesByLanguageCode) {
  EXPECT_EQ(S::supportedLanguages(), (std::vector<std::string>{"en", "de", "el"}));
  // Support depends on the language part alone: there is no table for Swiss German, but "de"
  // answers for "de_CH".
  EXPECT_TRUE(S::isSupported("de_CH"));
  EXPECT_TRUE(S::isSupported("el"));
  EXPECT_TRUE(S::isSupported("en-GB"));
  EXPECT_FALSE(S::isSupported("fr_FR"));
  EXPECT_FALSE(S::isSupported(""));
}

// Runs a check once per language with that language loaded on a new worker.
struct PerLanguage {
  const char* locale;
  // Called on the worker that loaded the locale; the reference it gets answers in the language of
  // the calling thread, so texts have to be read inside the check.
  std::function<void(const S&)> check;
};

void runPerLanguage(const std::vector<PerLanguage>& cases) {
  for (const auto& c : cases) {
    onNewWorker([&] {
      S::load(c.locale);
      // GoogleTest keeps its trace per thread, so the locale has to be noted on the worker; a
      // trace set outside would be missing from its failures.
      SCOPED_TRACE(c.locale);
      c.check(S::current());
    });
  }
}

TEST(SParameterised, NewVoicemailsByCount) {
  struct Case {
    const char* locale;
    std::int64_t count;
    const char* text;
  };
  // 0 has a wording of its own in the three languages; German and Greek also write out 1, e.g.
  // "Eine neue Voicemail" without a digit. French has no table and gets the English texts.
  const Case cases[] = {
      {"en", 0, "No new voicemail"},
      {"en", 1, "1 new voicemail"},
      {"en", 2, "2 new voicemails"},
      {"en", 3, "3 new voicemails"},
      {"en", 21, "21 new voicemails"},
      {"de_DE", 0, "Keine neuen Voicemails"},
      {"de_DE", 1, "Eine neue Voicemail"},
      {"de_DE", 3, "3 neue Voicemails"},
      {"de_DE", 7, "7 neue Voicemails"},
      {"el_GR", 0, "Δεν υπάρχουν νέα φωνητικά μηνύματα"},
      {"el_GR", 1, "Ένα νέο φωνητικό μήνυμα"},
      {"el_GR", 3, "3 νέα φωνητικά μηνύματα"},
      {"el_GR", 7, "7 νέα φωνητικά μηνύματα"},
      {"fr_FR", 0, "No new voicemail"},
      {"fr_FR", 3, "3 new voicemails"},
  };
  for (const auto& c : cases) {
    onNewWorker([&] {
      S::load(c.locale);
      EXPECT_EQ(S::current().tooltipShortcutVoicemail(c.count), c.text) << c.locale << " " << c.count;
    });
  }
}

TEST(SParameterised, DoNotDisturbStates) {
  struct Case {
    const char* locale;
    const char* state;
    const char* text;
  };
  // States are matched by exact name: "fixedOn" is not among the cases and reads as unknown even
  // though it ends in On. "FeatureState.turningOn" is matched by the part after the dot.
  const Case cases[] = {
      {"en", "on", "Do not Disturb (active)"},
      {"en", "off", "Do not Disturb (not active)"},
      {"en", "turningOn", "Do not Disturb (is turning on)"},
      {"en", "turningOff", "Do not Disturb (is turning off)"},
      {"en", "unknown", "Do not Disturb (unknown)"},
      {"en", "fixedOn", "Do not Disturb (unknown)"},
      {"en", "FeatureState.turningOn", "Do not Disturb (is turning on)"},
      {"de", "on", "Anrufschutz (aktiv)"},
      {"de", "turningOff", "Anrufschutz (wird ausgeschaltet)"},
      {"de", "fixedOn", "Anrufschutz (unbekannt)"},
      {"de", "unknown", "Anrufschutz (unbekannt)"},
      {"el", "off", "Μην ενοχλείτε (μη ενεργό)"},
      {"el", "turningOn", "Μην ενοχλείτε (ενεργοποιείται)"},
      {"el", "fixedOn", "Μην ενοχλείτε (άγνωστο)"},
  };
  for (const auto& c : cases) {
    onNewWorker([&] {
      S::load(c.locale);
      EXPECT_EQ(S::current().tooltipScortcutDND(c.state), c.text) << c.locale << " " << c.state;
    });
  }
}

TEST(SParameterised, TruthValueAndChoiceSelects) {
  runPerLanguage({
      {"en",
       [](const S& s) {
         EXPECT_EQ(s.PhoneNumberTypeMain(false), "Main");
         EXPECT_EQ(s.PhoneNumberTypeMain(true), "Central");
         EXPECT_EQ(s.tooltipShortcutAnonym(true), "Anonymous call (active)");
         EXPECT_EQ(s.tooltipShortcutAnonym(false), "Anonymous call (off)");
         EXPECT_EQ(s.toolipStateVmB(false), "Activate readiness of your own voice mailbox");
         EXPECT_EQ(s.toolipStateVmB(true), "Deactivate readiness of your own voice mailbox");
         // The two spaces are what remains when the word between them is empty: "other" adds
         // nothing, while "true" puts "unheard" there.
         EXPECT_EQ(s.vmBoxNoMessages("other"), "No  voicemails");
         EXPECT_EQ(s.vmBoxNoMessages("true"), "No unheard voicemails");
         EXPECT_EQ(s.vmBoxNoMessages("false"), "No heard voicemails");
       }},
      {"de_DE",
       [](const S& s) {
         EXPECT_EQ(s.PhoneNumberTypeMain(false), "Hauptnummer");
         EXPECT_EQ(s.PhoneNumberTypeMain(true), "Zentrale");
         EXPECT_EQ(s.tooltipShortcutAnonym(false), "Ruf anonym (aus)");
         EXPECT_EQ(s.toolipStateVmB(true), "Bereitschaft der eigenen Voicemailbox ausschalten");
         EXPECT_EQ(s.vmBoxNoMessages("other"), "Keine  Voicemails vorhanden");
         EXPECT_EQ(s.vmBoxNoMessages("true"), "Keine ungehörten Voicemails vorhanden");
       }},
      {"el_GR",
       [](const S& s) {
         EXPECT_EQ(s.PhoneNumberTypeMain(false), "Κύριος αριθμός");
         EXPECT_EQ(s.PhoneNumberTypeMain(true), "Κεντρικό");
         EXPECT_EQ(s.tooltipShortcutAnonym(false), "Ανώνυμη κλήση (μη ενεργό)");
         EXPECT_EQ(s.toolipStateVmB(false), "Διαθεσιμότητα του προσωπικού φωνητικού ταχυδρομείου ενεργοποίηση");
         // In Greek the empty word stands at the end, so a trailing space remains.
         EXPECT_EQ(s.vmBoxNoMessages("other"), "Δεν υπάρχουν φωνητικά μηνύματα ");
       }},
  });
}

TEST(SParameterised, ValuesInTheirPlaces) {
  runPerLanguage({
      {"en",
       [](const S& s) {
         EXPECT_EQ(s.makeCallFailed(486), "The call was not successful (errorcode=486).");
         EXPECT_EQ(s.messageSendFailed(404, "Not Found"), "Send failed (404/Not Found)");
         // The first value stands directly before the parenthesis: empty, it leaves "error (500)";
         // with "timeout" it gives "error timeout(7)".
         EXPECT_EQ(s.unknownError("", 500), "Unknown error (500)");
         EXPECT_EQ(s.unknownError("timeout", 7), "Unknown error timeout(7)");
         // The value looks just like a placeholder and has to come out as given, which shows that
         // inserted values are not expanded again.
         EXPECT_EQ(s.callFrom("{remote}"), "Call from {remote}");
         EXPECT_EQ(s.newMessagesFrom("{unreadMessages}", "{remote}"), "{unreadMessages} new messages from {remote}");
         EXPECT_EQ(s.newMessagesInXChats("{unreadMessages}", "{unreadChats}"),
                   "{unreadMessages} new messages in {unreadChats} chats");
         EXPECT_EQ(s.contactRequestFailed("Office"),
                   "Contact list query to 'Office' failed. The most recently loaded contacts are shown.");
         EXPECT_EQ(s.hideCategory("Groups"), "Hide Groups");
         EXPECT_EQ(s.transferAtoBworked("Anna", "Ben"), "Anna was forwarded to Ben");
         EXPECT_EQ(s.thisRemoteIsBusy("Anna"), "Anna is busy");
         EXPECT_EQ(s.callTerminatedByThisRemote("Anna"), "Call terminated by Anna");
         // The parameters follow the order of the name parts shown: first name first here, last
         // name first in fullNameByLastname below.
         EXPECT_EQ(s.fullNameByFirstname("Anna", "Berg"), "Anna Berg");
         EXPECT_EQ(s.fullNameByLastname("Berg", "Anna"), "Berg, Anna");
         // The prelude brings its own separator, so the message is simply appended; the Greek one
         // has a colon but no space.
         EXPECT_EQ(s.youPrelude() + "hi", "Me: hi");
       }},
      {"de_DE",
       [](const S& s) {
         EXPECT_EQ(s.makeCallFailed(486), "Der Anruf war nicht erfolgreich (Fehlercode=486).");
         EXPECT_EQ(s.messageSendFailed(404, "Not Found"), "Senden fehlgeschlagen (404/Not Found)");
         EXPECT_EQ(s.unknownError("", 500), "Unbekannter Fehlercode (500)");
         EXPECT_EQ(s.callFrom("{remote}"), "Anruf von {remote}");
         EXPECT_EQ(s.newMessagesFrom("{unreadMessages}", "{remote}"), "{unreadMessages} neue Nachrichten von {remote}");
         EXPECT_EQ(s.newMessagesInXChats("{unreadMessages}", "{unreadChats}"),
                   "{unreadMessages} neue Nachrichten in {unreadChats} Chats");
         EXPECT_EQ(s.hideCategory("Gruppen"), "Gruppen ausblenden");
         EXPECT_EQ(s.callActionHintTransferTo("Anna"), "Mit Anna verbinden");
         EXPECT_EQ(s.transferAtoBfailed("Anna", "Ben"), "Anna konnte nicht nach Ben weitergeleitet werden");
         EXPECT_EQ(s.callRecVia("Zentrale"), "Via: Zentrale");
         EXPECT_EQ(s.fullNameByFirstname("Anna", "Berg"), "Anna Berg");
         EXPECT_EQ(s.fullNameByLastname("Berg", "Anna"), "Berg, Anna");
         EXPECT_EQ(s.youPrelude() + "hi", "Ich: hi");
       }},
      {"el_GR",
       [](const S& s) {
         EXPECT_EQ(s.makeCallFailed(486), "Η κλήση ήταν ανεπιτυχής (errorcode=486).");
         EXPECT_EQ(s.messageSendFailed(404, "Not Found"), "Η αποστολή απέτυχε (404/Not Found)");
         EXPECT_EQ(s.unknownError("", 500), "άγωνστο σφάλμα (500)");
         EXPECT_EQ(s.callFrom("{remote}"), "Κλήση από {remote}");
         EXPECT_EQ(s.newMessagesInXChats("{unreadMessages}", "{unreadChats}"),
                   "{unreadMessages} νέα μηνύματα σε {unreadChats} συνομιλίες");
         EXPECT_EQ(s.transferAtoBworked("Anna", "Ben"), "Μεταφέρθηκε Anna στο Ben");
         EXPECT_EQ(s.userIsTypingMessage("Anna"), "Ο χρήστης Anna γράφει αυτήν τη στιγμή...");
         EXPECT_EQ(s.fullNameByFirstname("Anna", "Berg"), "Anna Berg");
         EXPECT_EQ(s.fullNameByLastname("Berg", "Anna"), "Berg, Anna");
         EXPECT_EQ(s.youPrelude() + "hi", "Εγώ:hi");
       }},
  });
}

// The embedding level of each character to see in `text` outside
// [from, from + size), as a label lays it out: the paragraph's direction
// from its first strong character, then the bidi algorithm's levels.
std::vector<int> levelsAround(const std::string& text, std::size_t from, std::size_t size) {
  // The macros silence deprecation warnings for the call between them; they have to stay paired.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  PangoDirection direction = pango_find_base_dir(text.c_str(), static_cast<int>(text.size()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (direction == PANGO_DIRECTION_NEUTRAL) direction = PANGO_DIRECTION_LTR;
  // Returns one level per character, not per byte, in memory the caller has to free. An even level
  // runs left to right, an odd one right to left.
  guint8* levels = pango_log2vis_get_embedding_levels(text.c_str(), static_cast<int>(text.size()), &direction);
  std::vector<int> out;
  int i = 0;
  // Two positions advance together: i counts characters to index levels, at counts bytes to
  // compare with from and size. They part after the first multi-byte character, as in Greek text.
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p), ++i) {
    const auto at = static_cast<std::size_t>(p - text.c_str());
    const gunichar c = g_utf8_get_char(p);
    // Spaces and invisible direction controls are left out, so lists for names with and without
    // controls can be compared entry by entry. For "Call from Mallory" the eight letters of "Call"
    // and "from" are kept.
    if ((at < from || at >= from + size) && (g_unichar_isalnum(c) || g_unichar_ispunct(c))) out.push_back(levels[i]);
  }
  g_free(levels);
  return out;
}

// A caller's or sender's name that opens a right-to-left override (or an
// embedding or isolate) and leaves it open turned the rest of the message
// round: "Call from" + the name read as the name's last letters, then
// "morf llaC". The rest reads as it does around a plain name.
TEST(SParameterised, ANameTurnsNoneOfTheMessageRound) {
  using Template = std::function<std::string(const S&, const std::string&)>;
  // The name is tried in different places: at the end of a text, as in callFrom, at its start, as
  // in thisRemoteIsBusy, and next to another name, as in fullNameByFirstname.
  const std::pair<const char*, Template> templates[] = {
      {"callFrom", [](const S& s, const std::string& n) { return s.callFrom(n); }},
      {"newMessageFrom", [](const S& s, const std::string& n) { return s.newMessageFrom(n); }},
      {"newMessagesFrom", [](const S& s, const std::string& n) { return s.newMessagesFrom("3", n); }},
      {"callTerminatedByThisRemote", [](const S& s, const std::string& n) { return s.callTerminatedByThisRemote(n); }},
      {"thisRemoteIsBusy", [](const S& s, const std::string& n) { return s.thisRemoteIsBusy(n); }},
      {"thisRemoteIsUnavailable", [](const S& s, const std::string& n) { return s.thisRemoteIsUnavailable(n); }},
      {"transferAtoBworked", [](const S& s, const std::string& n) { return s.transferAtoBworked(n, "Ben"); }},
      {"userIsTypingMessage", [](const S& s, const std::string& n) { return s.userIsTypingMessage(n); }},
      {"chooseTransferTargetFor", [](const S& s, const std::string& n) { return s.chooseTransferTargetFor(n); }},
      {"fullNameByFirstname", [](const S& s, const std::string& n) { return s.fullNameByFirstname(n, "Berg"); }},
  };
  const std::string plain = "Mallory";
  // U+202E starts a right-to-left override, U+202B an embedding and U+2067 an isolate. The last
  // name opens three levels and closes one with U+202C, so two are still open at its end.
  const std::string names[] = {"\u202E" + plain, "\u202B\u2067" + plain, "\u202D\u202E\u202E" + plain + "\u202C"};
  for (const char* language : {"en", "de_DE", "el_GR"}) {
    onNewWorker([&] {
      S::load(language);
      const S& s = S::current();
      for (const auto& [key, shown] : templates) {
        // The plain name supplies the levels to compare with, so none are written down by hand for
        // a language or text.
        const std::string expected = shown(s, plain);
        const std::vector<int> around = levelsAround(expected, expected.find(plain), plain.size());
        for (const std::string& name : names) {
          SCOPED_TRACE(std::string(language) + " " + key + " " + name);
          const std::string text = shown(s, name);
          // The name has to appear unaltered: its position and byte length mark what levelsAround
          // leaves out, and without a match the position would be meaningless.
          ASSERT_NE(text.find(name), std::string::npos);
          // A control that reaches past the name would change the levels of letters after it, such
          // as those of "is busy".
          EXPECT_EQ(levelsAround(text, text.find(name), name.size()), around) << text;
        }
      }
    });
  }
}

TEST(SPlainTexts, KeysAndLanguagesAtAGlance) {
  runPerLanguage({
      {"en",
       [](const S& s) {
         EXPECT_EQ(s.ldap(), "LDAP server");
         EXPECT_EQ(s.title(), "Marivelt SoftPhone 2");
         EXPECT_EQ(s.configNotSet(), "Configuration couldn't be set. \nCheck your permissions.");
         EXPECT_EQ(s.SetAutostartError(), "Autostart could not be activated. Please check permissions.");
       }},
      {"de_DE",
       [](const S& s) {
         EXPECT_EQ(s.terminatedByRemote(), "Durch andere Seite beendet");
         EXPECT_EQ(s.title(), "Marivelt SoftPhone 2");
         EXPECT_EQ(s.relayNotSet(), "Relais konnte nicht geschaltet werden. \nÜberprüfen Sie die Berechtigungen.");
       }},
      {"el_GR",
       [](const S& s) {
         EXPECT_EQ(s.terminatedByRemote(), "Τερματίστηκε από το απομακρυσμένο άκρο");
         // Both texts are written this way, Latin letter included.
         EXPECT_EQ(s.notificationVoicemail(), "νέo μηνύμα");
         EXPECT_EQ(s.notificationVoicemails(), "vέα μηνύματα");
       }},
  });
}

}  // namespace
