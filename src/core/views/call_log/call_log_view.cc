#include "views/call_log/call_log_view.h"

#include "l10n/s.h"
#include "views/widget_names.h"

namespace {
const char* kPageNames[] = {"calllog.all", "calllog.missed", "calllog.outgoing"};
}  // namespace

CallLogView::CallLogView(GoToContactPage goToContactPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      ownContext_(std::make_unique<NavigatorContext>(navigatorKey())),
      context_(*ownContext_),
      model_(context_) {
  build(std::move(goToContactPage));
}

CallLogView::CallLogView(ViewContext& context, GoToContactPage goToContactPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), context_(context), model_(context_) {
  build(std::move(goToContactPage));
}

void CallLogView::build(GoToContactPage goToContactPage) {
  const S& s = context_.texts();
  nameWidget(category_, "calllog.category");
  nameWidget(deleteCategory_, "calllog.delete_category");
  nameWidget(stack_, "calllog.pages");
  for (const auto& title : model_.tabTitles()) category_.append(title);
  category_.set_active(model_.tabIndex());
  category_.signal_changed().connect([this] {
    if (!syncing_) model_.setTab(category_.get_active_row_number());
  });
  deleteCategory_.set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  deleteCategory_.set_relief(Gtk::RELIEF_NONE);
  deleteCategory_.set_margin_start(10);
  deleteCategory_.signal_clicked().connect([this] { (void)model_.pressDeleteCategory(); });
  header_.pack_start(category_, Gtk::PACK_EXPAND_WIDGET);
  header_.pack_start(deleteCategory_, Gtk::PACK_SHRINK);
  pack_start(header_, Gtk::PACK_SHRINK);
  pack_start(stack_, Gtk::PACK_EXPAND_WIDGET);
  (void)s;

  CardActions actions;
  // The record's delete button takes the first place of every card.
  actions.firstPrimaryAction = [](const CardEntry& entry, int index) -> std::unique_ptr<Gtk::Widget> {
    const auto* record = std::get_if<CallData>(&entry);
    if (!record) return nullptr;
    auto button = std::make_unique<Gtk::Button>();
    button->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_valign(Gtk::ALIGN_CENTER);
    nameWidget(*button, "cards.delete_" + std::to_string(index));
    CallData target = *record;
    button->signal_clicked().connect([target] { (void)CallLogViewState::deleteItem(target); });
    return button;
  };
  actions.showCallAction = false;
  actions.goToContactPage = std::move(goToContactPage);
  for (int tab = 0; tab < 3; ++tab) {
    lists_[tab] = std::make_unique<CardviewList>(CardlistType::calllog);
    lists_[tab]->initState();
    pages_[tab] = std::make_unique<CardListView>(context_, *lists_[tab], actions, kPageNames[tab]);
    stack_.add(*pages_[tab], kPageNames[tab]);
  }

  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (ownContext_) ownContext_->setMounted(true);
    if (stale_) {
      // Loads that arrived while hidden were dropped: read again.
      (void)model_.loadCallLog();
      redraw();
    }
  });
  signal_unmap().connect([this] {
    if (ownContext_) ownContext_->setMounted(false);
  });
  model_.initState();
  show_all();
  redraw();
}

CallLogView::~CallLogView() { model_.deregister({this}); }

void CallLogView::redraw() {
  if (!get_mapped() && drawn_) {
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  model_.build();
  for (int tab = 0; tab < 3; ++tab) {
    const TabCategory category = CallLogViewState::kTabs[tab];
    auto toEntries = [](const std::vector<CallData>& records) {
      return std::vector<CardEntry>(records.begin(), records.end());
    };
    lists_[tab]->setEntries(toEntries(model_.newEntries(category)), toEntries(model_.oldEntries(category)));
  }
  syncing_ = true;
  category_.set_active(model_.tabIndex());
  syncing_ = false;
  stack_.set_visible_child(kPageNames[model_.tabIndex()]);
  deleteCategory_.set_sensitive(model_.canDeleteCategory());
  deleteCategory_.set_tooltip_text(model_.deleteCategoryTooltip());
}
