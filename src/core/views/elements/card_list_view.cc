/*
 * Shows a list of cards while keeping widgets only for the rows near the visible part. rebuild()
 * drops the widgets, layoutRows() works out where each row lies, and updateVisible() makes and
 * removes widgets as the list scrolls. rows_ holds the geometry and live_ the widgets, keyed by
 * their index in rows_, so live_ has to be emptied before the rows are laid out anew. Changes of
 * the list, the width or the player lead to rebuild(), which an unmapped page puts off until it is
 * mapped.
 */
#include "views/elements/card_list_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/separator.h>

#include "feature_handling/vmb_manager.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "views/elements/activatable_box.h"
#include "views/widget_names.h"

namespace {
// Rows made above and below the visible part, so short scrolls show cards at once.
constexpr int kMarginRows = 2;
}  // namespace

CardListView::CardListView(ViewContext& context, CardviewList& list, CardActions actions, const std::string& name)
    : context_(context), list_(list), actions_(std::move(actions)) {
  nameWidget(empty_, name + ".empty");
  nameWidget(scroll_, name + ".scroll");
  empty_.set_halign(Gtk::ALIGN_CENTER);
  empty_.set_valign(Gtk::ALIGN_CENTER);
  // Broken into lines: one line held a narrow window wider than itself.
  empty_.set_line_wrap(true);
  empty_.set_justify(Gtk::JUSTIFY_CENTER);
  empty_.set_margin_start(16);
  empty_.set_margin_end(16);
  // Always scrollable, even when the content fits.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  scroll_.add(layout_);
  add(empty_, "empty");
  add(scroll_, "list");
  scroll_.get_vadjustment()->signal_value_changed().connect([this] { updateVisible(); });
  // The viewport's width is the cards' width (scroll bars overlay the content).
  scroll_.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    // A new height alone leaves the geometry as it is, but may uncover more rows.
    if (allocation.get_width() == width_) {
      updateVisible();
      return;
    }
    width_ = allocation.get_width();
    // Not inside this allocation: the cards are made again at the new width.
    if (!relayout_.connected()) {
      // The connection stays connected until the handler has run, so several width changes in a
      // row cost one rebuild, at the last width.
      relayout_ = Glib::signal_idle().connect([this] {
        rebuild();
        return false;
      });
    }
  });
  list_.registerVoid({this}, [this] { rebuild(); });
  signal_map().connect([this] {
    if (stale_) rebuild();
  });
  show_all();
  rebuild();
}

CardListView::~CardListView() {
  // The idle handler captures this and must not run after the view is gone.
  relayout_.disconnect();
  list_.deregister({this});
}

void CardListView::setPlayer(media::MediaPlayer* player, std::optional<std::int64_t> playingId) {
  if (player != actions_.player) {
    // A card's bar follows the player it was made with: on a page not shown
    // now too, no card outlives its player.
    for (auto& [number, widget] : live_) layout_.remove(*widget);
    // An empty live_ beside a filled rows_ is a valid state: updateVisible() makes whatever is
    // lacking in its range.
    live_.clear();
  }
  actions_.player = player;
  actions_.playingId = playingId;
  rebuild();
}

int CardListView::cardsLive() const {
  int count = 0;
  // live_ holds the dividers too; the cast leaves them out of the count.
  for (const auto& [number, widget] : live_) count += dynamic_cast<CardView*>(widget.get()) != nullptr;
  return count;
}

void CardListView::rebuild() {
  // Asked before anything is dropped, so on an early return the present widgets still match rows_.
  if (afterPress_.postpones()) return;
  // makeRow() counts the cards in cardsMade_. Until there has been one, the list is built even
  // while unmapped.
  if (!get_mapped() && cardsMade_ > 0) {
    stale_ = true;
    return;
  }
  stale_ = false;
  // live_ owns the widgets, and each leaves the layout before it is destroyed.
  for (auto& [number, widget] : live_) layout_.remove(*widget);
  live_.clear();
  if (list_.empty()) {
    empty_.set_text(list_.emptyText(context_.texts(), list_.type() == CardlistType::voicemail
                                                           ? feature_handling::VmbManager::instance().vmbList()
                                                           : std::nullopt));
    set_visible_child("empty");
    // With no rows, updateVisible() returns at once, so a scroll signal makes nothing while the
    // empty text is shown.
    rows_.clear();
    return;
  }
  set_visible_child("list");
  layoutRows();
  updateVisible();
}

