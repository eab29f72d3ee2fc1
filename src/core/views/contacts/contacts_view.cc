/*
 * Puts the contacts list and the details page into one stack and keeps both in step with a page
 * model that it owns. User input goes to the model, and the model's change events come back
 * through one callback that redraws the part concerned. The list is redrawn from an idle callback,
 * the tab, details and filter field at once. Two functions at the end make the view, for the dial
 * tab and as a registered screen; without a contacts manager they return an empty label.
 */
#include "views/contacts/contacts_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/image.h>

#include "contacts/contacts_manager.h"
#include "l10n/s.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/contacts/contact_card.h"
#include "views/contacts/contact_details_view.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

using contacts_page::ContactsPageModel;
using contacts_page::PageChange;

ContactsView::ContactsView(std::shared_ptr<contacts_page::PageContacts> contacts,
                           std::shared_ptr<contacts_page::PagePresence> presence, contacts_page::PageOptions options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  nameWidget(*this, "contacts.page");
  model_ = std::make_unique<ContactsPageModel>(context_, std::move(contacts), std::move(presence), std::move(options));
  const S& s = context_.texts();

  // Without a back operation the button is never packed, so show_all() does not bring it up.
  if (model_->options().back) {
    nameWidget(back_, "contacts.back");
    back_.set_image_from_icon_name("go-previous-symbolic");
    setIconButtonText(back_, s.actionBack());
    back_.signal_clicked().connect([this] { model_->options().back(); });
    titleBar_.pack_start(back_, Gtk::PACK_SHRINK);
  }
  nameWidget(title_, "contacts.title");
  title_.set_markup("<span size=\"24pt\">" + Glib::Markup::escape_text(s.switchToContactsScreen()) + "</span>");
  title_.get_style_context()->add_class("contacts-title");
  titleBar_.pack_start(title_, Gtk::PACK_SHRINK);
  nameWidget(refresh_, "contacts.refresh");
  refresh_.set_image_from_icon_name("view-refresh-symbolic");
  setIconButtonText(refresh_, s.refresh());
  refresh_.signal_clicked().connect([this] { model_->refresh().ignoreError(); });
  titleBar_.pack_end(refresh_, Gtk::PACK_SHRINK);
  titleBar_.set_border_width(8);
  listPage_.pack_start(titleBar_, Gtk::PACK_SHRINK);

  // The grid makes and drops cards while scrolling, so it gets factories instead of widgets. They
  // capture `this` and use model_, which is set above.
  grid_ = std::make_unique<ContactGrid>(
      [this](const contacts::ContactPtr& c) -> std::unique_ptr<Gtk::Widget> {
        return std::make_unique<ContactCard>(*model_, c);
      },
      [this](const contacts_page::ContactSection& section) { return makeSectionHeader(*model_, section); });
  grid_->set_vexpand(true);
  listPage_.pack_start(*grid_, Gtk::PACK_EXPAND_WIDGET);

  nameWidget(filter_, "contacts.filter");
  filter_.set_placeholder_text(s.filterContacts());
  nameField(filter_, s.filterContacts());
  filter_.set_icon_from_icon_name("system-search-symbolic");
  nameFieldIcon(filter_, Gtk::ENTRY_ICON_PRIMARY, s.filterContacts());
  // Skips texts that the model itself put into the field, which would otherwise go straight back
  // to it.
  filter_.signal_changed().connect([this] {
    if (!syncingField_) model_->setFieldText(filter_.get_text());
  });
  filter_.signal_activate().connect([this] { model_->submit().ignoreError(); });
  bottomBar_.pack_start(filter_, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(add_, "contacts.add");
  add_.set_image_from_icon_name("list-add-symbolic");
  setIconButtonText(add_, s.addContact());
  add_.get_style_context()->add_class("circular");
  add_.signal_clicked().connect([this] { model_->createContact(); });
  bottomBar_.pack_start(add_, Gtk::PACK_SHRINK);
  bottomBar_.set_border_width(8);
  listPage_.pack_start(bottomBar_, Gtk::PACK_SHRINK);

  nameWidget(detailsPage_, "contacts.detailsPage");
  // redrawTab() selects the pages by these two names.
  tabs_.add(listPage_, "list");
  tabs_.add(detailsPage_, "details");
  pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);

  model_->registerCallback({this}, [this](const std::vector<ChangeEvent<PageChange>>& events) {
    for (const auto& e : events) {
      switch (e.change) {
        case PageChange::list:
          scheduleList();
          break;
        case PageChange::tab:
          redrawTab();
          break;
        case PageChange::details:
          redrawDetails();
          break;
        case PageChange::field:
          syncingField_ = true;
          filter_.set_text(model_->fieldText());
          syncingField_ = false;
          break;
      }
    }
  });
  show_all();
  // The callback reports only later changes, so the state the model starts with is drawn here by
  // hand.
  redrawList();
  redrawDetails();
  redrawTab();
}

