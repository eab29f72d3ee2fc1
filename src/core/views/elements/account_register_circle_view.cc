/*
 * Shows the model's registration state as a coloured dot in a flat button, with a text beside it.
 * A press goes to the model; the model's callback runs redraw(), which takes colour, text and
 * tooltip from it in one pass. While the widget is unmapped, a redraw is only noted in stale_ and
 * made up for by the map signal.
 */
#include "views/elements/account_register_circle_view.h"
#include "views/elements/label_fit.h"

#include <cmath>

#include "views/widget_names.h"

AccountRegisterCircle::AccountRegisterCircle(AccountRegisterCircleModel::Options options,
                                             const std::string& namePrefix)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), model_(context_, options) {
  nameWidget(button_, namePrefix + ".circle");
  nameWidget(text_, namePrefix + ".state");
  dot_.set_size_request(20, 20);
  button_.add(dot_);
  button_.set_relief(Gtk::RELIEF_NONE);
  pack_start(button_, Gtk::PACK_SHRINK);
  text_.set_xalign(0);
  if (options.expandText) {
    // The registrar's own reason may be any length.
    elements::ellipsizeWithTooltip(text_, 2);
    pack_start(text_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    pack_start(text_, Gtk::PACK_SHRINK);
  }
  text_.set_margin_end(10);
  button_.signal_clicked().connect([this] { model_.press(); });
  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  redraw();
  show_all();
}

AccountRegisterCircle::~AccountRegisterCircle() {
  context_.setMounted(false);
  // The registered callback captures this, so it has to go, under the same key, before the members
  // do.
  model_.deregister({this});
}

void AccountRegisterCircle::redraw() {
  // The constructor draws before the widget can be mapped; drawn_ lets that first call through.
  if (drawn_ && !get_mapped()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  drawn_ = true;
  model_.determineState();
  dot_.color = model_.color();
  dot_.queue_draw();
  std::string text = model_.shownText();
  text_.set_text(text);
  text_.set_visible(!text.empty());
  setIconButtonText(button_, model_.tooltip());
}

bool AccountRegisterCircle::Dot::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  const uint32_t argb = color.argb;
  // The colour is packed as alpha, red, green, blue from the top byte down, and cairo takes
  // fractions: 0xFF800000 gives red 128/255, about 0.5, at full alpha.
  cr->set_source_rgba(((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                      ((argb >> 24) & 0xFF) / 255.0);
  // One pixel short of half the smaller side, so the edge stays inside: 20 by 20 gives radius 9
  // around (10, 10).
  cr->arc(w / 2, h / 2, std::min(w, h) / 2 - 1, 0, 2 * M_PI);
  cr->fill();
  return true;
}
