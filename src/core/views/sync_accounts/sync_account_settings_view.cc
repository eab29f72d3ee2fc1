/*
 * Shows the sync accounts as cards that fold open into a form, and the sign-in dialogs beside
 * them. User actions go to the model, whose callback leads to redraw; that matches the cards to
 * the model's list, refreshes each one, opens or closes the dialogs and last gives a requested
 * focus. A card's form is rebuilt only when its signature changes, so typing is not interrupted by
 * other updates. updating_ marks the time when the view itself changes widgets, and alive_ lets
 * dialog callbacks outlast the view.
 */
#include "views/sync_accounts/sync_account_settings_view.h"

#include <gtkmm/clipboard.h>

#include "helper/shown_text.h"
#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace {

using sync_accounts::SyncAccountSettingsState;

// A missing property reads as an empty string, so callers cannot tell the two apart.
std::string property(const ContactsAccount& account, const std::string& key) {
  const std::string* value = account.properties.find(key);
  return value ? *value : std::string();
}

// A directory's group or category as its drop-down shows it: the names are
// the server's, of any length (500 names of kilobytes held the window for
// seconds and made the drop-down thousands of pixels wide); the choice is
// kept by its id, whole.
constexpr std::size_t kChoiceLabelChars = 64;
std::string choiceLabel(const std::string& name) { return helper::shortenLabelText(name, kChoiceLabelChars); }

// The sign-in code as the dialog shows it: Google's are a dozen characters,
// the server's text may be kilobytes. "Copy" takes it whole.
constexpr std::size_t kUserCodeChars = 64;

// The button is managed: the container it is packed into owns it, and a pointer kept elsewhere is
// dead once that container lets it go.
Gtk::Button* textButton(const std::string& label, const std::string& name) {
  auto* button = Gtk::manage(new Gtk::Button(label));
  button->set_halign(Gtk::ALIGN_END);
  nameWidget(*button, name);
  return button;
}

Gtk::Entry* field(const std::string& placeholder, const std::string& text, const std::string& name) {
  auto* entry = Gtk::manage(new Gtk::Entry());
  entry->set_placeholder_text(placeholder);
  entry->set_tooltip_text(placeholder);
  // Set before a caller can connect a handler, so the starting text is not reported as an edit.
  entry->set_text(text);
  nameWidget(*entry, name);
  nameField(*entry, placeholder);
  return entry;
}

// The field with its visible label above it, in `into`.
Gtk::Entry* labelledField(Gtk::Box& into, const std::string& label, const std::string& text, const std::string& name) {
  auto* entry = field(label, text, name);
  auto* caption = Gtk::manage(new Gtk::Label());
  labelField(*caption, *entry, label);
  into.pack_start(*caption, Gtk::PACK_SHRINK);
  into.pack_start(*entry, Gtk::PACK_SHRINK);
  return entry;
}

// Closes a dialog of the frame (its answer then says none).
void closeDialog(std::shared_ptr<std::function<void()>>& closer) {
  // The caller's pointer is emptied before the closer runs. An answer that comes from this closing
  // then no longer matches the dialog on record and is dropped, so closing from code is not taken
  // for a cancel.
  auto closing = std::move(closer);
  closer.reset();
  if (closing && *closing) (*closing)();
}

}  // namespace

// Without a given context the view makes its own and switches its mounted state as it is mapped
// and unmapped.
SyncAccountSettingsView::SyncAccountSettingsView()
    : ownContext_(std::make_unique<NavigatorContext>(navigatorKey())), context_(*ownContext_), model_(context_) {
  build();
}

// ownContext_ stays empty here, so the map handlers leave the given context's mounted state alone.
SyncAccountSettingsView::SyncAccountSettingsView(ViewContext& context) : context_(context), model_(context_) {
  build();
}

// The order matters: no more redraws from the model, then alive_ goes false so that answers from
// the closing dialogs do not touch the model, and only then are the dialogs closed.
SyncAccountSettingsView::~SyncAccountSettingsView() {
  model_.deregister({this});
  *alive_ = false;
  closeDialog(deviceDialog_);
  closeDialog(outlookDialog_);
  // The tiles own the cards and list_ only holds them, so they are taken out while both exist.
  for (auto& [uuid, tile] : tiles_) list_.remove(*tile.card);
}