// Places the rows from the top down with y as the running sum, so rows_ ends up sorted by y, as
// the binary search in updateVisible() requires. For voicemail a divider precedes each section,
// even an empty one. With two fresh cards, neither expanded, the cards start at kDividerHeight and
// kDividerHeight + kCardHeight, and the heard divider at kDividerHeight + 2 * kCardHeight.
void CardListView::layoutRows() {
  rows_.clear();
  expandedHeight_.reset();
  const bool voicemail = list_.type() == CardlistType::voicemail;
  int y = 0;
  auto addCards = [&](CardviewList::Section section) {
    for (int i = 0; i < list_.count(section); ++i) {
      int height = kCardHeight;
      if (list_.expandedIndex() == list_.indexAt(section, i)) {
        // Measure the expanded card once, at the page's width.
        CardView probe(context_, actions_, Cardview(list_.entryAt(section, i), list_.indexAt(section, i),
                                                    section == CardviewList::Section::fresh, list_.type()),
                       true, [](int) {});
        int minimum = 0, natural = 0;
        // The floor of 200 keeps the text from being measured at a uselessly small width before
        // the first allocation; the size handler rebuilds once the real width is known.
        probe.get_preferred_height_for_width(std::max(width_, 200), minimum, natural);
        height = std::max(natural, kCardHeight);
      }
      rows_.push_back({Row::card, section, i, y, height});
      y += height;
    }
  };
  if (voicemail) {
    rows_.push_back({Row::newDivider, CardviewList::Section::fresh, 0, y, kDividerHeight});
    y += kDividerHeight;
  }
  addCards(CardviewList::Section::fresh);
  if (voicemail) {
    rows_.push_back({Row::heardDivider, CardviewList::Section::old, 0, y, kDividerHeight});
    y += kDividerHeight;
  }
  addCards(CardviewList::Section::old);
  // The layout does not grow with its children: this size sets how far the list scrolls.
  layout_.set_size(std::max(width_, 1), y);
}

