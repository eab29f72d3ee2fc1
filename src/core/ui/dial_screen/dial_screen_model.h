#pragma once
// DialScreen's state: proposals from starred contacts, the call log and all
// contacts, searched 500 ms after the last change of the field (at most 20,
// cached per text until the contacts change), the dial request, the redial
// fill, the pad's expanded or collapsed box and the PBX group line.
// Logger "Dialer". Main worker only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "contacts/nr_search.h"
#include "feature_handling/group_managers.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "ui/dial_screen/dialpad_model.h"
#include "ui/dial_screen/number_controller.h"
#include "ui/view_context.h"

namespace contacts {
class ContactsManager;
}

namespace dial_screen {

// One proposal. `time`: the latest matching call (ms since the epoch), none
// for contacts; `count`: matching calls, 1 for contacts.
struct SearchEntry {
  contacts::PhoneNumberPtr number;
  std::optional<std::int64_t> time;
  int count = 1;
  contacts::ContactPtr contact;

  std::optional<std::string> displayName() const;
  std::string numberText() const;
};

// What the screen uses of the contacts manager.
class DialContacts {
 public:
  virtual ~DialContacts() = default;
  virtual bool isFetching() const = 0;
  virtual std::vector<contacts::ContactPtr> getContacts() = 0;
  virtual std::vector<contacts::ContactPtr> getStarred() = 0;
  virtual std::vector<contacts::ContactPtr> localContacts() = 0;
  // The cache's lookup by number.
  virtual contacts::ContactPtr getByNumber(const std::string& number) = 0;
  virtual contacts::ContactPtr getContactById(ContactType kind, const std::string& id) = 0;
  // Every change of the contacts.
  virtual void listen(CallbackKey key, std::function<void()> onChange) = 0;
  virtual void unlisten(CallbackKey key) = 0;

  // The main worker's manager.
  static std::shared_ptr<DialContacts> of(contacts::ContactsManager& manager);
};

// The main page's dial operation; completes when the dial is done.
using DialOperation = std::function<rt::Task<void>(contacts::ChosenTarget)>;

enum class DialScreenChange { proposals, dialEnabled, dialpad, rebuild };

}  // namespace dial_screen

template <>
struct EnumInfo<dial_screen::DialScreenChange> {
  static constexpr std::string_view typeName = "DialScreenChange";
  static constexpr std::array<std::string_view, 4> names{"proposals", "dialEnabled", "dialpad", "rebuild"};
};

namespace dial_screen {

class DialScreenModel : public Notifier<ChangeEvent<DialScreenChange>> {
 public:
  static constexpr rt::Duration kSearchDelay = std::chrono::milliseconds(500);
  static constexpr size_t kMaxProposals = 20;

  DialScreenModel(ViewContext& context, DialOperation dial, std::shared_ptr<DialContacts> contacts,
                  std::optional<std::string> initialNumber);
  ~DialScreenModel() override;

  std::shared_ptr<NumberController> numberController() const { return number_; }
  // What the screen hands its pad (colour and icon are the view's).
  DialpadOptions dialpadOptions();

  const std::optional<std::string>& searchText() const { return searchText_; }
  bool searching() const { return current_.isValid() && !current_.isDone(); }
  // The cached proposals of the search text.
  std::vector<SearchEntry> proposals() const;
  bool isCached(const std::string& text) const { return cache_.count(text) > 0; }
  bool dialEnabled() const { return dialEnabled_; }
  bool dialpadShown() const { return dialpadShown_; }
  double collapsedHeight() const { return collapsedHeight_; }
  bool appVisible() const;

  // The pad's callbacks.
  bool onTextChanged(const std::string& text, ViewContext* context);
  void onDialRequest(const std::string& text);
  // A tap on a proposal.
  void tapProposal(const SearchEntry& entry);
  void onInputTap() { showDialpad(true); }
  void onScroll() { showDialpad(false); }
  void onHeights(double inputArea, double keyPad);

  void showDialpad(bool value);
  void enableDial(bool value);
  // A new number from the main page (none or the same: nothing).
  void setInitialNumber(const std::optional<std::string>& number);

  // One search; the result is cached, the screen redrawn when still current.
  rt::Task<void> inquireMatches(std::string text);
  // The running search (valid from creation on).
  rt::Task<void> currentSearch() const { return current_; }
  std::vector<SearchEntry> inquireContacts(const std::string& text, bool starred,
                                           const std::vector<SearchEntry>& found);
  rt::Task<std::vector<SearchEntry>> inquireCalllog(std::string text, std::vector<SearchEntry> found);
  // < 0: a before b.
  static int compareSearchEntries(const SearchEntry& a, const SearchEntry& b);
  // The last outgoing number, "" without one.
  static rt::Task<std::string> getLastCallNr();

  void onContactsChange();
  void setContactToOriginContact();
  void onGroupListChanged(const std::vector<feature_handling::NnidJson>& list);
  void triggerRebuild();

 private:
  void startSearch(std::string text, bool thenOrigin);
  void runDial(contacts::ChosenTarget target);

  ViewContext& context_;
  DialOperation dial_;
  std::shared_ptr<DialContacts> contacts_;
  std::shared_ptr<NumberController> number_ = std::make_shared<NumberController>();
  std::optional<std::string> initialNumber_;
  std::optional<std::string> searchText_;
  rt::Task<void> current_;
  std::map<std::string, std::vector<SearchEntry>> cache_;
  std::vector<contacts::ContactPtr> contactList_;
  bool dialpadShown_ = true;
  double collapsedHeight_ = 0;
  rt::Timer debounce_;
  std::vector<feature_handling::NnidJson> groupList_;
  bool dialEnabled_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dial_screen
