#pragma once
// The body of the contacts page: section headers and cards in columns of at
// most 500 px, each card 130 high. Only the cards near the visible part are
// made; scrolling makes the next ones and drops those far away.
#include <gtkmm/layout.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/contacts/contacts_page_model.h"

class ContactGrid : public Gtk::ScrolledWindow {
 public:
  static constexpr int kColumnWidth = 500;
  static constexpr int kCardHeight = 130;
  static constexpr int kHeaderHeight = 40;

  using CardFactory = std::function<std::unique_ptr<Gtk::Widget>(const contacts::ContactPtr&)>;
  using HeaderFactory = std::function<std::unique_ptr<Gtk::Widget>(const contacts_page::ContactSection&)>;

  ContactGrid(CardFactory cards, HeaderFactory headers);
  ~ContactGrid() override;

  // `folded`: sections whose cards are not shown.
  void setSections(std::vector<contacts_page::ContactSection> sections, std::vector<bool> folded);
  std::size_t madeCards() const;

 private:
  struct Item {
    bool header = false;
    int y = 0;
    int height = 0;
    std::size_t section = 0;
    std::size_t first = 0;  // a row: index of its first card
  };
  void relayout();
  void makeVisible();
  // relayout (after a new width) or makeVisible, once, outside the allocation.
  void scheduleCards();

  CardFactory cards_;
  HeaderFactory headers_;
  Gtk::Layout layout_;
  std::vector<contacts_page::ContactSection> sections_;
  std::vector<bool> folded_;
  std::vector<Item> items_;
  std::map<std::string, std::unique_ptr<Gtk::Widget>> made_;
  int columns_ = 1;
  int width_ = 0;
  bool widthChanged_ = false;
  sigc::connection pendingCards_;
};
