#pragma once
// The contact details page: the read view of one contact of any source, and
// the editor of its local record (a local contact, the local extension of a
// directory contact, or a new local contact). Logger "contact_details".
// Main worker only.
//
// An existing contact is edited on a copy of its local part: only the back
// arrow and the save button store it, so leaving in another way changes
// nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "config/local_contact.h"
#include "contacts/contact.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/contacts/contacts_services.h"
#include "ui/view_context.h"

namespace contacts_page {

enum class TxtField { name, number, videofeed, doorAction, doorLightAction };

// An entry of the type choice: the custom label, a type, or the record's
// fax or suffix type shown as an entry that cannot be chosen.
struct TypeEntry {
  enum class Kind { customLabel, type, fixed };
  Kind kind = Kind::type;
  std::optional<PhoneNumberType> type;
  std::string text;
  bool selectable = true;
};

enum class DetailsChange { redraw };

}  // namespace contacts_page

template <>
struct EnumInfo<contacts_page::DetailsChange> {
  static constexpr std::string_view typeName = "DetailsChange";
  static constexpr std::array<std::string_view, 1> names{"redraw"};
};

namespace contacts_page {

class ContactDetailsModel : public Notifier<ChangeEvent<DetailsChange>>, public ConfigListeningMixin {
 public:
  static constexpr rt::Duration kStoredWait = std::chrono::seconds(2);
  static constexpr rt::Duration kStoredPoll = std::chrono::milliseconds(50);

  struct Options {
    contacts::ContactPtr contact;
    std::optional<std::string> initialText;
    std::function<void()> close;
    DialAction number;
    MessageAction message;  // empty: messaging not offered
    bool editAllowed = true;
  };

  ContactDetailsModel(ViewContext& context, std::shared_ptr<PageContacts> contacts,
                      std::shared_ptr<PagePresence> presence, Options options);
  ~ContactDetailsModel() override;

  // The page that shows it now: its close action and its view context.
  void rebind(ViewContext& context, std::function<void()> close);

  void setContact(contacts::ContactPtr contact);
  const contacts::ContactPtr& contact() const { return contact_; }
  const std::optional<LocalContact>& record() const { return record_; }
  bool isEditing() const { return isEditing_; }
  bool isNew() const { return !contact_; }
  bool editAllowed() const { return options_.editAllowed; }
  bool canMessage() const { return static_cast<bool>(options_.message); }
  bool isAtBastrion() const;

  // Text fields.
  std::string getText(TxtField field) const;
  const std::string& fieldText(TxtField field) const;
  // A change of a field: kept, and copied into the record when it differs
  // from getText.
  void setText(TxtField field, const std::string& text);
  const std::vector<std::string>& suffixTexts() const { return suffixTexts_; }
  void setSuffixText(std::size_t index, const std::string& text);

  // Number lines: callable numbers then fax numbers; while editing, the
  // first is left out when it equals the number field.
  contacts::PhoneNumberList numberLines() const;
  // Whether the message button of a number is enabled.
  bool messageEnabled(contacts::PhoneNumber& number, bool restrictMessageable) const;
  // The userInterface setting "restrictMessageableNumbers" (default on).
  bool restrictMessageable();
  rt::Task<void> callNumber(const contacts::PhoneNumberPtr& number);
  void messageNumber(const contacts::PhoneNumberPtr& number);

  // Type choice.
  std::vector<TypeEntry> typeEntries() const;
  std::size_t selectedTypeEntry() const;
  rt::Task<void> chooseType(const TypeEntry& entry);

  // Door and light actions: "" when valid, else the error text.
  static bool validAction(const std::string& text);
  std::optional<std::string> actionError(TxtField field) const;
  bool formValid() const;

  void toggleRecordStar();
  void setSubscription(bool dialog, bool value);

  // Plausibility of the record's number before a save; false: stop.
  rt::Task<bool> confirmInputNr();

  bool doneEnabled() const;
  rt::Task<void> done();
  rt::Task<void> editOrSave();
  rt::Task<void> starPressed();
  bool deleteEnabled() const;
  std::string deleteTooltip() const;
  rt::Task<void> deletePressed();
  rt::Task<void> closeScreen();

  // The chosen picture (a file URI) and its removal.
  rt::Task<void> setPicture(std::string fileUri);
  void deletePicture();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  void resetFields();
  void addSuffixes();
  void changed();
  std::string& recordField(TxtField field);

  ViewContext* context_;
  std::shared_ptr<PageContacts> contacts_;
  std::shared_ptr<PagePresence> presence_;
  Options options_;
  contacts::ContactPtr contact_;
  std::optional<LocalContact> record_;
  bool isEditing_ = false;
  bool pictureChosen_ = false;
  std::array<std::string, 5> texts_;
  std::vector<std::string> suffixTexts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace contacts_page
