/*
 * Builds the setup form and keeps it in step with its SetupPageModel. Edits, selection moves and
 * clicks go to the model; its events come back through one callback that refills the entries when
 * the fields changed and then redraws the rest. While the page is unmapped a redraw is only noted
 * and made up for on the next map. filling_ keeps text written by the view from returning to the
 * model as typing.
 */
#include "views/setup/setup_page_view.h"

#include <glibmm/main.h>
#include <gtkmm/image.h>

#include "helper/file_helper.h"
#include "l10n/s.h"
#include "provisioning/settings_merge.h"
#include "views/elements/label_fit.h"
#include "views/setup/setup_fields.h"
#include "views/widget_names.h"

SetupPagePlatform SetupPagePlatform::desktop() {
  SetupPagePlatform platform;
  platform.chooseDirectory = [](std::function<void(std::optional<std::string>)> done) {
    selectDirectory(std::move(done));
  };
  platform.importConfig = [] { return importConfigFromChosenFile(); };
  platform.collectLogs = [] { return LogCentral::instance().collectShareableLogFiles(); };
  return platform;
}

// context_ is declared before model_ and so exists when the model is built on it. The model's
// closing callback ignores its flag and pops the route.
SetupPageView::SetupPageView(SetupPagePlatform platform)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), model_(context_, std::move(platform), [](bool) {
        // Closed by its route: the main page goes on when "/setup" has gone.
        navigatorKey().pop();
      }) {
  const S& texts = context_.texts();
  nameWidget(*this, "setup.page");
  nameWidget(title_, "setup.title");
  nameWidget(errorBox_, "setup.error");
  nameWidget(errorText_, "setup.error_text");
  nameWidget(saveLogs_, "setup.save_logs");
  nameWidget(username_, "setup.username");
  nameWidget(password_, "setup.password");
  nameWidget(reveal_, "setup.reveal");
  nameWidget(importXml_, "setup.import_xml");
  nameWidget(submit_, "setup.submit");
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(8);
  set_margin_bottom(8);

  title_.set_text(texts.setupPageTitle());
  title_.set_xalign(0);
  title_.get_style_context()->add_class("title");
  pack_start(title_, Gtk::PACK_SHRINK);

  elements::wrapAnywhere(errorText_);
  errorText_.set_xalign(0);
  errorBox_.get_style_context()->add_class("error");
  // The theme's error colour, its text in the colour for text on error.
  errorBox_.get_style_context()->add_class("error-box");
  errorBox_.pack_start(errorText_, Gtk::PACK_SHRINK);
  saveLogs_.set_label(texts.saveLogsButton());
  saveLogs_.set_relief(Gtk::RELIEF_NONE);
  errorBox_.pack_start(saveLogs_, Gtk::PACK_SHRINK);
  pack_start(errorBox_, Gtk::PACK_SHRINK);

  username_.set_placeholder_text(texts.sipUsername());
  username_.set_tooltip_text(texts.sipUsername());
  nameWidget(usernameLabel_, "setup.username_label");
  labelField(usernameLabel_, username_, texts.sipUsername());
  pack_start(usernameLabel_, Gtk::PACK_SHRINK);
  pack_start(username_, Gtk::PACK_SHRINK);

  password_.set_placeholder_text(texts.password());
  password_.set_tooltip_text(texts.password());
  passwordRow_.pack_start(password_, Gtk::PACK_EXPAND_WIDGET);
  reveal_.set_relief(Gtk::RELIEF_NONE);
  passwordRow_.pack_start(reveal_, Gtk::PACK_SHRINK);
  nameWidget(passwordLabel_, "setup.password_label");
  labelField(passwordLabel_, password_, texts.password());
  pack_start(passwordLabel_, Gtk::PACK_SHRINK);
  pack_start(passwordRow_, Gtk::PACK_SHRINK);

  // The empty box takes the spare height and so pushes the bottom row to the lower edge.
  Gtk::Box* spacer = Gtk::manage(new Gtk::Box());
  pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
  importXml_.set_label(texts.importXml());
  importXml_.set_relief(Gtk::RELIEF_NONE);
  bottom_.pack_start(importXml_, Gtk::PACK_SHRINK);
  submit_.set_image_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  setIconButtonText(submit_, texts.startProvisioning());
  submit_.get_style_context()->add_class("circular");
  bottom_.pack_end(submit_, Gtk::PACK_SHRINK);
  pack_start(bottom_, Gtk::PACK_SHRINK);

  username_.signal_changed().connect([this] {
    if (!filling_) model_.usernameEdited(username_.get_text());
  });
  password_.signal_changed().connect([this] {
    if (filling_) return;
    model_.passwordEdited(password_.get_text());
    passwordSelection();
  });
  // The cursor and the other end of the selection are separate properties, and either can move
  // alone, so both are watched.
  password_.property_cursor_position().signal_changed().connect([this] { passwordSelection(); });
  password_.property_selection_bound().signal_changed().connect([this] { passwordSelection(); });
  username_.signal_activate().connect([this] { password_.grab_focus(); });
  password_.signal_activate().connect([this] { (void)model_.nextPressed(); });
  reveal_.signal_clicked().connect([this] { model_.togglePasswordHidden(); });
  submit_.signal_clicked().connect([this] { model_.submit(); });
  importXml_.signal_clicked().connect([this] { (void)model_.importXml(); });
  saveLogs_.signal_clicked().connect([this] { (void)model_.saveLogs(); });
  ignoreBackActions(*this);

  // The entries are rewritten only for a fields event, which leaves the text and cursor alone on
  // other changes; one redraw then serves the whole batch.
  model_.registerCallback({this}, [this](const std::vector<SetupEvent>& events) {
    for (const auto& e : events) {
      if (e.change == SetupChange::fields) fillFields();
    }
    redraw();
  });
  // Runs each time the page appears: it catches up on a skipped redraw, but gives the focus only
  // the first time, so a return to the page does not move the user's cursor.
  signal_map().connect([this] {
    if (stale_) redraw();
    // A new user types at once: the first empty field has the focus.
    if (focusGiven_) return;
    focusGiven_ = true;
    // Waits until the main loop is idle, after the mapping is finished. Returning false makes it
    // run once; the connection is kept so that the destructor can cancel it.
    firstFocus_ = Glib::signal_idle().connect([this] {
      focusFirstEmptyField();
      return false;
    });
  });
  show_all();
  // Comes after show_all, which would otherwise show the error box and log button again after
  // redraw had hidden them.
  fillFields();
  redraw();
}

