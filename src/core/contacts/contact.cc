/*
 * Presents contacts of different origins in one way: a directory record in source_, a local record
 * in local_, or both, where the local record extends the directory one and its name, main number,
 * star and picture come first. The getters pick the record type with std::get_if.
 * getNumbersPrioritized() merges the numbers of both records, and the matching methods search such
 * lists through the AnalyzedNumber that a PhoneNumber keeps. Stars and pictures are set through
 * createExtensionOrSelf(), which gives a directory contact its local record, and then stored with
 * storeLocalContact().
 */
#include "contacts/contact.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "helper/string_utils.h"
#include "contacts/local_picture.h"
#include "l10n/s.h"

namespace contacts {
namespace {
using helper::StringUtils;

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// No filter lets every number through; with a filter, a number without a type is left out.
bool passes(const std::optional<PhoneNumberTypes>& types, std::optional<PhoneNumberType> type) {
  return !types || (type && types->count(*type) != 0);
}

// Removes the first occurrence of `part` (when non-empty).
void removeFirst(std::string& text, const std::string& part) {
  if (part.empty()) return;
  // One occurrence only: taking "Anna" out of "Anna Annaberg" must leave " Annaberg" for the
  // family name.
  if (auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
}

// A working number entry: the primary entry and numbers on their way into the list.
struct Entry {
  std::optional<std::string> number;
  std::optional<PhoneNumberType> type;
  std::optional<std::string> label;
};

// A stored number (main or additional) as listed; none when filtered out or empty.
std::optional<Entry> convert(const Entry& stored, const std::optional<Entry>& primary,
                             const std::optional<PhoneNumberTypes>& types) {
  // The stored type is tested, so a suffix passes as a suffix even though it leaves with the type
  // of the primary entry.
  if (!passes(types, stored.type)) return std::nullopt;
  if (!stored.number || stored.number->empty()) return std::nullopt;
  Entry out = stored;
  if (stored.type == PhoneNumberType::suffix && primary) {
    // A suffix is appended to the main number: primary "0531123" and suffix "8" list "05311238".
    // Without a primary entry the suffix is listed as stored.
    out.number = primary->number.value_or("") + *stored.number;
    out.type = primary->type ? primary->type : stored.type;
  }
  // A label survives only for type other; for the rest getLabel() supplies the text of the type.
  if (!(stored.type == PhoneNumberType::other && stored.label && !stored.label->empty())) out.label.reset();
  return out;
}

PhoneNumberPtr toPhoneNumber(const Entry& e) { return std::make_shared<PhoneNumber>(e.type, e.label, e.number); }

const std::set<PhoneNumberType> kCallable{PhoneNumberType::home, PhoneNumberType::mobile, PhoneNumberType::other,
                                          PhoneNumberType::work, PhoneNumberType::door,   PhoneNumberType::suffix};

// Keys of directory labels with their texts.
std::optional<std::string> translatedLabel(const S& s, const std::string& key) {
  // Keys are compared in lower case, so the caller must lower the label first. An unknown key
  // gives none and the label stays as it is.
  if (key == "pager") return s.PhoneNumberTypePager();
  if (key == "workpager") return s.PhoneNumberTypeWorkPager();
  if (key == "faxhome" || key == "homefax") return s.PhoneNumberTypeFaxHome();
  if (key == "faxwork" || key == "businessfax") return s.PhoneNumberTypeFaxWork();
  if (key == "faxother" || key == "otherfax") return s.PhoneNumberTypeFaxOther();
  if (key == "callback") return s.PhoneNumberTypeCallback();
  if (key == "assistantphone" || key == "assistant") return s.PhoneNumberTypeAssistant();
  if (key == "companymainphone" || key == "companymain") return s.PhoneNumberTypeCompany();
  if (key == "car") return s.PhoneNumberTypeCar();
  if (key == "workmobile") return s.PhoneNumberTypeWorkMobile();
  if (key == "main") return s.PhoneNumberTypeMain(false);
  if (key == "othertelephone") return s.PhoneNumberTypeOtherPhone();
  if (key == "home") return s.PhoneNumberTypePrivat();
  if (key == "school") return s.PhoneNumberTypeSchool();
  if (key == "other") return s.PhoneNumberTypeOther();
  if (key == "googlevoice") return s.PhoneNumberTypeGoogleVoice();
  return std::nullopt;
}

bool startsLowerCase(const std::string& text) {
  // g_utf8_get_char() is undefined for invalid UTF-8, so such a label is left untranslated. Digits
  // and other characters without an upper-case form give false as well.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  gunichar first = g_utf8_get_char(text.c_str());
  return g_unichar_toupper(first) != first;
}

}  // namespace

// --- PhoneNumber ---

AnalyzedNumber& PhoneNumber::analyzedNumber() {
  // Made on first use and kept: a later change of `number` does not reach it.
  if (!analyzed_) analyzed_ = std::make_unique<AnalyzedNumber>(number.value_or(""), false);
  return *analyzed_;
}

std::string PhoneNumber::getStringFromNumberType(const S& texts, PhoneNumberType type) {
  switch (type) {
    case PhoneNumberType::mobile: return texts.mobileNumber();
    case PhoneNumberType::work: return texts.workNumber();
    case PhoneNumberType::home: return texts.homeNumber();
    case PhoneNumberType::fax: return texts.faxNumber();
    case PhoneNumberType::other: return texts.custom();
    case PhoneNumberType::door: return texts.doorNumber();
    case PhoneNumberType::suffix: return texts.phoneNumberSuffix();
  }
  return texts.custom();
}

// Directories label numbers with their own keys ("pager", "homeFax"); those
// in lower case are translated, names a person gave are shown as written.
std::string PhoneNumber::getLabel(const S& texts) {
  if (label && !label->empty()) {
    if ((type == PhoneNumberType::other || type == PhoneNumberType::fax) && startsLowerCase(*label)) {
      // "homeFax" and "homefax" both look up "homefax". The translation replaces the label, so
      // later calls start from the translated text.
      if (auto translated = translatedLabel(texts, StringUtils::toLower(*label))) label = *translated;
    }
    return *label;
  }
  if (!type) return texts.custom();
  label = getStringFromNumberType(texts, *type);
  return *label;
}

bool PhoneNumber::canMessage() {
  if (!analyzedNumber().first()) return true;
  return number && number->find('@') != std::string::npos;
}

// --- Contact: construction ---

Contact::Contact(LocalContact local) : type_(ContactType::local), local_(std::move(local)) {}
// type_ and the record in source_ are set together and must agree: some methods decide by the one,
// others by the other.
Contact::Contact(LdapEntry entry, std::optional<LocalContact> extension)
    : type_(ContactType::ldap), source_(std::move(entry)), local_(std::move(extension)) {}
Contact::Contact(GoogleContact person, std::optional<LocalContact> extension)
    : type_(ContactType::google), source_(std::move(person)), local_(std::move(extension)) {}
Contact::Contact(EwsContact contact, std::optional<LocalContact> extension)
    : type_(ContactType::ews), source_(std::move(contact)), local_(std::move(extension)) {}
Contact::Contact(OutlookContact contact, std::optional<LocalContact> extension)
    : type_(ContactType::outlook), source_(std::move(contact)), local_(std::move(extension)) {}

// --- names ---

std::optional<std::string> Contact::sourceDisplayName() const {
  if (const auto* e = std::get_if<LdapEntry>(&source_)) {
    auto name = e->text("displayName");
    // cn steps in only when displayName is absent, not when it is empty.
    return name ? name : e->text("cn");
  }
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->nameField("displayName");
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->getElement("DisplayName");
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->field("displayName");
  return std::nullopt;
}

std::optional<std::string> Contact::displayName() const {
  if (local_ && !local_->name.empty()) return local_->name;
  if (type_ == ContactType::local) return std::nullopt;
  auto name = sourceDisplayName();
  if (!name) return std::nullopt;
  return nonEmpty(StringUtils::trim(*name));
}

std::optional<std::string> Contact::givenName() const {
  if (const auto* e = std::get_if<LdapEntry>(&source_)) return e->text("givenName");
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->nameField("givenName");
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->getElement("GivenName");
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->field("givenName");
  return std::nullopt;
}

std::optional<std::string> Contact::familyName() const {
  if (const auto* e = std::get_if<LdapEntry>(&source_)) return e->text("sn");
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->nameField("familyName");
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->getElement("Surname");
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->field("surname");
  return std::nullopt;
}

std::optional<std::string> Contact::companyName() const {
  if (const auto* e = std::get_if<LdapEntry>(&source_)) return e->text("company");
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->companyName();
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->getElement("CompanyName");
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->field("companyName");
  return std::nullopt;
}

std::optional<std::string> Contact::getTheName() const {
  if (local_ && !local_->name.empty()) return local_->name;
  return getTheSourceName();
}

// Chooses between the directory's display name and one built from its parts. With "Anna" and
// "Berg", "Berg, Anna" leaves only a comma once both parts are removed and is built anew in the
// order of the sort style, while "Dr. Anna Berg" leaves "Dr." and is kept. The company name is the
// last resort.
std::optional<std::string> Contact::getTheSourceName() const {
  if (type_ == ContactType::local) return std::nullopt;
  std::string given = givenName().value_or("");
  std::string family = familyName().value_or("");
  std::string display;
  if (auto source = sourceDisplayName()) display = StringUtils::trim(*source);
  // Outside the maker's PBX a directory's "Family, Given" display name is
  // only the two parts again: the sort style decides their order.
  if (type_ == ContactType::ldap && !registrarIsMakersPbx()) {
    // Compared in lower case, as the removal of the parts further down is case-sensitive and would
    // keep "BERG, ANNA".
    std::string lower = StringUtils::toLower(display);
    if (lower == StringUtils::toLower(given + " " + family) || lower == StringUtils::toLower(family + ", " + given)) {
      display.clear();
    }
  }
  std::string name = display;
  if (!display.empty()) {
    std::string rest = display;
    removeFirst(rest, given);
    removeFirst(rest, family);
    std::erase(rest, ',');
    if (StringUtils::trim(rest).empty()) name.clear();
  }
  if (name.empty()) {
    if (!given.empty() && !family.empty()) {
      name = currentSortStyle() == ContactsSortStyle::firstname ? S::current().fullNameByFirstname(given, family)
                                                                 : S::current().fullNameByLastname(family, given);
    } else if (!given.empty()) {
      name = given;
    } else {
      name = family;
    }
  }
  if (name.empty()) name = companyName().value_or("");
  return nonEmpty(StringUtils::trim(name));
}

// createExtensionOrSelf() stores this id in the extension as the link to the directory record.
std::optional<std::string> Contact::identifier() const {
  switch (type_) {
    case ContactType::local: return local_ ? std::optional(local_->uuid) : std::nullopt;
    case ContactType::mobile: return std::nullopt;
    default: break;
  }
  if (const auto* e = std::get_if<LdapEntry>(&source_)) return e->dn;
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->resourceName();
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->itemId;
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->id();
  return std::nullopt;
}

// --- numbers ---

std::vector<SourceNumber> Contact::sourceNumbers() const {
  if (type_ == ContactType::local) {
    if (!local_) return {};
    return {{local_->phoneNumberType.value_or(PhoneNumberType::other), "", local_->number}};
  }
  if (const auto* e = std::get_if<LdapEntry>(&source_)) {
    std::vector<SourceNumber> numbers;
    // The order counts: the numbers are listed in it, so without a local number telephoneNumber
    // comes first when present.
    const std::pair<const char*, PhoneNumberType> attrs[] = {{"telephoneNumber", PhoneNumberType::work},
                                                             {"homePhone", PhoneNumberType::home},
                                                             {"mobile", PhoneNumberType::mobile},
                                                             {"facsimileTelephoneNumber", PhoneNumberType::fax}};
    for (const auto& [name, type] : attrs) {
      if (auto text = e->text(name)) numbers.push_back({type, "", *text});
    }
    return numbers;
  }
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return g->getPhoneNumbers();
  if (const auto* w = std::get_if<EwsContact>(&source_)) return w->getPhoneNumbers();
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->getPhoneNumbers();
  return {};
}

// Builds the list in the order main number, source numbers, additional numbers. `primary` runs
// alongside as the base for suffixes and is kept apart from the list, because a filter may keep
// the main number out of the list while a suffix still has to be built on it.
PhoneNumberList Contact::getNumbersPrioritized(const std::optional<PhoneNumberTypes>& types) const {
  if (type_ == ContactType::mobile) return {};
  std::vector<Entry> list;
  std::optional<Entry> primary;
  bool handOver = false;
  bool haveLocalNumber = false;
  // Whether the contact has any number at all, before the kind filter: a
  // filtered-out main number must not hide the additional numbers.
  bool anyNumber = false;
  // The first number of steps 1 and 2 regardless of the filter, for the
  // primary entry of door-bell suffixes.
  std::optional<Entry> firstUnfiltered;

  // 1: the local main number.
  if (local_) {
    Entry main{local_->number, local_->phoneNumberType, local_->customNumberLabel};
    if (!local_->number.empty()) {
      primary = main;
      anyNumber = true;
      firstUnfiltered = convert(main, std::nullopt, std::nullopt);
      if (auto converted = convert(main, std::nullopt, types)) {
        list.push_back(*converted);
        haveLocalNumber = true;
      }
    } else if (!local_->phoneNumberType || local_->phoneNumberType != PhoneNumberType::other) {
      // The local record has no number but may carry a type or label: those are handed to the
      // first source number that gets listed. With type mobile, a directory's work number "0531
      // 99" is listed as mobile.
      primary = Entry{std::nullopt, local_->phoneNumberType, local_->customNumberLabel};
      handOver = true;
    }
  }

  // 2: the numbers of the source.
  for (auto& source : sourceNumbers()) {
    if (source.number.empty()) continue;
    anyNumber = true;
    Entry entry{source.number, source.type, nonEmpty(source.label)};
    // The list stays empty while numbers are filtered out, so they do not use up the handover. A
    // handed-over type replaces the source's, a label only fills a gap.
    if (handOver && list.empty()) {
      if (primary->type) entry.type = primary->type;
      if (!entry.label) entry.label = primary->label;
    }
    if (!firstUnfiltered) firstUnfiltered = entry;
    // Tests the type from the source, not the handed-over one: a fax number stays out of the
    // callable numbers even when the entry was given the type mobile.
    if (!passes(types, source.type)) continue;
    // With a local number the front entry is that number. The same text from the source is not
    // listed twice but may lend its label; "0531 99" and "+49 531 99" differ as text and stay two
    // entries.
    if (haveLocalNumber && list.front().number == source.number) {
      if (!list.front().label && entry.label) list.front().label = entry.label;
      continue;
    }
    list.push_back(std::move(entry));
  }

  // 3: a contact without any number lists none.
  if (!anyNumber) return {};

  // 4: the primary entry for suffixes.
  const std::optional<Entry>& first = !list.empty() ? std::optional<Entry>(list.front()) : firstUnfiltered;
  // With a main number `primary` is already complete. Without one it becomes the first number, or
  // keeps its own type and takes the number from there. The unfiltered fallback lets a list
  // filtered to suffixes alone still build them on a number.
  if (!primary) {
    primary = first;
  } else if (handOver && first) {
    primary->number = first->number;
    if (!primary->label) primary->label = first->label;
  }

  // 5: additional numbers.
  if (local_ && local_->additionalNumbers) {
    for (const auto& extra : *local_->additionalNumbers) {
      // Each suffix is built on `primary`, not on the one before: "1" and "2" after "0531123" give
      // "05311231" and "05311232".
      if (auto converted = convert(Entry{extra.number, extra.type, extra.label}, primary, types)) {
        list.push_back(*converted);
      }
    }
  }

  PhoneNumberList numbers;
  numbers.reserve(list.size());
  // New objects on each call, so the analysis kept in one is not shared with the list of the next
  // call.
  for (const auto& e : list) numbers.push_back(toPhoneNumber(e));
  return numbers;
}

PhoneNumberList Contact::getCallableNumbers() const { return getNumbersPrioritized(kCallable); }

PhoneNumberList Contact::getFaxNumbers() const { return getNumbersPrioritized(PhoneNumberTypes{PhoneNumberType::fax}); }

std::optional<std::string> Contact::primaryNumber() const {
  auto numbers = getCallableNumbers();
  if (numbers.empty()) return std::nullopt;
  return numbers.front()->number;
}

// Returns the first number in list order that matches and is not discarded. With fullMatch it
// compares whole numbers against searchNr, and `text` only serves to build a missing one;
// otherwise it looks for `text` inside the match strings.
PhoneNumberPtr Contact::findMatchingPhoneNr(std::string_view text, const PhoneNumberList& numbers,
                                            const PhoneNumberList* discardThese, bool fullMatch,
                                            AnalyzedNumber* searchNr, bool withFullUri) {
  if (numbers.empty()) return nullptr;
  std::optional<AnalyzedNumber> own;
  if (fullMatch && !searchNr) {
    // `own` lives to the end of the method, as searchNr points into it.
    own.emplace(std::string(text), true);
    searchNr = &*own;
  }
  for (const auto& candidate : numbers) {
    if (!candidate->number || candidate->number->empty()) continue;
    AnalyzedNumber& analyzed = candidate->analyzedNumber();
    bool discarded = false;
    if (discardThese) {
      for (const auto& discard : *discardThese) {
        // Compares by number, not by object, so a differently written form of a discarded number
        // is skipped too.
        if (discard->analyzedNumber().matchesAnalyseNr(analyzed)) {
          discarded = true;
          break;
        }
      }
    }
    if (discarded) continue;
    // A partial match leaves its index in the candidate's analysis, from which
    // getNumberForPartialMatchUi() takes the form to show.
    bool match = fullMatch ? analyzed.matchesAnalyseNr(*searchNr) : analyzed.matchesStringPartially(text, withFullUri);
    if (match) return candidate;
  }
  return nullptr;
}

PhoneNumberPtr Contact::findPartialNrMatch(std::string_view text, const PhoneNumberList* discardThese) const {
  return findMatchingPhoneNr(text, phoneNumbers(), discardThese, false, nullptr, false);
}

bool Contact::hasAnalyzedNumber(AnalyzedNumber& number) const {
  // The empty text is not read, since a search number is given.
  return findMatchingPhoneNr("", phoneNumbers(), nullptr, true, &number) != nullptr;
}

// --- starred flag and extension ---

bool Contact::isStarred() const {
  // A local star that is set to false also decides, so a contact starred at Google can be
  // unstarred here.
  if (local_ && local_->starred) return *local_->starred;
  if (const auto* g = std::get_if<GoogleContact>(&source_); g && g->starred) return *g->starred;
  return false;
}

LocalContact& Contact::createExtensionOrSelf() {
  // The reference points into local_ and ends when local_ is reset. A new extension exists in
  // memory only until the caller stores it.
  if (local_) return *local_;
  LocalContact extension;
  if (type_ != ContactType::local) {
    extension.extensionOfId = identifier();
    extension.extensionOf = type_;
  }
  const auto* g = std::get_if<GoogleContact>(&source_);
  // Takes over Google's star, since from now on the local value hides it.
  extension.starred = g && g->starred ? *g->starred : false;
  local_ = std::move(extension);
  return *local_;
}

rt::Task<bool> Contact::starUnstar() {
  // Copied before createExtensionOrSelf() can create local_, to tell a record made here from one
  // that existed.
  const std::optional<LocalContact> before = local_;
  LocalContact& local = createExtensionOrSelf();
  bool current = false;
  if (local.starred) {
    current = *local.starred;
  } else if (const auto* g = std::get_if<GoogleContact>(&source_)) {
    current = g->starred.value_or(false);
  }
  // Set before the write is awaited, so isStarred() gives the new value meanwhile. After the wait
  // the code goes through local_, as the reference may have ended by then.
  local.starred = !current;
  auto storing = storeLocalContact(local);
  const bool stored = co_await storing;
  // A star the settings refused is not shown either (unless pressed again
  // meanwhile).
  if (!stored && local_ && local_->starred == !current) {
    // Only the star goes back; other edits made to the record during the wait stay. A record
    // created just for this star is dropped whole.
    if (before) {
      local_->starred = before->starred;
    } else {
      local_.reset();
    }
  }
  co_return stored;
}

// --- pictures ---

bool Contact::hasPhoto() const {
  if (local_ && local_->hasAvatar()) return true;
  if (const auto* w = std::get_if<EwsContact>(&source_)) return !w->photoFailed;
  if (const auto* o = std::get_if<OutlookContact>(&source_)) return o->photo != nullptr;
  if (const auto* g = std::get_if<GoogleContact>(&source_)) return !g->firstPhotoUrl().value_or("").empty();
  if (const auto* e = std::get_if<LdapEntry>(&source_)) return e->firstBytes("jpegPhoto").has_value();
  return false;
}

std::optional<std::map<std::string, std::string>> Contact::avatarRequestHeader() const {
  if (const auto* w = std::get_if<EwsContact>(&source_); w && !w->basicAuth.empty()) {
    // basicAuth goes out as it is, so it must hold the complete header value.
    return std::map<std::string, std::string>{{"Authorization", w->basicAuth}};
  }
  return std::nullopt;
}

rt::Task<bool> Contact::setLocalImage(std::string image) {
  // A shared copy, as setImage() works on it across the wait; local_ takes the result only once
  // that has succeeded.
  auto local = std::make_shared<LocalContact>(createExtensionOrSelf());
  auto setting = setImage(local, std::move(image));
  co_await setting;
  local_ = *local;
  auto storing = storeLocalContact(*local);
  co_return co_await storing;
}

void Contact::deleteLocalImage() {
  if (local_) deleteImage(*local_);
}

void Contact::setPhotoFailed() {
  // Takes the Exchange source out of avatarSources(), and hasPhoto() then answers by the local
  // picture alone. Other directory types are unaffected.
  if (auto* w = std::get_if<EwsContact>(&source_)) w->photoFailed = true;
}

std::vector<AvatarSource> Contact::avatarSources() const {
  std::vector<AvatarSource> sources;
  // loadAvatar() tries the sources in this order, so the local picture goes before the
  // directory's. The branches below exclude each other, which leaves at most two entries.
  if (local_ && local_->hasAvatar()) {
    AvatarSource local;
    local.kind = AvatarSource::Kind::localPicture;
    local.imagePath = local_->imagePath.value_or("");
    local.uri = local_->uri.value_or("");
    sources.push_back(std::move(local));
  }
  auto headers = avatarRequestHeader().value_or(std::map<std::string, std::string>{});
  std::shared_ptr<const std::string> bytes;
  if (const auto* o = std::get_if<OutlookContact>(&source_)) {
    bytes = o->photo;
  } else if (const auto* w = std::get_if<EwsContact>(&source_)) {
    if (!w->photoFailed) {
      AvatarSource ews;
      ews.kind = AvatarSource::Kind::ewsItem;
      ews.url = w->itemId.value_or("");
      ews.headers = headers;
      sources.push_back(std::move(ews));
    }
  } else if (const auto* g = std::get_if<GoogleContact>(&source_)) {
    if (auto url = g->firstPhotoUrl(); url && !url->empty()) {
      AvatarSource web;
      web.kind = AvatarSource::Kind::url;
      web.url = *url;
      web.headers = headers;
      sources.push_back(std::move(web));
    }
  } else if (const auto* e = std::get_if<LdapEntry>(&source_)) {
    if (auto photo = e->firstBytes("jpegPhoto")) bytes = std::make_shared<const std::string>(std::move(*photo));
  }
  if (bytes && !bytes->empty()) {
    AvatarSource photo;
    photo.kind = AvatarSource::Kind::bytes;
    photo.bytes = std::move(bytes);
    sources.push_back(std::move(photo));
  }
  return sources;
}

}  // namespace contacts
