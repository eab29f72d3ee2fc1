#pragma once
// The card list (ui/elements/cardview.h) as a scrolling page. GTK 3 has no
// list view that makes rows on demand, so the list places its rows itself
// on a Gtk::Layout: every row has a known height, and only the rows within
// the visible part (plus a small margin) exist as widgets; scrolling makes
// the ones that come into view and drops the ones that leave it.
#include <gtkmm/label.h>
#include <gtkmm/layout.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <map>
#include <memory>
#include <vector>

#include "ui/elements/cardview.h"
#include "views/elements/card_view.h"
#include "views/top_bar/press_button.h"

class CardListView : public Gtk::Stack {
 public:
  static constexpr int kCardHeight = 72;
  static constexpr int kDividerHeight = 36;

  // `name` prefixes the page's own widgets ("<name>.empty", "<name>.scroll").
  CardListView(ViewContext& context, CardviewList& list, CardActions actions, const std::string& name);
  ~CardListView() override;

  // Cards made since the list was built (each card scrolled into view once
  // counts once per time it is made).
  int cardsMade() const { return cardsMade_; }
  // Cards that exist now.
  int cardsLive() const;

  // The page's player and the message it plays (or none); the cards are
  // made again so that the playing one shows its bar.
  void setPlayer(media::MediaPlayer* player, std::optional<std::int64_t> playingId);

 private:
  struct Row {
    enum Kind { card, newDivider, heardDivider } kind;
    CardviewList::Section section = CardviewList::Section::fresh;
    int position = 0;
    int y = 0;
    int height = 0;
  };
  void rebuild();
  void layoutRows();
  void updateVisible();
  std::unique_ptr<Gtk::Widget> makeRow(const Row& row);
  std::unique_ptr<Gtk::Widget> makeDivider(bool newDivider);

  ViewContext& context_;
  CardviewList& list_;
  CardActions actions_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Layout layout_;
  std::vector<Row> rows_;
  std::map<int, std::unique_ptr<Gtk::Widget>> live_;  // by row number
  std::optional<int> expandedHeight_;
  int width_ = 0;
  int cardsMade_ = 0;
  bool stale_ = false;
  sigc::connection relayout_;
  // A card's button held down keeps it until released.
  topbar::RebuildAfterPress afterPress_{[this] { rebuild(); }};
};