void SyncAccountSettingsView::build() {
  const S& s = context_.texts();
  heading_.set_text(s.switchToSyncAccountSettingsScreen());
  heading_.set_halign(Gtk::ALIGN_START);
  elements::applyTextStyle(heading_, elements::getComboBoxTabsTextStyle());
  nameWidget(heading_, "accounts.title");
  elements::ellipsizeWithTooltip(heading_);
  add_.set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  add_.set_relief(Gtk::RELIEF_NONE);
  nameWidget(add_, "accounts.add");
  setIconButtonText(add_, S::current().addSyncAccount());
  add_.signal_clicked().connect([this] { model_.add(); });
  topBar_.set_border_width(8);
  topBar_.pack_start(heading_, Gtk::PACK_EXPAND_WIDGET);
  topBar_.pack_end(add_, Gtk::PACK_SHRINK);
  list_.set_spacing(8);
  list_.set_border_width(8);
  // With no sideways scrolling the content's width becomes the page's, which is why long names in
  // the cards and drop-downs are ellipsized.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(list_);
  nameWidget(scroll_, "accounts.scroll");
  page_.pack_start(topBar_, Gtk::PACK_SHRINK);
  page_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  add(page_);
  // Registered before start, so that changes the model reports while starting are not missed; the
  // redraw at the end draws the first state even if none was reported.
  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (ownContext_) ownContext_->setMounted(true);
  });
  signal_unmap().connect([this] {
    if (ownContext_) ownContext_->setMounted(false);
  });
  show_all();
  auto starting = model_.start();
  starting.ignoreError();
  redraw();
}

// Sums up what decides the form's widgets: type, open or folded, number of cached groups (-1
// without a cache) and categories. A type of value 2, open, with three groups and no categories
// gives "2E3"; folded and without a cache it gives "2c-1". The name is left out on purpose of the
// rebuild: including it would replace the entry at each keystroke.
std::string SyncAccountSettingsView::signatureOf(const ContactsAccount& account) const {
  const auto* cache = model_.groupCache(account.uuid);
  return std::to_string(static_cast<int>(account.type)) + (model_.expanded() == account.uuid ? "E" : "c") +
         std::to_string(cache ? static_cast<int>(cache->entries.size()) : -1) + property(account, "categories");
}

void SyncAccountSettingsView::redraw() {
  // Changing widgets fires their signals, and these could lead back here through the model; a
  // nested call returns at once.
  if (updating_) return;
  updating_ = true;
  add_.set_visible(model_.addVisible());
  const auto uuids = model_.shownUuids();
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    // Accounts no longer shown lose their card. It leaves list_ first, and the entry in
    // nameFields_ goes too because it points to a widget inside the card.
    if (std::find(uuids.begin(), uuids.end(), it->first) == uuids.end()) {
      list_.remove(*it->second.card);
      nameFields_.erase(it->first);
      it = tiles_.erase(it);
    } else {
      ++it;
    }
  }
  int position = 0;
  for (const auto& uuid : uuids) {
    // An unknown uuid gets an empty tile here, and the missing card is what marks it as new.
    Tile& tile = tiles_[uuid];
    if (!tile.card) {
      tile.card = makeCard(uuid, tile);
      list_.pack_start(*tile.card, Gtk::PACK_SHRINK);
    }
    // Puts the cards in the model's order: for b, a the card of b moves to 0 and that of a to 1,
    // whatever the order they were made in.
    list_.reorder_child(*tile.card, position++);
    updateTile(uuid, tile);
  }
  updateDialogs();
  updating_ = false;
  // Runs after the flag is cleared: moving the focus makes another name field report its loss to
  // the model, and a redraw caused by that must not be dropped.
  takeFocus();
}

