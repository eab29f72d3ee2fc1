/*
 * Lays out a headset switch and a framed pair of ringtone radio lines, each with a preview button,
 * over an audio settings model. Input goes from the controls' signals to the model, and redraw
 * copies the model's state back into the controls. Both directions share filling_, which mutes the
 * switch and radio handlers while redraw runs. The radio buttons form one group, so activating one
 * clears the other.
 */
#include "views/audio_setup/audio_setup_view.h"

#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/widget_names.h"

AudioSetupView::AudioSetupView(AudioSetupPlatform platform) : model_(context_, std::move(platform)) {
  const S& texts = context_.texts();
  elements::buildSettingsPage(*this, list_, title_, "audio", texts.audioSetupPageTitle());

  elements::addSettingsRow(list_, texts.ignoreHidEventsTitle(), texts.ignoreHidEventsDescription(), ignoreHid_,
                           "audio.ignore_hid_events");
  ignoreHid_.property_active().signal_changed().connect([this] {
    if (!filling_) (void)model_.setIgnoreHidEvents(ignoreHid_.get_active());
  });

  nameWidget(ringtones_, "audio.ringtone_settings");
  ringtones_.set_label(texts.RingtoneSettings());
  ringtones_.set_margin_top(16);
  ringtoneList_.set_border_width(8);
  ringtones_.add(ringtoneList_);
  // Must be done before redraw runs: it activates only the chosen radio and relies on the group to
  // clear the other.
  user_.join_group(standard_);
  ringtoneList_.pack_start(ringtoneLine(standard_, playStandard_, texts.RingtoneDefault(), "audio.ringtone_default"),
                           Gtk::PACK_SHRINK);
  ringtoneList_.pack_start(ringtoneLine(user_, playUser_, texts.RingtoneUser(), "audio.ringtone_user"),
                           Gtk::PACK_SHRINK);
  nameWidget(add_, "audio.ringtone_add");
  add_.set_label(texts.RingtoneAdd());
  add_.set_halign(Gtk::ALIGN_START);
  ringtoneList_.pack_start(add_, Gtk::PACK_SHRINK);
  list_.pack_start(ringtones_, Gtk::PACK_SHRINK);

  // A radio line reports both its activation and the other's deactivation:
  // only the one that became active counts.
  standard_.signal_toggled().connect([this] {
    if (!filling_ && standard_.get_active()) (void)model_.chooseRingtone(Ringtone::standard);
  });
  user_.signal_toggled().connect([this] {
    if (!filling_ && user_.get_active()) (void)model_.chooseRingtone(Ringtone::usertone);
  });
  // The flag names the line: true is the standard ringtone, false the user's own. playEnabled in
  // redraw takes the same flag.
  playStandard_.signal_clicked().connect([this] { (void)model_.playPreview(true); });
  playUser_.signal_clicked().connect([this] { (void)model_.playPreview(false); });
  add_.signal_clicked().connect([this] { model_.addRingtone(); });

  // The key {this} given here is the one the destructor deregisters.
  elements::redrawWhileMapped(*this, model_, {this}, [this] { redraw(); });
  show_all();
  redraw();
}

AudioSetupView::~AudioSetupView() {
  context_.setMounted(false);
  model_.deregister({this});
}

// Packs a radio button and its preview button into one row. Only the row box is managed and goes
// with its container; both buttons are members of the view. The preview button's name is derived
// from the radio's: "audio.ringtone_user" gives "audio.ringtone_user.play".
Gtk::Box& AudioSetupView::ringtoneLine(Gtk::RadioButton& radio, Gtk::Button& play, const std::string& text,
                                       const std::string& name) {
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  nameWidget(radio, name);
  radio.set_label(text);
  line->pack_start(radio, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(play, name + ".play");
  play.set_image_from_icon_name("media-playback-start-symbolic");
  play.set_relief(Gtk::RELIEF_NONE);
  // The button shows only an icon, so it borrows the radio's label as its text.
  setIconButtonText(play, text);
  line->pack_end(play, Gtk::PACK_SHRINK);
  return *line;
}

void AudioSetupView::redraw() {
  // set_active emits its signals before it returns, so the flag has to stay set until the last
  // control is filled. Otherwise a redraw would store the model's own values again.
  filling_ = true;
  const bool loaded = model_.loaded();
  ignoreHid_.set_active(model_.ignoreHidEvents());
  ignoreHid_.set_sensitive(loaded);
  (model_.ringtone() == Ringtone::usertone ? user_ : standard_).set_active(true);
  standard_.set_sensitive(loaded);
  // The user's line follows its own condition from the model instead of loaded, so it can stay
  // insensitive when the standard line is enabled.
  user_.set_sensitive(model_.userLineEnabled());
  // An insensitive button takes no click and keeps the plain pointer.
  playStandard_.set_sensitive(model_.playEnabled(true));
  playUser_.set_sensitive(model_.playEnabled(false));
  add_.set_sensitive(model_.addEnabled());
  filling_ = false;
}
