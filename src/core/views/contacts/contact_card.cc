/*
 * Builds the pieces of a contact list: cards with avatar, name, bell, star and phone number, and
 * foldable section headers. A card and a header are filled once when they are made and pass clicks
 * to the page model; they register for no changes themselves. The number row is the live part: it
 * redraws on changes of its own model and swings its bell when the model's bell animation notifies
 * it.
 */
#include "views/contacts/contact_card.h"

#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>

#include "l10n/s.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/elements/ringing_bell_view.h"
#include "views/widget_names.h"

using contacts_page::RowIcon;

namespace {

// The alpha sits in the top byte: 0x80FF0000 gives red 1.0, green and blue 0 and an alpha of 128 /
// 255, about 0.5.
Gdk::RGBA rgba(std::uint32_t argb) {
  Gdk::RGBA c;
  c.set_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
             ((argb >> 24) & 0xFF) / 255.0);
  return c;
}

Gtk::Image* icon(const char* name) {
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(name, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  return image;
}

}  // namespace

NumberRowView::NumberRowView(std::unique_ptr<contacts_page::PhoneNumberModel> model, const std::string& name)
    : model_(std::move(model)) {
  nameWidget(*this, name);
  nameWidget(title_, name + ".title");
  nameWidget(text_, name + ".text");
  set_relief(Gtk::RELIEF_NONE);
  title_.set_xalign(0);
  elements::ellipsizeWithTooltip(title_);
  text_.set_xalign(0);
  elements::ellipsizeWithTooltip(text_);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(text_, Gtk::PACK_SHRINK);
  // Packed from the end because redraw() puts each new icon in with pack_start: so the icon stays
  // at the start, before the texts.
  box_.pack_end(texts_, Gtk::PACK_EXPAND_WIDGET);
  add(box_);
  signal_clicked().connect([this] { model_->press().ignoreError(); });
  model_->registerVoid({this}, [this] { redraw(); });
  // The bell may be null. The pointer is kept so that the destructor deregisters from the same
  // object this registered with.
  bell_ = model_->bell();
  if (bell_) bell_->registerVoid({this}, [this] { swing(); });
  redraw();
}

NumberRowView::~NumberRowView() {
  if (bell_) bell_->deregister({this});
  model_->deregister({this});
}

void NumberRowView::swing() {
  // The cast gives null for a plain image and for no icon at all, so swing() can be called
  // whatever is shown.
  if (auto* bell = dynamic_cast<elements::RingingBellView*>(icon_.get())) bell->play();
}

void NumberRowView::redraw() {
  auto row = model_->display();
  title_.set_text(row.title);
  std::string markup;
  for (const auto& span : row.text) {
    // Escaped before the tags are added, since an ampersand or angle bracket in the text would
    // break the markup.
    std::string escaped = Glib::Markup::escape_text(span.text);
    markup += span.bold ? "<b>" + escaped + "</b>" : escaped;
  }
  text_.set_markup("<span size=\"14pt\">" + markup + "</span>");
  if (icon_) box_.remove(*icon_);
  if (row.icon == RowIcon::bell) {
    // The new bell holds the animation weakly: once that has gone, the callback returns a default
    // Position instead of keeping it alive.
    std::weak_ptr<contacts_page::BellAnimation> shared = model_->bell();
    icon_ = std::make_unique<elements::RingingBellView>(
        contacts_page::PhoneNumberModel::kBellColor, 24, [shared](std::int64_t now) {
          auto animation = shared.lock();
          if (!animation) return elements::RingingBellView::Position{};
          return elements::RingingBellView::Position{animation->valueAt(now), animation->movingAt(now)};
        });
    nameWidget(*icon_, get_name() + ".bell");
  } else {
    auto image = std::make_unique<Gtk::Image>();
    image->set_from_icon_name(row.icon == RowIcon::message ? "mail-message-new-symbolic" : "call-start-symbolic",
                              Gtk::ICON_SIZE_LARGE_TOOLBAR);
    if (row.color) image->override_color(rgba(*row.color));
    nameWidget(*image, get_name() + (row.icon == RowIcon::message ? ".message" : ".call"));
    icon_ = std::move(image);
  }
  box_.pack_start(*icon_, Gtk::PACK_SHRINK);
  icon_->show();
  // A bell made during a swing has missed the animation's earlier notice, so it is started by hand
  // here.
  swing();
}

