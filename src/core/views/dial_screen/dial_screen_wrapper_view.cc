/*
 * Joins the dial pad, the call log and a contacts page in one stack over a strip of three tab
 * buttons. A click goes to the tabs model, whose notification makes redraw switch the page and
 * restyle the strip. Start values come from the inputs, with gaps filled from the main page or,
 * for the tab, from the stored setting. The registered factory first builds the view and then
 * calls followHome, which passes later tab and number changes on.
 */
#include "views/dial_screen/dial_screen_wrapper_view.h"

#include <gtkmm/image.h>

#include "l10n/s.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/contacts/contacts_view.h"
#include "views/dial_screen/dial_css.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

namespace {

// Both arrays are indexed by the numeric value of DialscreenTab. The names serve as stack page
// names and as widget name endings, so order and spelling must stay in step with the pages added
// in the constructor.
constexpr const char* kTabNames[3] = {"keyboard", "last", "contacts"};
constexpr const char* kIcons[3] = {"input-dialpad-symbolic", "call-missed-symbolic", "avatar-default-symbolic"};

dial_screen::DialOperation dialOf(const dial_screen::DialScreenInputs& inputs) {
  if (inputs.dial) return inputs.dial;
  return [](contacts::ChosenTarget target) { return dial_screen::dialThroughCallControl(std::move(target)); };
}

// The contacts tab dials through the screen's own dial operation.
contacts_page::DialAction contactsTabDial(dial_screen::DialOperation dial) {
  return [dial = std::move(dial)](contacts_page::DialRequest request) {
    contacts::ChosenTarget target;
    target.number = request.number;
    target.contact = request.contact;
    if (!request.headers.empty()) {
      std::map<std::string, std::string> headers;
      for (const auto& [name, values] : request.headers) {
        // The target holds one value per header, so the first is taken and a header without values
        // is dropped: X-A with 1 and 2 plus an empty X-B become X-A = 1.
        if (!values.empty()) headers[name] = values.front();
      }
      target.headers = headers;
    }
    return dial(std::move(target));
  };
}

}  // namespace

