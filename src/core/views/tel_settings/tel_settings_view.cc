/*
 * Builds the telephony settings page from its model and replaces the whole body when something
 * changes. Control handlers write to the model and ask for a redraw, which runs later from the
 * idle loop, so the control that is still emitting outlives its handler. redraw() makes the four
 * sections and fills the one the model names as open; the blocks of a group list come through
 * groupsBuild_. The page shares filling_: while it is true, value, expansion and focus handlers
 * return early, so setting a control is not taken for input.
 */
#include "views/tel_settings/tel_settings_view.h"

#include <atk/atk.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/expander.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/switch.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "l10n/s.h"
#include "ui/elements/fwd_titles.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/top_bar/press_button.h"
#include "views/widget_names.h"

using feature_handling::FwdType;
using telsettings::GroupLineEnd;
using telsettings::SwitchLook;

namespace {

// The tiles stand in this order from top to bottom, whatever the order of the enum's values.
constexpr std::array<FwdType, 3> kTileOrder{FwdType::immediate, FwdType::busy, FwdType::timeout};

const char* fwdIcon(FwdType type) {
  switch (type) {
    case FwdType::busy: return "call-start-symbolic";
    case FwdType::immediate: return "mail-forward-symbolic";
    case FwdType::timeout: return "call-missed-symbolic";
  }
  // Reached by a value outside the three cases; without it the function could end with no return
  // value.
  return "call-start-symbolic";
}

// The label is managed: the container it is packed into destroys it, so the reference must not be
// kept beyond the body it is shown in.
Gtk::Label& rowLabel(const std::string& text) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  elements::wrapAnywhere(*label);
  return *label;
}

// A line: `start` takes the free width, `end` sits at the right. A label
// at the start names the switch or drop-down at the end.
Gtk::Box& line(Gtk::Box& box, Gtk::Widget& start, Gtk::Widget& end) {
  auto* label = dynamic_cast<Gtk::Label*>(&start);
  // The casts pick the pairs that belong together. An entry or press button at the start, or a
  // lock at the end, gives a plain row with no tie.
  if (label && (dynamic_cast<Gtk::Switch*>(&end) || dynamic_cast<Gtk::ComboBox*>(&end))) tieLabel(*label, end);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->pack_start(start, Gtk::PACK_EXPAND_WIDGET);
  // A row grows with a label that wraps; uncentred, the control at the end would be stretched to
  // the full height of the row.
  end.set_valign(Gtk::ALIGN_CENTER);
  row->pack_end(end, Gtk::PACK_SHRINK);
  box.pack_start(*row, Gtk::PACK_SHRINK);
  return *row;
}

}  // namespace

// Gives none when there is no current main page state, so the caller needs no null check of its
// own.
OpenTelSection mainPageTelSection() {
  auto* page = MyHomePageState::current();
  return page ? page->telephonySubSection() : OpenTelSection::none;
}

TelSettingsView::TelSettingsView(OpenTelSection section) : model_(context_, section) {
  elements::buildSettingsPage(*this, list_, title_, "telsettings", context_.texts().telephonySettingsTitle());
  // Registered under this as the key; the destructor deregisters with the same key.
  model_.registerVoid({this}, [this] { scheduleRedraw(); });
  // A redraw that came while the page was unmapped left just the stale_ mark; showing the page
  // catches up here.
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  show_all();
  // The page may not be mapped yet, but body_ is still null, so redraw() builds instead of marking
  // itself stale.
  redraw();
}

// Silences what could still call in before the members go: idle redraws and guarded presses
// through alive_, control signals through filling_, and the group build, whose callbacks hold
// references into body_.
TelSettingsView::~TelSettingsView() {
  *alive_ = false;
  // The entries are destroyed with body_ after this destructor's own code has run; a focus signal
  // on the way must not commit a target.
  filling_ = true;
  groupsBuild_.cancel();
  context_.setMounted(false);
  model_.deregister({this});
}

// The closure holds the flag weakly. During the destructor the flag reads false, and afterwards
// lock() gives null, so the action is dropped in both cases.
std::function<void()> TelSettingsView::guarded(std::function<void()> action) {
  return [action = std::move(action), alive = std::weak_ptr<bool>(alive_)] {
    auto live = alive.lock();
    if (live && *live) action();
  };
}

