/*
 * Shows the call log as three tabs of cards, with a delete button per record and one for the whole
 * category in the title row. The model notifies redraw, which pushes new and old records into
 * every tab's list, and the card pages display those lists. While the view is hidden, redraw only
 * sets stale_, and the next map loads and draws again. The view either owns its context and
 * switches its mounted state with visibility, or borrows one and leaves that state to the caller.
 */
#include "views/call_log/call_log_view.h"

#include "l10n/s.h"
#include "views/elements/focus_keeper.h"
#include "views/elements/helper_views.h"
#include "views/widget_names.h"

namespace {
// Indexed by tab, so the order must match CallLogViewState::kTabs, from which redraw takes each
// tab's category.
const char* kPageNames[] = {"calllog.all", "calllog.missed", "calllog.outgoing"};
}  // namespace

// context_ is bound to the object ownContext_ holds, and model_ takes context_. The members must
// therefore be declared in that order, because declaration order decides initialization.
CallLogView::CallLogView(GoToContactPage goToContactPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      ownContext_(std::make_unique<NavigatorContext>(navigatorKey())),
      context_(*ownContext_),
      model_(context_) {
  build(std::move(goToContactPage));
}

// Leaves ownContext_ null, which turns off the mounted updates in the map and unmap handlers. The
// given context is held by reference and must outlive the view.
CallLogView::CallLogView(ViewContext& context, GoToContactPage goToContactPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), context_(context), model_(context_) {
  build(std::move(goToContactPage));
}

// Shared by both constructors. The lists are created before the pages that refer to them, and the
// model is initialized only after redraw is registered, so a notification raised during initState
// already reaches it.
void CallLogView::build(GoToContactPage goToContactPage) {
  CardActions actions;
  // The record's delete button takes the first place of every card.
  actions.firstPrimaryAction = [](const CardEntry& entry, int index) -> std::unique_ptr<Gtk::Widget> {
    const auto* record = std::get_if<CallData>(&entry);
    // Entries of another kind get no delete button.
    if (!record) return nullptr;
    auto button = std::make_unique<Gtk::Button>();
    button->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_valign(Gtk::ALIGN_CENTER);
    nameWidget(*button, "cards.delete_" + std::to_string(index));
    setIconButtonText(*button, S::current().deleteLabel());
    // The handler keeps a copy because the click may come long after the entry reference passed in
    // has ended.
    CallData target = *record;
    button->signal_clicked().connect([target] { (void)CallLogViewState::deleteItem(target); });
    return button;
  };
  actions.showCallAction = false;
  actions.goToContactPage = std::move(goToContactPage);
  std::vector<Gtk::Widget*> views;
  for (int tab = 0; tab < 3; ++tab) {
    lists_[tab] = std::make_unique<CardviewList>(CardlistType::calllog);
    lists_[tab]->initState();
    pages_[tab] = new CardListView(context_, *lists_[tab], actions, kPageNames[tab]);
    views.push_back(pages_[tab]);
  }
  tabPage_ = elements::buildComboBoxTabWidget(
      &model_.tabController(), [this] { redraw(); }, views, model_.tabTitles(),
      [this](int index) { return titleTail(index); });
  pack_start(*tabPage_, Gtk::PACK_EXPAND_WIDGET);
  // The drop-down is what people and tests pick the category with.
  if (auto* combo = elements::findNamed(*tabPage_, "tabs.combo")) nameWidget(*combo, "calllog.category");

  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (ownContext_) ownContext_->setMounted(true);
    if (stale_) {
      // Loads that arrived while hidden were dropped: read again.
      (void)model_.loadCallLog();
      redraw();
    }
  });
  // An owned context counts as unmounted while the view is hidden; the map handler above sets it
  // back before it reloads.
  signal_unmap().connect([this] {
    if (ownContext_) ownContext_->setMounted(false);
  });
  model_.initState();
  show_all();
  redraw();
}

CallLogView::~CallLogView() {
  // Comes before the pages are removed, so no model notification can redraw a view that is being
  // taken apart.
  model_.deregister({this});
  // The pages use the lists: they go first.
  if (tabPage_) remove(*tabPage_);
}

// Creates a fresh gap and delete button on each call, whatever the tab index. deleteCategory_
// points to the latest button, the one redraw keeps up to date. Both widgets are managed, so the
// container that receives them owns them.
std::vector<Gtk::Widget*> CallLogView::titleTail(int) {
  auto* gap = Gtk::manage(new Gtk::Box());
  gap->set_size_request(10, -1);
  deleteCategory_ = Gtk::manage(new Gtk::Button());
  nameWidget(*deleteCategory_, "calllog.delete_category");
  deleteCategory_->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  deleteCategory_->set_relief(Gtk::RELIEF_NONE);
  deleteCategory_->set_sensitive(model_.canDeleteCategory());
  setIconButtonText(*deleteCategory_, model_.deleteCategoryTooltip());
  deleteCategory_->signal_clicked().connect([this] { (void)model_.pressDeleteCategory(); });
  return {gap, deleteCategory_};
}

void CallLogView::redraw() {
  // drawn_ lets the first call through although nothing is mapped yet; later calls on a hidden
  // view only leave the stale mark.
  if (!get_mapped() && drawn_) {
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  model_.build();
  for (int tab = 0; tab < 3; ++tab) {
    const TabCategory category = CallLogViewState::kTabs[tab];
    // Wraps each record as a CardEntry, the type the card lists accept. All three lists are
    // refilled on every pass, not just the selected tab's.
    auto toEntries = [](const std::vector<CallData>& records) {
      return std::vector<CardEntry>(records.begin(), records.end());
    };
    lists_[tab]->setEntries(toEntries(model_.newEntries(category)), toEntries(model_.oldEntries(category)));
  }
  // Null until titleTail has run, so an earlier redraw skips the button; titleTail sets the same
  // state when it creates one.
  if (deleteCategory_) {
    deleteCategory_->set_sensitive(model_.canDeleteCategory());
    setIconButtonText(*deleteCategory_, model_.deleteCategoryTooltip());
  }
}
