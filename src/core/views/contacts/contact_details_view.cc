/*
 * Draws one contact as a read page or an editor, from a shared model that holds the record and the
 * field texts. Model notifications reach redraw(), which compares shapeKey() with the key of the
 * widgets now shown: an equal key only refreshes states, a different one replaces the content from
 * an idle callback. Edits go the other way, from widget signals into the model, and building_
 * keeps widgets filled by code from reporting as user input. The raw widget pointers point into
 * content_ and are reset with it.
 */
#include "views/contacts/contact_details_view.h"

#include <glibmm/convert.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>

#include "config/enum_names.h"
#include "helper/file_helper.h"
#include "l10n/s.h"
#include "views/elements/activatable_box.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

using contacts_page::ContactDetailsModel;
using contacts_page::DetailsChange;
using contacts_page::TxtField;

namespace {

// A number without a type gets the icon of `other`, which has no case of its own and ends in the
// default, as does a type without a case, such as suffix.
const char* iconOfType(std::optional<PhoneNumberType> type) {
  switch (type.value_or(PhoneNumberType::other)) {
    case PhoneNumberType::mobile:
      return "phone-symbolic";
    case PhoneNumberType::work:
      return "network-workgroup-symbolic";
    case PhoneNumberType::home:
      return "go-home-symbolic";
    case PhoneNumberType::fax:
      return "printer-symbolic";
    case PhoneNumberType::door:
      return "system-lock-screen-symbolic";
    default:
      return "call-start-symbolic";
  }
}

// A line of the page: a contact's name, number, label or camera address
// may be any length, one word too.
Gtk::Label* label(const std::string& text, const std::string& name = "") {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  elements::wrapAnywhere(*l);
  if (!name.empty()) nameWidget(*l, name);
  return l;
}

// An icon button with its words for tooltip and screen readers.
Gtk::Button* iconButton(const char* icon, const std::string& name, const std::string& text) {
  auto* b = Gtk::manage(new Gtk::Button());
  b->set_image_from_icon_name(icon);
  b->set_relief(Gtk::RELIEF_NONE);
  nameWidget(*b, name);
  setIconButtonText(*b, text);
  return b;
}

// Markup for 24 pt text. The text is escaped because a name may hold characters that markup
// reserves: an unescaped ampersand, as in "A & B", makes the markup invalid and the label would
// not show the name.
std::string big(const std::string& text) {
  return "<span size=\"24pt\">" + Glib::Markup::escape_text(text) + "</span>";
}

}  // namespace

// Registers under a key made of `this`, which the destructor hands back, and builds at once, so
// the page has content before the first notification.
ContactDetailsView::ContactDetailsView(std::shared_ptr<ContactDetailsModel> model)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(std::move(model)) {
  nameWidget(*this, "details.page");
  model_->registerVoid({this}, [this] { redraw(); });
  rebuild();
}

// Both the idle callback and the model's registration hold a bare `this`. The model is shared and
// may outlive the page, so neither may be left behind.
ContactDetailsView::~ContactDetailsView() {
  pendingRebuild_.disconnect();
  model_->deregister({this});
}

// Joins the values that decide which widgets exist or what they were built with. A value that the
// build methods read and updateStates() does not refresh belongs in here, or a change of it alone
// stays undrawn. Name, number and the other typed texts are left out on purpose: with them, each
// keystroke would replace the entry under the cursor.
std::string ContactDetailsView::shapeKey() const {
  auto& m = *model_;
  const auto& r = m.record();
  std::string key = std::to_string(m.isEditing()) + std::to_string(m.isNew()) +
                    std::to_string(reinterpret_cast<std::uintptr_t>(m.contact().get())) + std::to_string(r.has_value());
  // Of the suffixes only the count goes in, so a new or removed row rebuilds the page while typing
  // in one does not. A missing type counts as mobile, a missing star as false.
  if (r) {
    key += "|" + std::to_string(static_cast<int>(r->phoneNumberType.value_or(PhoneNumberType::mobile))) + "|" +
           r->customNumberLabel.value_or("") + "|" + std::to_string(m.suffixTexts().size()) + "|" +
           std::to_string(r->starred.value_or(false)) + std::to_string(r->dialogSubscription) +
           std::to_string(r->presenceSubscription) + std::to_string(r->hasAvatar());
  }
  // For a starred contact without a local part, read without a record, the key is "00", the
  // contact's address, "0" and then "|10".
  if (m.contact()) key += "|" + std::to_string(m.contact()->isStarred()) + std::to_string(m.contact()->localPart().has_value());
  return key;
}