// Builds the lasting part of a card, with an empty content box that updateTile fills later. The
// caller owns the card; the labels and the box in tile are managed by it and live as long as it
// does.
std::unique_ptr<Gtk::Box> SyncAccountSettingsView::makeCard(const std::string& uuid, Tile& tile) {
  auto card = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  card->get_style_context()->add_class("card");
  nameWidget(*card, "accounts.card_" + uuid);
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  auto* toggle = Gtk::manage(new Gtk::Button());
  toggle->set_relief(Gtk::RELIEF_NONE);
  nameWidget(*toggle, "accounts.tile_" + uuid);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  tile.title = Gtk::manage(new Gtk::Label());
  tile.title->set_halign(Gtk::ALIGN_START);
  elements::ellipsizeWithTooltip(*tile.title);
  nameWidget(*tile.title, "accounts.name_label_" + uuid);
  tile.status = Gtk::manage(new Gtk::Label());
  tile.status->set_halign(Gtk::ALIGN_START);
  elements::ellipsizeWithTooltip(*tile.status, 2);
  nameWidget(*tile.status, "accounts.status_" + uuid);
  texts->pack_start(*tile.title, Gtk::PACK_SHRINK);
  texts->pack_start(*tile.status, Gtk::PACK_SHRINK);
  toggle->add(*texts);
  // Compares at the time of the click, so the same button opens and folds. The model holds one
  // expanded uuid, so opening a card folds the one that was open.
  toggle->signal_clicked().connect([this, uuid] { model_.setExpanded(uuid, model_.expanded() != uuid); });
  auto* trash = Gtk::manage(new Gtk::Button());
  trash->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  trash->set_relief(Gtk::RELIEF_NONE);
  trash->set_valign(Gtk::ALIGN_CENTER);
  nameWidget(*trash, "accounts.delete_" + uuid);
  setIconButtonText(*trash, S::current().deleteLabel());
  // The card is not removed here; that happens in the redraw after the uuid has left the model's
  // list.
  trash->signal_clicked().connect([this, uuid] {
    auto deleting = model_.deleteAccount(uuid);
    deleting.ignoreError();
  });
  header->pack_start(*toggle, Gtk::PACK_EXPAND_WIDGET);
  header->pack_end(*trash, Gtk::PACK_SHRINK);
  card->pack_start(*header, Gtk::PACK_SHRINK);
  tile.content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  tile.content->set_border_width(8);
  card->pack_start(*tile.content, Gtk::PACK_SHRINK);
  card->show_all();
  return card;
}

void SyncAccountSettingsView::updateTile(const std::string& uuid, Tile& tile) {
  const ContactsAccount* account = model_.account(uuid);
  if (!account) return;
  tile.title->set_text(account->name);
  const auto status = SyncAccountSettingsState::statusText(*account, context_.texts());
  tile.status->set_text(status.text);
  tile.status->override_color(status.red ? Gdk::RGBA("#d32f2f") : Gdk::RGBA("rgba(0,0,0,0)"));
  if (!status.red) tile.status->unset_color();
  const std::string signature = signatureOf(*account);
  // The form is replaced only on a real change. Removing the children destroys these managed
  // widgets, so the pointers to them are cleared before fillContent sets those the new form has.
  if (signature != tile.signature) {
    tile.signature = signature;
    for (auto* child : tile.content->get_children()) tile.content->remove(*child);
    nameFields_.erase(uuid);
    tile.type = nullptr;
    tile.connect = nullptr;
    tile.authenticate = nullptr;
    if (model_.expanded() == uuid) fillContent(uuid, tile);
    tile.content->set_visible(model_.expanded() == uuid);
  }
  // Which of these are set depends on the form: none while folded, connect for ews, authenticate
  // for google and outlook. Their state can change without a new signature, so it is refreshed on
  // each call.
  if (tile.type) tile.type->set_sensitive(!SyncAccountSettingsState::typeLocked(*account));
  if (tile.connect) tile.connect->set_visible(SyncAccountSettingsState::connectOffered(*account));
  if (tile.authenticate) tile.authenticate->set_visible(SyncAccountSettingsState::authenticateOffered(*account));
}

