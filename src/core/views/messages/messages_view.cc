#include "views/messages/messages_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/overlay.h>

#include <algorithm>

#include "contacts/contacts_manager.h"
#include "helper/shown_text.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/call_screens/call_screen_elements_view.h"
#include "views/contacts/contacts_view.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/label_fit.h"
#include "views/messages/thread_view.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

using messages::MessagesChange;
using messages::MessagesPage;

namespace {

constexpr int kTileWidth = 500;
constexpr int kTileHeight = 100;

// A tile's text asks for no width of its own: every tile is as wide as the
// list gives (at most kTileWidth), so a sender's text cannot widen its tile
// and move the unread mark; the text wraps and ends in "…" within the room.
void fitTileWidth(Gtk::Label& label) {
  label.set_max_width_chars(1);
  label.set_xalign(0.0F);
}

std::unique_ptr<Gtk::Widget> contactsSearch(contacts_page::PageOptions options) {
  auto* manager = contacts::ContactsManager::instance();
  if (!manager) {
    auto label = std::make_unique<Gtk::Label>("");
    nameWidget(*label, "placeholder.contacts");
    return label;
  }
  return std::make_unique<ContactsView>(contacts_page::PageContacts::of(*manager),
                                        contacts_page::PagePresence::mainWorker(), std::move(options));
}

// The message icon, mirrored left to right for what the user sent.
class MessageIcon : public Gtk::DrawingArea {
 public:
  explicit MessageIcon(bool mirrored) : mirrored_(mirrored) { set_size_request(20, 20); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    auto layout = create_pango_layout("message");
    Pango::FontDescription font("Material Icons");
    font.set_absolute_size(18 * PANGO_SCALE);
    layout->set_font_description(font);
    Color c = Calors::current().scheme().secondary;
    cr->set_source_rgb(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0);
    if (mirrored_) {
      cr->translate(get_allocated_width(), 0);
      cr->scale(-1, 1);
    }
    layout->show_in_cairo_context(cr);
    return true;
  }

 private:
  bool mirrored_;
};

}  // namespace

MessagesView::MessagesView() : Gtk::Box(Gtk::ORIENTATION_VERTICAL), ownContext_(std::make_unique<NavigatorContext>(navigatorKey())), context_(*ownContext_) {
  messages::MessagesModel::Options options;
  if (auto* home = MyHomePageState::current()) {
    options.peerAddress = home->nrForMsgThread().value_or("");
    options.contact = home->contactForMsgThread();
  }
  if (auto* manager = contacts::ContactsManager::instance()) options.contacts = dial_screen::DialContacts::of(*manager);
  model_ = std::make_unique<messages::MessagesModel>(std::move(options));
  searchFactory_ = contactsSearch;
  build();
}

MessagesView::MessagesView(ViewContext& context, messages::MessagesModel::Options options, SearchFactory search)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      model_(std::make_unique<messages::MessagesModel>(std::move(options))),
      searchFactory_(search ? std::move(search) : contactsSearch) {
  build();
}

MessagesView::~MessagesView() {
  model_->deregister({this});
  // The thread's view goes first: the model may keep the thread itself.
  thread_.reset();
  search_.reset();
}

void MessagesView::build() {
  installMessagesCss();
  nameWidget(*this, "messages");
  Color primary = Calors::current().scheme().primary;
  overviewTitle_.set_markup("<span size='24pt' foreground=\"" + primary.css().substr(0, 7) + "\">" +
                            Glib::Markup::escape_text(context_.texts().switchToMessagesScreen()) + "</span>");
  overviewTitle_.set_halign(Gtk::ALIGN_START);
  overviewHeader_.pack_start(overviewTitle_, true, true);
  overviewHeader_.pack_end(add_, false, false);
  nameWidget(add_, "messages.add");
  setIconButtonText(add_, context_.texts().actionNewConversation());
  add_.add(*call_screens::makeMaterialIcon("add", 28, primary.argb));
  overview_.pack_start(overviewHeader_, false, false);
  tilesScroll_.add(tiles_);
  // The tiles follow the list's width, not the other way round: a tile made
  // 500 px wide in a wide window held the page (the conversation too, as
  // the pages share their width) at 520 px after the window narrowed.
  tilesScroll_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_AUTOMATIC);
  overview_.pack_start(tilesScroll_, true, true);
  add_.signal_clicked().connect([this] { model_->showContactSearch(); });
  // Tiles take the list's width, at most 500 px.
  tilesScroll_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    if (allocation.get_width() == listWidth_) return;
    listWidth_ = allocation.get_width();
    // Not inside the allocation itself.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this] {
          for (auto* child : tiles_.get_children()) {
            if (dynamic_cast<Gtk::Button*>(child)) child->set_size_request(tileWidth(), kTileHeight);
          }
        },
        *this));
  });

  stack_.add(searchPage_, "search");
  stack_.add(overview_, "overview");
  stack_.add(threadPage_, "thread");
  pack_start(stack_, true, true);

  model_->registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  model_->initState();
  show_all();
  redraw();
}