// Called on each notification of the model. An unchanged shape is handled at once, since
// updateStates() destroys no widget; a changed one waits for the main loop.
void ContactDetailsView::redraw() {
  if (building_) return;
  if (shapeKey() == shape_) {
    updateStates();
    return;
  }
  // After the event that changed the shape: its widget must outlive its handler.
  if (pendingRebuild_.connected()) return;
  pendingRebuild_ = Glib::signal_idle().connect([this] {
    // Compared again because more notifications may have come since: a type changed from work to
    // home and back leaves the drawn shape valid, and the entries keep their text cursor and
    // focus.
    if (shapeKey() != shape_) {
      rebuild();
    } else {
      updateStates();
    }
    return false;
  });
}

// Refreshes what can change without a rebuild. Each pointer is null when its widget is not on the
// page: done_ exists only for a new contact, type_ only in the editor, the error labels only for a
// door.
void ContactDetailsView::updateStates() {
  if (done_) done_->set_sensitive(model_->doneEnabled());
  // A choice the model took back (a label dialog cancelled) shows the type again.
  int selected = static_cast<int>(model_->selectedTypeEntry());
  if (type_ && type_->get_active_row_number() != selected) {
    // set_active() emits "changed"; the flag makes the handler in buildEdit() return, so the
    // corrected row is not taken for a choice of the user.
    building_ = true;
    type_->set_active(selected);
    building_ = false;
  }
  // Same order as `actions` in buildEdit(), since index i picks both the field and its label in
  // actionErrors_.
  const TxtField fields[2] = {TxtField::doorAction, TxtField::doorLightAction};
  for (int i = 0; i < 2; i++) {
    if (!actionErrors_[i]) continue;
    auto error = model_->actionError(fields[i]);
    actionErrors_[i]->set_text(error.value_or(""));
    actionErrors_[i]->set_visible(error.has_value());
  }
}

// Replaces everything below the page. The key is taken before the widgets are made, and building_
// stays set until they are shown, so notifications raised meanwhile are dropped by redraw(); the
// closing updateStates() then brings the states up to date.
void ContactDetailsView::rebuild() {
  building_ = true;
  shape_ = shapeKey();
  // These widgets are managed children of the old content and are deleted with it. They are
  // cleared first because the build methods set only those that the new shape has.
  done_ = nullptr;
  type_ = nullptr;
  actionErrors_ = {};
  if (content_) remove(*content_);
  content_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  content_->pack_start(titleBar(), Gtk::PACK_SHRINK);
  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  body->set_border_width(12);
  if (model_->isEditing()) {
    buildEdit(*body);
  } else {
    buildRead(*body);
    elements::wrapSelectable(*body);
  }
  scroller->add(*body);
  content_->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  building_ = false;
  // Comes after show_all(), which skips the error labels: their visibility is decided here.
  updateStates();
}

