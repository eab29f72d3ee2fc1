#include "views/messages/thread_view.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/overlay.h>
#include <pangomm/layout.h>

#include "helper/shown_text.h"
#include "helper/time.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "ui/elements/helper.h"
#include "ui/elements/toast.h"
#include "views/call_screens/call_screen_elements_view.h"
#include "views/elements/focus_keeper.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace {

// Widths in the default text style of the label's Pango context.
class PangoMeasure : public messages::TextMeasure {
 public:
  explicit PangoMeasure(Gtk::Widget& widget) : widget_(widget) {}
  std::vector<double> lineWidths(const std::string& text, double maxWidth) override {
    auto layout = widget_.create_pango_layout(text);
    layout->set_width(static_cast<int>(std::max(1.0, maxWidth) * PANGO_SCALE));
    layout->set_wrap(elements::wrapModeFor(text));  // as the bubble's label wraps
    std::vector<double> widths;
    for (int i = 0; i < layout->get_line_count(); ++i) {
      Pango::Rectangle ink, logical;
      layout->get_line(i)->get_pixel_extents(ink, logical);
      widths.push_back(logical.get_width());
    }
    return widths;
  }
  double width(const std::string& text) override {
    int w = 0, h = 0;
    widget_.create_pango_layout(text)->get_pixel_size(w, h);
    return w;
  }

 private:
  Gtk::Widget& widget_;
};

}  // namespace

void installMessagesCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const auto& c = Calors::current().scheme();
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(".bubble-in { background-color: " + c.secondaryContainer.css() +
                           "; border-radius: 8px; padding: 8px; }\n"
                           ".bubble-out { background-color: " +
                           c.primaryContainer.css() + "; border-radius: 8px; padding: 8px; }\n"
                           ".unread-mark { background-color: #e53935; border-radius: 10px; }\n");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

namespace {

// Characters of a message a bubble shows at first, and more with each
// "Show more": laying out costs time with every character.
constexpr std::size_t kBubbleChars = 1000;

std::string messageKey(const MessageData& message) {
  return message.id.value_or("") + "@" + std::to_string(message.timeStamp);
}

std::string secondary(const std::string& text, bool bold) {
  std::string markup = "<span foreground=\"" + Calors::current().scheme().secondary.css().substr(0, 7) + "\"";
  if (bold) markup += " weight=\"bold\"";
  return markup + ">" + Glib::Markup::escape_text(text) + "</span>";
}

}  // namespace

