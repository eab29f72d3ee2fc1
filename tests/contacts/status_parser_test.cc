// Presence and dialog bodies turned into what a number tile shows.
#include "contacts/status_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "l10n/s.h"
#include "logging/logger.h"
#include "morvane/xml2map.h"

using namespace contacts;
namespace colors = contacts::presence_colors;

namespace {

// The monitored party handed to each getStatus call here. Its toLog() text opens the log lines
// that UnreadableBodiesLogAndGiveNone looks for, so those expectations follow the address if it
// changes.
const pj::SipUri kUri("sip:201@pbx.example.com");

// Gives the tree of one body, keyed by its root element. A text that cannot be transformed marks
// the test as failed, but the caller goes on with a null Json instead of reading an empty
// optional.
Json xml(const std::string& text) {
  auto map = morvane::Xml2Map(text).transform();
  EXPECT_TRUE(map.has_value()) << text;
  return map.value_or(Json());
}

// An empty `direction` leaves the attribute out altogether instead of writing it empty, and an
// empty `remote` gives a dialog without another party. `state` and `remote` go in unescaped, so
// `remote` has to be well-formed XML.
std::string dialogXml(const std::string& state, const std::string& direction = "",
                      const std::string& remote = "<remote><identity display=\"Bob\">sip:202@pbx.example.com</identity></remote>") {
  std::string dir = direction.empty() ? "" : " direction=\"" + direction + "\"";
  return "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" entity=\"sip:201@pbx\">"
         "<dialog id=\"a\" call-id=\"c1\"" + dir + "><state>" + state + "</state>" + remote + "</dialog></dialog-info>";
}

// An empty `basic` drops the whole status element, which is how the table gets its tuple without
// status. `notes` is raw XML placed beside the status, so one tuple can carry several notes in
// different languages.
std::string tuple(const std::string& basic, const std::string& notes = "") {
  std::string status = basic.empty() ? "" : "<status><basic>" + basic + "</basic></status>";
  return "<tuple id=\"t\">" + status + notes + "</tuple>";
}

// `inner` is raw XML too: tuples, notes and person elements can be joined as siblings in whatever
// order a case is about.
std::string presenceXml(const std::string& inner) {
  return "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:201@pbx\">" + inner + "</presence>";
}

// What a status must look like. `text` is empty both for a status that has no text and for one
// whose getText gives none. `ringing` serves for two fields, since the table expects `incoming` to
// equal it.
struct Expect {
  std::uint32_t color;
  std::optional<std::string> primary;
  std::optional<std::string> text;  // as shown in English
  bool ringing = false;
};

// An empty `expect` means that getStatus must give nothing at all, which differs from an Expect
// with empty optionals: that is a status with a colour only. `language` comes last so that rows
// for an English user can leave it out.
struct Case {
  const char* name;
  std::string dialog;    // empty: none
  std::string presence;  // empty: none
  std::optional<Expect> expect;
  std::string language = "en";
};

// Collects the worker's FINER messages while it lives. It has to be created before the calls whose
// lines are wanted, and as the sink holds `this`, the object must stay where it was built.
class LogCapture {
 public:
  LogCapture() {
    logging::setWorkerLevel(logging::Level::FINEST);
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
      if (r.level == logging::Level::FINER) lines.push_back(r.message);
    });
  }
  // The sink is replaced by an empty one, or the next record logged would be pushed into a vector
  // that is gone.
  ~LogCapture() { logging::setWorkerRecordSink({}); }
  // Compares whole lines, so a test has to spell out the address prefix as well as the message.
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::vector<std::string> lines;
};

// Runs one row through the parser. The optionals own the parsed trees for the length of the call,
// and a row's empty text becomes a null pointer, so "no body" stays distinct from a body that was
// read but is odd.
std::optional<Status> evaluate(const Case& c) {
  std::optional<Json> dialog, presence;
  if (!c.dialog.empty()) dialog = xml(c.dialog);
  if (!c.presence.empty()) presence = xml(c.presence);
  return StatusParser::getStatus(dialog ? &*dialog : nullptr, presence ? &*presence : nullptr, c.language, kUri);
}