void MessagesView::syncViews() {
  const auto& thread = model_->thread();
  if (thread_ && (!thread || &thread_->model() != thread.get())) {
    threadPage_.remove(*thread_);
    thread_.reset();
  }
  if (thread && !thread_) {
    thread_ = std::make_unique<ThreadView>(context_, thread);
    threadPage_.pack_start(*thread_, true, true);
    thread_->show();
  }
  if (search_ && !model_->searchShown()) {
    searchPage_.remove(*search_);
    search_.reset();
  }
  if (model_->searchShown() && !search_) {
    contacts_page::PageOptions options;
    options.embedding = contacts_page::Embedding::messagesSearch;
    options.selectionMode = true;
    options.editAllowed = true;
    auto* model = model_.get();
    options.back = [model] { model->comeBackFromThread(); };
    options.dial = [model](contacts_page::DialRequest request) -> rt::Task<void> {
      model->numberChosen(request);
      return rt::Task<void>::done();
    };
    options.openMessages = [model](const std::string& address, contacts::ContactPtr contact) {
      model->messageAction(address, std::move(contact));
    };
    search_ = searchFactory_(std::move(options));
    searchPage_.pack_start(*search_, true, true);
    search_->show_all();
  }
}

void MessagesView::redraw() {
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  syncViews();
  drawOverview();
  switch (model_->view()) {
    case MessagesPage::search: stack_.set_visible_child(searchPage_); break;
    case MessagesPage::overview: stack_.set_visible_child(overview_); break;
    case MessagesPage::thread: stack_.set_visible_child(threadPage_); break;
  }
}

int MessagesView::tileWidth() const { return std::clamp(listWidth_ - 20, 1, kTileWidth); }

void MessagesView::drawOverview() {
  for (auto* child : tiles_.get_children()) tiles_.remove(*child);
  const S& s = context_.texts();
  if (model_->tiles().empty() && model_->loaded()) {
    auto* empty = Gtk::make_managed<Gtk::Label>();
    empty->set_markup("<span size='20pt'>" + Glib::Markup::escape_text(s.emptyMsgScreenInfo()) + "</span>");
    empty->set_valign(Gtk::ALIGN_CENTER);
    empty->set_vexpand(true);
    // Broken into lines: one line held a narrow window wider than itself.
    empty->set_line_wrap(true);
    empty->set_justify(Gtk::JUSTIFY_CENTER);
    empty->set_margin_start(16);
    empty->set_margin_end(16);
    nameWidget(*empty, "messages.empty");
    tiles_.pack_start(*empty, true, true);
  }
  for (const auto& tile : model_->tiles()) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_relief(Gtk::RELIEF_NONE);
    nameWidget(*button, "messages.tile_" + tile.key);
    button->set_size_request(tileWidth(), kTileHeight);
    button->set_halign(Gtk::ALIGN_START);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* first = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    first->pack_start(*Gtk::make_managed<elements::ContactsAvatar>(tile.contact), false, false);
    auto* name = Gtk::make_managed<Gtk::Label>();
    name->set_markup("<span size='18pt' weight='bold'>" + Glib::Markup::escape_text(tile.name) + "</span>");
    elements::ellipsizeWithTooltip(*name, 2);
    fitTileWidth(*name);
    nameWidget(*name, "messages.name_" + tile.key);
    first->pack_start(*name, true, true);
    auto* second = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    second->pack_start(*Gtk::make_managed<MessageIcon>(tile.outgoing), false, false);
    auto* preview = Gtk::make_managed<Gtk::Label>();
    std::string prelude = tile.outgoing ? "<b>" + Glib::Markup::escape_text(s.youPrelude()) + "</b>" : "";
    // As far as its tooltip shows it: the label itself shows two lines.
    const std::string previewText = helper::boundText(tile.preview, helper::kTooltipBounds);
    preview->set_markup("<span size='16pt'>" + prelude + Glib::Markup::escape_text(previewText) + "</span>");
    elements::ellipsizeWithTooltip(*preview, 2);
    fitTileWidth(*preview);
    nameWidget(*preview, "messages.preview_" + tile.key);
    second->pack_start(*preview, true, true);
    texts->pack_start(*first, false, false);
    texts->pack_start(*second, false, false);
    auto* card = Gtk::make_managed<Gtk::Overlay>();
    card->add(*texts);
    if (tile.unread) {
      auto* mark = Gtk::make_managed<Gtk::Box>();
      mark->set_size_request(12, 12);
      mark->set_halign(Gtk::ALIGN_END);
      mark->set_valign(Gtk::ALIGN_START);
      mark->set_margin_top(16);
      mark->set_margin_end(16);
      mark->get_style_context()->add_class("unread-mark");
      nameWidget(*mark, "messages.unread_" + tile.key);
      card->add_overlay(*mark);
      card->set_overlay_pass_through(*mark, true);
    }
    button->add(*card);
    auto* model = model_.get();
    button->signal_clicked().connect([model, tile] { model->showConversation(tile); });
    tiles_.pack_start(*button, false, false);
  }
  tiles_.show_all();
}

void registerMessagesScreen(ScreenRegistry& registry) {
  registry.add(Screen::messages, [] { return std::make_unique<MessagesView>(); });
}