// Merges requests: the first queues one idle run and the others return at once until it starts. If
// the model's notification and the handler's own call both arrive for one flip, the body is
// rebuilt once.
void TelSettingsView::scheduleRedraw() {
  if (scheduled_) return;
  scheduled_ = true;
  Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
    auto live = alive.lock();
    if (!live || !*live) return;
    // Cleared before the redraw, so a request made while it runs queues another pass instead of
    // being lost.
    scheduled_ = false;
    redraw();
  });
}

// Swaps body_ for a new one, or puts that off. While a press button is held, afterPress_ calls
// this again after the release, or after 20 ticks of 100 ms, about two seconds. While the page is
// unmapped, it sets stale_ and leaves the work to the map handler.
void TelSettingsView::redraw() {
  // A line held down keeps its button until released (a long press lasts 500 ms).
  if (afterPress_.postpones()) return;
  // The first build goes ahead unmapped, as there is no body yet. Later ones wait, and any number
  // of them end as a single rebuild when the page is shown.
  if (!get_mapped() && body_) {
    stale_ = true;
    return;
  }
  stale_ = false;
  rebuilds_++;
  model_.beginDraw();
  // A target being typed survives the rebuild, with the focus.
  std::optional<std::pair<FwdType, std::string>> typing;
  int cursor = 0;
  // Must be read before the old body goes: the map holds plain pointers to entries that the body's
  // widgets own.
  for (auto& [type, entry] : fwdEntries_) {
    if (entry->has_focus()) {
      typing.emplace(type, entry->get_text());
      cursor = entry->get_position();
    }
  }
  // Raised before the old body is removed, because taking away a focused entry can emit focus
  // signals, and their handlers would commit a half-typed target.
  filling_ = true;
  fwdEntries_.clear();
  // A build of the old body's group blocks ends with it.
  groupsBuild_.cancel();
  // Measured while the old body is still in place; zero on the first build.
  const int previousHeight = body_ ? body_->get_allocated_height() : 0;
  if (body_) list_.remove(*body_);
  // The assignment destroys the old body and the managed widgets in it, so nothing may use
  // pointers to them from here on.
  body_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  const S& texts = context_.texts();
  section(texts.telephonySettingsIncomingCalls(), OpenTelSection::incomingCalls, "incoming");
  section(texts.telephonySettingsOutgoingCalls(), OpenTelSection::outgoingCalls, "outgoing");
  section(texts.callForwarding(), OpenTelSection::forwarding, "forwarding");
  section(texts.groups(), OpenTelSection::groupLogin, "groups");
  // With the group blocks still to come, the new body would be shorter for a while and the scroll
  // position would jump. A body that was 3000 px high keeps at least 3000 until the build's end
  // callback lifts the request.
  if (groupsBuild_.running()) body_->set_size_request(-1, previousHeight);
  list_.pack_start(*body_, Gtk::PACK_SHRINK);
  body_->show_all();
  // The text is put back if the forwarding section is still open, since just that section fills
  // fwdEntries_, and if the field is still enabled.
  if (typing) {
    auto it = fwdEntries_.find(typing->first);
    if (it != fwdEntries_.end() && it->second->get_sensitive()) {
      it->second->set_text(typing->second);
      // A plain grab_focus() would select the whole text, and the next key would replace it. The
      // cursor is set last because set_text() resets it.
      it->second->grab_focus_without_selecting();
      it->second->set_position(cursor);
    }
  }
  filling_ = false;
}

// Adds the expander of one section. A closed section stops at its title, so it costs no controls;
// its content is made by the redraw that follows its opening.
void TelSettingsView::section(const std::string& title, OpenTelSection which, const std::string& name) {
  auto* block = Gtk::manage(new Gtk::Expander());
  nameWidget(*block, "telsettings.section_" + name);
  auto* label = Gtk::manage(new Gtk::Label());
  // A title with an ampersand or an angle bracket would be invalid markup if it were not escaped.
  label->set_markup("<span size='18pt' weight='bold'>" + Glib::Markup::escape_text(title) + "</span>");
  block->set_label_widget(*label);
  const bool open = model_.openSection() == which;
  block->set_expanded(open);
  // Connected after set_expanded(), so the initial state does not come back as a user's choice.
  // The handler records the choice in the model and leaves the rebuild to the idle loop.
  block->property_expanded().signal_changed().connect([this, block, which] {
    if (filling_) return;
    model_.switchExpansion(block->get_expanded(), which);
    scheduleRedraw();
  });
  body_->pack_start(*block, Gtk::PACK_SHRINK);
  if (!open) return;
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  box->set_margin_start(16);
  box->set_margin_top(8);
  block->add(*box);
  switch (which) {
    case OpenTelSection::incomingCalls: reachability(*box); break;
    case OpenTelSection::outgoingCalls: outgoingCalls(*box); break;
    case OpenTelSection::forwarding: forwarding(*box); break;
    case OpenTelSection::groupLogin: groups(*box); break;
    case OpenTelSection::none: break;
  }
}

