/*
 * Builds a page of message cards, a tab for each box the model reports, and keeps it in step with
 * that model. Changes arrive at redraw(), which refills the card lists in place, or has
 * buildTabs() start over when the set of tabs no longer fits. The cards call back through
 * actions() to get their buttons, whose kind the model chooses and whose clicks go back to it.
 * While the page is unmapped, redraw() just marks it stale, and the next map signal catches up.
 * Pages refer to the lists, so they have to go before the lists do.
 */
#include "views/voicemail/voicemail_widget_view.h"

#include <gtkmm/drawingarea.h>
#include <glibmm/main.h>
#include <gtkmm/overlay.h>

#include "l10n/s.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/elements/helper_views.h"
#include "views/elements/lottie_frames.h"
#include "views/widget_names.h"

namespace {

using State = voicemail::VoicemailWidgetViewState;

// Null for an entry that holds something other than a JSON object. firstAction() passes that null
// on to the model, while secondAction() gives up on it.
const Json* recordOf(const CardEntry& entry) {
  const auto* record = std::get_if<Json>(&entry);
  return record && record->is_object() ? record : nullptr;
}

// The download icon: our vector animation at the model's position (the
// arrow drops in, the ring follows the download, a tick at the end), drawn
// while the download runs.
class DownloadIcon : public Gtk::DrawingArea {
 public:
  static constexpr const char* kAsset = "animated_icons/68382-download-icon.json";
  DownloadIcon(State& model, std::string key) : model_(model), key_(std::move(key)), frames_(kAsset, std::nullopt, 60, 60) {
    set_size_request(60, 60);
    // Polls the animation every 50 ms, about 20 frames a second; returning true keeps the timer
    // alive.
    tick_ = Glib::signal_timeout().connect(
        [this] {
          queue_draw();
          return true;
        },
        50);
  }
  // The timer's lambda holds a bare `this`, so it must be cut before the widget is gone.
  ~DownloadIcon() override { tick_.disconnect(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Looked up afresh on each draw, because the animation may not exist yet or any more; without
    // one the first frame is painted.
    const auto* animation = model_.animation(key_);
    frames_.paint(cr, animation ? animation->value() : 0.0, get_allocated_width(), get_allocated_height());
    return true;
  }

 private:
  State& model_;
  std::string key_;
  elements::LottieFrames frames_;
  sigc::connection tick_;
};

std::string mainPageVmbTab() {
  auto* page = MyHomePageState::current();
  return page && page->vmbTab() ? *page->vmbTab() : std::string();
}

}  // namespace

// The order of the members in the header matters here: ownContext_ is built first, context_ then
// refers to it, and model_ takes context_.
VoicemailWidgetView::VoicemailWidgetView()
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      ownContext_(std::make_unique<NavigatorContext>(navigatorKey())),
      context_(*ownContext_),
      model_(context_, mainPageVmbTab()) {
  build();
}

// ownContext_ stays null on this path, so the map handlers in build() leave the mounted state of
// the caller's context alone. The context must outlive the view.
VoicemailWidgetView::VoicemailWidgetView(ViewContext& context, std::string preselectedCallNumber,
                                         GoToContactPage goToContactPage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      context_(context),
      model_(context_, std::move(preselectedCallNumber)),
      goToContactPage_(std::move(goToContactPage)) {
  build();
}

// The idle callback and the model's listener both hold `this`. They are cut before close(), so
// that nothing close() may set off can reach redraw() on a view being torn down.
VoicemailWidgetView::~VoicemailWidgetView() {
  afterFrame_.disconnect();
  model_.deregister({this});
  model_.close();
  // The pages use the lists: they go first.
  if (tabPage_) remove(*tabPage_);
}

// The listener is registered before start(), so a change announced during start() already reaches
// redraw(). buildTabs() copes with that, as it first removes whatever tabs exist.
void VoicemailWidgetView::build() {
  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (ownContext_) ownContext_->setMounted(true);
    if (stale_) redraw();
  });
  signal_unmap().connect([this] {
    if (ownContext_) ownContext_->setMounted(false);
  });
  model_.start();
  buildTabs();
  show_all();
  redraw();
}

