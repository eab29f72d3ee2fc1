#include "views/elements/card_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/app_colors.h"
#include "views/widget_names.h"

namespace {
const logging::Logger kLog("Cardview");

constexpr int kAvatarSize = 52;  // radius 26
constexpr int kBadgeSize = 24;   // radius 12

// The card colours as classes, once per process, from the current theme.
void installCardCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const Calors& c = Calors::current();
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(".card-old { background-color: " + c.cvCardOld().css() +
                           "; }\n"
                           ".card-new { background-color: " +
                           c.cvCardNew().css() + "; border-left: 4px solid " + c.cvAccent().css() +
                           "; }\n"
                           ".card-badge { background-color: rgba(255,255,255,0.8); border-radius: 12px; }\n"
                           ".card-avatar { border-radius: 26px; }\n");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string colored(const std::string& text, Color color, bool bold = false) {
  std::string markup = "<span foreground=\"" + color.css().substr(0, 7) + "\"";
  if (bold) markup += " weight=\"bold\"";
  return markup + ">" + Glib::Markup::escape_text(text) + "</span>";
}

const char* iconName(CardStateIcon icon) {
  switch (icon) {
    case CardStateIcon::callMissedOutlined:
    case CardStateIcon::callMissed:
      return "call-missed-symbolic";
    case CardStateIcon::callReceived:
      return "call-incoming-symbolic";
    case CardStateIcon::callMissedOutgoing:
    case CardStateIcon::callMade:
      return "call-outgoing-symbolic";
    case CardStateIcon::question:
      return "dialog-question-symbolic";
  }
  return "dialog-question-symbolic";
}

Color stateColor(CardStateColor color) {
  switch (color) {
    case CardStateColor::green:
      return Color{0xFF4CAF50};
    case CardStateColor::redAccent:
      return Color{0xFFFF5252};
    case CardStateColor::blueAccent:
      break;
  }
  return Color{0xFF448AFF};
}

std::unique_ptr<Gtk::Button> iconButton(const char* icon, const std::string& name, const std::string& tooltip = "") {
  auto button = std::make_unique<Gtk::Button>();
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_valign(Gtk::ALIGN_CENTER);
  if (!tooltip.empty()) button->set_tooltip_text(tooltip);
  nameWidget(*button, name);
  return button;
}
}  // namespace

CardView::CardView(ViewContext& context, const CardActions& actions, Cardview state, bool expanded,
                   std::function<void(int)> onTap)
    : context_(context), actions_(actions), state_(std::move(state)), expanded_(expanded), onTap_(std::move(onTap)) {
  installCardCss();
  nameWidget(*this, "cards.card_" + std::to_string(state_.index()));
  add(column_);
  get_style_context()->add_class(state_.highlighted() ? "card-new" : "card-old");
  add_events(Gdk::BUTTON_RELEASE_MASK);
  signal_button_release_event().connect([this](GdkEventButton* event) {
    // Releases that a button inside the card did not stop still bubble up here.
    if (event->button != 1 || event->window != get_window()->gobj()) return false;
    if (expanded_) kLog.finer("toggle Expansion " + std::to_string(state_.index()));
    onTap_(state_.index());
    return true;
  });
  build();
  show_all();
}

CardView::~CardView() { *alive_ = false; }

std::pair<int, int> CardView::pageSize() const {
  // The page body's size: the window less the wide layout's sidebar.
  const auto* window = dynamic_cast<const Gtk::Window*>(get_toplevel());
  if (!window) return {0, 0};
  int width = window->get_allocated_width();
  if (width >= 600) width -= 250;
  return {width, window->get_allocated_height()};
}

void CardView::build() {
  auto [width, height] = pageSize();
  state_.seeWindowSize(width, height);
  for (auto* child : column_.get_children()) column_.remove(*child);
  owned_.clear();
  length_ = nullptr;
  const CardTexts texts = extractData(state_.entry(), context_.texts());
  buildTop(texts);
  if (expanded_) buildDetails(texts);
  if (actions_.playerBar) {
    if (auto bar = actions_.playerBar(state_.entry())) {
      column_.pack_start(*bar, Gtk::PACK_SHRINK);
      owned_.push_back(std::move(bar));
    }
  }
  column_.show_all();
}

