/*
 * Shows the number proposals as tiles above a dial pad whose box grows and shrinks. A new window
 * size goes from the allocation handler through an idle call to applyAllocation, which sets the
 * columns and has buildPad replace the pad. Model events go to animatePad and redraw; while the
 * view is unmapped they just mark it stale, and mapping it catches up. The pad's model gets its
 * options from the screen's model, so the pad has to be taken down first.
 */
#include "views/dial_screen/dial_screen_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cmath>

#include "config/live_config.h"
#include "helper/time.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "views/elements/helper_views.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/label_fit.h"
#include "views/elements/toast_room.h"
#include "views/dial_screen/dial_css.h"
#include "views/widget_names.h"

using dial_screen::SearchEntry;

namespace {


// The height of the screen the pad is part of: its window's.
int screenHeight(Gtk::Widget& widget) {
  // Outside a window get_toplevel gives the topmost ancestor, whose height says nothing about the
  // screen; the widget's own height stands in then.
  auto* top = widget.get_toplevel();
  return top && top->get_is_toplevel() ? top->get_allocated_height() : widget.get_allocated_height();
}

}  // namespace

// ------------------------------------------------------------ the avatar

PresenceAvatarView::PresenceAvatarView(contacts::ContactPtr contact, std::string number)
    : model_(std::move(contact), std::move(number), [this] { repaint(); }) {
  nameWidget(*this, "dial.avatar");
  set_size_request(62, 62);
  avatar_ = std::make_unique<elements::ContactsAvatar>(model_.contact(), 26);
  avatar_->set_halign(Gtk::ALIGN_CENTER);
  avatar_->set_valign(Gtk::ALIGN_CENTER);
  add(*avatar_);
  dot_.set_size_request(16, 16);
  dot_.set_halign(Gtk::ALIGN_END);
  dot_.set_valign(Gtk::ALIGN_END);
  dot_.set_margin_end(5);
  dot_.set_margin_bottom(5);
  dot_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    // show_all makes the dot visible even without a status, so the handler itself must leave it
    // blank. Colour parts run from 0 to 255 here and from 0 to 1 in cairo; the circle of radius 8
    // fills the 16 pixel area.
    auto color = model_.statusColor();
    if (!color) return true;
    Color c{*color};
    cr->set_source_rgba(c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
    cr->arc(8, 8, 8, 0, 2 * M_PI);
    cr->fill();
    return true;
  });
  add_overlay(dot_);
  repaint();
  show_all();
}

void PresenceAvatarView::repaint() {
  model_.registerToSubscriptions();
  dot_.set_visible(model_.statusColor().has_value());
  dot_.queue_draw();
}

// ------------------------------------------------------------ the screen

