/*
 * Turns one Cardview state and the texts taken from its entry into widgets: a top row, then the
 * detail lines and action buttons when expanded, then a player bar if its message is playing.
 * build() makes all of them and can run again; it empties the column and owned_ first, so nothing
 * made by an earlier pass may be kept elsewhere. Taps leave through the callback handed to the
 * constructor, which may destroy the card. Work put off to the main loop therefore holds a copy of
 * alive_ and checks it before touching the card.
 */
#include "views/elements/card_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/app_colors.h"
#include "ui/elements/helper.h"
#include "ui/elements/toast.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/elements/overflow_text_view.h"
#include "views/elements/working_bar_view.h"
#include "views/top_bar/press_button.h"
#include "views/widget_names.h"

namespace {
const logging::Logger kLog("Cardview");

constexpr int kAvatarRadius = 26;
constexpr int kBadgeRadius = 12;

// The card colours as classes, once per process, from the current theme.
void installCardCss() {
  // A provider added to the screen stays there, so a second run would stack the same rules again.
  static bool installed = false;
  if (installed) return;
  installed = true;
  const Calors& c = Calors::current();
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(".card-old { background-color: " + c.cvCardOld().css() +
                           "; }\n"
                           ".card-new { background-color: " +
                           c.cvCardNew().css() + "; border-left: 4px solid " + c.cvAccent().css() + "; }\n");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Wraps text in a Pango span. Only the first seven characters of css() are used, the length of
// "#rrggbb". The text is escaped, since a name such as "A & B" would otherwise be read as broken
// markup and the label would not show it.
std::string colored(const std::string& text, Color color, bool bold = false) {
  std::string markup = "<span foreground=\"" + color.css().substr(0, 7) + "\"";
  if (bold) markup += " weight=\"bold\"";
  return markup + ">" + Glib::Markup::escape_text(text) + "</span>";
}

// Several states share a picture: the two missed icons look alike here and differ only by how
// StateBadge fills them, and a missed outgoing call has the same arrow as a made one. The return
// after the switch answers a value outside the enum.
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

// Blue leaves the switch for the last return, which makes it the fallback for a value outside the
// enum too.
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

// The state icon on a white disc (80 % opaque) at the avatar's lower right;
// answered elsewhere: the missed-call icon filled from green to red.
class StateBadge : public Gtk::DrawingArea {
 public:
  explicit StateBadge(CardState state) : state_(std::move(state)) {
    set_size_request(2 * kBadgeRadius, 2 * kBadgeRadius);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double r = kBadgeRadius;
    cr->arc(r, r, r, 0, 2 * G_PI);
    cr->set_source_rgba(1, 1, 1, 0.8);
    cr->fill();
    // With a badge radius of 12 this is 24 * 0.8 = 19.2, cut to 19 pixels. The icon then starts at
    // 12 - 19 / 2.0 = 2.5 on both axes, centred on the disc.
    const int size = static_cast<int>(2 * r * 0.8);
    Glib::RefPtr<Gdk::Pixbuf> icon;
    try {
      icon = Gtk::IconTheme::get_default()->load_icon(iconName(state_.icon), size, Gtk::ICON_LOOKUP_FORCE_SIZE);
    } catch (const Glib::Error&) {
      return true;  // no icon theme: the disc alone
    }
    const double x = r - icon->get_width() / 2.0;
    const double y = r - icon->get_height() / 2.0;
    if (state_.icon == CardStateIcon::callMissedOutlined) {
      // The gradient spans the icon's own width, not the disc's, so the full change from green to
      // red falls within the shape.
      auto gradient = Cairo::LinearGradient::create(x, 0, x + icon->get_width(), 0);
      gradient->add_color_stop_rgb(0, 0x4C / 255.0, 0xAF / 255.0, 0x50 / 255.0);
      gradient->add_color_stop_rgb(1, 0xF4 / 255.0, 0x43 / 255.0, 0x36 / 255.0);
      cr->set_source(gradient);
    } else {
      const Color c = stateColor(state_.color);
      cr->set_source_rgb(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0);
    }
    // The icon's shape as a mask over the colour.
    cairo_surface_t* shape = gdk_cairo_surface_create_from_pixbuf(icon->gobj(), 1, nullptr);
    // Only the alpha of the surface counts: the source set above is painted through it and the
    // icon's own colours are ignored.
    cairo_mask_surface(cr->cobj(), shape, x, y);
    // A plain C reference without a RefPtr around it; left out, every redraw would leak a surface.
    cairo_surface_destroy(shape);
    return true;
  }

 private:
  CardState state_;
};

}  // namespace

// The button is not managed: the caller owns it, and packing it into a box does not hand it over.
// Cards keep theirs in owned_.
std::unique_ptr<Gtk::Button> cardIconButton(const char* icon, const std::string& name, const std::string& tooltip) {
  auto button = std::make_unique<Gtk::Button>();
  button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_valign(Gtk::ALIGN_CENTER);
  setIconButtonText(*button, tooltip);
  nameWidget(*button, name);
  // The card list is rebuilt on every change of its page: not under a press.
  topbar::PressButton::countPresses(*button);
  return button;
}

// context and actions are kept as references, so both must outlive the card; the state and the tap
// callback are its own.
CardView::CardView(ViewContext& context, const CardActions& actions, Cardview state, bool expanded,
                   std::function<void(int)> onTap)
    : context_(context), actions_(actions), state_(std::move(state)), expanded_(expanded), onTap_(std::move(onTap)) {
  installCardCss();
  nameWidget(*this, "cards.card_" + std::to_string(state_.index()));
  add(column_);
  get_style_context()->add_class(state_.highlighted() ? "card-new" : "card-old");
  add_events(Gdk::BUTTON_RELEASE_MASK);
  onActivate([this] {
    if (expanded_) kLog.finer("toggle Expansion " + std::to_string(state_.index()));
    // The tap may rebuild the list and this card with it.
    auto tap = onTap_;
    // The copy on the stack keeps the function alive while it runs, even if onTap_ goes with the
    // card. The index is read before the call and no member is used after it.
    tap(state_.index());
  });
  signal_button_release_event().connect([this](GdkEventButton* event) {
    // Releases that a button inside the card did not stop still bubble up here.
    if (event->button != 1 || event->window != get_window()->gobj()) return false;
    return runAction();
  });
  build();
  show_all();
}

// Deferred callbacks share this flag, so it can still be read after the card is gone.
CardView::~CardView() { *alive_ = false; }

void CardView::build() {
  // The size of the page body: a change shows a hidden length again.
  const auto* window = get_toplevel();
  // During construction the card has no parent, so get_toplevel() gives the card itself and a
  // default Size is passed on. A later build() inside a window measures that window.
  const elements::Size size = window && window->get_is_toplevel() ? elements::getWidgetSize(*window) : elements::Size{};
  state_.seeWindowSize(size.width, size.height);
  // The rows leave the column before owned_ frees them. Managed widgets inside a row go with their
  // parent.
  for (auto* child : column_.get_children()) column_.remove(*child);
  owned_.clear();
  const CardTexts texts = extractData(state_.entry(), context_.texts());
  // The card takes the focus: read as whom, what and when.
  std::string readerName = texts.title;
  for (const std::string& part : {texts.state ? texts.state->text : std::string(), texts.dateOrTime}) {
    // Empty parts are skipped, and the comma comes only after something: "Anna", "Missed" and
    // "10:15" give "Anna, Missed, 10:15", while an empty title gives "Missed, 10:15".
    if (!part.empty()) readerName += (readerName.empty() ? "" : ", ") + part;
  }
  nameForReaders(*this, readerName);
  buildTop(texts);
  if (expanded_) buildDetails(texts);
  // Packed last, so the bar sits below the details, or right below the top row when collapsed.
  if (actions_.player && Cardview::isPlaying(state_.entry(), actions_.playingId)) {
    auto bar = std::make_unique<elements::WorkingBar>(*actions_.player);
    column_.pack_start(*bar, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(bar));
  }
  // New widgets start hidden, and the constructor's show_all() covers only the first build.
  column_.show_all();
}

std::unique_ptr<Gtk::Widget> CardView::callButton(const CardTexts& texts) {
  if (texts.anonymous) {
    // An inert space where the call button would be.
    auto space = std::make_unique<Gtk::Box>();
    space->set_size_request(36, 36);
    return space;
  }
  auto button =
      cardIconButton("call-start-symbolic", "cards.call_" + std::to_string(state_.index()), S::current().actionCallback());
  // Copied for the handler, because texts is a local of build() and is gone by the time of a
  // click.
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
  auto picture = Gtk::make_managed<elements::ContactsAvatar>(texts.contact, kAvatarRadius);
  picture->set_size_request(2 * kAvatarRadius, 2 * kAvatarRadius);
  picture->set_valign(Gtk::ALIGN_CENTER);
  avatar->add(*picture);
  if (state_.type() == CardlistType::calllog && texts.state) {
    auto badge = Gtk::make_managed<StateBadge>(*texts.state);
    badge->set_halign(Gtk::ALIGN_END);
    badge->set_valign(Gtk::ALIGN_END);
    nameWidget(*badge, "cards.state_" + std::to_string(state_.index()));
    avatar->add_overlay(*badge);
  }
  row->pack_start(*avatar, Gtk::PACK_SHRINK);

  auto middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto title = Gtk::make_managed<Gtk::Label>();
  title->set_markup(colored(texts.title, state_.highlighted() ? colors.cvNameNew() : colors.cvNameOld(), true));
  title->set_xalign(0);
  elements::ellipsizeWithTooltip(*title, expanded_ ? 2 : 1);
  nameWidget(*title, "cards.title_" + std::to_string(state_.index()));
  middle->pack_start(*title, Gtk::PACK_SHRINK);

  auto subtitle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  subtitle->set_halign(Gtk::ALIGN_END);
  if (state_.lengthVisible(texts)) {
    // Taken as a copy of the shared pointer: the card may be dropped before the idle callback
    // runs, and reaching the flag through this would then read freed memory.
    auto alive = alive_;
    auto* length = Gtk::make_managed<elements::OverflowText>(
        texts.length, Cardview::lengthAlternatives(texts.length), 1, [this, alive] {
          // Not from inside the text's own callback: the rebuild replaces it.
          Glib::signal_idle().connect_once([this, alive] {
            if (!*alive) return;
            // Recorded before build(), which asks lengthVisible() afresh when it makes the new
            // row.
            state_.lengthOverflowed();
            build();
          });
        });
    nameWidget(*length, "cards.length_" + std::to_string(state_.index()));
    subtitle->pack_start(*length, Gtk::PACK_EXPAND_WIDGET);
  }
  auto date = Gtk::make_managed<Gtk::Label>();
  date->set_markup(colored(texts.dateOrTime, colors.cvSecondaryText()));
  nameWidget(*date, "cards.date_" + std::to_string(state_.index()));
  subtitle->pack_start(*date, Gtk::PACK_SHRINK);
  middle->pack_start(*subtitle, Gtk::PACK_SHRINK);
  row->pack_start(*middle, Gtk::PACK_EXPAND_WIDGET);

  // Trailing row: the first action, then the second or the call button.
  if (actions_.firstPrimaryAction) {
    // A null control leaves no gap: the next one moves up to the middle column.
    if (auto first = actions_.firstPrimaryAction(state_.entry(), state_.index())) {
      row->pack_start(*first, Gtk::PACK_SHRINK);
      owned_.push_back(std::move(first));
    }
  }
  std::unique_ptr<Gtk::Widget> second;
  if (actions_.secondPrimaryAction) second = actions_.secondPrimaryAction(state_.entry(), state_.index());
  // callButton() gives a button or the inert space, so second is not null from here on.
  if (!second) second = callButton(texts);
  row->pack_start(*second, Gtk::PACK_SHRINK);
  owned_.push_back(std::move(second));

  column_.pack_start(*row, Gtk::PACK_SHRINK);
  // Moving the pointer leaves the widget where it is, so the boxes that already hold it are not
  // disturbed.
  owned_.push_back(std::move(avatar));
  owned_.push_back(std::move(row));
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
    // A selectable label would have an input window of its own, and a click on it would no longer
    // count as a tap on the card.
    label->set_selectable(false);
    // A caller's number, name or subject: one line of the card's height.
    elements::ellipsizeWithTooltip(*label);
    // Lines count from 0, so the first line of card 3 is "cards.line0_3".
    nameWidget(*label, "cards.line" + std::to_string(line++) + "_" + index);
    details->pack_start(*label, Gtk::PACK_SHRINK);
  }
  auto row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  // Set by the call button or by secondaryActions being given; the contact and copy buttons alone
  // add no top margin.
  bool anyAction = false;
  // Anonymous entries are ruled out here, so callButton() does not put its inert space into this
  // row.
  if (actions_.showCallAction && !texts.anonymous) {
    auto call = callButton(texts);
    row->pack_start(*call, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(call));
    anyAction = true;
  }
  if (!texts.anonymous) {
    const bool known = texts.contact != nullptr;
    auto contact = cardIconButton(known ? "avatar-default-symbolic" : "contact-new-symbolic", "cards.contact_" + index,
                                  known ? S::current().contactDetailsTitle() : S::current().addContact());
    auto go = actions_.goToContactPage;
    contacts::ContactPtr person = texts.contact;
    const std::string number = texts.number;
    // The handler holds copies of all it needs. For an unknown number person is null and the last
    // argument is true, asking for a new contact; without a goToContactPage function the click
    // does nothing.
    contact->signal_clicked().connect([go, person, number, known] {
      if (go) go(person, number, !known);
    });
    row->pack_start(*contact, Gtk::PACK_SHRINK);
    owned_.push_back(std::move(contact));

    auto copyButton = cardIconButton("edit-copy-symbolic", "cards.copy_" + index, S::current().copyLabel());
    // Capturing this needs no alive_ check: the button belongs to the card and its handler goes
    // with it.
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
  // The clipboard holds it once the owner change is through; a card gone by
  // then shows no toast.
  auto alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (*alive) elements::makeToast(&context_, context_.texts().copiedNumberToClipboard());
  });
}