std::unique_ptr<Gtk::Widget> CardView::callButton(const CardTexts& texts) {
  if (texts.anonymous) {
    // An inert space where the call button would be.
    auto space = std::make_unique<Gtk::Box>();
    space->set_size_request(36, 36);
    return space;
  }
  auto button = iconButton("call-start-symbolic", "cards.call_" + std::to_string(state_.index()));
  const std::string number = texts.number;
  button->signal_clicked().connect([number] { Cardview::callFct(number); });
  return button;
}

void CardView::buildTop(const CardTexts& texts) {
  const Calors& colors = Calors::current();
  auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_border_width(6);

  // The avatar; call-log cards carry the state icon as a badge.
  auto avatar = std::make_unique<Gtk::Overlay>();
  auto picture = Gtk::make_managed<Gtk::Image>();
  picture->set_from_icon_name("avatar-default-symbolic", Gtk::ICON_SIZE_DND);
  picture->set_pixel_size(kAvatarSize);
  picture->get_style_context()->add_class("card-avatar");
  avatar->add(*picture);
  if (state_.type() == CardlistType::calllog && texts.state) {
    auto badge = Gtk::make_managed<Gtk::Image>();
    badge->set_from_icon_name(iconName(texts.state->icon), Gtk::ICON_SIZE_MENU);
    badge->set_pixel_size(kBadgeSize * 8 / 10);
    badge->set_size_request(kBadgeSize, kBadgeSize);
    badge->set_halign(Gtk::ALIGN_END);
    badge->set_valign(Gtk::ALIGN_END);
    badge->get_style_context()->add_class("card-badge");
    auto tint = Gtk::CssProvider::create();
    tint->load_from_data("image { color: " + stateColor(texts.state->color).css() + "; }");
    badge->get_style_context()->add_provider(tint, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    nameWidget(*badge, "cards.state_" + std::to_string(state_.index()));
    avatar->add_overlay(*badge);
  }
  row->pack_start(*avatar, Gtk::PACK_SHRINK);

  auto middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto title = Gtk::make_managed<Gtk::Label>();
  title->set_markup(colored(texts.title, state_.highlighted() ? colors.cvNameNew() : colors.cvNameOld(), true));
  title->set_xalign(0);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_lines(expanded_ ? 2 : 1);
  if (expanded_) title->set_line_wrap(true);
  nameWidget(*title, "cards.title_" + std::to_string(state_.index()));
  middle->pack_start(*title, Gtk::PACK_SHRINK);

  auto subtitle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  subtitle->set_halign(Gtk::ALIGN_END);
  if (state_.lengthVisible(texts)) {
    lengthTexts_ = {texts.length};
    for (auto& alternative : Cardview::lengthAlternatives(texts.length)) lengthTexts_.push_back(alternative);
    lengthStep_ = 0;
    length_ = Gtk::make_managed<Gtk::Label>();
    length_->set_markup(colored(texts.length, colors.cvSecondaryText()));
    // It may be squeezed below its natural width; fitLength then steps on.
    length_->set_ellipsize(Pango::ELLIPSIZE_END);
    nameWidget(*length_, "cards.length_" + std::to_string(state_.index()));
    subtitle->pack_start(*length_, Gtk::PACK_EXPAND_WIDGET);
    length_->signal_size_allocate().connect([this](Gtk::Allocation&) { fitLength(); });
  }
  auto date = Gtk::make_managed<Gtk::Label>();
  date->set_markup(colored(texts.dateOrTime, colors.cvSecondaryText()));
  nameWidget(*date, "cards.date_" + std::to_string(state_.index()));
  subtitle->pack_start(*date, Gtk::PACK_SHRINK);
  middle->pack_start(*subtitle, Gtk::PACK_SHRINK);
  row->pack_start(*middle, Gtk::PACK_EXPAND_WIDGET);

  // Trailing row: the first action, then the second or the call button.
  if (actions_.firstPrimaryAction) {
    if (auto first = actions_.firstPrimaryAction(state_.entry(), state_.index())) {
      row->pack_start(*first, Gtk::PACK_SHRINK);
      owned_.push_back(std::move(first));
    }
  }
  std::unique_ptr<Gtk::Widget> second;
  if (actions_.secondPrimaryAction) second = actions_.secondPrimaryAction(state_.entry(), state_.index());
  if (!second) second = callButton(texts);
  row->pack_start(*second, Gtk::PACK_SHRINK);
  owned_.push_back(std::move(second));

  column_.pack_start(*row, Gtk::PACK_SHRINK);
  owned_.push_back(std::move(avatar));
  owned_.push_back(std::move(row));
}

void CardView::fitLength() {
  if (!length_ || fitting_) return;
  Glib::RefPtr<Pango::Layout> layout = length_->create_pango_layout(lengthTexts_[lengthStep_]);
  int natural = 0, height = 0;
  layout->get_pixel_size(natural, height);
  if (natural <= length_->get_allocated_width()) return;
  // Run after this layout pass: changing texts inside an allocation loops.
  fitting_ = true;
  auto alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (!*alive) return;
    fitting_ = false;
    if (lengthStep_ + 1 < lengthTexts_.size()) {
      ++lengthStep_;
      length_->set_markup(colored(lengthTexts_[lengthStep_], Calors::current().cvSecondaryText()));
      return;
    }
    state_.lengthOverflowed();
    build();
  });
}