namespace {

// A switch named `name` showing `look`; a flip by the user runs `change`.
Gtk::Switch& makeSwitch(const std::string& name, SwitchLook look, const bool& filling,
                        std::function<void(bool)> change) {
  auto* control = Gtk::manage(new Gtk::Switch());
  nameWidget(*control, name);
  control->set_active(look.on);
  control->set_sensitive(look.enabled);
  // The flag is captured by reference and read when the signal comes, so it must outlive the
  // switch; the callers pass the view's member. The initial set_active() above runs before the
  // connection and is not reported.
  control->property_active().signal_changed().connect([control, &filling, change = std::move(change)] {
    if (!filling) change(control->get_active());
  });
  return *control;
}

// The line with a symbol option: the text as a button that tells a tap
// from a long press, a small arrow that shows or hides the option, the
// switch at its end.
void optionLine(Gtk::Box& box, const std::string& text, const std::string& name, bool optionShown,
                Gtk::Switch& control, std::function<void()> tap, std::function<void()> toggleOption) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  auto* press = Gtk::manage(new topbar::PressButton());
  nameWidget(*press, name + "_line");
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  elements::ellipsizeWithTooltip(*label);
  press->add(*label);
  press->onTap(std::move(tap));
  // Copied here, not moved, because the arrow below needs the same callback.
  press->onLongPress(toggleOption);
  row->pack_start(*press, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::manage(new Gtk::Button());
  nameWidget(*arrow, name + "_arrow");
  setIconButtonText(*arrow, optionShown ? S::current().actionHideDetails() : S::current().actionShowDetails());
  arrow->set_relief(Gtk::RELIEF_NONE);
  arrow->set_image_from_icon_name(optionShown ? "pan-up-symbolic" : "pan-down-symbolic");
  arrow->set_valign(Gtk::ALIGN_CENTER);
  // The arrow runs the callback inside its own click signal, so the callback must not destroy the
  // row at once; a redraw has to go through scheduleRedraw().
  arrow->signal_clicked().connect(std::move(toggleOption));
  row->pack_start(*arrow, Gtk::PACK_SHRINK);
  control.set_valign(Gtk::ALIGN_CENTER);
  // The text sits inside the press button, not in a label tied to the switch, so the switch gets
  // its name directly.
  nameForReaders(control, text);
  row->pack_end(control, Gtk::PACK_SHRINK);
  box.pack_start(*row, Gtk::PACK_SHRINK);
}

}  // namespace

void TelSettingsView::reachability(Gtk::Box& box) {
  const S& texts = context_.texts();
  const bool loaded = model_.loaded();
  // The flipped value is ignored, as toggleDnd() takes none. The redraw then sets the switch to
  // what the model says, even if the model reported no change.
  auto& dnd = makeSwitch("telsettings.dnd", model_.dnd(), filling_, [this](bool) {
    model_.toggleDnd();
    scheduleRedraw();
  });
  optionLine(box, texts.doNotDisturb(), "telsettings.dnd", model_.dndShowIconShown(), dnd,
             guarded([this] { model_.toggleDnd(); }), guarded([this] { model_.toggleDndShowIcon(); }));
  // The extra row exists while the option is unfolded, by a long press on the line above or by its
  // arrow.
  if (model_.dndShowIconShown()) {
    line(box, rowLabel(texts.showIcon()),
         makeSwitch("telsettings.dnd_show_icon", {model_.showQuickAccessDnd(), loaded}, filling_, [this](bool on) {
           model_.setShowQuickAccessDnd(on);
           scheduleRedraw();
         }));
  }
  line(box, rowLabel(texts.callWaiting()),
       makeSwitch("telsettings.call_waiting", model_.callWaiting(), filling_, [this](bool) {
         model_.toggleCallWaiting();
         scheduleRedraw();
       }));
  // A copy, narrowed here: the switch is enabled if the model allows it and loaded() is true as
  // well.
  SwitchLook signal = model_.signalCallWaiting();
  signal.enabled = signal.enabled && loaded;
  line(box, rowLabel(texts.signalCallWaiting()),
       makeSwitch("telsettings.signal_call_waiting", signal, filling_, [this](bool on) {
         model_.setSignalCallWaiting(on);
         scheduleRedraw();
       }));
  // The switch is disabled while ownVmbBusy() holds, so it cannot be flipped again in the
  // meantime.
  if (model_.ownVmbShown()) {
    line(box, rowLabel(texts.ownVmb()),
         makeSwitch("telsettings.own_vmb", {model_.ownVmbActive(), !model_.ownVmbBusy()}, filling_, [this](bool) {
           model_.toggleOwnVmb();
           scheduleRedraw();
         }));
  }
}