// The player and the playing id are a snapshot taken when a page is built; redraw() passes later
// values on with setPlayer(). The two button callbacks ask the model each time they are called.
CardActions VoicemailWidgetView::actions() {
  CardActions actions;
  actions.firstPrimaryAction = [this](const CardEntry& entry, int index) { return firstAction(entry, index); };
  actions.secondPrimaryAction = [this](const CardEntry& entry, int index) { return secondAction(entry, index); };
  actions.showCallAction = true;
  actions.goToContactPage = goToContactPage_;
  actions.player = model_.player();
  actions.playingId = model_.currentlyPlaying();
  return actions;
}

std::unique_ptr<Gtk::Widget> VoicemailWidgetView::firstAction(const CardEntry& entry, int index) {
  const Json* record = recordOf(entry);
  // The model has to answer none for a null record, since the record is dereferenced below for the
  // other kinds.
  const auto kind = model_.firstAction(record);
  if (kind == State::FirstAction::none) return nullptr;
  const std::string i = std::to_string(index);
  // The click handler outlives this call, so it takes a copy of the message and not the pointer
  // into the entry.
  const Json target = *record;
  if (kind == State::FirstAction::stop) {
    auto button = cardIconButton("media-playback-stop-symbolic", "cards.stop_" + i, S::current().voicemailStop());
    button->get_style_context()->add_class("destructive-action");
    button->signal_clicked().connect([this] { model_.stop(); });
    return button;
  }
  auto button = cardIconButton("user-trash-symbolic", "cards.delete_" + i, S::current().deleteLabel());
  // A message already being removed keeps its button, dimmed and with no handler, so a second
  // click cannot start another delete.
  if (kind == State::FirstAction::removing) {
    button->set_opacity(0.4);
    button->set_sensitive(false);
  } else {
    button->signal_clicked().connect([this, target] {
      auto deleting = model_.deleteMessage(target);
      deleting.ignoreError();
    });
  }
  return button;
}

std::unique_ptr<Gtk::Widget> VoicemailWidgetView::secondAction(const CardEntry& entry, int index) {
  const Json* record = recordOf(entry);
  if (!record) return nullptr;
  const std::string i = std::to_string(index);
  const Json target = *record;
  switch (model_.secondAction(*record)) {
    case State::SecondAction::download: {
      // Without box and id the PBX cannot name the message.
      if (State::textOf(*record, "id").empty() || State::textOf(*record, "boxid").empty()) return nullptr;
      auto button = cardIconButton("folder-download-symbolic", "cards.download_" + i, S::current().voicemailDownload());
      button->signal_clicked().connect([this, target] { model_.download(target); });
      return button;
    }
    case State::SecondAction::downloading: {
      auto overlay = std::make_unique<Gtk::Overlay>();
      // Opacity 0 hides the button but keeps its space in the layout, which hide() would give up;
      // the animated icon is drawn above it.
      auto* under = Gtk::manage(cardIconButton("folder-download-symbolic", "cards.downloading_" + i, S::current().voicemailDownload()).release());
      under->set_opacity(0);
      under->set_sensitive(false);
      overlay->add(*under);
      // Keyed by the message and not by its index, so the icon still follows its own download when
      // cards move up or down.
      auto* icon = Gtk::manage(new DownloadIcon(model_, feature_handling::VoicemailDownloadManager::msgIdentifier(*record)));
      overlay->add_overlay(*icon);
      overlay->show_all();
      return overlay;
    }
    case State::SecondAction::pause: {
      auto button = cardIconButton("media-playback-pause-symbolic", "cards.pause_" + i, S::current().voicemailPause());
      button->signal_clicked().connect([this] { model_.pause(); });
      return button;
    }
    case State::SecondAction::play:
    default: {
      auto button = cardIconButton("media-playback-start-symbolic", "cards.play_" + i, S::current().voicemailPlay());
      button->signal_clicked().connect([this, target] {
        auto playing = model_.play(target);
        playing.ignoreError();
      });
      return button;
    }
  }
}