void CardView::buildDetails(const CardTexts& texts) {
  const S& s = context_.texts();
  const std::string index = std::to_string(state_.index());
  auto details = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  details->set_margin_start(12);
  details->set_margin_end(12);
  details->set_margin_bottom(6);
  int line = 0;
  for (const auto& text : state_.detailLines(texts, s)) {
    auto label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_selectable(false);
    nameWidget(*label, "cards.line" + std::to_string(line++) + "_" + index);
    details->pack_start(*label, Gtk::PACK_SHRINK);
  }
  auto row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  bool anyAction = false;
  if (actions_.showCallAction && !texts.anonymous) {
    auto call = callButton(texts);
    row->pack_start(*call, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(call));
    anyAction = true;
  }
  if (!texts.anonymous) {
    const bool known = texts.contact != nullptr;
    auto contact = iconButton(known ? "avatar-default-symbolic" : "contact-new-symbolic", "cards.contact_" + index);
    auto go = actions_.goToContactPage;
    contacts::ContactPtr person = texts.contact;
    const std::string number = texts.number;
    contact->signal_clicked().connect([go, person, number, known] {
      if (go) go(person, number, !known);
    });
    row->pack_start(*contact, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(contact));

    auto copyButton = iconButton("edit-copy-symbolic", "cards.copy_" + index);
    copyButton->signal_clicked().connect([this, number] { copy(number); });
    row->pack_start(*copyButton, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(copyButton));
  }
  if (actions_.secondaryActions) {
    for (auto& control : actions_.secondaryActions(state_.entry(), state_.index())) {
      row->pack_start(*control, Gtk::PACK_SHRINK);
      owned_.push_back(std::move(control));
    }
    anyAction = true;
  }
  if (anyAction) row->set_margin_top(5);
  details->pack_start(*row, Gtk::PACK_SHRINK);
  column_.pack_start(*details, Gtk::PACK_SHRINK);
  owned_.push_back(std::move(details));
}

void CardView::copy(const std::string& number) {
  auto clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  clipboard->set_text(number);
  // The clipboard holds it once the owner change is through.
  auto alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (*alive && context_.mounted()) context_.showToast(context_.texts().copiedNumberToClipboard());
  });
}