// Makes the bar for the current mode: a new contact gets the done button, an existing one that may
// be edited gets star, edit or save, and delete, and otherwise only the way back remains. In the
// second case the model must hold a contact, as the star reads it.
Gtk::Widget& ContactDetailsView::titleBar() {
  const S& s = S::current();
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_border_width(8);
  auto* back = iconButton("go-previous-symbolic", "details.back", s.actionBack());
  back->signal_clicked().connect([this] { model_->closeScreen().ignoreError(); });
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label());
  title->set_markup(big(model_->isNew() ? s.addContact() : s.contactDetailsTitle()));
  title->set_xalign(0);
  // "Kontakt hinzufügen" at 24 pt leaves no room for ✓ in a narrow window.
  elements::wrapAnywhere(*title);
  bar->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  if (model_->isNew()) {
    done_ = iconButton("object-select-symbolic", "details.done", s.store());
    done_->get_style_context()->add_class("circular");
    done_->get_style_context()->add_class("suggested-action");
    done_->signal_clicked().connect([this] { model_->done().ignoreError(); });
    bar->pack_end(*done_, Gtk::PACK_SHRINK);
  } else if (model_->editAllowed()) {
    auto* remove = iconButton("user-trash-symbolic", "details.delete", model_->deleteTooltip());
    remove->set_sensitive(model_->deleteEnabled());
    remove->signal_clicked().connect([this] { model_->deletePressed().ignoreError(); });
    // pack_end() fills from the right, so delete stands at the far right, edit to its left and the
    // star left of that.
    bar->pack_end(*remove, Gtk::PACK_SHRINK);
    auto* edit = iconButton(model_->isEditing() ? "document-save-symbolic" : "document-edit-symbolic", "details.edit",
                            model_->isEditing() ? s.store() : s.editContact());
    if (model_->isEditing()) edit->get_style_context()->add_class("destructive-action");
    edit->signal_clicked().connect([this] { model_->editOrSave().ignoreError(); });
    bar->pack_end(*edit, Gtk::PACK_SHRINK);
    auto* star = iconButton(model_->contact()->isStarred() ? "starred-symbolic" : "non-starred-symbolic",
                            "details.star", s.favoritesContactsLabel());
    star->signal_clicked().connect([this] { model_->starPressed().ignoreError(); });
    bar->pack_end(*star, Gtk::PACK_SHRINK);
  }
  return *bar;
}

