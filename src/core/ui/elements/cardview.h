#pragma once
// The card list of the call log and of the voicemail page, model side: the
// texts of one card from a call record or a voicemail message, the card's
// own state (length shown, highlight), and the list's state (which card is
// expanded, whether heard voicemails show, which entry sits where).
//
// A list has a new and an old section; each shows its entries newest first.
// A card's index is its entry's position in its section's input, plus the
// number of new entries for the old section, so indices of one list are
// distinct and fall from top to bottom within a section.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/call_data.h"
#include "config/enum_names.h"
#include "contacts/contact.h"
#include "helper/json.h"
#include "helper/observe.h"

class S;

enum class CardlistType { calllog, voicemail };

// A call record, or one message of the PBX's voicemail list (with
// "DateTimeObj" in ms since the epoch and "vmbBoxName" added by the page).
using CardEntry = std::variant<CallData, Json>;

enum class CardStateIcon { callMissedOutlined, callMissed, callReceived, callMissedOutgoing, callMade, question };
enum class CardStateColor { green, redAccent, blueAccent };

struct CardState {
  CardStateIcon icon = CardStateIcon::question;
  CardStateColor color = CardStateColor::blueAccent;
  std::string text;
};

// The icon, colour and text of a call record's state.
CardState convertState(const CallData& record, const S& texts);

// What a card shows, recomputed from its entry on every build.
struct CardTexts {
  std::string dateOrTime;
  std::string date;
  std::string time;
  std::string length;  // "hh:mm:ss"
  std::string number;  // dialled and copied
  std::string name;
  std::string title;
  std::string boxText;  // voicemail: the box
  contacts::ContactPtr contact;
  bool anonymous = false;
  std::optional<CardState> state;  // call records only
  std::optional<std::string> group;
  std::optional<std::string> via;
  std::optional<std::string> termination;  // "Terminated locally" / "by remote"
};

CardTexts extractData(const CardEntry& entry, const S& texts);

// One card's state: what lives with the card between builds.
class Cardview {
 public:
  static constexpr std::string_view kNoLength = "00:00:00";

  Cardview(CardEntry entry, int index, bool newEntry, CardlistType type);

  const CardEntry& entry() const { return entry_; }
  int index() const { return index_; }
  CardlistType type() const { return type_; }
  // Fixed at creation: only new voicemail cards stand out.
  bool highlighted() const { return highlighted_; }

  // On every build, with the size the page body has: a new size shows the
  // length again after an overflow had hidden it.
  void seeWindowSize(int width, int height);
  // The length did not fit even without its hours.
  void lengthOverflowed() { showLength_ = false; }
  bool showLength() const { return showLength_; }
  bool lengthVisible(const CardTexts& texts) const { return showLength_ && texts.length != kNoLength; }
  // The length and, when it starts with "00:", the same without the hours.
  static std::vector<std::string> lengthAlternatives(const std::string& length);

  // The expanded card's lines under its title, in order.
  std::vector<std::string> detailLines(const CardTexts& texts, const S& s) const;

  // A voicemail message whose "id" is the one the page's player plays.
  static bool isPlaying(const CardEntry& entry, std::optional<std::int64_t> playingId);

  // Dials the card's number again when registered and there is one.
  static void callFct(const std::string& number);

 private:
  CardEntry entry_;
  int index_;
  CardlistType type_;
  bool highlighted_;
  bool showLength_ = true;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
};

enum class CardListChange { entries, expanded, showOld, contacts };

template <>
struct EnumInfo<CardListChange> {
  static constexpr std::string_view typeName = "CardListChange";
  static constexpr std::array<std::string_view, 4> names{"entries", "expanded", "showOld", "contacts"};
};

// The list's state; the owner hands it new entries on every rebuild.
class CardviewList : public Notifier<ChangeEvent<CardListChange>> {
 public:
  enum class Section { fresh, old };

  explicit CardviewList(CardlistType type);
  ~CardviewList() override;

  // Reads showOld from the user-interface section and follows the contacts.
  void initState();

  CardlistType type() const { return type_; }
  void setEntries(std::vector<CardEntry> newEntries, std::vector<CardEntry> oldEntries);
  bool empty() const { return new_.empty() && old_.empty(); }

  // How many cards a section shows (the old one of a voicemail list only
  // while showOld).
  int count(Section section) const;
  // The entry and the index at a display position (0 at the top).
  const CardEntry& entryAt(Section section, int position) const;
  int indexAt(Section section, int position) const;

  std::optional<int> expandedIndex() const { return expandedIndex_; }
  void onItemTap(int index);

  bool showOld() const { return showOld_; }
  // Inverts showOld and stores it as the user-interface section's showOldCardviews.
  void changeShowOldState();

  // The text of an empty list; for voicemail from the PBX's box list (none:
  // not known yet).
  std::string emptyText(const S& s, const std::optional<std::vector<Json>>& vmbList) const;
  // The heard divider's tooltip.
  std::string heardTooltip(const S& s) const;

 private:
  CardlistType type_;
  std::vector<CardEntry> new_;
  std::vector<CardEntry> old_;
  std::optional<int> expandedIndex_;
  bool showOld_ = true;
  bool listening_ = false;
};

// The new divider's count: the list of new messages when present and in
// step with the last summary, else the summary's count, else 0.
std::int64_t vmNewCount(const std::optional<std::vector<Json>>& newMessages, bool listsCurrent,
                        std::optional<std::int64_t> summaryNewCount);