ContactCard::ContactCard(contacts_page::ContactsPageModel& page, contacts::ContactPtr contact)
    : page_(page), contact_(std::move(contact)) {
  const std::string id = contact_->identifier().value_or("");
  nameWidget(*this, "contacts.card_" + id);
  avatar_ = std::make_unique<elements::ContactsAvatar>(contact_);
  titleRow_.pack_start(*avatar_, Gtk::PACK_SHRINK);
  if (auto name = contact_->getTheName()) {
    name_.set_markup("<span size=\"18pt\" weight=\"bold\">" + Glib::Markup::escape_text(*name) + "</span>");
    elements::ellipsizeWithTooltip(name_, 2);
    name_.set_xalign(0);
    titleRow_.pack_start(name_, Gtk::PACK_EXPAND_WIDGET);
  }
  if (!page_.options().selectionMode) {
    const S& texts = page_.context().texts();
    if (page_.bellVisible()) {
      nameWidget(bell_, "contacts.bell_" + id);
      bool on = contacts_page::ContactsPageModel::subscribed(*contact_);
      bell_.set_image(*icon(on ? "preferences-system-notifications-symbolic" : "notifications-disabled-symbolic"));
      setIconButtonText(bell_, on ? texts.subscribedLabel() : texts.subscribe());
      bell_.set_relief(Gtk::RELIEF_NONE);
      bell_.signal_clicked().connect([this] { page_.toggleSubscription(contact_).ignoreError(); });
      // The bell is packed from the end before the star, so it takes the far end and the star
      // stands next to it.
      titleRow_.pack_end(bell_, Gtk::PACK_SHRINK);
    }
    nameWidget(star_, "contacts.star_" + id);
    star_.set_image(*icon(contact_->isStarred() ? "starred-symbolic" : "non-starred-symbolic"));
    // As the details page's star.
    setIconButtonText(star_, texts.favoritesContactsLabel());
    star_.set_relief(Gtk::RELIEF_NONE);
    star_.signal_clicked().connect([this] { page_.toggleStar(contact_).ignoreError(); });
    titleRow_.pack_end(star_, Gtk::PACK_SHRINK);
  }
  column_.pack_start(titleRow_, Gtk::PACK_SHRINK);
  if (auto row = page_.numberRow(contact_)) {
    number_ = std::make_unique<NumberRowView>(std::move(row), "contacts.number_" + id);
    column_.pack_start(*number_, Gtk::PACK_SHRINK);
  }
  column_.set_border_width(8);
  add(column_);
  // The card takes the focus and opens the details: readers name it by
  // whom it shows.
  std::string whom = contact_->getTheName().value_or("");
  if (whom.empty() && number_ && number_->model().shown()) whom = number_->model().shown()->number.value_or("");
  nameForReaders(*this, whom);
  onActivate([this] { page_.showContactDetails(contact_); });
  signal_button_release_event().connect([this](GdkEventButton* event) {
    // False leaves the event to others: for other mouse buttons, and for clicks that one of the
    // card's buttons has dealt with.
    if (event->button != 1 || onCardButton(reinterpret_cast<GdkEvent*>(event))) return false;
    return runAction();
  });
}

// A release that a button of the card (star, bell, number row) passed on
// is that button's click, not a tap on the card.
bool ContactCard::onCardButton(GdkEvent* event) {
  // Climbs from the widget hit towards the card, and stops there so that nothing outside the card
  // counts. A release on a widget nested in a button is found through its parents.
  for (GtkWidget* widget = gtk_get_event_widget(event); widget && widget != GTK_WIDGET(gobj());
       widget = gtk_widget_get_parent(widget)) {
    if (GTK_IS_BUTTON(widget)) return true;
  }
  return false;
}

std::unique_ptr<Gtk::Widget> makeSectionHeader(contacts_page::ContactsPageModel& page,
                                               const contacts_page::ContactSection& section) {
  auto header = std::make_unique<elements::ActivatableBox>();
  nameWidget(*header, "contacts.section_" + section.key);
  // Read once: the header does not follow later folding, so a change shows in a header made
  // afterwards.
  bool folded = page.isCollapsed(section.key);
  header->set_tooltip_text(page.sectionTooltip(section.key));
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->pack_start(*icon(folded ? "pan-end-symbolic" : "pan-down-symbolic"), Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::manage(new Gtk::Separator()), Gtk::PACK_EXPAND_WIDGET);
  auto* title = Gtk::manage(new Gtk::Label());
  title->set_markup("<b>" + Glib::Markup::escape_text(page.sectionTitle(section.key)) + "</b>");
  nameForReaders(*header, page.sectionTitle(section.key));
  row->pack_start(*title, Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::manage(new Gtk::Separator()), Gtk::PACK_EXPAND_WIDGET);
  header->add(*row);
  // The key is copied as the section may be gone by the time of the click; the page is held by
  // reference and must outlive the header.
  std::string key = section.key;
  header->onActivate([&page, key] { page.toggleSection(key); });
  // The raw pointer stays valid for the handler, which belongs to the header and goes with it.
  header->signal_button_release_event().connect([box = header.get()](GdkEventButton* event) {
    return event->button == 1 && box->runAction();
  });
  return header;
}
