#include "views/messages/messages_view.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/markup.h>

#include "l10n/s.h"
#include "ui/elements/helper.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

using messages::MessagesChange;
using messages::MessagesPage;

MessagesView::MessagesView()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      ownContext_(std::make_unique<NavigatorContext>(navigatorKey())),
      context_(*ownContext_) {
  build();
}

MessagesView::MessagesView(ViewContext& context, messages::MessagesModel::Send send)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), context_(context), model_(std::move(send)) {
  build();
}

MessagesView::~MessagesView() { model_.deregister({this}); }

void MessagesView::build() {
  nameWidget(*this, "messages");
  overviewTitle_.set_markup("<span size='24pt'>" + Glib::Markup::escape_text(context_.texts().switchToMessagesScreen()) + "</span>");
  overviewTitle_.set_halign(Gtk::ALIGN_START);
  overviewHeader_.pack_start(overviewTitle_, true, true);
  overviewHeader_.pack_end(add_, false, false);
  nameWidget(add_, "messages.add");
  overview_.pack_start(overviewHeader_, false, false);
  tilesScroll_.add(tiles_);
  tilesScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  overview_.pack_start(tilesScroll_, true, true);

  nameWidget(back_, "thread.back");
  nameWidget(title_, "thread.title");
  nameWidget(delete_, "thread.delete");
  nameWidget(typing_, "thread.typing");
  nameWidget(input_, "thread.input");
  nameWidget(send_, "thread.send");
  threadHeader_.pack_start(back_, false, false);
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  names->pack_start(title_, false, false);
  names->pack_start(typing_, false, false);
  threadHeader_.pack_start(*names, true, true);
  threadHeader_.pack_end(delete_, false, false);
  thread_.pack_start(threadHeader_, false, false);
  list_.set_valign(Gtk::ALIGN_END);  // anchored at the bottom
  listScroll_.add(list_);
  listScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  thread_.pack_start(listScroll_, true, true);
  input_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  inputScroll_.add(input_);
  inputScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  inputScroll_.set_propagate_natural_height(true);
  inputScroll_.set_max_content_height(180);
  inputRow_.pack_start(inputScroll_, true, true);
  inputRow_.pack_end(send_, false, false);
  thread_.pack_start(inputRow_, false, false);

  stack_.add(overview_, "overview");
  stack_.add(thread_, "thread");
  pack_start(stack_, true, true);

  back_.signal_clicked().connect([this] { model_.comeBackFromThread(); });
  delete_.signal_clicked().connect([this] { confirmDelete(); });
  send_.signal_clicked().connect([this] { send(); });
  send_.set_sensitive(false);
  input_.get_buffer()->signal_changed().connect(
      [this] { send_.set_sensitive(messages::trimmedMessage(input_.get_buffer()->get_text().raw()).has_value()); });
  input_.signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
        if (!enter || (event->state & GDK_CONTROL_MASK)) return false;
        send();
        return true;
      },
      false);

  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  model_.initState();
  show_all();
  redraw();
}

void MessagesView::redraw() {
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  if (model_.view() == MessagesPage::thread) {
    drawThread();
    stack_.set_visible_child(thread_);
  } else {
    drawOverview();
    stack_.set_visible_child(overview_);
  }
}

void MessagesView::drawOverview() {
  for (auto* child : tiles_.get_children()) tiles_.remove(*child);
  const S& s = context_.texts();
  if (model_.tiles().empty() && model_.loaded()) {
    auto* empty = Gtk::make_managed<Gtk::Label>();
    empty->set_markup("<span size='20pt'>" + Glib::Markup::escape_text(s.emptyMsgScreenInfo()) + "</span>");
    nameWidget(*empty, "messages.empty");
    tiles_.pack_start(*empty, false, false);
  }
  for (const auto& tile : model_.tiles()) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    nameWidget(*button, "messages.tile_" + tile.key);
    button->set_size_request(-1, 100);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    auto* name = Gtk::make_managed<Gtk::Label>();
    name->set_markup("<span size='18pt' weight='bold'>" + Glib::Markup::escape_text(tile.name) + "</span>");
    name->set_halign(Gtk::ALIGN_START);
    auto* preview = Gtk::make_managed<Gtk::Label>();
    std::string prelude = tile.outgoing ? "<b>" + Glib::Markup::escape_text(s.youPrelude()) + "</b>" : "";
    preview->set_markup("<span size='16pt'>" + prelude + Glib::Markup::escape_text(tile.preview) + "</span>");
    preview->set_lines(2);
    preview->set_ellipsize(Pango::ELLIPSIZE_END);
    preview->set_line_wrap(true);
    preview->set_halign(Gtk::ALIGN_START);
    nameWidget(*preview, "messages.preview_" + tile.key);
    texts->pack_start(*name, false, false);
    texts->pack_start(*preview, false, false);
    auto* row = Gtk::make_managed<Gtk::Box>();
    row->pack_start(*texts, true, true);
    if (tile.unread) {
      auto* mark = Gtk::make_managed<Gtk::Label>();
      mark->set_markup("<span foreground='red'>●</span>");
      mark->set_valign(Gtk::ALIGN_START);
      nameWidget(*mark, "messages.unread_" + tile.key);
      row->pack_end(*mark, false, false);
    }
    button->add(*row);
    std::string key = tile.key;
    button->signal_clicked().connect([this, key] { (void)model_.showConversation(key); });
    tiles_.pack_start(*button, false, false);
  }
  tiles_.show_all();
}

void MessagesView::drawThread() {
  const S& s = context_.texts();
  std::string peer = model_.threadKey().substr(0, model_.threadKey().find('@'));
  title_.set_text(peer.empty() ? model_.threadKey() : peer);
  typing_.set_text(model_.peerTyping() ? s.userIsTypingMessage(title_.get_text()) : "");
  for (auto* child : list_.get_children()) list_.remove(*child);
  // Newest first in the model; drawn oldest at the top, newest at the bottom.
  int index = 0;
  for (auto it = model_.thread().rbegin(); it != model_.thread().rend(); ++it, ++index) {
    auto* bubble = Gtk::make_managed<Gtk::Label>(it->getText());
    bubble->set_line_wrap(true);
    bubble->set_selectable(true);
    bubble->set_halign(it->direction == Direction::outgoing ? Gtk::ALIGN_END : Gtk::ALIGN_START);
    nameWidget(*bubble, "thread.message_" + std::to_string(index));
    list_.pack_start(*bubble, false, false);
  }
  list_.show_all();
}

void MessagesView::send() {
  auto buffer = input_.get_buffer();
  model_.sendMessage(buffer->get_text().raw());
  buffer->set_text("");
}

void MessagesView::confirmDelete() {
  const std::string body = context_.texts().deleteConversationMsg();
  auto run = [](MessagesView* self, std::string text) -> rt::Task<void> {
    auto asking = elements::showConfirmationDialog(self->context_, "", text);
    bool confirmed = co_await asking;
    if (!confirmed) co_return;
    auto deleting = self->model_.deleteConversation();
    co_await deleting;
  };
  (void)run(this, body);
}

void registerMessagesScreen(ScreenRegistry& registry) {
  registry.add(Screen::messages, [] { return std::make_unique<MessagesView>(); });
}