DialScreenView::DialScreenView(dial_screen::DialOperation dial, std::shared_ptr<dial_screen::DialContacts> contacts,
                               std::optional<std::string> initialNumber)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  ensureDialCss();
  nameWidget(*this, "dial.screen");
  model_ = std::make_unique<dial_screen::DialScreenModel>(context_, std::move(dial), std::move(contacts),
                                                          std::move(initialNumber));
  results_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  results_.set_transition_duration(300);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  nameWidget(hidden_, "dial.hidden");
  hidden_.set_text("Skipping render cause Widget isn't visible");
  nameWidget(scroller_, "dial.proposals");
  // The proposals take the screen's width and never set it: the number of
  // columns follows that width, and a width that followed the columns
  // would grow without end.
  scroller_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_AUTOMATIC);
  grid_.set_selection_mode(Gtk::SELECTION_NONE);
  grid_.set_homogeneous(true);
  grid_.set_row_spacing(0);
  grid_.set_column_spacing(0);
  grid_.set_valign(Gtk::ALIGN_START);
  scroller_.add(grid_);
  results_.add(spinner_, "progress");
  results_.add(scroller_, "list");
  results_.add(hidden_, "hidden");
  results_.set_vexpand(true);
  pack_start(results_, Gtk::PACK_EXPAND_WIDGET);

  // Any scrolling of the proposals collapses the pad.
  scroller_.signal_scroll_event().connect(
      [this](GdkEventScroll*) {
        model_->onScroll();
        return false;
      },
      false);
  // Catches scrolling that does not arrive as a wheel event, such as by keyboard. A jump back to
  // the top gives 0 and leaves the pad as it is.
  scroller_.get_vadjustment()->signal_value_changed().connect([this] {
    if (scroller_.get_vadjustment()->get_value() > 0) model_->onScroll();
  });

  nameWidget(padClip_, "dial.padBox");
  elements::keepClearOfToasts(padClip_);
  // The pad expands inside; the box keeps its animated height.
  padClip_.set_vexpand(false);
  pack_start(padClip_, Gtk::PACK_SHRINK);

  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    int width = a.get_width();
    // Room for keys of a readable size, also on a low window.
    double height = std::max(calcDialpadHeight(screenHeight(*this)), padLeastHeight(*this, kMinDialpadHeight));
    // One column per started 500 pixels: 500 gives 1, 501 gives 2, 1200 gives 3, and a width of 0
    // still gives 1.
    int columns = std::max(1, static_cast<int>(std::ceil(width / 500.0)));
    // Rebuilding the pad causes another allocation; stopping at equal sizes, with under a pixel of
    // tolerance in height, keeps the two from chasing each other.
    if (width == padWidth_ && std::abs(height - padHeight_) < 1 && columns == columns_) return;
    // Children must not be swapped in the middle of an allocation, hence the idle call. The member
    // slot empties itself if the view is destroyed before it runs.
    Glib::signal_idle().connect_once(
        sigc::bind(sigc::mem_fun(*this, &DialScreenView::applyAllocation), width, height, columns));
  });

  model_->registerCallback({this}, [this](const auto& events) {
    if (!get_mapped()) {
      stale_ = true;
      return;
    }
    // The animation starts before the redraw and runs on by timer, so rebuilding the tiles does
    // not hold back its start time.
    for (const auto& e : events) {
      if (e.change == dial_screen::DialScreenChange::dialpad) animatePad();
    }
    redraw();
  });
  signal_map().connect([this] {
    context_.setMounted(true);
    if (stale_) redraw();
    turnSpinner();
  });
  // The connection is kept because the lambda is not tied to the view's lifetime; the destructor
  // has to cut it.
  unmapped_ = signal_unmap().connect([this] {
    context_.setMounted(false);
    turnSpinner();
  });
  redraw();
  show_all();
}

DialScreenView::~DialScreenView() {
  // The box unmaps once its members have gone.
  unmapped_.disconnect();
  context_.setMounted(false);
  animation_.disconnect();
  model_->deregister({this});
  // The view goes before its DialpadModel, since its destructor still deregisters there. The
  // screen's model goes last, as the pad's options came from it.
  padView_.reset();
  padModel_.reset();
  model_.reset();
}

void DialScreenView::applyAllocation(int width, double height, int columns) {
  if (columns != columns_) {
    columns_ = columns;
    // Equal minimum and maximum pin the column count, so the FlowBox does not pick one from the
    // tiles' widths.
    grid_.set_min_children_per_line(static_cast<guint>(columns));
    grid_.set_max_children_per_line(static_cast<guint>(columns));
  }
  if (width != padWidth_ || std::abs(height - padHeight_) >= 1) buildPad(width, height);
}

// The pad is made anew for a new width (and a new screen height).
void DialScreenView::buildPad(int width, double height) {
  // Stored before anything is built, so the allocations this causes compare equal and do not start
  // another rebuild.
  padWidth_ = width;
  padHeight_ = height;
  if (padView_) padClip_.remove(*padView_);
  padView_.reset();
  padModel_.reset();
  if (height <= 0) {
    padClip_.hide();
    return;
  }
  auto options = model_->dialpadOptions();
  options.height = height;
  padModel_ = std::make_unique<DialpadModel>(context_, std::move(options));
  padView_ = std::make_unique<DialpadView>(*padModel_, "dialpad");
  padView_->set_size_request(width, static_cast<int>(height));
  padClip_.put(*padView_, 0, 0);
  // The layout's inner area keeps the pad's full height while the size request below asks for the
  // height to show; the difference is what gets clipped.
  padClip_.set_size(static_cast<guint>(width), static_cast<guint>(height));
  padClip_.show_all();
  // A replaced pad appears at its target height at once, without an animation.
  shownHeight_ = padTarget();
  padClip_.set_size_request(-1, static_cast<int>(shownHeight_));
  // The new view still lacks the dial button's colour, which redraw sets.
  redraw();
}

// Gives the full height while the pad is open, and also when the model has no collapsed height to
// offer. With a pad of 400 and a collapsed height of 90, closing aims at 90, but at 400 while the
// collapsed height is 0.
double DialScreenView::padTarget() const {
  if (model_->dialpadShown() || model_->collapsedHeight() <= 0) return padHeight_;
  return model_->collapsedHeight();
}