void CardListView::updateVisible() {
  if (rows_.empty()) return;
  auto adjustment = scroll_.get_vadjustment();
  const int top = static_cast<int>(adjustment->get_value());
  // The page size may lag behind the widget's own height before the viewport is allocated. Taking
  // the larger makes a few rows too many rather than too few.
  const int page = std::max(static_cast<int>(adjustment->get_page_size()), get_allocated_height());
  const int bottom = top + page;
  // The first row reaching below `top` (rows are sorted by y).
  auto first = std::lower_bound(rows_.begin(), rows_.end(), top,
                                [](const Row& row, int value) { return row.y + row.height <= value; });
  // If every row were 80 high, with top 400 and bottom 600: row 4 ends at 400 and is out, so row 5
  // is the first and from is 3. The loop below stops at row 8, which starts at 640, and the margin
  // makes to 10: rows 3 to 9 are live.
  int from = std::max(0, static_cast<int>(first - rows_.begin()) - kMarginRows);
  int to = from;
  while (to < static_cast<int>(rows_.size()) && rows_[to].y < bottom) ++to;
  to = std::min(static_cast<int>(rows_.size()), to + kMarginRows);

  for (auto it = live_.begin(); it != live_.end();) {
    if (it->first < from || it->first >= to) {
      layout_.remove(*it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  for (int number = from; number < to; ++number) {
    // A row that stays in range keeps its widget, so scrolling does not reset a card in view.
    if (live_.count(number)) continue;
    auto widget = makeRow(rows_[number]);
    // The layout gives a child the size it requests, so the widget asks for the full width and the
    // height reserved for it in rows_.
    widget->set_size_request(std::max(width_, 1), rows_[number].height);
    layout_.put(*widget, 0, rows_[number].y);
    widget->show_all();
    live_[number] = std::move(widget);
  }
}

std::unique_ptr<Gtk::Widget> CardListView::makeRow(const Row& row) {
  if (row.kind != Row::card) return makeDivider(row.kind == Row::newDivider);
  // The row stores only section and position; the list turns them into its overall index, which
  // expandedIndex() and the tap handler use.
  const int index = list_.indexAt(row.section, row.position);
  ++cardsMade_;
  return std::make_unique<CardView>(
      context_, actions_,
      Cardview(list_.entryAt(row.section, row.position), index, row.section == CardviewList::Section::fresh,
               list_.type()),
      list_.expandedIndex() == index, [this](int tapped) { list_.onItemTap(tapped); });
}

std::unique_ptr<Gtk::Widget> CardListView::makeDivider(bool newDivider) {
  const S& s = context_.texts();
  const Calors& colors = Calors::current();
  // The heard divider folds the old section: a control of its own.
  std::unique_ptr<Gtk::EventBox> box;
  if (newDivider) {
    box = std::make_unique<Gtk::EventBox>();
  } else {
    auto fold = std::make_unique<elements::ActivatableBox>();
    // If this leads to rebuild(), the divider is destroyed while its own action runs; runAction()
    // works on a copy for that case.
    fold->onActivate([this] { list_.changeShowOldState(); });
    fold->add_events(Gdk::BUTTON_RELEASE_MASK);
    // Captures the raw pointer because fold is moved from below. The handler hangs on the box's
    // own signal, so it does not outlive the box.
    fold->signal_button_release_event().connect([box = fold.get()](GdkEventButton*) { return box->runAction(); });
    box = std::move(fold);
  }
  auto row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_border_width(6);
  box->add(*row);
  auto label = Gtk::make_managed<Gtk::Label>();
  if (newDivider) {
    nameWidget(*box, "cards.divider_new");
    row->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_EXPAND_WIDGET);
    // The text is escaped because an ampersand or angle bracket in it would make the markup
    // invalid.
    label->set_markup("<span weight=\"bold\" foreground=\"" + colors.cvAccent().css().substr(0, 7) + "\">" +
                      Glib::Markup::escape_text(s.vmCategoryNew()) + "</span>");
    row->pack_start(*label, Gtk::PACK_SHRINK);
    auto& vmb = feature_handling::VmbManager::instance();
    auto badge = Gtk::make_managed<Gtk::Label>();
    badge->set_markup("<span background=\"" + colors.cvAccent().css().substr(0, 7) + "\" foreground=\"#ffffff\"> " +
                      std::to_string(vmNewCount(vmb.newMessages(), vmb.listsCurrent(), vmb.newCount())) + " </span>");
    nameWidget(*badge, "cards.new_count");
    row->pack_start(*badge, Gtk::PACK_SHRINK);
  } else {
    nameWidget(*box, "cards.divider_heard");
    auto arrow = Gtk::make_managed<Gtk::Image>();
    arrow->set_from_icon_name(list_.showOld() ? "pan-down-symbolic" : "pan-end-symbolic", Gtk::ICON_SIZE_BUTTON);
    row->pack_start(*arrow, Gtk::PACK_SHRINK);
    row->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_EXPAND_WIDGET);
    label->set_markup("<span foreground=\"#808080\">" + Glib::Markup::escape_text(s.vmCategoryOld()) + "</span>");
    row->pack_start(*label, Gtk::PACK_SHRINK);
    box->set_tooltip_text(list_.heardTooltip(s));
  }
  // Shared by both kinds: it expands as the first separator does, which keeps the label near the
  // middle.
  row->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_EXPAND_WIDGET);
  return box;
}
