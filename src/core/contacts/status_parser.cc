/*
 * Turns the parsed dialog and presence documents of a peer into one Status: a colour, a text and
 * the call flags. A call under way in the dialog document decides first; otherwise the presence
 * body is read. There, notes from the presence element, its tuples and its person compete through
 * noteWins, and the chosen note gives colour and text. Nothing is kept between calls. The status
 * text stays raw until Status::translate turns known words into localized ones, so the flags set
 * while parsing have to travel with it.
 */
#include "contacts/status_parser.h"

#include <array>
#include <stdexcept>

#include "helper/dialog_parser.h"
#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/logger.h"

namespace contacts {
namespace {

const logging::Logger kLog("StatusParser");

using helper::StringUtils;

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// A value that has to be a map (an element with children).
const Json& mapOf(const Json& value, const char* what) {
  // Thrown for a malformed body; getPresenceStatus catches it and answers nullopt.
  if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is no element with children");
  return value;
}

// A JSON null counts as a missing child. The pointer refers into the map, so it must not outlive
// the document.
const Json* childOf(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> textOf(const Json& map, const char* key) {
  const Json* value = childOf(map, key);
  return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

// One note competing with the type so far: the winner's text becomes the
// one that decided; a language-tagged text is kept whether it won or not.
void takeNote(Note& note, const std::string& text, const std::optional<std::string>& language) {
  // The text is kept as sent; the type comes from a lowercase copy. Language keys are lowercased
  // to match the lookup in getPresenceStatus, and a second text in the same language replaces the
  // first.
  NoteType type = Note::detectType(text);
  if (noteWins(type, note.type)) {
    note.type = type;
    note.texts[Note::kNoLocale] = text;
  }
  if (language) note.texts[StringUtils::toLower(*language)] = text;
}

void takeMember(Note& note, const Json& member) {
  if (member.is_string()) {
    takeNote(note, member.get<std::string>(), std::nullopt);
  } else if (member.is_object()) {
    auto text = textOf(member, "#text");
    // An element without string text is dropped, even when it names a language.
    if (!text) return;
    auto language = textOf(member, "@lang");
    if (!language) language = textOf(member, "@xml:lang");
    takeNote(note, *text, language);
  }
}

}  // namespace

// The first entry of the order that equals either type decides. With candidate away and current
// busy, busy is met first and the current note stays. Equal types give true, so of two equal notes
// the later one wins.
bool noteWins(NoteType candidate, NoteType current) {
  // busy is listed twice; only its first place counts.
  static constexpr std::array kOrder{NoteType::offline, NoteType::dnd,       NoteType::busy,   NoteType::fwd,
                                     NoteType::away,    NoteType::busy,      NoteType::available,
                                     NoteType::custom,  NoteType::unknown};
  for (NoteType t : kOrder) {
    if (t == candidate || t == current) return t == candidate;
  }
  return false;
}

// The tests run from top to bottom and the first hit decides, so their order matters: "Busy, do
// not disturb" becomes dnd because disturb is tested before busy.
NoteType Note::detectType(const std::optional<std::string>& text) {
  if (!text) return NoteType::unknown;
  const std::string t = StringUtils::toLower(*text);
  if (contains(t, "offline")) return NoteType::offline;
  if (contains(t, "dnd") || contains(t, "disturb")) return NoteType::dnd;
  if (contains(t, "fwd") || contains(t, "forward")) return NoteType::fwd;
  if (contains(t, "away")) return NoteType::away;
  if (contains(t, "busy") || contains(t, "ring")) return NoteType::busy;
  if (contains(t, "on") && contains(t, "phone")) return NoteType::busy;
  // "Unavailable" and "not available" say the opposite of available.
  if (contains(t, "unavailable") || contains(t, "not available")) return NoteType::custom;
  if (contains(t, "available") || contains(t, "online") || contains(t, "idle")) return NoteType::available;
  if (contains(t, "ready") && !contains(t, "not")) return NoteType::available;
  // Empty text stays unknown, which lets getPresenceStatus go on to its next source. Other
  // unrecognized text becomes custom and is shown as written.
  return t.empty() ? NoteType::unknown : NoteType::custom;
}

Note Note::fromXml(const Json& element) {
  Note note;
  const Json* value = childOf(mapOf(element, "note holder"), "note");
  if (!value) return note;
  if (value->is_string()) {
    note.type = detectType(value->get<std::string>());
    note.texts[kNoLocale] = value->get<std::string>();
  } else if (value->is_array()) {
    // For "Away" followed by "Busy", the second note outranks the first, so the type ends as busy
    // and the default text as "Busy".
    for (const auto& member : *value) takeMember(note, member);
  } else if (value->is_object()) {
    takeMember(note, *value);
  }
  return note;
}

std::uint32_t Note::toColor() const {
  switch (type) {
    case NoteType::dnd:
    case NoteType::busy:
      return presence_colors::kRed;
    case NoteType::available:
      return presence_colors::kGreen;
    default:
      return presence_colors::kDarkYellow;
  }
}

// Matching is exact and case-sensitive. Free text such as "In a meeting" comes back unchanged.
std::optional<std::string> Status::translate(const std::optional<std::string>& value, const S& s) const {
  if (!value) return std::nullopt;
  const std::string& t = *value;
  if (t == "dnd") return s.presenceDnd();
  if (t == "fwd") return s.presenceFwd();
  if (t == "away") return s.presenceAway();
  if (t == "busy") return s.presenceBusy();
  if (t == "idle") return s.presenceIdle();
  if (t == "ready") return s.presenceReady();
  if (t == "ringing") return s.presenceRinging();
  if (t == "offline") return s.presenceOffline();
  if (t == "online") return s.presenceOnline();
  if (t == "confirmed") return s.callStateConnected();
  if (t == "trying" || t == "early" || t == "proceeding") {
    // The same early state reads differently by side, so this depends on the incoming flag that
    // getStatus sets.
    return incoming ? s.callStateIncoming() : s.callStateCalling();
  }
  return t;
}

Note StatusParser::noteForTuple(const Json& tuple) {
  const Json* status = childOf(mapOf(tuple, "tuple"), "status");
  const Json* basic = status ? childOf(mapOf(*status, "status"), "basic") : nullptr;
  // A missing status or basic element counts as offline just like "closed", and the tuple's own
  // note is then not read.
  if (!basic || (basic->is_string() && basic->get<std::string>() == "closed")) {
    Note offline;
    offline.type = NoteType::offline;
    return offline;
  }
  return Note::fromXml(tuple);
}

Note StatusParser::noteForTuples(const Json* tuples) {
  if (tuples && tuples->is_array()) {
    Note winner;
    for (const auto& tuple : *tuples) {
      if (!tuple.is_object()) continue;
      Note note = noteForTuple(tuple);
      // Offline ranks first in noteWins, so one closed tuple outweighs an open one with the note
      // "Available".
      if (noteWins(note.type, winner.type)) winner = std::move(note);
    }
    return winner;
  }
  if (tuples && tuples->is_object()) return noteForTuple(*tuples);
  return Note();
}

std::optional<Status> StatusParser::getPresenceStatus(const Json& body, const std::string& language,
                                                      const pj::SipUri& uri) {
  const std::string lang = StringUtils::toLower(language);
  const Json* presence = body.is_object() ? childOf(body, "presence") : nullptr;
  if (!presence) {
    // A peer's body can be megabytes: the log gets its start.
    constexpr std::size_t kLoggedBody = 1024;
    // The replace handler substitutes invalid UTF-8. The default handler would throw, and this
    // call stands outside the try block below.
    std::string shown = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > kLoggedBody) shown = shown.substr(0, kLoggedBody) + "...";
    kLog.finer(uri.toLog() + ": " + shown + " could not be parsed as presence");
    return std::nullopt;
  }
  try {
    mapOf(*presence, "presence");
    Note tupleNote = noteForTuples(childOf(*presence, "tuple"));
    Status status;
    // Offline from the tuples ends the search before the presence element's own note is looked at.
    if (tupleNote.type == NoteType::offline) {
      status.color = presence_colors::kDarkYellow;
      return status;
    }
    // Sources are asked in turn: the presence element's note, the tuples' note, then the person's.
    // A later one counts only while the type is still unknown.
    Note chosen = Note::fromXml(*presence);
    if (chosen.type == NoteType::unknown) chosen = std::move(tupleNote);
    if (chosen.type == NoteType::unknown) {
      const Json* person = childOf(*presence, "person");
      if (person && person->is_object()) chosen = Note::fromXml(*person);
    }
    if (chosen.type == NoteType::unknown) return status;  // green, no text
    status.color = chosen.toColor();
    // The whole tag has to match: "de-DE" looks for "de-de", not "de", and then falls back to the
    // text that decided the type.
    auto it = chosen.texts.find(lang);
    if (it == chosen.texts.end()) it = chosen.texts.find(Note::kNoLocale);
    status.text = it == chosen.texts.end() ? std::string() : it->second;
    return status;
  } catch (const std::exception&) {
    kLog.finer(uri.toLog() + ": parsing presence failed");
    return std::nullopt;
  }
}

std::optional<Status> StatusParser::getStatus(const Json* dialog, const Json* presence, const std::string& language,
                                              const pj::SipUri& uri) {
  auto parsed = helper::parseDialog(dialog);
  if (parsed && parsed->state) {
    const std::string& state = *parsed->state;
    const bool early = state == "early" || state == "trying" || state == "proceeding";
    // Other dialog states, such as "terminated", fall through to the presence body.
    if (early || state == "confirmed") {
      Status status;
      status.color = presence_colors::kRed;
      if (parsed->remote) status.primary = parsed->remote->puiName();
      status.text = state;
      // Both flags need an early state and the recipient's side. An early call with direction
      // "recipient" rings as incoming; once "confirmed", both flags are false.
      status.ringing = status.incoming = early && parsed->direction == "recipient";
      return status;
    }
  }
  if (presence) return getPresenceStatus(*presence, language, uri);
  kLog.finer(uri.toLog() + " got no presence");
  return std::nullopt;
}

}  // namespace contacts
