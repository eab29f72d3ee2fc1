/*
 * Turns call records and voicemail messages into the texts, icons and colours of cards, and keeps
 * the state of the list that shows them. extractData picks the path by the entry's type, and both
 * paths fill the same CardTexts, from which a card builds its detail lines. Names come from the
 * contacts manager, which may be absent; the cards then fall back to what the record itself
 * carries. The list holds new and old entries separately, shows both in reverse input order and
 * notifies its listeners when entries, contacts, expansion or the visibility of old entries
 * change.
 */
#include "ui/elements/cardview.h"

#include "call_control/call_control.h"
#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "contacts/contacts_manager.h"
#include "helper/json_helper.h"
#include "helper/string_utils.h"
#include "helper/time.h"
#include "l10n/s.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("Cardview");

// The separator depends on the output so far, not on the position: {"", "a"} gives "a" without a
// leading separator.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

contacts::ContactsManager* contactsManager() { return contacts::ContactsManager::instance(); }

// Null without a manager, for an empty number or when no contact is found, so callers must check
// the result.
contacts::ContactPtr lookUp(const std::string& number) {
  auto* manager = contactsManager();
  return manager && !number.empty() ? manager->getContactByNumber(number) : nullptr;
}

// Turns the parser's exception into an empty result, so one malformed URI cannot stop a card from
// being built.
std::optional<pj::NamedUri> readUri(const std::string& text) {
  try {
    return pj::NamedUri::parse1(text, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The name of a record's party: a local contact's name over a directory's.
std::string nameFor(const std::string& number, const contacts::ContactPtr& contact) {
  std::string name = contact ? contact->getTheName().value_or("") : "";
  auto* manager = contactsManager();
  // A local contact without a name of its own borrows the name of the contact it extends. If that
  // gives nothing, the empty name is returned without searching further, and recordTexts uses the
  // URI's name as title.
  if (name.empty() && contact && contact->localPart()) {
    const LocalContact& local = *contact->localPart();
    if (local.extensionOf && local.extensionOfId && manager) {
      auto extended = manager->getContactById(*local.extensionOf, *local.extensionOfId);
      name = extended ? extended->getTheName().value_or("") : "";
    }
    return name;
  }
  if (!manager) return name;
  // The first local contact with exactly this number decides: its name replaces the one found
  // above, but an empty name leaves that one standing.
  for (const auto& candidate : manager->localContacts()) {
    if (!candidate->localPart() || candidate->localPart()->number != number) continue;
    if (!candidate->localPart()->name.empty()) name = candidate->localPart()->name;
    break;
  }
  return name;
}

void recordTexts(const CallData& record, const S& s, CardTexts& out) {
  out.dateOrTime = getDateOrTime(record.start);
  out.date = getDate(record.start);
  out.time = getTime(record.start);
  out.length = formatDuration(std::chrono::milliseconds(record.duration));
  out.state = convertState(record, s);
  // An unconfirmed hang-up takes precedence over who ended the call. Otherwise the SIP codes 200
  // (OK) and 487 (Request Terminated) lead to a statement about the ending side; other codes leave
  // the termination unset.
  if (record.hangUpNotConfirmed()) {
    out.termination = s.hangUpNotConfirmed();
  } else if (record.lastStatus && (record.lastStatus->code == 200 || record.lastStatus->code == 487)) {
    if (record.terminatedLocally == true) {
      out.termination = s.terminatedLocally();
    } else if (record.terminatedLocally == false && record.state != CallRecordState::answeredElsewhere) {
      out.termination = s.terminatedByRemote();
    }
  }
  auto remote = readUri(record.uri);
  // Date, length, state and termination are already filled and stay on the card; number, names,
  // group and via remain unset.
  if (!remote) {
    kLog.fine("extracting data failure - remoteUri is null");
    return;
  }
  // Without permission to present the caller, the number is not even copied, so it cannot reach
  // the detail lines or a contact lookup.
  if (remote->presentationAllowed()) {
    out.number = remote->simplePuiNr();
    out.contact = lookUp(out.number);
    out.name = nameFor(out.number, out.contact);
    out.title = out.name.empty() ? remote->puiName() : out.name;
  } else {
    out.anonymous = true;
  }
  if (record.group) {
    if (auto group = readUri(*record.group)) out.group = join(group->puiNameAndNr(), " ");
  }
  std::optional<pj::NamedUri> via;
  try {
    // A via that cannot be read is treated like a missing one, and the rest of the card stays
    // intact.
    via = record.via();
  } catch (const std::exception&) {
  }
  if (via && !via->simplePuiNr().empty()) {
    const std::string viaNumber = via->simplePuiNr();
    if (viaNumber == "anonymous") {
      out.via = s.anonymousCallNr();
    } else {
      std::vector<std::string> parts;
      if (auto contact = lookUp(viaNumber)) {
        if (auto name = contact->getTheName(); name && !name->empty()) parts.push_back(*name);
        if (auto number = contact->primaryNumber(); number && !number->empty()) parts.push_back(*number);
      }
      // The contact's name and primary number are preferred; the URI's own name and number step in
      // when the contact is missing or has neither.
      out.via = join(parts.empty() ? via->puiNameAndNr() : parts, ", ");
    }
  }
}

// Strings are taken directly because dump() would put them in quotes. A number such as 42 becomes
// "42", and null becomes an empty text.
std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

void messageTexts(const Json& map, CardTexts& out) {
  const Json* stamp = map.contains("DateTimeObj") ? &map["DateTimeObj"] : nullptr;
  // A missing or non-numeric time stamp counts as 0, which the time functions below receive like a
  // real value.
  const std::int64_t millis = stamp && stamp->is_number() ? stamp->get<std::int64_t>() : 0;
  out.dateOrTime = getDateOrTime(millis);
  out.time = getTime(millis);
  out.date = getDate(millis);
  out.length = map.contains("msglength") ? textOf(map["msglength"]) : std::string(Cardview::kNoLength);
  out.number = map.contains("extrufnr") ? textOf(map["extrufnr"]) : "";
  out.boxText = map.contains("intrufnr") ? helper::StringUtils::trim(textOf(map["intrufnr"])) : "";
  const std::string boxName = map.contains("vmbBoxName") ? textOf(map["vmbBoxName"]) : "";
  if (!boxName.empty()) out.boxText = boxName + " (" + out.boxText + ")";
  // The trimmed number is the provisional title; a contact's non-empty name replaces it below.
  out.title = helper::StringUtils::trim(out.number);
  if (out.number.empty()) {
    out.anonymous = true;
    return;
  }
  out.contact = lookUp(out.number);
  if (out.contact) {
    out.name = out.contact->getTheName().value_or("");
    if (!out.name.empty()) out.title = out.name;
  }
}
}  // namespace

// Direction and via text choose the icon first, then the state sets colour and text. An incoming
// missed call without via text keeps callReceived but turns redAccent. The two unknown states also
// replace the icon chosen before.
CardState convertState(const CallData& record, const S& s) {
  CardState result;
  const bool via = record.viaText && !record.viaText->empty();
  const bool incoming = record.direction == Direction::incoming;
  if (incoming) {
    result.icon = record.state == CallRecordState::answeredElsewhere ? CardStateIcon::callMissedOutlined
                  : via                                               ? CardStateIcon::callMissed
                                                                      : CardStateIcon::callReceived;
  } else {
    result.icon = via ? CardStateIcon::callMissedOutgoing : CardStateIcon::callMade;
  }
  switch (record.state) {
    case CallRecordState::established:
      result.color = CardStateColor::green;
      result.text = incoming ? s.callRecStateCompletedIncoming() : s.callRecStateCompletedOutgoing();
      break;
    case CallRecordState::missed:
      result.color = CardStateColor::redAccent;
      result.text = incoming ? s.callRecStateIncompleteIncoming() : s.callRecStateIncompleteOutgoing();
      break;
    case CallRecordState::answeredElsewhere:
      result.color = CardStateColor::blueAccent;
      result.text = s.callRecStateAnsweredElsewhere();
      break;
    case CallRecordState::unknown:
    case CallRecordState::notUsedYet:
      result.color = CardStateColor::blueAccent;
      result.icon = CardStateIcon::question;
      result.text = s.callRecStateUnknown();
      break;
  }
  return result;
}

// A JSON value that is not an object is logged and leaves the texts at their defaults, so the card
// still appears.
CardTexts extractData(const CardEntry& entry, const S& s) {
  CardTexts out;
  if (const auto* record = std::get_if<CallData>(&entry)) {
    recordTexts(*record, s, out);
  } else if (const auto& map = std::get<Json>(entry); map.is_object()) {
    messageTexts(map, out);
  } else {
    kLog.warning("neither CallData nor map");
  }
  // Done last for both kinds of entry, so the localized anonymous text overrides a name or title
  // set earlier.
  if (out.anonymous) out.name = out.title = s.anonymousCall();
  return out;
}

// ---------------------------------------------------------------- Cardview

Cardview::Cardview(CardEntry entry, int index, bool newEntry, CardlistType type)
    : entry_(std::move(entry)), index_(index), type_(type), highlighted_(newEntry && type == CardlistType::voicemail) {}

void Cardview::seeWindowSize(int width, int height) {
  // An unchanged size must leave showLength_ alone, or repeated layouts would bring back a length
  // that was hidden; a new size gives it another chance.
  if (width == lastWidth_ && height == lastHeight_) return;
  showLength_ = true;
  lastWidth_ = width;
  lastHeight_ = height;
}

// Shorter forms for narrow cards: "00:45" can become "45", while "01:15" and "1:00:05" have no
// alternative.
std::vector<std::string> Cardview::lengthAlternatives(const std::string& length) {
  if (length.rfind("00:", 0) == 0) return {length.substr(3)};
  return {};
}

std::vector<std::string> Cardview::detailLines(const CardTexts& texts, const S& s) const {
  std::vector<std::string> lines;
  if (!texts.number.empty() && !texts.anonymous) lines.push_back(s.callRecNumber(texts.number));
  lines.push_back(s.callRecDate(texts.date));
  lines.push_back(s.callRecTime(texts.time));
  if (lengthVisible(texts)) lines.push_back(s.callRecDuration(texts.length));
  if (!texts.boxText.empty()) lines.push_back(s.voicemailBoxCardView(texts.boxText));
  // State, group, via and termination belong to call records; voicemail cards end with the box
  // line.
  if (type_ == CardlistType::calllog && texts.state) {
    lines.push_back(s.callRecState(texts.state->text));
    if (texts.group) lines.push_back(s.callRecGroup(*texts.group));
    if (texts.via) lines.push_back(s.callRecVia(*texts.via));
    if (texts.termination) lines.push_back(*texts.termination);
  }
  return lines;
}

// The id may arrive as an integer or as text, so both 7 and "7" match a playing id of 7. Without a
// playing id or an "id" field nothing matches.
bool Cardview::isPlaying(const CardEntry& entry, std::optional<std::int64_t> playingId) {
  const auto* map = std::get_if<Json>(&entry);
  if (!playingId || !map || !map->is_object() || !map->contains("id")) return false;
  const Json& id = (*map)["id"];
  if (id.is_number_integer()) return helper::jsonInteger<std::int64_t>(id) == playingId;
  return id.is_string() && id.get<std::string>() == std::to_string(*playingId);
}

void Cardview::callFct(const std::string& number) {
  kLog.fine("recall");
  auto* control = call_control::CallControl::existing();
  // A recall needs an existing call control, a completed registration and a number; otherwise the
  // click is dropped silently.
  if (!control || control->mode() != pj::Mode::registered || number.empty()) return;
  (void)control->doCall(number, call_control::DialOptions{});
}

// ---------------------------------------------------------------- CardviewList

CardviewList::CardviewList(CardlistType type) : type_(type) {}

CardviewList::~CardviewList() {
  // Deregisters if initState registered, and asks for the manager again because it may be gone by
  // now.
  if (listening_) {
    if (auto* manager = contactsManager()) manager->deregister({this});
  }
}

void CardviewList::initState() {
  showOld_ = Settings::instance().getPui().showOldCardviews.value_or(true);
  if (auto* manager = contactsManager()) {
    manager->registerVoid({this}, [this] { notify({CardListChange::contacts}); });
    listening_ = true;
  }
}

void CardviewList::setEntries(std::vector<CardEntry> newEntries, std::vector<CardEntry> oldEntries) {
  new_ = std::move(newEntries);
  old_ = std::move(oldEntries);
  notify({CardListChange::entries});
}

int CardviewList::count(Section section) const {
  if (section == Section::fresh) return static_cast<int>(new_.size());
  // Hidden old messages are reported as zero rows but stay in old_, so showing them again needs no
  // reload. The call log ignores the switch.
  if (type_ == CardlistType::voicemail && !showOld_) return 0;
  return static_cast<int>(old_.size());
}

// Position 0 is the last input entry: of three entries, positions 0, 1 and 2 read 2, 1 and 0. A
// position outside the section makes at() throw.
const CardEntry& CardviewList::entryAt(Section section, int position) const {
  const auto& entries = section == Section::fresh ? new_ : old_;
  return entries.at(entries.size() - 1 - position);
}

// Numbers both sections in one range, with the old entries after the new ones. With 2 new and 3
// old entries, old position 0 is 2 + 2 = 4, so expandedIndex_ can tell the sections apart.
int CardviewList::indexAt(Section section, int position) const {
  const auto& entries = section == Section::fresh ? new_ : old_;
  const int inInput = static_cast<int>(entries.size()) - 1 - position;
  return section == Section::fresh ? inInput : inInput + static_cast<int>(new_.size());
}

void CardviewList::onItemTap(int index) {
  // One index is held, so opening a card closes the previous one, and tapping the open card closes
  // it.
  if (expandedIndex_ == index) {
    expandedIndex_.reset();
  } else {
    expandedIndex_ = index;
  }
  notify({CardListChange::expanded});
}

void CardviewList::changeShowOldState() {
  showOld_ = !showOld_;
  notify({CardListChange::showOld});
  // Starts from the current section, so storing the new value keeps its other settings.
  PuiSettings section = Settings::instance().getPui();
  section.showOldCardviews = showOld_;
  (void)CfgTools::store(ConfigValue(section));
}

std::string CardviewList::emptyText(const S& s, const std::optional<std::vector<Json>>& vmbList) const {
  if (type_ == CardlistType::calllog) return s.calllogNoEntries();
  // A list that is not known yet differs from an empty one: only the latter says that no box is
  // configured.
  if (vmbList && vmbList->empty()) return s.vmNoBoxConfigured();
  return s.vmBoxNoMessages("other");
}

std::string CardviewList::heardTooltip(const S& s) const {
  return showOld_ ? s.hideCategory(s.vmCategoryOld()) : s.showCategory(s.vmCategoryOld());
}

// Counts the loaded messages while they are current, otherwise trusts the summary, or gives 0
// without one. Two loaded messages and a summary of 5 give 2 when current and 5 when not.
std::int64_t vmNewCount(const std::optional<std::vector<Json>>& newMessages, bool listsCurrent,
                        std::optional<std::int64_t> summaryNewCount) {
  if (newMessages && listsCurrent) return static_cast<std::int64_t>(newMessages->size());
  return summaryNewCount.value_or(0);
}