// The lines that both pages share: contact type and numbers. `withButtons` is true for the read
// page, which adds call and message buttons, video feed, star and subscriptions. A contact not yet
// stored has nothing to list and is shown as local.
void ContactDetailsView::buildCommonLines(Gtk::Box& into, bool withButtons) {
  const S& s = S::current();
  auto contact = model_->contact();
  if (!contact) {
    into.pack_start(*label(s.contactType()), Gtk::PACK_SHRINK);
    into.pack_start(*label(s.contactTypeName(std::string(enumName(ContactType::local))), "details.contactType"),
                    Gtk::PACK_SHRINK);
    return;
  }
  into.pack_start(*label(s.contactType()), Gtk::PACK_SHRINK);
  std::string type = s.contactTypeName(std::string(enumName(contact->type())));
  // A contact from another source may carry a local part too; the added words tell the two cases
  // apart. For a local contact they would say nothing new.
  if (contact->type() != ContactType::local && contact->localPart()) type += " " + s.hasLocalExtensions();
  into.pack_start(*label(type, "details.contactType"), Gtk::PACK_SHRINK);

  auto lines = model_->numberLines();
  for (std::size_t i = 0; i < lines.size(); i++) {
    // A copy, not a reference: the button handlers below capture it and run long after `lines` is
    // gone.
    auto number = lines[i];
    std::string n = std::to_string(i);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* image = Gtk::manage(new Gtk::Image());
    image->set_from_icon_name(iconOfType(number->type), Gtk::ICON_SIZE_LARGE_TOOLBAR);
    row->pack_start(*image, Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    texts->pack_start(*label(number->number.value_or(""), "details.numberText_" + n), Gtk::PACK_SHRINK);
    texts->pack_start(*label(number->getLabel(s), "details.numberLabel_" + n), Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    // A fax number can be neither called nor written to here, so it keeps its icon and texts but
    // gets no buttons.
    bool fax = number->type == PhoneNumberType::fax;
    if (withButtons && !fax) {
      auto* call = iconButton("call-start-symbolic", "details.call_" + n, s.call());
      call->signal_clicked().connect([this, number] { model_->callNumber(number).ignoreError(); });
      row->pack_start(*call, Gtk::PACK_SHRINK);
      if (model_->canMessage()) {
        auto* message = iconButton("mail-message-new-symbolic", "details.message_" + n, s.writeMessage());
        message->set_margin_start(10);
        message->set_sensitive(model_->messageEnabled(*number, model_->restrictMessageable()));
        message->signal_clicked().connect([this, number] { model_->messageNumber(number); });
        row->pack_start(*message, Gtk::PACK_SHRINK);
      }
    }
    into.pack_start(*row, Gtk::PACK_SHRINK);
  }
  const auto& record = model_->record();
  if (!withButtons) {
    // The editor shows the favourite and subscriptions as its own lines.
    return;
  }
  if (contact->localPart() && !contact->localPart()->videoFeed.value_or("").empty()) {
    into.pack_start(*label(s.videoFeed()), Gtk::PACK_SHRINK);
    into.pack_start(*label(*contact->localPart()->videoFeed, "details.videofeedText"), Gtk::PACK_SHRINK);
  }
  into.pack_start(*label((contact->isStarred() ? "★ " : "☆ ") + s.starred(), "details.starred"), Gtk::PACK_SHRINK);
  if (model_->isAtBastrion()) {
    bool dialog = record && record->dialogSubscription;
    bool presence = record && record->presenceSubscription;
    // The case of both comes first, since either single test would also match it. Without a record
    // both flags are false and the text says that nothing is subscribed.
    std::string text = dialog && presence ? s.subscribedToBoth()
                       : dialog           ? s.subscribedToDialog()
                       : presence         ? s.subscribedToPresence()
                                          : s.subscribedToNothing();
    into.pack_start(*label(text, "details.subscriptions"), Gtk::PACK_SHRINK);
  }
}

// Needs a contact in the model. With a photo the name stands below the avatar at 24 pt; without
// one a small avatar and the name share a row. A contact without a name shows just the avatar.
void ContactDetailsView::buildRead(Gtk::Box& into) {
  auto contact = model_->contact();
  auto name = contact->getTheName();
  if (contact->hasPhoto()) {
    auto* avatar = Gtk::manage(new elements::ContactsAvatar(contact, 72));
    into.pack_start(*avatar, Gtk::PACK_SHRINK);
    if (name) {
      auto* l = Gtk::manage(new Gtk::Label());
      l->set_markup(big(*name));
      elements::wrapAnywhere(*l);
      nameWidget(*l, "details.nameText");
      into.pack_start(*l, Gtk::PACK_SHRINK);
    }
  } else {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->pack_start(*Gtk::manage(new elements::ContactsAvatar(contact, 12)), Gtk::PACK_SHRINK);
    if (name) row->pack_start(*label(*name, "details.nameText"), Gtk::PACK_SHRINK);
    into.pack_start(*row, Gtk::PACK_SHRINK);
  }
  buildCommonLines(into, true);
}

// Makes an entry filled from the model, with `hint` as both placeholder and caption. The caption
// goes into `into` right away, so a caller that passes `line` has to pack that line after this
// call, or the caption would end up below its field.
Gtk::Entry& ContactDetailsView::field(Gtk::Box& into, TxtField which, const std::string& name,
                                      const std::string& hint, Gtk::Box* line) {
  auto* entry = Gtk::manage(new Gtk::Entry());
  nameWidget(*entry, name);
  // The field fills its line. It asks for room for a whole phone number
  // ("+49 531 1234567"), which a 400 px window has beside a kind that ends
  // in "…".
  entry->set_width_chars(15);
  entry->set_placeholder_text(hint);
  entry->set_text(model_->fieldText(which));
  // Connected after set_text(), so filling the entry does not write the text back to the model.
  entry->signal_changed().connect([this, entry, which] {
    if (!building_) model_->setText(which, entry->get_text());
  });
  auto* caption = Gtk::manage(new Gtk::Label());
  labelField(*caption, *entry, hint);
  into.pack_start(*caption, Gtk::PACK_SHRINK);
  if (line) {
    entry->set_hexpand(true);
    line->pack_start(*entry, Gtk::PACK_EXPAND_WIDGET);
  } else {
    into.pack_start(*entry, Gtk::PACK_SHRINK);
  }
  return *entry;
}

// Builds the editor from top to bottom: picture, name, number with its type, suffix rows, video
// feed, door actions, favourite and subscriptions, then the shared lines without buttons. The
// record may be missing, so each use of it is checked first.
void ContactDetailsView::buildEdit(Gtk::Box& into) {
  const S& s = S::current();
  const auto& record = model_->record();
  // Picture, tapped to choose one; its delete button.
  auto* pictureRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* picture = Gtk::manage(new elements::ActivatableBox());
  nameWidget(*picture, "details.picture");
  nameForReaders(*picture, s.chooseImage());
  picture->add(*Gtk::manage(new elements::ContactsAvatar(model_->contact(), 72)));
  // The file choice may end after the page is closed. The callback therefore holds neither `this`
  // nor a strong pointer: a model that is gone by then just drops the path, and an empty path
  // changes nothing.
  std::weak_ptr<ContactDetailsModel> weak = model_;
  picture->onActivate([weak] {
    selectFile(FileKind::image, {"png", "jpg", "jpeg"}, [weak](std::optional<std::string> path) {
      auto model = weak.lock();
      if (model && path) model->setPicture(Glib::filename_to_uri(*path)).ignoreError();
    });
  });
  // The returned bool tells GTK whether the click was handled; true stops the event from going on
  // to the parents.
  picture->signal_button_release_event().connect([picture](GdkEventButton*) { return picture->runAction(); });
  pictureRow->pack_start(*picture, Gtk::PACK_SHRINK);
  if (record && record->hasAvatar()) {
    auto* remove = iconButton("user-trash-symbolic", "details.deletePicture", s.deletesImage());
    setIconButtonText(*remove, s.deletesImage());
    remove->signal_clicked().connect([this] { model_->deletePicture(); });
    pictureRow->pack_start(*remove, Gtk::PACK_SHRINK);
  }
  into.pack_start(*pictureRow, Gtk::PACK_SHRINK);

  auto& name = field(into, TxtField::name, "details.name", s.name());
  // Only the first editor of this page takes the focus. Later rebuilds, after a new type for
  // instance, would otherwise throw the user back to the name. The grab waits for the map signal
  // because the entry is not in a window yet.
  if (focusName_) {
    focusName_ = false;
    name.signal_map().connect([&name] { name.grab_focus(); });
  }
  // The number's caption above, the field beside its kind.
  auto* numberRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  field(into, TxtField::number, "details.number", s.number(), numberRow);
  auto* type = Gtk::manage(new Gtk::ComboBoxText());
  nameWidget(*type, "details.type");
  auto entries = model_->typeEntries();
  // Appended in the model's order, so a row number of the box is also an index into `entries` and
  // comparable with selectedTypeEntry().
  for (const auto& e : entries) type->append(e.text);
  // A long kind ("Geschäftlich mobil") ends in "…"; the opened list shows it whole.
  elements::ellipsizeChoices(*type);
  type->set_active(static_cast<int>(model_->selectedTypeEntry()));
  // Keeps its own copy of the entries, which matches the rows of this box. Row -1 means no active
  // row and is ignored, as is the row the model already has, so that showing the model's state
  // does not choose it again.
  type->signal_changed().connect([this, type, entries] {
    int row = type->get_active_row_number();
    if (building_ || row < 0 || row >= static_cast<int>(entries.size())) return;
    if (static_cast<std::size_t>(row) == model_->selectedTypeEntry()) return;
    model_->chooseType(entries[static_cast<std::size_t>(row)]).ignoreError();
  });
  numberRow->pack_start(*type, Gtk::PACK_SHRINK);
  type_ = type;
  into.pack_start(*numberRow, Gtk::PACK_SHRINK);

  // One row per suffix. The index captured by each handler fits the model as long as the count
  // stays the same, and a changed count changes the shape and leads to new rows.
  for (std::size_t i = 0; i < model_->suffixTexts().size(); i++) {
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* entry = Gtk::manage(new Gtk::Entry());
    nameWidget(*entry, "details.suffix_" + std::to_string(i));
    entry->set_placeholder_text(s.number());
    entry->set_text(model_->suffixTexts()[i]);
    entry->set_hexpand(true);
    entry->signal_changed().connect([this, entry, i] {
      if (!building_) model_->setSuffixText(i, entry->get_text());
    });
    row->pack_start(*entry, Gtk::PACK_EXPAND_WIDGET);
    const std::string suffix = contacts::PhoneNumber::getStringFromNumberType(s, PhoneNumberType::suffix);
    auto* beside = label(suffix);
    beside->set_mnemonic_widget(*entry);
    nameField(*entry, suffix);
    row->pack_start(*beside, Gtk::PACK_SHRINK);
    into.pack_start(*row, Gtk::PACK_SHRINK);
  }
  field(into, TxtField::videofeed, "details.videofeed", s.videoFeed());
  // Only a door has these two actions. Switching to or from this type changes the shape, so the
  // fields come and go with a rebuild.
  if (record && record->phoneNumberType == PhoneNumberType::door) {
    const TxtField actions[2] = {TxtField::doorAction, TxtField::doorLightAction};
    const std::string names[2] = {"details.doorAction", "details.doorLightAction"};
    const std::string hints[2] = {s.doorAction(), s.doorLightAction()};
    for (int i = 0; i < 2; i++) {
      field(into, actions[i], names[i], hints[i]);
      auto* error = label("", names[i] + "Error");
      error->get_style_context()->add_class("error");
      // Keeps the show_all() in rebuild() from showing an empty error line; updateStates() shows
      // the label once there is a text. Its widget name is the field's plus "Error", as in
      // "details.doorActionError".
      error->set_no_show_all(true);
      actionErrors_[static_cast<std::size_t>(i)] = error;
      into.pack_start(*error, Gtk::PACK_SHRINK);
    }
  }
  auto* favourite = Gtk::manage(new Gtk::Button());
  nameWidget(*favourite, "details.favourite");
  favourite->set_relief(Gtk::RELIEF_NONE);
  // The text is set only here. A toggled star is part of shapeKey(), so the new sign comes with
  // the rebuild.
  favourite->set_label(((record && record->starred.value_or(false)) ? "★ " : "☆ ") + s.starred());
  favourite->signal_clicked().connect([this] { model_->toggleRecordStar(); });
  into.pack_start(*favourite, Gtk::PACK_SHRINK);
  if (model_->isAtBastrion() && record) {
    auto* dialog = Gtk::manage(new Gtk::CheckButton(s.subscribeDialog()));
    nameWidget(*dialog, "details.subscribeDialog");
    // Set before the handler is connected, so the stored value is not reported as a change. The
    // first argument of setSubscription() tells the two boxes apart: true for dialog, false for
    // presence.
    dialog->set_active(record->dialogSubscription);
    dialog->signal_toggled().connect([this, dialog] { model_->setSubscription(true, dialog->get_active()); });
    into.pack_start(*dialog, Gtk::PACK_SHRINK);
    auto* presence = Gtk::manage(new Gtk::CheckButton(s.subscribePresence()));
    nameWidget(*presence, "details.subscribePresence");
    presence->set_active(record->presenceSubscription);
    presence->signal_toggled().connect([this, presence] { model_->setSubscription(false, presence->get_active()); });
    into.pack_start(*presence, Gtk::PACK_SHRINK);
  }
  into.pack_start(*Gtk::manage(new Gtk::Separator()), Gtk::PACK_SHRINK);
  buildCommonLines(into, false);
}