void SyncAccountSettingsView::fillContent(const std::string& uuid, Tile& tile) {
  // Needs an existing account; updateTile calls this only after it has found one.
  const ContactsAccount& account = *model_.account(uuid);
  const S& s = context_.texts();
  auto* type = Gtk::manage(new Gtk::ComboBoxText());
  nameWidget(*type, "accounts.type_" + uuid);
  type->set_tooltip_text(s.syncAccountType());
  // Row 0 stays chosen if the account's type is not in the menu.
  int active = 0;
  const auto menu = SyncAccountSettingsState::typeMenu(s);
  for (std::size_t i = 0; i < menu.size(); i++) {
    type->append(std::string(EnumInfo<ContactsAccountType>::names[static_cast<std::size_t>(menu[i].type)]),
                 menu[i].label);
    if (menu[i].type == account.type) active = static_cast<int>(i);
  }
  type->set_active(active);
  tile.type = type;
  // The handler keeps its own copy of the menu, so the row number still finds its type after this
  // method has returned. A row number of -1 means nothing is chosen.
  type->signal_changed().connect([this, uuid, type, menu] {
    if (updating_) return;
    const int chosen = type->get_active_row_number();
    if (chosen >= 0) model_.chooseType(uuid, menu[static_cast<std::size_t>(chosen)].type);
  });
  tile.content->pack_start(*type, Gtk::PACK_SHRINK);

  auto* name = labelledField(*tile.content, s.AccountName(), account.name, "accounts.name_" + uuid);
  name->signal_changed().connect([this, uuid, name] {
    if (!updating_) model_.nameChanged(uuid, name->get_text());
  });
  // Returning false lets the entry handle the loss of focus as well.
  name->signal_focus_out_event().connect(
      [this, uuid](GdkEventFocus*) {
        model_.nameFocusLost(uuid);
        return false;
      },
      false);
  nameFields_[uuid] = name;

  if (account.type == ContactsAccountType::ews) {
    const std::pair<const char*, std::string> fields[] = {
        {"uri", s.ewsServerUri()}, {"user", s.ewsUsername()}, {"password", s.ewsPassword()}};
    for (const auto& [key, label] : fields) {
      // An own copy of the key, for the handler that outlives the array.
      const std::string k = key;
      auto* entry = labelledField(*tile.content, label, property(account, k), "accounts." + k + "_" + uuid);
      if (k == "password") entry->set_visibility(false);
      entry->signal_changed().connect([this, uuid, k, entry] {
        if (!updating_) model_.ewsFieldChanged(uuid, k, entry->get_text());
      });
    }
    tile.connect = textButton(s.syncAccountConnect(), "accounts.connect_" + uuid);
    tile.connect->signal_clicked().connect([this, uuid] {
      auto connecting = model_.connect(uuid);
      connecting.ignoreError();
    });
    // Keeps show_all from revealing the button; updateTile alone decides whether it is visible.
    tile.connect->set_no_show_all(true);
    tile.content->pack_start(*tile.connect, Gtk::PACK_SHRINK);
  } else if (account.type == ContactsAccountType::google || account.type == ContactsAccountType::outlook) {
    auto* choice = Gtk::manage(new Gtk::ComboBoxText());
    if (account.type == ContactsAccountType::google) {
      nameWidget(*choice, "accounts.group_" + uuid);
      choice->set_tooltip_text(s.contactGroupLabel());
      const auto* cache = model_.groupCache(uuid);
      if (cache) {
        for (const auto& group : cache->entries) choice->append(group.resourceName, choiceLabel(group.label));
        // The selection is a position in the same entries, so it matches the rows just added in
        // that order.
        if (cache->selected) choice->set_active(static_cast<int>(*cache->selected));
      }
      // Greyed out while there is nothing to choose: no cache yet, or an empty one.
      choice->set_sensitive(cache && !cache->entries.empty());
      choice->signal_changed().connect([this, uuid, choice] {
        if (updating_ || choice->get_active_row_number() < 0) return;
        auto choosing = model_.chooseGroup(uuid, static_cast<std::size_t>(choice->get_active_row_number()));
        choosing.ignoreError();
      });
    } else {
      nameWidget(*choice, "accounts.category_" + uuid);
      choice->set_tooltip_text(s.categoryLabel());
      const std::string selected = property(account, "selectedCategory");
      int index = 0;
      for (const auto& [value, label] : SyncAccountSettingsState::categoryEntries(account, s)) {
        if (value == selected) choice->set_active(index);
        choice->append(value, choiceLabel(label));
        ++index;
      }
      choice->set_active_id(selected);
      choice->signal_changed().connect([this, uuid, choice] {
        // The list is filled and preselected while updating_ is set, so only a later choice gets
        // through to the model.
        if (updating_) return;
        auto choosing = model_.chooseCategory(uuid, choice->get_active_id());
        choosing.ignoreError();
      });
    }
    elements::ellipsizeChoices(*choice);
    tile.content->pack_start(*choice, Gtk::PACK_SHRINK);
    tile.authenticate = textButton(s.authButtonLabel(), "accounts.authenticate_" + uuid);
    tile.authenticate->signal_clicked().connect([this, uuid] {
      auto running = model_.authenticate(uuid);
      running.ignoreError();
    });
    tile.authenticate->set_no_show_all(true);
    tile.content->pack_start(*tile.authenticate, Gtk::PACK_SHRINK);
  }
  tile.content->show_all();
}

