/*
 * Builds the settings page for a SIP account and keeps it in step with its model in both
 * directions. User input goes from each control's signal handler into the model; the model's
 * change events come back through one registered callback, which refills the text fields when
 * their values changed and then redraws the rest. Because setting a control from code fires the
 * same signals as a user does, `filling_` is raised around such writes and the handlers that pass
 * edits to the model check it. Redraws of a hidden page are put off until it is mapped again.
 */
#include "views/registrar/registrar_config_view.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/menu.h>

#include "helper/file_helper.h"
#include "helper/shown_text.h"
#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/setup/setup_fields.h"
#include "views/widget_names.h"

namespace {

// The widget name of a field's entry; the constructor appends "_label" to it for the label above,
// so "registrar.vmb" also gives "registrar.vmb_label".
const char* fieldName(TxtField field) {
  switch (field) {
    case TxtField::server: return "registrar.server";
    case TxtField::username: return "registrar.username";
    case TxtField::extension: return "registrar.extension";
    case TxtField::vmb: return "registrar.vmb";
    case TxtField::password: return "registrar.password";
    case TxtField::additionalDns: return "registrar.additional_dns";
  }
  return "registrar.field";
}

// One text serves three places: the placeholder, the tooltip and the label above the entry.
std::string fieldLabel(TxtField field, const S& texts) {
  switch (field) {
    case TxtField::server: return texts.serial();
    case TxtField::username: return texts.sipUsername();
    case TxtField::extension: return texts.extension();
    case TxtField::vmb: return texts.voicemailNumber();
    case TxtField::password: return texts.password();
    case TxtField::additionalDns: return texts.additionalDnsServer();
  }
  return "";
}

}  // namespace

RegistrarPlatform RegistrarPlatform::desktop() {
  RegistrarPlatform platform;
  platform.chooseFile = [](std::vector<std::string> extensions, std::function<void(std::optional<std::string>)> done) {
    selectFile(FileKind::custom, extensions, std::move(done));
  };
  return platform;
}

// Appends to the end of `list_`, so the order of calls is the order on the page. The box and its
// label are managed and go with their container, while `control` is a member of the view and is
// only placed here.
Gtk::Box& RegistrarConfigView::switchLine(const std::string& label, Gtk::Switch& control, const std::string& name) {
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* text = Gtk::manage(new Gtk::Label(label));
  text->set_xalign(0);
  elements::wrapAnywhere(*text);
  line->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(control, name);
  tieLabel(*text, control);
  control.set_valign(Gtk::ALIGN_CENTER);
  line->pack_end(control, Gtk::PACK_SHRINK);
  list_.pack_start(*line, Gtk::PACK_SHRINK);
  return *line;
}

