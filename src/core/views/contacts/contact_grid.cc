/*
 * Lays out sections as a flat list of header and card rows, and keeps widgets only for rows near
 * the visible part. setSections() and a new width lead to relayout(), which computes the rows from
 * scratch; scrolling leads to makeVisible(), which reuses, makes and drops widgets for the rows
 * already computed.
 */
#include "views/contacts/contact_grid.h"

#include <glibmm/main.h>

#include <algorithm>
#include <cmath>

#include "views/widget_names.h"

ContactGrid::ContactGrid(CardFactory cards, HeaderFactory headers)
    : cards_(std::move(cards)), headers_(std::move(headers)) {
  nameWidget(*this, "contacts.list");
  // The list always scrolls, even when short.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  add(layout_);
  // Cards put into the layout during its own allocation are never
  // allocated (they stay 1x1 until the page is made again): a new width
  // and a scroll position that an allocation set make them right after it.
  layout_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (a.get_width() == width_) return;
    width_ = a.get_width();
    widthChanged_ = true;
    scheduleCards();
  });
  get_vadjustment()->signal_value_changed().connect([this] { scheduleCards(); });
  layout_.show();
}

ContactGrid::~ContactGrid() { pendingCards_.disconnect(); }

// Folds all requests before the next idle run into one. A new width wins over scrolling, as
// relayout() ends in makeVisible() anyway.
void ContactGrid::scheduleCards() {
  if (pendingCards_.connected()) return;
  // Before the next frame is drawn.
  pendingCards_ = Glib::signal_idle().connect(
      [this] {
        if (widthChanged_) {
          relayout();
        } else {
          makeVisible();
        }
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE);
}

// Card keys start with "c:", header keys with "h:", so the first character tells them apart.
std::size_t ContactGrid::madeCards() const {
  return static_cast<std::size_t>(
      std::count_if(made_.begin(), made_.end(), [](const auto& e) { return e.first[0] == 'c'; }));
}

void ContactGrid::setSections(std::vector<contacts_page::ContactSection> sections, std::vector<bool> folded) {
  sections_ = std::move(sections);
  folded_ = std::move(folded);
  relayout();
}

void ContactGrid::relayout() {
  widthChanged_ = false;
  // Card keys hold section and index, not the contact: kept widgets could show the wrong contact,
  // or the old width.
  made_.clear();
  items_.clear();
  // Rounded up, so no column is wider than kColumnWidth: 1200 px gives ceil(2.4) = 3 columns of
  // 400 px.
  columns_ = std::max(1, static_cast<int>(std::ceil(std::max(width_, 1) / static_cast<double>(kColumnWidth))));
  int y = 0;
  for (std::size_t s = 0; s < sections_.size(); s++) {
    if (sections_[s].header) {
      items_.push_back({true, y, kHeaderHeight, s, 0});
      y += kHeaderHeight;
    }
    // A section beyond the end of folded_ counts as open.
    if (s < folded_.size() && folded_[s]) continue;
    for (std::size_t i = 0; i < sections_[s].contacts.size(); i += static_cast<std::size_t>(columns_)) {
      items_.push_back({false, y, kCardHeight, s, i});
      y += kCardHeight;
    }
  }
  layout_.set_size(static_cast<unsigned>(std::max(width_, 1)), static_cast<unsigned>(y));
  makeVisible();
}

void ContactGrid::makeVisible() {
  // Made once the width is known: its first allocation lays the cards out.
  if (width_ <= 0) return;
  auto adj = get_vadjustment();
  // One page above and below the view is kept ready, at least 520 px. With a 600 px view scrolled
  // to 1000, rows touching 400 to 2200 have widgets.
  double page = std::max(adj->get_page_size(), static_cast<double>(kCardHeight * 4));
  double top = adj->get_value() - page;
  double bottom = adj->get_value() + 2 * page;
  std::map<std::string, std::unique_ptr<Gtk::Widget>> keep;
  int cardWidth = std::max(width_, 1) / columns_;
  for (const auto& item : items_) {
    if (item.y + item.height < top || item.y > bottom) continue;
    const auto& section = sections_[item.section];
    if (item.header) {
      std::string key = "h:" + section.key;
      auto found = made_.find(key);
      if (found != made_.end()) {
        // Moved over, so only widgets out of range stay in made_. Section keys must be unique for
        // this to work.
        keep[key] = std::move(found->second);
        continue;
      }
      auto header = headers_(section);
      header->set_size_request(std::max(width_, 1), kHeaderHeight);
      layout_.put(*header, 0, item.y);
      header->show_all();
      keep[key] = std::move(header);
      continue;
    }
    for (int c = 0; c < columns_; c++) {
      std::size_t index = item.first + static_cast<std::size_t>(c);
      if (index >= section.contacts.size()) break;
      std::string key = "c:" + section.key + ":" + std::to_string(index);
      auto found = made_.find(key);
      if (found != made_.end()) {
        keep[key] = std::move(found->second);
        continue;
      }
      auto card = cards_(section.contacts[index]);
      card->set_size_request(cardWidth, kCardHeight);
      layout_.put(*card, c * cardWidth, item.y);
      card->show_all();
      keep[key] = std::move(card);
    }
  }
  made_.swap(keep);  // the rest goes with `keep`
}