// Tries the user name, then the password, and skips a field that is filled or insensitive. With a
// user name present and no password, the password gets the focus; with both filled it stays where
// it is.
void SetupPageView::focusFirstEmptyField() {
  for (Gtk::Entry* field : {&username_, &password_}) {
    if (field->get_text().empty() && field->is_sensitive()) {
      field->grab_focus();
      return;
    }
  }
}

SetupPageView::~SetupPageView() {
  // The idle handler and the model's callback both hold this, so both are cut before the members
  // go.
  firstFocus_.disconnect();
  context_.setMounted(false);
  model_.deregister({this});
}

void SetupPageView::fillFields() {
  // set_text emits the changed signal and moves the cursor; the flag keeps the handlers from
  // reporting either to the model as the user's doing.
  filling_ = true;
  username_.set_text(model_.username());
  password_.set_text(model_.password());
  filling_ = false;
}

void SetupPageView::passwordSelection() {
  if (filling_) return;
  int start = 0;
  int end = 0;
  // Without a selection both ends are the cursor position: a cursor after the third character
  // gives 3, 3, while characters two to four marked give 1, 4.
  if (!password_.get_selection_bounds(start, end)) start = end = password_.get_position();
  model_.passwordSelectionChanged(start, end);
}

void SetupPageView::redraw() {
  // The first draw goes through although the page is not mapped yet, so it has its right state
  // from the start. Later ones wait for the map handler, which sees stale_.
  if (drawn_ && !get_mapped()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  const auto& error = model_.error();
  errorBox_.set_visible(error.has_value());
  errorText_.set_text(error.value_or(""));
  saveLogs_.set_visible(model_.offerLogSaving());
  drawPasswordReveal(password_, reveal_, model_.passwordHidden(), model_.revealAllowed());
  submit_.set_sensitive(model_.canSubmit());
  auto style = submit_.get_style_context();
  // Being clickable and being highlighted are separate answers of the model, so the button can be
  // one without the other.
  if (model_.credentialsComplete()) {
    style->add_class("suggested-action");
  } else {
    style->remove_class("suggested-action");
  }
}