RegistrarConfigView::RegistrarConfigView(RegistrarPlatform platform) : model_(context_, std::move(platform)) {
  const S& texts = context_.texts();
  elements::buildSettingsPage(*this, list_, title_, "registrar", texts.identity());

  switchLine(texts.idActive(), active_, "registrar.active");
  switchLine(texts.secure(), secure_, "registrar.secure");

  nameWidget(certificate_, "registrar.certificate");
  nameWidget(certificateDelete_, "registrar.certificate_delete");
  certificate_.set_label(texts.certificate());
  certificate_.set_relief(Gtk::RELIEF_NONE);
  certificateDelete_.set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  certificateDelete_.set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(certificateDelete_, texts.deleteLabel());
  certificateLine_.pack_start(certificate_, Gtk::PACK_EXPAND_WIDGET);
  certificateLine_.pack_end(certificateDelete_, Gtk::PACK_SHRINK);
  list_.pack_start(certificateLine_, Gtk::PACK_SHRINK);

  // The order of `kTxtFields` is the order on the page. The password's turn also brings in its
  // reveal button and the rows that follow it.
  for (TxtField field : kTxtFields) {
    Gtk::Entry& e = entry(field);
    nameWidget(e, fieldName(field));
    e.set_placeholder_text(fieldLabel(field, texts));
    e.set_tooltip_text(fieldLabel(field, texts));
    nameWidget(label(field), std::string(fieldName(field)) + "_label");
    labelField(label(field), e, fieldLabel(field, texts));
    list_.pack_start(label(field), Gtk::PACK_SHRINK);
    e.add_events(Gdk::FOCUS_CHANGE_MASK);
    e.signal_changed().connect([this, field] {
      // `set_text` in fillFields emits this signal too; without the check the model would get its
      // own values back as user edits.
      if (!filling_) model_.edited(field, entry(field).get_text());
    });
    e.signal_focus_out_event().connect(
        [this, field](GdkEventFocus*) {
          // Closing the page also takes the focus: only a field still shown
          // after this turn commits.
          std::weak_ptr<bool> alive = alive_;
          // The idle call can run after the view is gone, so it holds only a weak reference and
          // touches `this` once the lock has succeeded.
          Glib::signal_idle().connect_once([this, alive, field] {
            const auto shown = alive.lock();
            if (shown && *shown && entry(field).get_mapped()) model_.focusLost(field);
          });
          // This handler runs before the entry's own; returning false lets the entry finish its
          // focus handling.
          return false;
        },
        false);
    if (field == TxtField::password) {
      passwordRow_.pack_start(e, Gtk::PACK_EXPAND_WIDGET);
      nameWidget(reveal_, "registrar.reveal");
      reveal_.set_relief(Gtk::RELIEF_NONE);
      passwordRow_.pack_start(reveal_, Gtk::PACK_SHRINK);
      list_.pack_start(passwordRow_, Gtk::PACK_SHRINK);
    } else {
      list_.pack_start(e, Gtk::PACK_SHRINK);
    }
    if (field == TxtField::password) {
      // IP version, ICE and TURN come between the password and the DNS field.
      auto* ipLine = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
      auto* ipLabel = Gtk::manage(new Gtk::Label(texts.useIp6()));
      ipLabel->set_xalign(0);
      ipLine->pack_start(*ipLabel, Gtk::PACK_EXPAND_WIDGET);
      nameWidget(useIp6_, "registrar.use_ip6");
      // Paired by index with `kIp6Entries`: a new entry there needs its text here at the same
      // position, or the loop reads past the end.
      const std::string labels[] = {texts.noPreference(), texts.preferV6(), texts.preferV4(), texts.disableV6(),
                                    texts.onlyV6()};
      for (std::size_t i = 0; i < kIp6Entries.size(); i++) {
        // The row id is the enum's number as text, so a value of 2 becomes "2". The change handler
        // turns it back with `stoi`, and redraw selects the row by the same id.
        useIp6_.append(std::to_string(static_cast<int>(kIp6Entries[i])), labels[i]);
      }
      ipLine->pack_end(useIp6_, Gtk::PACK_SHRINK);
      // Read as "IP version", not by the choice it shows.
      tieLabel(*ipLabel, useIp6_);
      list_.pack_start(*ipLine, Gtk::PACK_SHRINK);
      switchLine(texts.useIce(), useIce_, "registrar.use_ice");
      switchLine(texts.useTurn(), useTurn_, "registrar.use_turn");
    }
  }
  guardPassword();

  circle_ = std::make_unique<AccountRegisterCircle>(AccountRegisterCircleModel::Options{false, true, true});
  circleLine_.pack_start(*circle_, Gtk::PACK_EXPAND_WIDGET);
  list_.pack_start(circleLine_, Gtk::PACK_SHRINK);

  active_.property_active().signal_changed().connect([this] {
    if (!filling_) model_.setActive(active_.get_active());
  });
  secure_.property_active().signal_changed().connect([this] {
    if (!filling_) (void)model_.setSecure(secure_.get_active());
  });
  useIce_.property_active().signal_changed().connect([this] {
    if (!filling_) (void)model_.setUseIce(useIce_.get_active());
  });
  useTurn_.property_active().signal_changed().connect([this] {
    if (!filling_) (void)model_.setUseTurn(useTurn_.get_active());
  });
  useIp6_.signal_changed().connect([this] {
    if (filling_) return;
    const auto id = useIp6_.get_active_id();
    // With no row chosen the id is empty, and `stoi` would throw on it.
    if (!id.empty()) (void)model_.setUseIp6Value(std::stoi(id));
  });
  certificate_.signal_clicked().connect([this] { (void)model_.selectCertificate(); });
  certificateDelete_.signal_clicked().connect([this] { (void)model_.deleteCertificate(); });
  reveal_.signal_clicked().connect([this] { model_.togglePasswordHidden(); });

  // Text is refilled only for a `fields` event, since `set_text` also moves the cursor; the other
  // controls are redrawn once per batch, however many events it holds.
  model_.registerCallback({this}, [this](const std::vector<RegistrarEvent>& events) {
    for (const auto& e : events) {
      if (e.change == RegistrarChange::fields) fillFields();
    }
    redraw();
  });
  // The widget already counts as mapped when this handler runs, so redraw does not put itself off
  // again.
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  // Must come before redraw, which hides the delete button and the DNS field where they do not
  // apply; `show_all` would bring them back.
  show_all();
  fillFields();
  redraw();
}