void TelSettingsView::outgoingCalls(Gtk::Box& box) {
  const S& texts = context_.texts();
  const bool loaded = model_.loaded();
  line(box, rowLabel(texts.dialWithoutCheck()),
       makeSwitch("telsettings.dial_without_check", {model_.dialWithoutCheck(), loaded}, filling_, [this](bool on) {
         model_.setDialWithoutCheck(on);
         scheduleRedraw();
       }));
  auto& anonymous = makeSwitch("telsettings.anonymous", {model_.callAnonymous(), loaded}, filling_, [this](bool on) {
    model_.setCallAnonymous(on);
    scheduleRedraw();
  });
  // The line's tap and the switch take different paths in the model: the switch passes the new
  // value, the tap passes none.
  optionLine(box, texts.callAnonymous(), "telsettings.anonymous", model_.anonymousShowIconShown(), anonymous,
             guarded([this] { model_.tapAnonymousLine(); }), guarded([this] { model_.toggleAnonymousShowIcon(); }));
  if (model_.anonymousShowIconShown()) {
    line(box, rowLabel(texts.showIcon()),
         makeSwitch("telsettings.anonymous_show_icon", {model_.showQuickAccessAnonymous(), loaded}, filling_,
                    [this](bool on) {
                      model_.setShowQuickAccessAnonymous(on);
                      scheduleRedraw();
                    }));
  }
  auto* keys = Gtk::manage(new Gtk::ComboBoxText());
  nameWidget(*keys, "telsettings.call_start_key");
  keys->append("", "---");
  const telsettings::CallStartKeys offered = model_.callStartKeys();
  // Each key is both id and text, so the id read back in the handler is the key itself.
  for (const auto& key : offered.keys) keys->append(key, key);
  keys->set_active_id(offered.current);
  keys->set_sensitive(loaded);
  // Connected after set_active_id(), so showing the current key does not choose it again.
  keys->signal_changed().connect([this, keys] {
    if (filling_) return;
    model_.chooseCallStartKey(keys->get_active_id());
    scheduleRedraw();
  });
  line(box, rowLabel(texts.keyToDialMarkedNumber()), *keys);
}