// Can be called repeatedly. The old tab page is removed before the lists are cleared, because its
// pages refer to them; pages_ and ownBox_ point to widgets that page held, so they are reset too.
void VoicemailWidgetView::buildTabs() {
  if (tabPage_) {
    remove(*tabPage_);
    tabPage_ = nullptr;
  }
  pages_.clear();
  lists_.clear();
  ownBox_ = nullptr;
  std::vector<Gtk::Widget*> views;
  const auto& boxes = model_.boxes();
  for (std::size_t tab = 0; tab < boxes.size(); ++tab) {
    // Each list sits behind a unique_ptr, so the reference its page keeps stays valid when the
    // vector grows.
    lists_.push_back(std::make_unique<CardviewList>(CardlistType::voicemail));
    lists_.back()->initState();
    auto* page = new CardListView(context_, *lists_.back(), actions(), "voicemail.tab" + std::to_string(tab));
    pages_.push_back(page);
    views.push_back(page);
  }
  // Remembered for redraw(), which compares them with the model's current values to decide on a
  // rebuild.
  builtFor_ = model_.tabController();
  builtTitles_ = model_.titles();
  tabPage_ = elements::buildComboBoxTabWidget(
      builtFor_, [this] { model_.selectTab(builtFor_ ? builtFor_->index() : 0); }, views, builtTitles_,
      [this](int) -> std::vector<Gtk::Widget*> {
        ownBox_ = Gtk::manage(new Gtk::Button());
        nameWidget(*ownBox_, "voicemail.own_box");
        ownBox_->set_relief(Gtk::RELIEF_NONE);
        ownBox_->set_image_from_icon_name("call-voicemail-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
        ownBox_->signal_clicked().connect([this] {
          auto toggling = model_.toggleOwnBox();
          toggling.ignoreError();
        });
        updateOwnBox();
        return {ownBox_};
      });
  pack_start(*tabPage_, Gtk::PACK_EXPAND_WIDGET);
  tabPage_->show_all();
  // Repeated after show_all(), so the switch ends up as the model wants it.
  updateOwnBox();
}

// no_show_all goes along with the visibility, otherwise a show_all() on a parent would bring a
// hidden switch back. personalBoxActive() is dereferenced after the early return, so it must hold
// a value whenever the switch is shown.
void VoicemailWidgetView::updateOwnBox() {
  if (!ownBox_) return;
  ownBox_->set_visible(model_.ownBoxSwitchShown());
  ownBox_->set_no_show_all(!model_.ownBoxSwitchShown());
  if (!model_.ownBoxSwitchShown()) return;
  const bool active = *model_.personalBoxActive();
  ownBox_->set_opacity(active ? 1.0 : 0.5);
  setIconButtonText(*ownBox_, context_.texts().toolipStateVmB(active));
}

void VoicemailWidgetView::redraw() {
  // The first pass goes through even when unmapped, so the page has its content before it appears;
  // later ones wait for the map signal.
  if (!get_mapped() && drawn_) {
    // The cards let go of a player that is going even while not shown.
    for (auto* page : pages_) page->setPlayer(model_.player(), model_.currentlyPlaying());
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  // New messages alone don't rebuild. Two lists against three boxes do, as does another controller
  // or a changed title.
  if (model_.tabController() != builtFor_ || model_.titles() != builtTitles_ ||
      lists_.size() != model_.boxes().size()) {
    buildTabs();
  }
  const auto& boxes = model_.boxes();
  for (std::size_t tab = 0; tab < boxes.size() && tab < lists_.size(); ++tab) {
    auto toEntries = [](const std::vector<Json>& records) { return std::vector<CardEntry>(records.begin(), records.end()); };
    pages_[tab]->setPlayer(model_.player(), model_.currentlyPlaying());
    lists_[tab]->setEntries(toEntries(boxes[tab].newMessages), toEntries(boxes[tab].oldMessages));
  }
  updateOwnBox();
  // Runs once when the main loop is idle. Further redraws before then find it connected and add no
  // second one; returning false ends the connection.
  if (!afterFrame_.connected()) {
    afterFrame_ = Glib::signal_idle().connect([this] {
      model_.takeUpdateError();
      return false;
    });
  }
}