// The idle callback and the registration hold `this`, so both end before the members are
// destroyed.
ContactsView::~ContactsView() {
  pendingList_.disconnect();
  model_->deregister({this});
  context_.setMounted(false);
}

// Cards are rebuilt after the event that asked for it: a card's own click
// must not destroy it while its handler runs.
void ContactsView::scheduleList() {
  if (pendingList_.connected()) return;
  pendingList_ = Glib::signal_idle().connect([this] {
    redrawList();
    return false;
  });
}

// The flags are matched to the sections by position, so both must come from the same list in the
// same order. setSections() drops every card, which is why events go through scheduleList().
void ContactsView::redrawList() {
  std::vector<bool> folded;
  for (const auto& section : model_->sections()) folded.push_back(model_->isCollapsed(section.key));
  grid_->setSections(model_->sections(), std::move(folded));
}

void ContactsView::redrawTab() { tabs_.set_visible_child(model_->tabs().index() == 1 ? "details" : "list"); }

void ContactsView::redrawDetails() {
  auto details = model_->details();
  // The same model means the same view: it follows its model by itself, and a new one would lose
  // focus and scroll position.
  if (details_ && details && &details_->model() == details.get()) return;
  // Taken out of its box before it is deleted; with no details in the model the page then stays
  // empty.
  if (details_) detailsPage_.remove(*details_);
  details_.reset();
  if (!details) return;
  details_ = std::make_unique<ContactDetailsView>(details);
  detailsPage_.pack_start(*details_, Gtk::PACK_EXPAND_WIDGET);
  details_->show();
}

namespace {

// Takes the request by value, so it lives in the coroutine while the call is being set up. Without
// a home page nothing is dialled.
rt::Task<void> dialThroughHome(contacts_page::DialRequest request) {
  auto* home = MyHomePageState::current();
  if (!home) co_return;
  HomeDialArgs args;
  args.number = request.number;
  args.contact = request.contact;
  if (!request.headers.empty()) {
    std::map<std::string, std::string> headers;
    // The home page takes one value per header, so only the first of each list is passed on and a
    // header without values is left out: "X" with "a" and "b" becomes "X" with "a".
    for (const auto& [name, values] : request.headers) {
      if (!values.empty()) headers[name] = values.front();
    }
    args.headers = headers;
  }
  auto dialling = home->dialNr(args);
  co_await dialling;
}

// Without the worker's contacts manager (views tested alone) there are no
// contacts to list.
std::unique_ptr<Gtk::Widget> noContactsLabel() {
  auto label = std::make_unique<Gtk::Label>("");
  nameWidget(*label, "placeholder.contacts");
  return label;
}

}  // namespace

// The view for the dial tab: the caller decides what dialling does, and editing is allowed without
// asking the home page's menus.
std::unique_ptr<Gtk::Widget> makeDialTabContacts(contacts_page::DialAction dial) {
  auto* manager = contacts::ContactsManager::instance();
  if (!manager) return noContactsLabel();
  contacts_page::PageOptions options;
  options.embedding = contacts_page::Embedding::dialTab;
  options.dial = std::move(dial);
  options.editAllowed = true;
  return std::make_unique<ContactsView>(contacts_page::PageContacts::of(*manager),
                                        contacts_page::PagePresence::mainWorker(), std::move(options));
}

// The lambda runs when the screen is made, not when it is registered, so manager, home page and
// contact target are looked up at that time.
void registerContactsScreen(ScreenRegistry& registry) {
  registry.add(Screen::contacts, []() -> std::unique_ptr<Gtk::Widget> {
    auto* manager = contacts::ContactsManager::instance();
    if (!manager) return noContactsLabel();
    contacts_page::PageOptions options;
    options.dial = [](contacts_page::DialRequest r) { return dialThroughHome(std::move(r)); };
    if (auto* home = MyHomePageState::current()) {
      options.openMessages = home->openMessagesOperation();
      if (auto target = home->takeContactTarget()) {
        options.createRequest = target->create;
        // A contact goes before a number; a target with neither leaves the initial data unset.
        if (target->contact) {
          options.initialData = target->contact;
        } else if (target->number) {
          options.initialData = *target->number;
        }
      }
      auto& menus = home->getPui().visibleMenus;
      // Editing is refused only by an explicit false: missing menus or a missing entry allow it.
      options.editAllowed = !menus || menus->editContacts.value_or(true);
    }
    return std::make_unique<ContactsView>(contacts_page::PageContacts::of(*manager),
                                          contacts_page::PagePresence::mainWorker(), std::move(options));
  });
}