void TelSettingsView::forwarding(Gtk::Box& box) {
  const S& texts = context_.texts();
  line(box, rowLabel(texts.showIcon()),
       makeSwitch("telsettings.fwd_show_icon", {model_.showQuickAccessFwd(), model_.loaded()}, filling_,
                  [this](bool on) {
                    model_.setShowQuickAccessFwd(on);
                    scheduleRedraw();
                  }));
  auto* info = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* infoIcon = Gtk::manage(new Gtk::Image());
  infoIcon->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_BUTTON);
  // The mark of the note beside it: its words, not the toolkit's English
  // "Information"; readers skip it as it repeats the note.
  nameForReaders(*infoIcon, texts.infoApplyFwdTarget());
  atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(infoIcon->gobj())), ATK_ROLE_REDUNDANT_OBJECT);
  info->pack_start(*infoIcon, Gtk::PACK_SHRINK);
  auto& infoText = rowLabel(texts.infoApplyFwdTarget());
  nameWidget(infoText, "telsettings.fwd_info");
  elements::ellipsizeWithTooltip(infoText, 2);
  info->pack_start(infoText, Gtk::PACK_EXPAND_WIDGET);
  box.pack_start(*info, Gtk::PACK_SHRINK);

  // One frame per forwarding type: icon and title, then the target field with its switch. The
  // three tiles differ in the type their handlers capture.
  for (FwdType type : kTileOrder) {
    const std::string name(feature_handling::fwdTypeName(type));
    const telsettings::FwdTileLook look = model_.fwdTile(type);
    auto* tile = Gtk::manage(new Gtk::Frame());
    nameWidget(*tile, "telsettings.fwd_tile_" + name);
    auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    inner->set_margin_start(8);
    inner->set_margin_end(8);
    inner->set_margin_top(8);
    inner->set_margin_bottom(8);
    auto* title = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(fwdIcon(type), Gtk::ICON_SIZE_BUTTON);
    title->pack_start(*icon, Gtk::PACK_SHRINK);
    auto& titleLabel = rowLabel(fwdTitle(type, texts));
    title->pack_start(titleLabel, Gtk::PACK_EXPAND_WIDGET);
    inner->pack_start(*title, Gtk::PACK_SHRINK);

    auto* entry = Gtk::manage(new Gtk::Entry());
    nameWidget(*entry, "telsettings.fwd_target_" + name);
    // Its label above says what it holds, once (no placeholder, no hint below).
    auto* entryLabel = Gtk::manage(new Gtk::Label());
    labelField(*entryLabel, *entry, texts.callForwardingTarget());
    // Three such fields: each is read with its forwarding.
    nameField(*entry, fwdTitle(type, texts) + ": " + texts.callForwardingTarget());
    inner->pack_start(*entryLabel, Gtk::PACK_SHRINK);
    entry->set_text(model_.fwdTarget(type));
    entry->set_sensitive(look.fieldEnabled);
    entry->signal_activate().connect([this, entry, type] {
      if (filling_) return;
      // No redraw is requested here: the field already shows the text, and a change the model
      // reports schedules one by itself.
      model_.commitFwdTarget(type, entry->get_text());
    });
    // Focus loss: another control of the window took it (is-focus), or the
    // window lost it (focus-out); the model sends a change once.
    entry->signal_focus_out_event().connect(
        [this, entry, type](GdkEventFocus*) {
          if (!filling_) model_.commitFwdTarget(type, entry->get_text());
          // False passes the event on. This handler is connected ahead of the default one, and the
          // entry's own focus handling must still run.
          return false;
        },
        false);
    entry->property_is_focus().signal_changed().connect([this, entry, type] {
      // The property changes on gaining and on losing the focus; the second test lets just the
      // loss commit.
      if (!filling_ && !entry->property_is_focus()) model_.commitFwdTarget(type, entry->get_text());
    });
    // Lets redraw() find the field being typed in. The pointer is good until the body is replaced,
    // and the map is cleared before that.
    fwdEntries_[type] = entry;
    // The field's present text goes along with the flip, so a target just typed counts even if it
    // has not been committed yet.
    auto& toggle = makeSwitch("telsettings.fwd_" + name, look.toggle, filling_, [this, entry, type](bool on) {
      model_.switchFwd(type, on, entry->get_text());
      scheduleRedraw();
    });
    // The tile's title says which forwarding the switch turns on.
    tieLabel(titleLabel, toggle);
    // The start is an entry here, which line() does not tie to the switch; hence the tie made by
    // hand above.
    line(*inner, *entry, toggle);
    tile->add(*inner);
    box.pack_start(*tile, Gtk::PACK_SHRINK);
  }
}

void TelSettingsView::groups(Gtk::Box& box) {
  // GtkBox walks its list of children to append one: the blocks of a large
  // PBX's groups go into boxes of a hundred (10,000 blocks in one box took
  // 9 s to build, in such boxes 2.7 s), one box per turn of the loop (5,000
  // blocks in one turn held the window 1.6 s).
  constexpr std::size_t kBlocksPerBox = 100;
  // A snapshot shared by the pieces: they run over several turns of the loop, and their indexes
  // must keep meaning the same blocks throughout.
  auto blocks = std::make_shared<const std::vector<telsettings::GroupBlock>>(model_.groupBlocks());
  const auto expanded = model_.expandedGroup();
  const std::size_t leftOut = model_.groupsLeftOut();
  // The callbacks keep a reference to box, which lives inside body_. The build must therefore be
  // cancelled before the body goes, as redraw() and the destructor do.
  groupsBuild_.start(
      blocks->size(), kBlocksPerBox,
      [this, &box, blocks, expanded](std::size_t from, std::size_t to) {
        // A piece run from the loop finds the flag false, one run within redraw() finds it true.
        // Putting back the earlier value, not plain false, keeps redraw()'s own guard up.
        const bool filling = std::exchange(filling_, true);
        auto* piece = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, box.get_spacing()));
        // The end is exclusive: 250 blocks come as 0 to 100, 100 to 200 and 200 to 250. At most
        // the block whose index matches the expanded group is filled.
        for (std::size_t i = from; i < to; i++) groupBlock(*piece, (*blocks)[i], expanded == (*blocks)[i].index);
        box.pack_start(*piece, Gtk::PACK_SHRINK);
        // A piece added after redraw() has called show_all() on the body would otherwise stay
        // hidden.
        piece->show_all();
        filling_ = filling;
      },
      [this, &box, leftOut] {
        // The body keeps the height it had while the build runs: the page
        // stays where it was scrolled to.
        body_->set_size_request(-1, -1);
        if (leftOut == 0) return;
        auto* note = Gtk::manage(new Gtk::Label(context_.texts().groupsLeftOut(static_cast<std::int64_t>(leftOut))));
        note->set_line_wrap(true);
        note->set_xalign(0);
        note->get_style_context()->add_class("dim-label");
        nameWidget(*note, "telsettings.groups_left_out");
        box.pack_start(*note, Gtk::PACK_SHRINK);
        note->show();
      });
}

