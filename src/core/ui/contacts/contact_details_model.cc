/*
 * Runs the form that shows, edits, creates and deletes one contact. setContact picks the mode:
 * with a contact the form shows it, without one it edits a fresh record. Typed text is kept in
 * texts_ and carried into record_, the working copy that done, editOrSave and closeScreen hand
 * over for storing. Actions that wait for a dialog or for storing are coroutines; after the wait
 * they check a weak copy of alive_ before touching members, because the model may have been
 * destroyed meanwhile.
 */
#include "ui/contacts/contact_details_model.h"

#include <algorithm>

#include "config/pui_settings.h"
#include "contacts/local_picture.h"
#include "helper/regexes.h"
#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "pj/sip_helper.h"
#include "pj/types/sip_uri.h"
#include "call/call_control_services.h"
#include "runtime/async.h"
#include "ui/elements/helper.h"

namespace contacts_page {

using contacts::ContactPtr;
using contacts::PhoneNumberList;
using contacts::PhoneNumberPtr;

namespace {

const logging::Logger kLog("contact_details");

std::string trimmed(const std::string& text) { return helper::StringUtils::trim(text); }

std::string orEmpty(const std::optional<std::string>& text) { return text.value_or(""); }

// The types a user may pick. Fax and suffix are left out on purpose of choice; typeEntries adds
// them as a fixed entry when the record already has one of them.
constexpr PhoneNumberType kChoosable[] = {PhoneNumberType::work, PhoneNumberType::mobile, PhoneNumberType::home,
                                          PhoneNumberType::other, PhoneNumberType::door};

}  // namespace

ContactDetailsModel::ContactDetailsModel(ViewContext& context, std::shared_ptr<PageContacts> contacts,
                                         std::shared_ptr<PagePresence> presence, Options options)
    : context_(&context), contacts_(std::move(contacts)), presence_(std::move(presence)), options_(std::move(options)) {
  setContact(options_.contact);
  startCfgListening({CfgCat::userInterface}).ignoreError();
}

ContactDetailsModel::~ContactDetailsModel() {
  *alive_ = false;
  stopCfgListening().ignoreError();
}

// The settings are read afresh by restrictMessageable, so a redraw is all a new configuration
// needs.
void ContactDetailsModel::onNewConfig(CfgCat, const ConfigValue&) { changed(); }

// A setting that was never made counts as restricted.
bool ContactDetailsModel::restrictMessageable() { return getPui().restrictMessageableNumbers.value_or(true); }

// Swaps only what belongs to the view; the record, the typed texts and the editing state carry
// over to the new context.
void ContactDetailsModel::rebind(ViewContext& context, std::function<void()> close) {
  context_ = &context;
  options_.close = std::move(close);
}

bool ContactDetailsModel::isAtBastrion() const { return presence_ && presence_->isAtBastrion(); }

// Starts over with the given contact and drops unsaved input. A contact without a local part
// leaves record_ empty until editing starts, which is why the other methods test record_ first.
void ContactDetailsModel::setContact(ContactPtr contact) {
  contact_ = std::move(contact);
  isEditing_ = !contact_;
  pictureChosen_ = false;
  if (contact_) {
    record_ = contact_->localPart();
  } else {
    LocalContact fresh;
    fresh.phoneNumberType = PhoneNumberType::home;
    const std::string initial = options_.initialText.value_or("");
    if (!initial.empty()) {
      // One digit anywhere makes the initial text a number: "Studio 54" goes into the number
      // field, "Anna" into the name.
      if (std::any_of(initial.begin(), initial.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fresh.number = initial;
      } else {
        fresh.name = initial;
      }
    }
    record_ = std::move(fresh);
  }
  resetFields();
  changed();
}

// Fills the field texts anew. The values of TxtField serve as indexes into texts_, and
// suffixTexts_ holds one text per additional number in the same order, so both lists have to grow
// together.
void ContactDetailsModel::resetFields() {
  for (int i = 0; i < 5; i++) texts_[i] = getText(static_cast<TxtField>(i));
  suffixTexts_.clear();
  if (record_ && record_->additionalNumbers) {
    for (const auto& n : *record_->additionalNumbers) suffixTexts_.push_back(orEmpty(n.number));
  }
}

void ContactDetailsModel::changed() { notify({DetailsChange::redraw}); }

// Needs a record. An unset optional field is created as an empty string first, so that the
// returned reference has something to point to.
std::string& ContactDetailsModel::recordField(TxtField field) {
  switch (field) {
    case TxtField::name:
      return record_->name;
    case TxtField::number:
      return record_->number;
    case TxtField::videofeed:
      if (!record_->videoFeed) record_->videoFeed = "";
      return *record_->videoFeed;
    case TxtField::doorAction:
      if (!record_->doorAction) record_->doorAction = "";
      return *record_->doorAction;
    case TxtField::doorLightAction:
      break;
  }
  if (!record_->doorLightAction) record_->doorLightAction = "";
  return *record_->doorLightAction;
}

// Reads the stored value, not the typed one, which fieldText returns. With a contact, name and
// number come from the contact as a whole and the door and video fields from its local part;
// without one, everything comes from record_.
std::string ContactDetailsModel::getText(TxtField field) const {
  switch (field) {
    case TxtField::name:
      if (contact_) return orEmpty(contact_->getTheName());
      return record_ ? record_->name : "";
    case TxtField::number:
      if (contact_) return orEmpty(contact_->primaryNumber());
      return record_ ? record_->number : "";
    default:
      break;
  }
  const std::optional<LocalContact>& source = contact_ ? contact_->localPart() : record_;
  if (!source) return "";
  switch (field) {
    case TxtField::videofeed:
      return orEmpty(source->videoFeed);
    case TxtField::doorAction:
      return orEmpty(source->doorAction);
    default:
      return orEmpty(source->doorLightAction);
  }
}

const std::string& ContactDetailsModel::fieldText(TxtField field) const { return texts_[static_cast<int>(field)]; }

void ContactDetailsModel::setText(TxtField field, const std::string& text) {
  texts_[static_cast<int>(field)] = text;
  if (!record_ || text == getText(field)) return;
  recordField(field) = text;
  changed();
}

// The text list and the record's list are checked separately, and an index past the end is
// ignored. No redraw is announced.
void ContactDetailsModel::setSuffixText(std::size_t index, const std::string& text) {
  if (index >= suffixTexts_.size()) return;
  suffixTexts_[index] = text;
  if (record_ && record_->additionalNumbers && index < record_->additionalNumbers->size()) {
    (*record_->additionalNumbers)[index].number = text;
  }
}

PhoneNumberList ContactDetailsModel::numberLines() const {
  if (!contact_) return {};
  PhoneNumberList lines = contact_->getCallableNumbers();
  for (auto& fax : contact_->getFaxNumbers()) lines.push_back(fax);
  // While editing, the number field already holds the first number, so its line is dropped. Only
  // the first line is compared; the same number further down stays.
  if (isEditing_ && !lines.empty() && orEmpty(lines.front()->number) == fieldText(TxtField::number)) {
    lines.erase(lines.begin());
  }
  return lines;
}

bool ContactDetailsModel::messageEnabled(contacts::PhoneNumber& number, bool restrictMessageable) const {
  return !restrictMessageable || number.canMessage();
}

rt::Task<void> ContactDetailsModel::callNumber(const PhoneNumberPtr& number) {
  if (!options_.number || !number) return rt::Task<void>::done();
  DialRequest request;
  request.number = number->number;
  request.contact = contact_;
  return options_.number(std::move(request));
}

void ContactDetailsModel::messageNumber(const PhoneNumberPtr& number) {
  if (!options_.message || !number || !number->number) return;
  // Without presence the number is passed on as it is, with no host added.
  std::string peer = presence_ ? presence_->userAtHost(*number->number) : *number->number;
  options_.message(peer, contact_);
}

// ---------------------------------------------------------------- type choice

std::vector<TypeEntry> ContactDetailsModel::typeEntries() const {
  std::vector<TypeEntry> entries;
  const S& s = context_->texts();
  // The custom label comes first as an entry of its own. It shares the type "other" with the plain
  // entry further down, and only its kind tells the two apart.
  if (record_ && record_->customNumberLabel && !record_->customNumberLabel->empty()) {
    entries.push_back({TypeEntry::Kind::customLabel, PhoneNumberType::other, *record_->customNumberLabel, true});
  }
  for (auto type : kChoosable) {
    entries.push_back({TypeEntry::Kind::type, type, contacts::PhoneNumber::getStringFromNumberType(s, type), true});
  }
  // Without this entry the list could not show the record's present type as selected. It cannot be
  // chosen again.
  auto current = record_ ? record_->phoneNumberType : std::nullopt;
  if (current == PhoneNumberType::fax || current == PhoneNumberType::suffix) {
    entries.push_back(
        {TypeEntry::Kind::fixed, current, contacts::PhoneNumber::getStringFromNumberType(s, *current), false});
  }
  return entries;
}

// Finds the list position of the record's type, taking an unset type as mobile. Without a custom
// label mobile is at 1 and fax at 5; a label puts one entry in front, so mobile moves to 2, and
// type "other" then selects position 0.
std::size_t ContactDetailsModel::selectedTypeEntry() const {
  auto entries = typeEntries();
  PhoneNumberType type = record_ ? record_->phoneNumberType.value_or(PhoneNumberType::mobile) : PhoneNumberType::mobile;
  bool custom = type == PhoneNumberType::other && record_ && record_->customNumberLabel &&
                !record_->customNumberLabel->empty();
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (custom && entries[i].kind == TypeEntry::Kind::customLabel) return i;
    if (!custom && entries[i].kind != TypeEntry::Kind::customLabel && entries[i].type == type) return i;
  }
  return 0;
}

// Applies a choice from the type list. The entry is a reference and is not read again after the
// wait for the label dialog.
rt::Task<void> ContactDetailsModel::chooseType(const TypeEntry& entry) {
  if (!record_ || !entry.selectable) co_return;
  std::weak_ptr<bool> alive = alive_;
  if (entry.kind == TypeEntry::Kind::customLabel) {
    record_->phoneNumberType = PhoneNumberType::other;
  } else if (entry.type == PhoneNumberType::other) {
    // Kept for a cancelled dialog: the record switches to "other" before the question, so the form
    // shows the choice behind it, and an empty or missing answer puts both values back.
    auto oldType = record_->phoneNumberType;
    auto oldLabel = record_->customNumberLabel;
    record_->phoneNumberType = PhoneNumberType::other;
    record_->customNumberLabel = std::nullopt;
    changed();
    auto asking = elements::showTxtEditDialog(*context_, context_->texts().enterCustomLabelTitle());
    auto answer = co_await asking;
    if (!alive.lock() || !record_) co_return;
    if (answer && !answer->empty()) {
      record_->customNumberLabel = *answer;
    } else {
      record_->phoneNumberType = oldType;
      record_->customNumberLabel = oldLabel;
    }
  } else if (entry.type == PhoneNumberType::door) {
    addSuffixes();
    record_->phoneNumberType = PhoneNumberType::door;
  } else {
    record_->phoneNumberType = entry.type;
  }
  changed();
}

// Gives a door the suffixes 1 to 4. If the first additional number is already a suffix, the list
// is left alone. Otherwise just the missing ones are appended: a home number followed by an
// unlabelled suffix 2 gets 1, 3 and 4.
void ContactDetailsModel::addSuffixes() {
  if (!record_->additionalNumbers) record_->additionalNumbers = std::vector<LabeledPhoneNumber>();
  auto& list = *record_->additionalNumbers;
  if (!list.empty() && list.front().type == PhoneNumberType::suffix) return;
  for (const char* digit : {"1", "2", "3", "4"}) {
    LabeledPhoneNumber suffix;
    suffix.number = digit;
    suffix.type = PhoneNumberType::suffix;
    suffix.label = "";
    bool present = std::any_of(list.begin(), list.end(), [&](const LabeledPhoneNumber& n) {
      return n.number == suffix.number && n.type == suffix.type && n.label == suffix.label;
    });
    if (!present) {
      list.push_back(suffix);
      // Added in step with the record's list, so that setSuffixText finds the same number under
      // the same index.
      suffixTexts_.push_back(digit);
    }
  }
}

// ---------------------------------------------------------------- checks

bool ContactDetailsModel::validAction(const std::string& text) { return helper::regexes::isValidDoorAction(text); }

std::optional<std::string> ContactDetailsModel::actionError(TxtField field) const {
  if (validAction(fieldText(field))) return std::nullopt;
  return context_->texts().invalidUriOrDtmf();
}

// The door actions count only while the type is door; bad text left in them does not block saving
// another type.
bool ContactDetailsModel::formValid() const {
  if (!record_ || record_->phoneNumberType != PhoneNumberType::door) return true;
  return !actionError(TxtField::doorAction) && !actionError(TxtField::doorLightAction);
}

void ContactDetailsModel::toggleRecordStar() {
  if (!record_) return;
  record_->starred = !record_->starred.value_or(false);
  changed();
}

void ContactDetailsModel::setSubscription(bool dialog, bool value) {
  if (!record_) return;
  (dialog ? record_->dialogSubscription : record_->presenceSubscription) = value;
  changed();
}

// Checks the typed number and tidies it where that is possible; false means the caller must not
// store. A blank number passes without a question.
rt::Task<bool> ContactDetailsModel::confirmInputNr() {
  if (!record_) co_return false;
  std::weak_ptr<bool> alive = alive_;
  const std::string number = record_->number;
  if (trimmed(number).empty()) co_return true;
  auto params = callControl().identity().params();
  auto [n, plausible] = pj::SipUri::cleanPhoneNumber(number, &params);
  bool same = true;
  // A cleaned number starting with 00 gets a second try without the first typed character, if
  // compareUsers takes both forms as the same user: 00123 is then cleaned again as 0123. The
  // number is not blank here, so substr(1) stays in range.
  if (n && n->rfind("00", 0) == 0 && pj::compareUsers(number, number.substr(1), &params).second) {
    std::tie(n, plausible) = pj::SipUri::cleanPhoneNumber(number.substr(1), &params);
    // The second result has to match what was typed, or the user is asked.
    same = pj::compareUsers(n, number, &params).second;
  }
  if (!plausible || !same) {
    const S& s = context_->texts();
    auto asking = elements::showConfirmationDialog(*context_, s.implausibleNr(), s.confirmImplausibleNr());
    bool confirmed = co_await asking;
    if (!confirmed || !alive.lock()) co_return false;
  }
  // Only a plausible result replaces the input. An implausible number the user confirmed is stored
  // as typed. Record and field text are set together so the form shows what will be stored.
  if (plausible && same && n && !n->empty() && record_) {
    record_->number = *n;
    texts_[static_cast<int>(TxtField::number)] = *n;
  }
  co_return true;
}

// ---------------------------------------------------------------- title bar

bool ContactDetailsModel::doneEnabled() const {
  return record_ && !trimmed(record_->number).empty() && !trimmed(record_->name).empty();
}

rt::Task<void> ContactDetailsModel::done() {
  if (!doneEnabled()) co_return;
  std::weak_ptr<bool> alive = alive_;
  setText(TxtField::number, trimmed(fieldText(TxtField::number)));
  auto checking = confirmInputNr();
  bool go = co_await checking;
  if (!go || !alive.lock() || !record_) co_return;
  // A copy, so the uuid looked up after the waits is that of the record handed over, even if
  // record_ has changed by then.
  LocalContact record = *record_;
  kLog.fine("creating new contact " + record.name + ": " + record.number);
  auto storing = contacts_->storeLocalContact(record);
  const bool taken = co_await storing;
  if (!alive.lock()) co_return;
  if (!taken) {
    // The new contact the settings refused stays in the form (the window
    // says why).
    changed();
    co_return;
  }
  // The manager takes stored contacts in through its configuration
  // listening: wait until it holds the new one.
  ContactPtr stored = contacts_->getContactById(ContactType::local, record.uuid);
  // Looks again after each pause until the contact appears or the pauses add up to kStoredWait.
  for (auto waited = rt::Duration::zero(); !stored && waited < kStoredWait; waited += kStoredPoll) {
    auto pause = rt::delay(kStoredPoll);
    co_await pause;
    if (!alive.lock()) co_return;
    stored = contacts_->getContactById(ContactType::local, record.uuid);
  }
  if (!stored) kLog.warning("new contact " + record.uuid + " not found after storing");
  // Used up now; otherwise a later setContact without a contact would fill the form with it again.
  options_.initialText.reset();
  setContact(stored);
}

// One button with two roles: the first press starts editing on a copy, the next one checks and
// stores it. Editing ends only when the storing succeeded.
rt::Task<void> ContactDetailsModel::editOrSave() {
  if (!contact_) co_return;
  std::weak_ptr<bool> alive = alive_;
  if (!isEditing_) {
    // A copy: what is not saved does not reach the contact in memory.
    record_ = contact_->localPart() ? *contact_->localPart() : [&] {
      contacts::Contact copy = *contact_;
      return copy.createExtensionOrSelf();
    }();
    // Has to follow the new record, because suffixTexts_ is built from it.
    resetFields();
    isEditing_ = true;
    changed();
    co_return;
  }
  setText(TxtField::number, trimmed(fieldText(TxtField::number)));
  if (!formValid()) {
    // The form stays open, and the redraw lets the view show the field errors.
    changed();
    co_return;
  }
  auto checking = confirmInputNr();
  bool go = co_await checking;
  if (!go || !alive.lock() || !record_) co_return;
  auto storing = contacts_->storeLocalContact(*record_);
  const bool stored = co_await storing;
  if (!alive.lock()) co_return;
  // Edits the settings refused stay in the form (the window says why).
  if (stored) isEditing_ = false;
  changed();
}

rt::Task<void> ContactDetailsModel::starPressed() {
  if (!contact_) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto starring = contact_->starUnstar();
  co_await starring;
  if (!alive.lock()) co_return;
  // During editing record_ holds unsaved input, which the contact's local part would overwrite.
  if (!isEditing_) record_ = contact_->localPart();
  changed();
}

// A contact that is not local can lose only its local part, so without one there is nothing to
// delete.
bool ContactDetailsModel::deleteEnabled() const {
  return contact_ && !isEditing_ && (contact_->type() == ContactType::local || contact_->localPart());
}

std::string ContactDetailsModel::deleteTooltip() const {
  const S& s = context_->texts();
  if (contact_ && contact_->type() == ContactType::local) return s.deletesLocalContact();
  if (!contact_ || !contact_->localPart()) return s.remoteCannotBeDeleted();
  return s.deletesLocalExtensions();
}

rt::Task<void> ContactDetailsModel::deletePressed() {
  if (!deleteEnabled()) co_return;
  std::weak_ptr<bool> alive = alive_;
  const S& s = context_->texts();
  bool local = contact_->type() == ContactType::local;
  auto asking = elements::showConfirmationDialog(*context_, s.deleteLabel(),
                                                 local ? s.deleteContactMsg() : s.deleteLocalContactParts());
  bool confirmed = co_await asking;
  if (!confirmed || !alive.lock()) co_return;
  auto deleting = contacts_->deleteLocalContact(contact_);
  co_await deleting;
  if (!alive.lock()) co_return;
  record_.reset();
  // A local contact is gone as a whole, so the screen closes. Any other contact stays on screen
  // without its local additions.
  if (local) {
    if (options_.close) options_.close();
    co_return;
  }
  contact_->setLocalPart(std::nullopt);
  changed();
}

// Leaving the screen while editing saves. An existing contact's record is stored; a new one needs
// both name and number, or it is dropped.
rt::Task<void> ContactDetailsModel::closeScreen() {
  std::weak_ptr<bool> alive = alive_;
  if (isEditing_ && contact_ && record_) {
    auto storing = contacts_->storeLocalContact(*record_);
    co_await storing;
  } else if (isEditing_ && !contact_ && record_) {
    if (!record_->number.empty() && !record_->name.empty()) {
      kLog.fine("creating new contact " + record_->name + ": " + record_->number);
      auto storing = contacts_->storeLocalContact(*record_);
      co_await storing;
    } else {
      kLog.info("new contact is incomplete, wont store");
      // The picture was chosen for a record that will not be stored, so it goes too.
      if (pictureChosen_ && record_->hasAvatar()) contacts::deleteImage(*record_);
    }
  }
  if (!alive.lock()) co_return;
  isEditing_ = false;
  // Nothing in the model is touched after this call, so the owner may destroy it from within.
  if (options_.close) options_.close();
}

rt::Task<void> ContactDetailsModel::setPicture(std::string fileUri) {
  if (!record_) co_return;
  std::weak_ptr<bool> alive = alive_;
  if (contact_) {
    // An existing contact keeps its picture at once (stored with its local part).
    ContactPtr contact = contact_;
    auto setting = contact->setLocalImage(fileUri);
    co_await setting;
    if (!alive.lock() || !record_) co_return;
    if (contact->localPart()) {
      // Only the picture fields are taken over, so other unsaved edits survive, and a later save
      // does not bring back the former picture.
      record_->imagePath = contact->localPart()->imagePath;
      record_->uri = contact->localPart()->uri;
    }
  } else {
    // The picture is set on a copy, and record_ takes over the result only on success.
    // pictureChosen_ then tells closeScreen that there is a picture to remove if the new contact
    // is dropped.
    auto shared = std::make_shared<LocalContact>(*record_);
    auto setting = contacts::setImage(shared, fileUri);
    bool ok = co_await setting;
    if (!alive.lock() || !record_) co_return;
    if (ok) {
      record_->imagePath = shared->imagePath;
      record_->uri = shared->uri;
      pictureChosen_ = true;
    }
  }
  changed();
}

void ContactDetailsModel::deletePicture() {
  if (!record_ || !record_->hasAvatar()) return;
  contacts::deleteImage(*record_);
  changed();
}

}  // namespace contacts_page