TEST(StatusParserTest, TableOfBodies) {
  // Two languages are at work: the strings loaded here translate what is shown, while a row's
  // `language` is only passed to the parser. The "fr" row therefore still expects English text.
  S::load("en_GB");
  const std::string open = tuple("open");
  // The rows also fix how notes are ranked. Among tuples the stronger note wins (Busy over Away),
  // and on a tie the later one. A note directly under presence goes before that comparison:
  // "Available" there gives green although the tuple says "Busy", which would outrank it. One
  // closed tuple overrides the open ones wherever it stands. A dialog counts before presence while
  // it is early, trying, proceeding or confirmed; once terminated, or when there are several,
  // presence decides.
  const std::vector<Case> cases = {
      {"early to the monitored party rings", dialogXml("early", "recipient"), "",
       Expect{colors::kRed, "Bob", "Ringing", true}},
      {"early from the monitored party calls", dialogXml("early", "initiator"), "",
       Expect{colors::kRed, "Bob", "Calling", false}},
      {"direction is matched exactly", dialogXml("early", "Recipient"), "", Expect{colors::kRed, "Bob", "Calling"}},
      {"trying", dialogXml("trying", "recipient"), "", Expect{colors::kRed, "Bob", "Ringing", true}},
      {"proceeding without remote", dialogXml("proceeding", "initiator", ""), "",
       Expect{colors::kRed, std::nullopt, "Calling"}},
      {"confirmed", dialogXml("confirmed", "recipient"), "", Expect{colors::kRed, "Bob", "Connected"}},
      {"confirmed beats presence", dialogXml("confirmed"), presenceXml(tuple("closed")),
       Expect{colors::kRed, "Bob", "Connected"}},
      {"terminated: presence decides", dialogXml("terminated"), presenceXml(tuple("open", "<note>Away</note>")),
       Expect{colors::kDarkYellow, std::nullopt, "Away"}},
      {"terminated without presence", dialogXml("terminated"), "", std::nullopt},
      {"a closed tuple wins",
       "",
       presenceXml(tuple("open", "<note>Available</note>") + tuple("closed")),
       Expect{colors::kDarkYellow, std::nullopt, std::nullopt}},
      {"closed before open still wins", "", presenceXml(tuple("closed") + tuple("open", "<note>Busy</note>")),
       Expect{colors::kDarkYellow, std::nullopt, std::nullopt}},
      {"a tuple without status is offline", "", presenceXml(tuple("")),
       Expect{colors::kDarkYellow, std::nullopt, std::nullopt}},
      {"open tuple without notes", "", presenceXml(open), Expect{colors::kGreen, std::nullopt, std::nullopt}},
      {"On the phone", "", presenceXml(tuple("open", "<note>On the phone</note>")),
       Expect{colors::kRed, std::nullopt, "On the phone"}},
      {"Not ready", "", presenceXml(tuple("open", "<note>Not ready</note>")),
       Expect{colors::kDarkYellow, std::nullopt, "Not ready"}},
      {"Unavailable is not available", "", presenceXml(tuple("open", "<note>Unavailable</note>")),
       Expect{colors::kDarkYellow, std::nullopt, "Unavailable"}},
      {"Ringing note", "", presenceXml(tuple("open", "<note>Ringing</note>")),
       Expect{colors::kRed, std::nullopt, "Ringing"}},
      {"presence notes before the tuple note", "",
       presenceXml(tuple("open", "<note>Busy</note>") + "<note>Available</note>"),
       Expect{colors::kGreen, std::nullopt, "Available"}},
      {"stronger tuple note wins", "",
       presenceXml(tuple("open", "<note>Busy</note>") + tuple("open", "<note>Away</note>")),
       Expect{colors::kRed, std::nullopt, "Busy"}},
      {"on a tie the later tuple wins", "",
       presenceXml(tuple("open", "<note>Available</note>") + tuple("open", "<note>Online now</note>")),
       Expect{colors::kGreen, std::nullopt, "Online now"}},
      {"person note read", "", presenceXml(open + "<person id=\"p\"><note>Away</note></person>"),
       Expect{colors::kDarkYellow, std::nullopt, "Away"}},
      {"dm:person is not person", "",
       presenceXml(open + "<dm:person xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" id=\"p\">"
                          "<dm:note>Away</dm:note></dm:person>"),
       Expect{colors::kGreen, std::nullopt, std::nullopt}},
      {"exact busy translated", "", presenceXml(tuple("open", "<note>busy</note>")),
       Expect{colors::kRed, std::nullopt, "Busy"}},
      {"English and German notes, English user", "",
       presenceXml(tuple("open", "<note xml:lang=\"en\">Busy</note><note xml:lang=\"de\">Beschäftigt</note>")),
       Expect{colors::kRed, std::nullopt, "Busy"}},
      {"English and German notes, other language", "",
       presenceXml(tuple("open", "<note xml:lang=\"en\">Busy</note><note xml:lang=\"de\">Beschäftigt</note>")),
       Expect{colors::kRed, std::nullopt, "Busy"}, "fr"},
      {"one note with xml:lang", "", presenceXml(tuple("open", "<note xml:lang=\"DE\">Abwesend (away)</note>")),
       Expect{colors::kDarkYellow, std::nullopt, "Abwesend (away)"}, "De"},
      {"note with lang attribute", "", presenceXml(tuple("open", "<note lang=\"en\">In a meeting</note>")),
       Expect{colors::kDarkYellow, std::nullopt, "In a meeting"}},
      {"empty note member skipped", "", presenceXml(tuple("open", "<note xml:lang=\"en\"/><note>Idle</note>")),
       Expect{colors::kGreen, std::nullopt, "Idle"}},
      // Hostile and unexpected bodies.
      {"several dialogs fall back to presence",
       "<dialog-info><dialog id=\"1\"><state>early</state></dialog><dialog id=\"2\"><state>early</state></dialog>"
       "</dialog-info>",
       presenceXml(tuple("open", "<note>Away</note>")), Expect{colors::kDarkYellow, std::nullopt, "Away"}},
      {"several dialogs alone",
       "<dialog-info><dialog id=\"1\"><state>early</state></dialog><dialog id=\"2\"><state>early</state></dialog>"
       "</dialog-info>",
       "", std::nullopt},
      {"dialog body in place of presence", "", dialogXml("early"), std::nullopt},
      {"presence as plain text", "", "<presence>hello</presence>", std::nullopt},
      {"status as plain text", "", presenceXml("<tuple><status>open</status></tuple>"), std::nullopt},
      {"tuple as plain text", "", presenceXml("<tuple>open</tuple>"),
       Expect{colors::kGreen, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = evaluate(c);
    // Fatal on purpose: the lines below dereference both optionals. A mismatch ends the whole
    // table, so the rows after it are not run.
    ASSERT_EQ(status.has_value(), c.expect.has_value());
    // Here both are empty, as the row wanted, and there is nothing further to compare.
    if (!status) continue;
    EXPECT_EQ(status->color, c.expect->color);
    EXPECT_EQ(status->getPrimary(S::current()), c.expect->primary);
    // getText is asked only of a status that has text; otherwise the shown text counts as none, to
    // match an empty `text` in the row.
    auto shown = status->hasText() ? status->getText(S::current()) : std::nullopt;
    EXPECT_EQ(shown, c.expect->text);
    EXPECT_EQ(status->ringing, c.expect->ringing);
    // Holds for each row, so a call placed by the monitored party ("initiator") must be neither
    // ringing nor incoming.
    EXPECT_EQ(status->incoming, status->ringing);
  }
}

TEST(StatusParserTest, GermanUserSeesGermanNoteAndTranslatedWords) {
  S::load("de_DE");
  // Both notes belong to one tuple. The parser has to keep them together: the colour comes from
  // one, the wording from the other.
  const Json twoLanguages =
      xml(presenceXml(tuple("open", "<note xml:lang=\"en\">Busy</note><note xml:lang=\"de\">Telefoniert gerade</note>")));
  auto status = StatusParser::getStatus(nullptr, &twoLanguages, "de", kUri);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->color, colors::kRed);  // the English "Busy" decided
  EXPECT_EQ(status->getText(S::current()), "Telefoniert gerade");

  // Only the exact lower-case word is replaced by the user's language. "busy" becomes
  // "Beschäftigt", while "Busy" just below is shown as the sender wrote it.
  const Json lower = xml(presenceXml(tuple("open", "<note>busy</note>")));
  EXPECT_EQ(StatusParser::getStatus(nullptr, &lower, "de", kUri)->getText(S::current()), "Beschäftigt");
  const Json upper = xml(presenceXml(tuple("open", "<note>Busy</note>")));
  EXPECT_EQ(StatusParser::getStatus(nullptr, &upper, "de", kUri)->getText(S::current()), "Busy");
  // A dialog state carries no wording of its own, so its text comes from the loaded strings, here
  // the German ones.
  const Json ringing = xml(dialogXml("early", "recipient"));
  EXPECT_EQ(StatusParser::getStatus(&ringing, nullptr, "de", kUri)->getText(S::current()), "Klingelt");
  // The loaded strings are reached through S::current() by other tests of the same process too, so
  // English is put back.
  S::load("en_GB");
}

// Words are found inside longer texts and in either case ("Went OFFLINE"). With two words the
// stronger type counts, not the first in the text: "away, offline" is offline. "Unavailable", "not
// available" and "Not ready" must not match the words they contain and end as custom. An empty or
// absent text is unknown, which is not the same as custom.
TEST(StatusParserTest, DetectionTable) {
  const std::vector<std::pair<std::optional<std::string>, NoteType>> rows = {
      {"Went OFFLINE", NoteType::offline},   {"dnd", NoteType::dnd},
      {"Do not disturb", NoteType::dnd},     {"fwd to mobile", NoteType::fwd},
      {"Forwarded", NoteType::fwd},          {"Away", NoteType::away},
      {"Busy", NoteType::busy},              {"Ringing", NoteType::busy},
      {"On the phone", NoteType::busy},      {"Available", NoteType::available},
      {"Online", NoteType::available},       {"Idle", NoteType::available},
      {"Ready", NoteType::available},        {"Not ready", NoteType::custom},
      {"Unavailable", NoteType::custom},     {"not available", NoteType::custom},
      {"Lunch", NoteType::custom},           {"", NoteType::unknown},
      {std::nullopt, NoteType::unknown},     {"away, offline", NoteType::offline},
  };
  for (const auto& [text, type] : rows) {
    EXPECT_EQ(Note::detectType(text), type) << text.value_or("<none>");
  }
}

TEST(StatusParserTest, PrecedenceAndColours) {
  // Strongest first; the position in this list is the rank that the loops below compare.
  const std::vector<NoteType> order = {NoteType::offline, NoteType::dnd,       NoteType::busy,   NoteType::fwd,
                                       NoteType::away,    NoteType::available, NoteType::custom, NoteType::unknown};
  for (std::size_t i = 0; i < order.size(); i++) {
    for (std::size_t j = 0; j < order.size(); j++) {
      // The first argument wins when it is at least as strong. With busy at 2 and fwd at 3, busy
      // against fwd is true, fwd against busy false, and busy against itself true.
      EXPECT_EQ(noteWins(order[i], order[j]), i <= j) << i << " against " << j;
    }
  }
  // An unknown note is dark yellow here, yet the table above wants green for an open tuple without
  // notes. That green must therefore come from somewhere other than an unknown note's colour.
  const std::vector<std::pair<NoteType, std::uint32_t>> colours = {
      {NoteType::dnd, colors::kRed},          {NoteType::busy, colors::kRed},
      {NoteType::available, colors::kGreen},  {NoteType::offline, colors::kDarkYellow},
      {NoteType::fwd, colors::kDarkYellow},   {NoteType::away, colors::kDarkYellow},
      {NoteType::custom, colors::kDarkYellow}, {NoteType::unknown, colors::kDarkYellow}};
  // The parentheses around the Note are needed: the preprocessor would take the comma inside its
  // braces as one between macro arguments.
  for (const auto& [type, colour] : colours) EXPECT_EQ((Note{type, {}}.toColor()), colour);
}

TEST(StatusParserTest, NotesKeepEveryLanguageAndTheDecidingText) {
  // Three notes in one element: the language "EN" must be stored as "en", and the note without a
  // language under kNoLocale. Offline outranks busy, so the last note sets the type, while the
  // texts of the weaker ones are kept.
  const Json person = xml(
      "<person><note xml:lang=\"EN\">Busy</note><note xml:lang=\"de\">Beschäftigt</note><note>Offline soon</note>"
      "</person>");
  // fromXml takes the content of the element, so the root key that xml() leaves in the tree is
  // stepped over first.
  Note note = Note::fromXml(person["person"]);
  EXPECT_EQ(note.type, NoteType::offline);
  EXPECT_EQ(note.texts.at(Note::kNoLocale), "Offline soon");
  EXPECT_EQ(note.texts.at("en"), "Busy");
  EXPECT_EQ(note.texts.at("de"), "Beschäftigt");
}

TEST(StatusParserTest, UnreadableBodiesLogAndGiveNone) {
  LogCapture log;
  // An array has no presence member to look up. The body itself is part of the expected line,
  // written compactly as [1,2].
  const Json notPresence = Json::array({1, 2});
  EXPECT_FALSE(StatusParser::getStatus(nullptr, &notPresence, "en", kUri));
  EXPECT_TRUE(log.has(kUri.toLog() + ": [1,2] could not be parsed as presence"));
  // This body does have a presence, and fails only further in, where the status is text instead of
  // an element. That gives a different message. The captured lines add up over the test, so each
  // of the three calls needs a message of its own to be told apart.
  const Json badStatus = xml(presenceXml("<tuple><status>open</status></tuple>"));
  EXPECT_FALSE(StatusParser::getStatus(nullptr, &badStatus, "en", kUri));
  EXPECT_TRUE(log.has(kUri.toLog() + ": parsing presence failed"));
  EXPECT_FALSE(StatusParser::getStatus(nullptr, nullptr, "en", kUri));
  EXPECT_TRUE(log.has(kUri.toLog() + " got no presence"));
}

TEST(StatusParserTest, DeepNestingAndOddShapesNeverCrash) {
  // A hundred rounds of two elements give 200 levels of nesting. The end tags are built in reverse
  // order, so the bodies stay well-formed and get past the XML reader to the parser.
  std::string deep;
  for (int i = 0; i < 100; i++) deep += "<note><x>";
  std::string deepEnd;
  for (int i = 0; i < 100; i++) deepEnd += "</x></note>";
  const std::vector<std::string> bodies = {
      presenceXml(tuple("open", deep + "Busy" + deepEnd)),
      presenceXml("<tuple>" + deep + deepEnd + "</tuple>"),
      "<dialog-info>" + deep + deepEnd + "</dialog-info>",
      "<dialog><state><x>early</x></state></dialog>",
      "<dialog-info><dialog><state>early</state><remote><identity><x/></identity></remote></dialog></dialog-info>",
  };
  // What getStatus returns is of no interest here, only that it does not throw. xml() still checks
  // that each text could be transformed.
  for (const auto& body : bodies) {
    const Json map = xml(body);
    // The same tree is given as dialog and as presence, so each body is also read in the role it
    // was not made for.
    EXPECT_NO_THROW(StatusParser::getStatus(&map, &map, "en", kUri)) << body.substr(0, 60);
  }
  // These trees are built by hand, past the XML reader: null, bare values, and arrays that mix
  // numbers and strings with objects where elements would be expected.
  const std::vector<Json> shapes = {Json(), Json("text"), Json(42), Json::array(), Json::object(),
                                    Json{{"presence", Json::array({1, "x"})}},
                                    Json{{"presence", {{"tuple", Json::array({1, "x", Json::object()})}}}},
                                    Json{{"presence", {{"note", Json::array({Json::object(), 3, {{"#text", 5}}})}}}}};
  for (const auto& shape : shapes) {
    EXPECT_NO_THROW(StatusParser::getStatus(&shape, &shape, "en", kUri)) << shape.dump();
  }
}

}  // namespace