ThreadView::ThreadView(ViewContext& context, std::shared_ptr<messages::ThreadModel> model)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      model_(std::move(model)),
      bubbles_(std::make_unique<PangoMeasure>(list_)),
      avatar_(model_->contact()) {
  installMessagesCss();
  nameWidget(*this, "thread");
  nameWidget(back_, "thread.back");
  nameWidget(title_, "thread.title");
  nameWidget(delete_, "thread.delete");
  nameWidget(typing_, "thread.typing");
  nameWidget(input_, "thread.input");
  nameWidget(send_, "thread.send");
  setIconButtonText(delete_, context_.texts().deletesConversation());
  setIconButtonText(back_, context_.texts().actionBack());
  setIconButtonText(send_, context_.texts().actionSend());
  const std::uint32_t iconColor = Calors::current().scheme().primary.argb;
  back_.add(*call_screens::makeMaterialIcon("arrow_back", 24, iconColor));
  delete_.add(*call_screens::makeMaterialIcon("delete", 24, iconColor));
  send_.add(*call_screens::makeMaterialIcon("send", 24, iconColor));
  header_.pack_start(back_, false, false);
  header_.pack_start(avatar_, false, false);
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  elements::ellipsizeWithTooltip(title_);
  title_.set_halign(Gtk::ALIGN_START);
  elements::ellipsizeWithTooltip(typing_);
  typing_.set_halign(Gtk::ALIGN_START);
  names->pack_start(title_, false, false);
  names->pack_start(typing_, false, false);
  header_.pack_start(*names, true, true);
  header_.pack_end(delete_, false, false);
  pack_start(header_, false, false);

  list_.set_valign(Gtk::ALIGN_END);  // anchored at the bottom
  listScroll_.add(list_);
  listScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  nameWidget(listScroll_, "thread.list");
  pack_start(listScroll_, true, true);
  listScroll_.get_vadjustment()->signal_changed().connect([this] {
    if (!toBottom_) return;
    auto adjustment = listScroll_.get_vadjustment();
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  });
  listScroll_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    if (allocation.get_width() == listWidth_) return;
    listWidth_ = allocation.get_width();
    // The bubbles' room for the time depends on the width: one redraw for
    // however many widths come before it runs.
    if (widthRedraw_.connected()) return;
    widthRedraw_ = Glib::signal_idle().connect([this] {
      redrawItems();
      return false;
    });
  });

  input_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  input_.set_accepts_tab(false);
  auto* hint = Gtk::make_managed<Gtk::Label>(context_.texts().writeMessage());
  hint->set_halign(Gtk::ALIGN_START);
  hint->set_valign(Gtk::ALIGN_START);
  hint->get_style_context()->add_class("dim-label");
  nameWidget(*hint, "thread.hint");
  auto* field = Gtk::make_managed<Gtk::Overlay>();
  field->add(input_);
  field->add_overlay(*hint);
  field->set_overlay_pass_through(*hint, true);
  inputScroll_.add(*field);
  inputScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  inputScroll_.set_propagate_natural_height(true);
  inputScroll_.set_max_content_height(180);
  inputRow_.pack_start(inputScroll_, true, true);
  inputRow_.pack_end(send_, false, false);
  pack_start(inputRow_, false, false);

  back_.signal_clicked().connect([this] { model_->close(); });
  delete_.signal_clicked().connect([this] { confirmDelete(); });
  send_.signal_clicked().connect([this] { send(); });
  send_.set_sensitive(false);
  input_.get_buffer()->signal_changed().connect([this, hint] {
    std::string text = input_.get_buffer()->get_text().raw();
    send_.set_sensitive(!text.empty());
    hint->set_visible(text.empty());
    if (!selfEdit_) model_->userEdited(text);
  });
  // Enter's press breaks the line as usual; its release sends (the trim
  // takes the break away again). With Ctrl held nothing is sent.
  input_.signal_key_release_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Return || (event->state & GDK_CONTROL_MASK)) return false;
        send();
        return true;
      },
      false);

  model_->registerVoid({this}, [this] {
    redrawHeader();
    redrawItems();
  });
  signal_map().connect([this] {
    if (stale_) redrawItems();
  });
  model_->start();
  show_all();
  hint->set_visible(true);
  redrawHeader();
  redrawItems();
  Glib::signal_idle().connect_once(sigc::track_obj([this] { input_.grab_focus(); }, *this));
}

ThreadView::~ThreadView() {
  widthRedraw_.disconnect();
  model_->deregister({this});
}

void ThreadView::redrawHeader() {
  std::string name = model_->name();
  title_.set_markup("<span size='24pt'>" + Glib::Markup::escape_text(name) + "</span>");
  typing_.set_text(model_->peerTyping() ? context_.texts().userIsTypingMessage(name) : "");
}