// A closed group is just an expander with its heading, which keeps long lists cheap; the lines are
// made for an open one.
void TelSettingsView::groupBlock(Gtk::Box& box, const telsettings::GroupBlock& group, bool open) {
  const S& texts = context_.texts();
  const std::string name = "telsettings.group_" + group.grpId;
  auto* block = Gtk::manage(new Gtk::Expander());
  // The PBX's name of the group, of any length.
  auto* heading = Gtk::manage(new Gtk::Label(group.title));
  elements::ellipsizeWithTooltip(*heading);
  block->set_label_widget(*heading);
  nameWidget(*block, name);
  block->set_expanded(open);
  // The index is copied because group belongs to the build's snapshot, which may go while the
  // block and its handler live on.
  block->property_expanded().signal_changed().connect([this, block, index = group.index] {
    if (filling_) return;
    model_.switchGroupExpansion(block->get_expanded(), index);
    scheduleRedraw();
  });
  box.pack_start(*block, Gtk::PACK_SHRINK);
  if (!open) return;
  auto* inner = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
  inner->set_margin_start(16);
  block->add(*inner);
  if (group.hasShowIcon) {
    line(*inner, rowLabel(texts.showIcon()),
         makeSwitch(name + "_show_icon", {group.showIcon, model_.loaded()}, filling_,
                    [this, index = group.index](bool on) {
                      model_.setGroupShowIcon(index, on);
                      scheduleRedraw();
                    }));
  }
  // Incoming comes first, then outgoing. For a group id of 7 the names are telsettings.group_7_in
  // and telsettings.group_7_out, with _line added for the press button and _lock for a lock.
  for (bool incoming : {true, false}) {
    const telsettings::GroupLineLook& look = incoming ? group.incoming : group.outgoing;
    const std::string lineName = name + (incoming ? "_in" : "_out");
    auto* press = Gtk::manage(new topbar::PressButton());
    nameWidget(*press, lineName + "_line");
    auto& label = rowLabel(incoming ? texts.groupIncomingTitle() : texts.groupOutgoingTitle());
    press->add(label);
    // Connected whatever stands at the end of the line, so tapGroupLine() is called for locked
    // lines too.
    press->onTap(guarded([this, grpId = group.grpId, incoming] { model_.tapGroupLine(grpId, incoming); }));
    Gtk::Widget* end = nullptr;
    // A switch for toggle, otherwise a lock that takes no input: green for greenLock, dimmed for
    // any other value.
    if (look.end == GroupLineEnd::toggle) {
      end = &makeSwitch(lineName, look.toggle, filling_, [this, grpId = group.grpId, incoming](bool on) {
        model_.switchGroup(grpId, incoming, on);
        scheduleRedraw();
      });
    } else {
      auto* lock = Gtk::manage(new Gtk::Label());
      nameWidget(*lock, lineName + "_lock");
      if (look.end == GroupLineEnd::greenLock) {
        lock->set_markup("<span foreground='#2E7D32'>\U0001F512</span>");
        lock->get_style_context()->add_class("green-lock");
      } else {
        lock->set_text("\U0001F512");
        lock->get_style_context()->add_class("dim-label");
      }
      end = lock;
    }
    line(*inner, *press, *end);
  }
}
