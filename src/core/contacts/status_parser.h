#pragma once
// Turns the last NOTIFY bodies of a number's "dialog" and "presence"
// subscriptions (as converted by morvane::Xml2Map) into what a tile shows:
// a colour, the other party of a ringing or connected dialog, a state or
// note text and whether the monitored party is being rung. Stateless.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "helper/json.h"
#include "pj/types/sip_uri.h"

class S;

namespace contacts {

// Declared order is fixed; precedence is a different order (noteWins).
enum class NoteType { dnd, offline, fwd, away, busy, available, custom, unknown };

// Whether `candidate` takes over from `current`: the stronger type wins
// (offline, dnd, busy, fwd, away, available, custom, unknown) and on a tie
// the candidate, i.e. the later note or tuple.
bool noteWins(NoteType candidate, NoteType current);

namespace presence_colors {
inline constexpr std::uint32_t kRed = 0xFFF44336;
inline constexpr std::uint32_t kDarkYellow = 0xFFF9A825;
inline constexpr std::uint32_t kGreen = 0xFF4CAF50;
}  // namespace presence_colors

struct Note {
  static constexpr const char* kNoLocale = "noLocale";

  NoteType type = NoteType::unknown;
  // "noLocale": the text that decided the type; lower-cased language
  // codes: the text given for that language.
  std::map<std::string, std::string> texts;

  // Reads the "note" children of a converted tuple, presence or person
  // element. Throws std::invalid_argument when the element is no map.
  static Note fromXml(const Json& element);
  std::uint32_t toColor() const;
  static NoteType detectType(const std::optional<std::string>& text);
};

struct Status {
  std::uint32_t color = presence_colors::kGreen;
  std::optional<std::string> primary;  // the other party of the dialog
  std::optional<std::string> text;     // dialog state word or presence note
  bool ringing = false;
  bool incoming = false;  // always equal to ringing: "Ringing" rather than "Calling"

  std::optional<std::string> getPrimary(const S& s) const { return translate(primary, s); }
  std::optional<std::string> getText(const S& s) const { return translate(text, s); }
  bool hasText() const { return text && !text->empty(); }

 private:
  // Only exact, case-sensitive words are translated; others stay as written.
  std::optional<std::string> translate(const std::optional<std::string>& text, const S& s) const;
};

class StatusParser {
 public:
  // The dialog decides while it is early/trying/proceeding or confirmed;
  // otherwise the presence body. `uri` only names the number in log lines.
  static std::optional<Status> getStatus(const Json* dialog, const Json* presence, const std::string& language,
                                         const pj::SipUri& uri);

  static std::optional<Status> getPresenceStatus(const Json& body, const std::string& language,
                                                 const pj::SipUri& uri);
  static Note noteForTuples(const Json* tuples);
  static Note noteForTuple(const Json& tuple);
};

}  // namespace contacts