// Matches the two dialogs to the model: one that is no longer wanted is closed, a wanted one that
// is not up is opened. A pointer that is set means its dialog is up, so repeated redraws open no
// second one.
void SyncAccountSettingsView::updateDialogs() {
  const S& s = context_.texts();
  const auto& device = model_.deviceDialog();
  // A code for another account also closes the dialog; the next step then opens a new one with
  // that account's code.
  if (deviceDialog_ && (!device || device->uuid != deviceDialogFor_)) closeDialog(deviceDialog_);
  if (device && !deviceDialog_) {
    deviceDialogFor_ = device->uuid;
    // Has two uses: it holds the function that closes the dialog, empty until that is filled in,
    // and its address tells this dialog from a later one.
    auto closer = std::make_shared<std::function<void()>>();
    deviceDialog_ = closer;
    DialogRequest request;
    request.title = s.releaseCodeLabel();
    request.name = "devicecode.dialog";
    // Takes copies of the texts, so the body and its copy button do not depend on the model's
    // entry, which may be gone by then.
    request.body = [code = device->userCode, label = s.releaseCodeLabel(), copyLabel = s.copyLabel(),
                    hintText = s.authDialogHint()]() -> Gtk::Widget* {
      auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
      auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
      auto* shown = field(label, helper::shortenLabelText(code, kUserCodeChars), "devicecode.code");
      shown->set_editable(false);
      auto* copy = Gtk::manage(new Gtk::Button());
      copy->set_image_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
      nameWidget(*copy, "devicecode.copy");
      setIconButtonText(*copy, copyLabel);
      copy->signal_clicked().connect([code] { Gtk::Clipboard::get()->set_text(code); });
      row->pack_start(*shown, Gtk::PACK_EXPAND_WIDGET);
      row->pack_start(*copy, Gtk::PACK_SHRINK);
      body->pack_start(*row, Gtk::PACK_SHRINK);
      auto* hint = Gtk::manage(new Gtk::Label(hintText));
      hint->set_line_wrap(true);
      hint->set_max_width_chars(50);
      body->pack_start(*hint, Gtk::PACK_SHRINK);
      return body;
    };
    // The place in this list is the number the handlers get: 0 is cancel, 1 is authenticate.
    // escapeButton, closesOn and onAnswer rely on this order.
    request.buttons = {s.cancelLabel(), s.authButtonLabel()};
    request.buttonNames = {"devicecode.close", "devicecode.authenticate"};
    // A click beside it does nothing; Escape cancels, as "Cancel" does.
    request.dismissible = false;
    request.escapeButton = 0;
    // "Authenticate" opens the browser and leaves the dialog up: the tokens
    // (or "Cancel") close it.
    request.closesOn = [this, alive = alive_](int button) {
      if (button == 0) return true;
      if (*alive) model_.dialogAuthenticate();
      return false;
    };
    request.onAnswer = [this, alive = alive_, closer](std::optional<int> answer) {
      // Drops the answer if the view is gone, or if this dialog was closed from code or replaced.
      // Testing alive first matters, as the second test reads a member of the view.
      if (!*alive || deviceDialog_ != closer) return;
      deviceDialog_.reset();
      // Only cancel is passed on; an answer of none just clears the record.
      if (answer == 0) model_.dialogClosed();
    };
    request.closer = closer;
    context_.showDialog(std::move(request));
  }
  const bool outlook = model_.outlookLogin().has_value();
  if (outlookDialog_ && !outlook) closeDialog(outlookDialog_);
  if (outlook && !outlookDialog_) {
    auto closer = std::make_shared<std::function<void()>>();
    outlookDialog_ = closer;
    DialogRequest request;
    request.title = s.needsMSLoginTitle();
    request.text = s.needsMSLoginText();
    request.name = "mslogin.dialog";
    request.buttons = {s.cancelLabel()};
    request.buttonNames = {"mslogin.cancel"};
    request.dismissible = false;
    request.escapeButton = 0;
    // Works as for the code dialog: only an answer from the dialog still on record counts, and
    // only cancel ends the login.
    request.onAnswer = [this, alive = alive_, closer](std::optional<int> answer) {
      if (!*alive || outlookDialog_ != closer) return;
      outlookDialog_.reset();
      if (answer == 0) model_.cancelOutlookLogin();
    };
    request.closer = closer;
    context_.showDialog(std::move(request));
  }
}

void SyncAccountSettingsView::takeFocus() {
  const auto& request = model_.focusRequest();
  if (!request) return;
  auto it = nameFields_.find(*request);
  // The field may not be built yet, as when its card is folded. The request is then left with the
  // model, and a later redraw tries again.
  if (it == nameFields_.end()) return;
  model_.focusTaken();
  auto adjustment = scroll_.get_vadjustment();
  // The adjustment limits the value to its upper end less one page: with 900 of content and 400
  // visible it becomes 500, the very bottom.
  adjustment->set_value(adjustment->get_upper());
  it->second->grab_focus();
}
