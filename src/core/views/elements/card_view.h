#pragma once
// One card of a card list (ui/elements/cardview.h): collapsed, a one-line
// summary; expanded, its details and actions. The card owns its state
// (length shown, last window size) for as long as it is on screen.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_player.h"
#include "ui/elements/cardview.h"
#include "ui/view_context.h"
#include "views/elements/activatable_box.h"

// What the owner of a list hands to its cards.
struct CardActions {
  using Control = std::function<std::unique_ptr<Gtk::Widget>(const CardEntry&, int index)>;
  using Controls = std::function<std::vector<std::unique_ptr<Gtk::Widget>>(const CardEntry&, int index)>;
  Control firstPrimaryAction;
  Control secondPrimaryAction;  // none or giving null: the card's call button
  Controls secondaryActions;
  bool showCallAction = false;
  // A contact (shown) or a number (a new contact with it).
  std::function<void(contacts::ContactPtr contact, const std::string& number, bool create)> goToContactPage;
  // The page's player: its bar shows under the message whose "id" is playingId.
  media::MediaPlayer* player = nullptr;
  std::optional<std::int64_t> playingId;
};

// A flat icon button of a card's actions, named `name`.
std::unique_ptr<Gtk::Button> cardIconButton(const char* icon, const std::string& name, const std::string& tooltip);

class CardView : public elements::ActivatableBox {
 public:
  CardView(ViewContext& context, const CardActions& actions, Cardview state, bool expanded,
           std::function<void(int)> onTap);
  ~CardView() override;

  Cardview& state() { return state_; }

 private:
  void build();
  void buildTop(const CardTexts& texts);
  void buildDetails(const CardTexts& texts);
  std::unique_ptr<Gtk::Widget> callButton(const CardTexts& texts);
  void copy(const std::string& number);

  ViewContext& context_;
  const CardActions& actions_;
  Cardview state_;
  bool expanded_;
  std::function<void(int)> onTap_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  std::vector<std::unique_ptr<Gtk::Widget>> owned_;
};