DialScreenWrapperView::DialScreenWrapperView(const dial_screen::DialScreenInputs& inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      tabs_(std::make_unique<DialTabsModel>(inputs.initialTab.value_or(DialscreenTab::contacts))),
      dial_(dialOf(inputs), dial_screen::contactsForScreen(inputs), inputs.nrToDial) {
  ensureDialCss();
  nameWidget(*this, "dialtabs.wrapper");
  auto& registry = ScreenRegistry::instance();
  // The result is dereferenced below, so a call log screen must be registered before this view is
  // built.
  callLog_ = registry.create(Screen::callLog);
  contacts_ = makeDialTabContacts(contactsTabDial(dialOf(inputs)));
  pages_.add(dial_, "keyboard");
  pages_.add(*callLog_, "last");
  pages_.add(*contacts_, "contacts");
  pages_.set_vexpand(true);
  pack_start(pages_, Gtk::PACK_EXPAND_WIDGET);

  strip_.set_homogeneous(true);
  strip_.set_border_width(4);
  for (size_t i = 0; i < 3; i++) {
    auto tab = static_cast<DialscreenTab>(i);
    auto& button = tabButtons_[i];
    nameWidget(button, std::string("dialtabs.") + kTabNames[i]);
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(kIcons[i], Gtk::ICON_SIZE_LARGE_TOOLBAR);
    button.add(*icon);
    const S& texts = S::current();
    setIconButtonText(button, i == 0   ? texts.dialscreenTabKeyboard()
                              : i == 1 ? texts.dialscreenTabLast()
                                       : texts.dialscreenTabContacts());
    button.get_style_context()->add_class("dialtabs-tab");
    button.signal_clicked().connect([this, tab] { tabs_->select(tab); });
    strip_.pack_start(button, Gtk::PACK_EXPAND_WIDGET);
  }
  pack_start(strip_, Gtk::PACK_SHRINK);

  tabs_->registerVoid({this}, [this] { redraw(); });
  if (!inputs.initialTab) {
    // Without the main page's tab: the one stored last.
    auto ready = tabs_->ready();
    // The stored settings may be ready after the view has gone. The weak pointer expires with
    // alive_, and the callback then leaves the view alone.
    std::weak_ptr<bool> alive = alive_;
    ready.onDone([this, alive] {
      if (!alive.lock()) return;
      // No section yet (first start): the contacts.
      bool stored = tabs_->get(CfgCat::userInterface, ConfigValue()).has_value();
      tabs_->setInitialTab(stored ? tabs_->getPui().dialscreenTab() : DialscreenTab::contacts);
    });
  }
  show_all();
  // Comes after show_all because a Gtk::Stack accepts a page as its visible child once that page
  // is itself shown.
  redraw();
}

DialScreenWrapperView::~DialScreenWrapperView() {
  *alive_ = false;
  // The main page may have been replaced since. The plain pointer is used just when it is still
  // the current page.
  if (home_ && MyHomePageState::current() == home_) home_->deregister({this});
  tabs_->deregister({this});
}

void DialScreenWrapperView::redraw() {
  auto current = tabs_->current();
  pages_.set_visible_child(kTabNames[static_cast<size_t>(current)]);
  for (size_t i = 0; i < 3; i++) {
    auto ctx = tabButtons_[i].get_style_context();
    if (static_cast<size_t>(current) == i) {
      ctx->add_class("selected");
    } else {
      ctx->remove_class("selected");
    }
  }
  auto strip = strip_.get_style_context();
  bool log = tabs_->background() == TabStripBackground::surfaceContainerLow;
  // The opposite class goes first, so the strip does not carry both backgrounds after a change.
  strip->remove_class(log ? "dialtabs-strip-dialpad" : "dialtabs-strip-log");
  strip->add_class(log ? "dialtabs-strip-log" : "dialtabs-strip-dialpad");
}

namespace {

// The main page's inputs, when a main page is shown.
dial_screen::DialScreenInputs inputsOf(MyHomePageState* home) {
  // Values already set in the shared inputs win; the main page fills in the rest.
  auto inputs = dial_screen::dialScreenInputs();
  if (!home) return inputs;
  if (!inputs.dial) {
    inputs.dial = [](contacts::ChosenTarget target) -> rt::Task<void> {
      // The page is looked up when dialling, not captured, as it may have gone by then; without
      // one nothing is dialled.
      auto* page = MyHomePageState::current();
      if (!page) co_return;
      auto dialling = page->dialNr(HomeDialArgs{target.number, target.uri, target.contact, target.headers});
      co_await dialling;
    };
  }
  if (!inputs.initialTab) inputs.initialTab = static_cast<DialscreenTab>(home->dialScreenTab());
  if (!inputs.nrToDial) inputs.nrToDial = home->nrToDial();
  return inputs;
}

}  // namespace

// Without a main page nothing is registered and home_ stays null, which the destructor checks.
void DialScreenWrapperView::followHome() {
  auto* home = MyHomePageState::current();
  if (!home) return;
  home_ = home;
  // New inputs of the main page: a new tab, a new number.
  home->registerVoid({this}, [this] {
    if (MyHomePageState::current() != home_) return;
    setInitialTab(static_cast<DialscreenTab>(home_->dialScreenTab()));
    setNumberToDial(home_->nrToDial());
  });
}

void registerDialScreen(ScreenRegistry& registry) {
  ClipboardAccess::install(makeGtkClipboardAccess());
  registry.add(Screen::dialNumber, [] {
    // The inputs are read each time the screen is created, so it opens with the main page's tab
    // and number of that moment.
    auto view = std::make_unique<DialScreenWrapperView>(inputsOf(MyHomePageState::current()));
    view->followHome();
    return view;
  });
}