void DialScreenView::animatePad() {
  animation_.disconnect();
  if (!padView_) return;
  // Starts from the height reached so far, so a pad reversed halfway does not jump. A negative
  // value means no height has been shown.
  double from = shownHeight_ < 0 ? padHeight_ : shownHeight_;
  double to = padTarget();
  double total = model_->dialpadShown() ? 200 : 500;
  auto start = std::chrono::steady_clock::now();
  animation_ = Glib::signal_timeout().connect(
      [this, from, to, total, start] {
        // Progress follows the clock, not the count of ticks, so late ticks do not stretch the
        // animation. The cubic curve starts fast and eases out: from 400 to 100 in 500 ms, t is
        // 0.5 after 250 ms, the curve gives 0.875 and the height is 137.5, set as 138. At t = 1 it
        // lands on the target and the timer ends.
        double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / total;
        t = std::min(1.0, t);
        shownHeight_ = from + (to - from) * (1 - std::pow(1 - t, 3));
        padClip_.set_size_request(-1, static_cast<int>(std::lround(shownHeight_)));
        return t < 1.0;
      },
      16);
}

void DialScreenView::redraw() {
  stale_ = false;
  redrawResults();
  if (padView_) {
    auto c = Calors::current();
    padView_->setButtonColor(model_->dialEnabled() ? c.dialpadGreenBtn() : c.scheme().secondary.withAlpha(0.5));
    padView_->refresh();
  }
}

// A started spinner draws a frame 60 times a second, also on a page of the
// stack that is not shown and on a screen that is not: it turns only while a
// search runs on the screen shown.
void DialScreenView::turnSpinner() {
  // The map and unmap handlers call this after GTK has updated the mapped state, so get_mapped
  // already tells the new one.
  if (get_mapped() && model_->appVisible() && model_->searching()) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
}

// Picks one of three pages, hidden before progress before list. The first two return early and
// leave the old tiles in place; they are replaced once there is a list to show.
void DialScreenView::redrawResults() {
  turnSpinner();
  if (!model_->appVisible()) {
    results_.set_visible_child("hidden");
    return;
  }
  if (model_->searching()) {
    results_.set_visible_child("progress");
    return;
  }
  // FlowBox wraps a tile in a child widget of its own. Taking out that parent before the tiles are
  // destroyed leaves no empty cells behind.
  for (auto& tile : tiles_) grid_.remove(*tile->get_parent());
  tiles_.clear();
  std::string searched = model_->searchText().value_or("");
  for (const auto& entry : model_->proposals()) {
    auto tile = std::make_unique<Gtk::Button>();
    nameWidget(*tile, "dial.proposal");
    tile->get_style_context()->add_class("dial-tile");
    tile->set_relief(Gtk::RELIEF_NONE);
    tile->set_size_request(-1, 70);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    row->pack_start(*Gtk::manage(new PresenceAvatarView(entry.contact, entry.numberText())), Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    texts->set_valign(Gtk::ALIGN_CENTER);
    auto* title = Gtk::manage(new Gtk::Label());
    auto* subtitle = Gtk::manage(new Gtk::Label());
    nameWidget(*title, "dial.proposal.title");
    nameWidget(*subtitle, "dial.proposal.subtitle");
    auto name = entry.displayName();
    // A named entry shows its name above the number; without a name the number moves up and the
    // call's time, if there is one, goes below.
    if (name && !name->empty()) {
      title->set_text(*name);
      subtitle->set_markup(elements::searchedNumberMarkup(entry.numberText(), searched));
    } else {
      title->set_markup(elements::searchedNumberMarkup(entry.numberText(), searched));
      subtitle->set_text(entry.time ? getDateOrTime(*entry.time) : "");
    }
    title->get_style_context()->add_class("dial-tile-title");
    // A caller's number may be one word of 60 digits.
    elements::ellipsizeWithTooltip(*title, 2);
    elements::ellipsizeWithTooltip(*subtitle);
    for (auto* l : {title, subtitle}) {
      l->set_xalign(0);
      l->set_max_width_chars(40);
    }
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    tile->add(*row);
    // The click handler keeps its own copy, as the model's proposals can change while the tile
    // stands.
    SearchEntry copy = entry;
    tile->signal_clicked().connect([this, copy] { model_->tapProposal(copy); });
    tile->show_all();
    grid_.add(*tile);
    tiles_.push_back(std::move(tile));
  }
  results_.set_visible_child("list");
}