Gtk::Widget* ThreadView::makeBubble(const MessageData& message, int index) {
  std::string time = getTime(message.timeStamp);
  double width = listWidth_ > 0 ? listWidth_ : std::max(1, list_.get_allocated_width());
  const std::string key = messageKey(message);
  const auto revealed = shownChars_.find(key);
  const std::size_t shownChars = revealed == shownChars_.end() ? kBubbleChars : revealed->second;
  const std::size_t end = helper::boundedPrefix(message.text, shownChars, kBubbleChars);
  const bool cut = end < message.text.size();
  const std::string shown = cut ? helper::endCut(std::string_view(message.text).substr(0, end)) : message.text;
  std::string text = bubbles_.bubbleText(shown, time, width);
  bool outgoing = message.direction == Direction::outgoing;
  auto* row = Gtk::make_managed<Gtk::Box>();
  row->set_margin_bottom(8);
  if (text.empty()) {
    row->set_margin_bottom(0);
    row->set_size_request(0, 0);
    return row;
  }
  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  elements::wrapAnywhere(*label, std::string::npos);  // bounded above
  label->set_selectable(true);
  label->set_xalign(0);
  label->get_style_context()->add_class(outgoing ? "bubble-out" : "bubble-in");
  nameWidget(*label, "thread.message_" + std::to_string(index));
  label->property_selection_bound().signal_changed().connect([this] { selectionChanged(); });
  label->property_cursor_position().signal_changed().connect([this] { selectionChanged(); });
  texts_.push_back(label);
  auto* stamp = Gtk::make_managed<Gtk::Label>();
  stamp->set_markup("<small>" + secondary(time, false) + "</small>");
  stamp->set_halign(Gtk::ALIGN_END);
  stamp->set_valign(Gtk::ALIGN_END);
  stamp->set_margin_end(8);
  stamp->set_margin_bottom(2);
  nameWidget(*stamp, "thread.time_" + std::to_string(index));
  overlay->add(*label);
  overlay->add_overlay(*stamp);
  overlay->set_overlay_pass_through(*stamp, true);
  auto* bubble = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  bubble->pack_start(*overlay, false, false);
  if (cut) {
    auto* more = Gtk::make_managed<Gtk::Button>(context_.texts().showMore());
    more->set_relief(Gtk::RELIEF_NONE);
    more->set_halign(outgoing ? Gtk::ALIGN_END : Gtk::ALIGN_START);
    nameWidget(*more, "thread.more_" + std::to_string(index));
    more->signal_clicked().connect([this, key, shownChars] {
      // Not inside the button's own signal: the redraw replaces it.
      Glib::signal_idle().connect_once(sigc::track_obj(
          [this, key, shownChars] {
            shownChars_[key] = shownChars + kBubbleChars;
            redrawItems();
            toBottom_ = false;  // the list stays where the reader is
          },
          *this));
    });
    topbar::PressButton::countPresses(*more);
    bubble->pack_start(*more, false, false);
  }
  if (outgoing) {
    bubble->set_margin_start(25);
    row->pack_end(*bubble, false, false);
  } else {
    bubble->set_margin_end(25);
    row->pack_start(*bubble, false, false);
  }
  return row;
}

void ThreadView::redrawItems() {
  if (afterPress_.postpones()) return;
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  // A "Show more" that has the keyboard's focus keeps it in the new list.
  std::string focused = elements::focusedNameWithin(list_);
  if (focused.rfind("thread.more_", 0) != 0) focused.clear();
  texts_.clear();
  for (auto* child : list_.get_children()) list_.remove(*child);
  // Newest first in the model; drawn oldest at the top, newest at the bottom.
  const auto& items = model_->items();
  int index = 0, days = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->day) {
      auto* line = Gtk::make_managed<Gtk::Label>();
      line->set_markup(secondary(*it->day, true));
      line->set_margin_top(8);
      line->set_margin_bottom(8);
      nameWidget(*line, "thread.day_" + std::to_string(days++));
      list_.pack_start(*line, false, false);
    } else if (it->message) {
      list_.pack_start(*makeBubble(*it->message, index++), false, false);
    }
  }
  list_.show_all();
  elements::refocusByName(list_, focused);
  toBottom_ = true;
}

void ThreadView::selectionChanged() {
  bool any = false;
  for (auto* label : texts_) {
    int start = 0, end = 0;
    if (label->get_selection_bounds(start, end) && start != end) any = true;
  }
  // Deferred: the model may redraw the list, which must not happen inside
  // the label's own signal.
  Glib::signal_idle().connect_once([model = model_, any] { model->setSelection(any); });
}

void ThreadView::send() {
  auto buffer = input_.get_buffer();
  if (model_->sendMessage(buffer->get_text().raw()) == messages::SendResult::targetTooLong) {
    // The text stays for another way to reach the peer.
    elements::makeToast(&context_, context_.texts().numberTooLongToMessage(), 10);
    return;
  }
  selfEdit_ = true;
  buffer->set_text("");
  selfEdit_ = false;
}

void ThreadView::confirmDelete() {
  const S& s = context_.texts();
  auto run = [](std::shared_ptr<messages::ThreadModel> model, ViewContext* context, std::string title,
                std::string text) -> rt::Task<void> {
    auto asking = elements::showConfirmationDialog(*context, title, text);
    bool confirmed = co_await asking;
    if (!confirmed) co_return;
    auto deleting = model->deleteConversation();
    co_await deleting;
  };
  (void)run(model_, &context_, s.deleteLabel(), s.deleteConversationMsg());
}