// The flag drops first, so a focus handler still waiting commits nothing. The key given to
// `deregister` must match the one used at registration, or the model would keep a callback into a
// destroyed view.
RegistrarConfigView::~RegistrarConfigView() {
  *alive_ = false;
  context_.setMounted(false);
  model_.deregister({this});
}

// The password cannot be selected, copied or pasted, and undo does nothing.
void RegistrarConfigView::guardPassword() {
  Gtk::Entry& password = entry(TxtField::password);
  elements::DisabledUndoAction::wrap(password);
  // Connected handlers run before the entry's default one, which does the actual clipboard work,
  // so stopping the emission here cancels it. The signal's name travels as user data, so it must
  // outlive the entry; string literals do.
  auto stop = [&password](const char* signal) {
    g_signal_connect(password.gobj(), signal, G_CALLBACK(+[](GtkEntry* e, gpointer data) {
                       g_signal_stop_emission_by_name(e, static_cast<const char*>(data));
                     }),
                     const_cast<char*>(signal));
  };
  stop("copy-clipboard");
  stop("cut-clipboard");
  stop("paste-clipboard");
  password.signal_key_press_event().connect(
      [](GdkEventKey* event) {
        const unsigned mods = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_META_MASK);
        // Lowercased so that Shift or Caps Lock makes no difference: Ctrl+Shift+V arrives as `V`,
        // becomes `v` and is swallowed.
        const unsigned key = gdk_keyval_to_lower(event->keyval);
        if ((mods & GDK_CONTROL_MASK) && (key == GDK_KEY_v || key == GDK_KEY_c || key == GDK_KEY_x || key == GDK_KEY_a)) {
          return true;
        }
        if ((mods & GDK_SHIFT_MASK) && (event->keyval == GDK_KEY_Insert || event->keyval == GDK_KEY_KP_Insert)) return true;
        return false;
      },
      false);
  // Middle click pastes the primary selection, the right button opens the context menu.
  password.signal_button_press_event().connect(
      [](GdkEventButton* event) { return event->button == 2 || event->button == 3; }, false);
  // The menu can also be opened from the keyboard, which the button handler does not see; its
  // items are greyed out instead.
  password.signal_populate_popup().connect([](Gtk::Menu* menu) {
    for (auto* child : menu->get_children()) child->set_sensitive(false);
  });
  // Whatever gets selected collapses at once (the cursor and the bound move one after the other).
  auto collapse = [this, &password] {
    int start = 0;
    int end = 0;
    // With the cursor at 5 and the bound at 2, both end up at 5. `select_region` changes these
    // properties and so calls this again, but by then nothing is selected and the recursion ends.
    if (password.get_selection_bounds(start, end) && start != end) {
      const int cursor = password.get_position();
      password.select_region(cursor, cursor);
    }
    model_.passwordSelectionChanged(password.get_position(), password.get_position());
  };
  password.property_selection_bound().signal_changed().connect(collapse);
  password.property_cursor_position().signal_changed().connect(collapse);
  password.signal_changed().connect([this, &password] {
    if (!filling_) model_.passwordSelectionChanged(password.get_position(), password.get_position());
  });
}

// Overwrites all entries with the model's text, under `filling_` so that nothing is reported back
// as an edit.
void RegistrarConfigView::fillFields() {
  filling_ = true;
  for (TxtField field : kTxtFields) entry(field).set_text(model_.text(field));
  filling_ = false;
}

void RegistrarConfigView::redraw() {
  // The first draw always goes through, as the constructor calls it before the page is mapped.
  // Later ones on a hidden page only set `stale_`, and the map handler catches up.
  if (drawn_ && !get_mapped()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  filling_ = true;
  active_.set_active(model_.active());
  secure_.set_active(model_.secure());
  useIp6_.set_active_id(std::to_string(model_.useIp6Value()));
  useIce_.set_active(model_.useIce());
  useTurn_.set_active(model_.useTurn());
  filling_ = false;
  // A certificate counts only while the secure switch is on: with a path set but the switch off,
  // the line is greyed out, the tooltip is empty and the delete button is hidden.
  const bool withCertificate = model_.secure() && !model_.certificatePath().empty();
  certificateLine_.set_sensitive(model_.secure());
  certificate_.set_tooltip_text(withCertificate ? helper::tooltipText(model_.certificatePath()) : "");
  certificateDelete_.set_visible(withCertificate);
  drawPasswordReveal(entry(TxtField::password), reveal_, model_.passwordHidden(), model_.revealAllowed());
  entry(TxtField::additionalDns).set_visible(model_.showAdditionalDns());
  label(TxtField::additionalDns).set_visible(model_.showAdditionalDns());
  circleLine_.set_sensitive(model_.active());
}
