#pragma once
// The contacts page: every contact with a callable number as cards in the
// sections "starred", "subscribed" and "others", a filter applied 500 ms
// after the last key, Enter dialling the first match or creating a contact,
// refresh, and the contact's details in a second tab that only the page
// switches. Tab and details page outlive the page object for 1500 ms per
// embedding, so a rebuilt page resumes where it was. Main worker only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/config_listening.h"
#include "contacts/contact.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/contacts/contact_details_model.h"
#include "ui/contacts/contacts_services.h"
#include "ui/contacts/phone_number_model.h"
#include "ui/elements/helper.h"
#include "ui/view_context.h"

namespace contacts_page {

enum class Embedding { contactsScreen, dialTab, messagesSearch };

struct PageOptions {
  Embedding embedding = Embedding::contactsScreen;
  std::function<void()> back;  // a back arrow when set
  bool selectionMode = false;
  DialAction dial;
  MessageAction openMessages;
  bool editAllowed = true;
  std::optional<bool> createRequest;
  std::variant<std::monostate, std::string, contacts::ContactPtr> initialData;
};

struct ContactSection {
  std::string key;  // "starred", "subscribed", "others"
  bool header = false;
  std::vector<contacts::ContactPtr> contacts;
};

// The contacts to list for the filter: with a callable number (when
// restricted, one that can receive messages), matched by name (lower-cased)
// or number. Keeps each contact's lowered name and analysed numbers while
// the contact object lives, so a pass costs only the matching.
class ContactSearchIndex {
 public:
  std::vector<contacts::ContactPtr> filter(const std::vector<contacts::ContactPtr>& all, const std::string& filter,
                                           bool restricted);

 private:
  struct Entry {
    std::weak_ptr<contacts::Contact> contact;
    std::optional<std::string> name;  // lower-cased
    contacts::PhoneNumberList numbers;
    contacts::PhoneNumberList callable;
    bool anyCanMessage = false;
  };
  Entry& entryOf(const contacts::ContactPtr& contact);
  bool matches(Entry& entry, const std::string& filter, const std::string& lowFilter, bool restricted);

  std::unordered_map<const contacts::Contact*, Entry> entries_;
};
// Splits in order; headers only when "starred" or "subscribed" has members.
std::vector<ContactSection> splitSections(const std::vector<contacts::ContactPtr>& filtered);

enum class PageChange { list, tab, field, details };

}  // namespace contacts_page

template <>
struct EnumInfo<contacts_page::PageChange> {
  static constexpr std::string_view typeName = "PageChange";
  static constexpr std::array<std::string_view, 4> names{"list", "tab", "field", "details"};
};

namespace contacts_page {

class ContactsPageModel : public Notifier<ChangeEvent<PageChange>>, public ConfigListeningMixin {
 public:
  static constexpr rt::Duration kFilterDelay = std::chrono::milliseconds(500);
  static constexpr rt::Duration kCleanupDelay = std::chrono::milliseconds(1500);
  static constexpr int kFailedToastSeconds = 5;

  ContactsPageModel(ViewContext& context, std::shared_ptr<PageContacts> contacts,
                    std::shared_ptr<PagePresence> presence, PageOptions options);
  ~ContactsPageModel() override;

  rt::Task<void> ready() const { return ready_; }
  const PageOptions& options() const { return options_; }
  elements::TabController& tabs() { return *tabs_; }
  ViewContext& context() { return context_; }
  std::shared_ptr<PagePresence> presence() const { return presence_; }
  std::shared_ptr<BellAnimation> bell() const { return bell_; }

  // The filter field.
  const std::string& fieldText() const { return fieldText_; }
  void setFieldText(const std::string& text);
  void filterList(const std::string& text);
  const std::string& filter() const { return filter_; }
  rt::Task<void> submit();

  // The list.
  bool restricted() const;
  const std::vector<contacts::ContactPtr>& filtered() const { return filtered_; }
  const std::vector<ContactSection>& sections() const { return sections_; }
  std::string sectionTitle(const std::string& key) const;
  std::string sectionTooltip(const std::string& key) const;
  bool isCollapsed(const std::string& key);
  void toggleSection(const std::string& key);

  // Cards.
  bool bellVisible() const;
  static bool subscribed(const contacts::Contact& contact);
  rt::Task<void> toggleSubscription(contacts::ContactPtr contact);
  rt::Task<void> toggleStar(contacts::ContactPtr contact);
  std::unique_ptr<PhoneNumberModel> numberRow(const contacts::ContactPtr& contact);

  // Details.
  std::shared_ptr<ContactDetailsModel> details() const;
  void showContactDetails(contacts::ContactPtr contact);
  void comeBackFromDetails();
  void createContact();

  rt::Task<void> refresh();
  rt::Task<void> dialNr(DialRequest request);

  // Forgets every embedding's remembered tab and details (tests).
  static void resetPageWide();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  void rebuild();
  void setDetails(std::shared_ptr<ContactDetailsModel> details);
  ContactDetailsModel::Options detailsOptions(contacts::ContactPtr contact, bool editAllowed);

  ViewContext& context_;
  std::shared_ptr<PageContacts> contacts_;
  std::shared_ptr<PagePresence> presence_;
  PageOptions options_;
  std::unique_ptr<elements::TabController> tabs_;
  std::shared_ptr<BellAnimation> bell_ = std::make_shared<BellAnimation>();
  std::string fieldText_;
  std::string filter_;
  rt::Timer debounce_;
  ContactSearchIndex index_;
  std::vector<contacts::ContactPtr> filtered_;
  std::vector<ContactSection> sections_;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace contacts_page
