/*
 * Draws the information bar of a call: one line with the caller, the state icon, the duration and
 * the expand button, and below it a table of details. The button tells the model, and the model's
 * change comes back as redraw(), which makes the caller text and the table anew each time but
 * keeps the icon and the duration while the call is the same.
 */
#include "views/call_screens/expandable_top_area_view.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>

#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace call_screens {
namespace {

// A colour of 0 stands for the theme's text colour, so callers can set the weight alone.
elements::TextStyle textStyle(int weight = 400, std::uint32_t color = 0) {
  elements::TextStyle style;
  style.color = color ? Color{color} : Calors::current().callScreenContainerText();
  style.fontSize = 18;
  style.fontWeight = weight;
  return style;
}

}  // namespace

ExpandableTopArea::ExpandableTopArea(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall,
                                     UiCallPtr secondCall)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      model_(context_, std::move(collapse), startExpanded, std::move(mainCall), std::move(secondCall)) {
  set_margin_bottom(2);
  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { background: " + Calors::current().callScreenContainers().css() + "; }");
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  line_.set_margin_start(8);
  table_.set_margin_start(8);
  nameWidget(expand_, "callinfo.expand");
  nameWidget(table_, "callinfo.table");
  expand_.set_relief(Gtk::RELIEF_NONE);
  expand_.signal_clicked().connect([this] { model_.pressExpand(); });
  pack_start(line_, false, false);
  pack_start(table_, false, false);
  line_.pack_start(left_, true, true);
  elements::redrawWhileMapped(*this, model_, {this}, [this] { redraw(); });
  // line_ holds just the caller part so far; this first redraw adds the icon, the duration and the
  // button.
  redraw();
  show_all();
}

ExpandableTopArea::~ExpandableTopArea() {
  context_.setMounted(false);
  model_.deregister({this});
}

void ExpandableTopArea::update(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall,
                               UiCallPtr secondCall) {
  // No direct redraw() here: it is left to the model's change callback.
  model_.update(std::move(collapse), startExpanded, std::move(mainCall), std::move(secondCall));
}

void ExpandableTopArea::redraw() {
  const std::uint32_t text = Calors::current().callScreenContainerText().argb;
  for (auto* child : left_.get_children()) left_.remove(*child);
  // A group name takes the caller's place; both labels carry the same widget name, so one lookup
  // finds either.
  if (auto group = model_.incomingGroup()) {
    auto* icon = makeMaterialIcon("group", 20, text);
    icon->set_margin_end(6);
    left_.pack_start(*icon, false, false);
    auto* label = makeFlexWideText(*group, 1, textStyle(), 1500);
    nameWidget(*label, "callinfo.caller");
    left_.pack_start(*label, true, true);
  } else {
    auto* label = makeFlexWideText(model_.caller(), 1, textStyle(), 1500);
    nameWidget(*label, "callinfo.caller");
    left_.pack_start(*label, true, true);
  }
  // The icon and the duration follow their call themselves; made anew only
  // for another call.
  if (!built_ || drawnCall_ != model_.mainCall()) {
    built_ = true;
    drawnCall_ = model_.mainCall();
    if (stateIcon_) line_.remove(*stateIcon_);
    if (duration_) line_.remove(*duration_);
    // The button goes out as well, since the new icon and duration are packed after what is left
    // and it must come last.
    if (expand_.get_parent()) line_.remove(expand_);
    stateIcon_ = std::make_unique<StateIconView>(drawnCall_, context_, text, 20);
    stateIcon_->set_margin_start(20);
    duration_ = std::make_unique<CallDurationView>(drawnCall_, context_, textStyle());
    duration_->set_margin_start(5);
    nameWidget(*duration_, "callinfo.duration");
    line_.pack_start(*stateIcon_, false, false);
    line_.pack_start(*duration_, false, false);
    line_.pack_start(expand_, false, false);
    expand_.set_margin_start(10);
  }
  // A button holds a single child, so the old arrow leaves before the new one comes.
  if (expand_.get_child()) expand_.remove();
  expand_.add(*makeMaterialIcon(model_.expanded() ? "expand_less" : "expand_more", 24, text));
  const S& texts = context_.texts();
  setIconButtonText(expand_, model_.expanded() ? texts.actionHideDetails() : texts.actionShowDetails());
  for (auto* child : table_.get_children()) table_.remove(*child);
  int row = 0;
  if (model_.expanded()) {
    for (const auto& info : model_.rows()) {
      auto* label = Gtk::manage(new Gtk::Label(info.label));
      elements::applyTextStyle(*label, textStyle(700));
      label->set_xalign(0);
      label->set_valign(Gtk::ALIGN_START);
      label->set_margin_top(4);
      label->set_margin_bottom(4);
      auto* values = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
      // One label faces a column of values in the same table row, so a detail with three values
      // still takes one row.
      for (const auto& line : info.values) {
        auto* value = Gtk::manage(new Gtk::Label(line));
        elements::applyTextStyle(*value, textStyle(400, 0xFFFFFFFF));
        value->set_xalign(0);
        // The caller's words may be any length: wrapped (inside long words
        // too) to the room there is, at most two lines.
        elements::ellipsizeWithTooltip(*value, 2);
        value->set_hexpand(true);
        values->pack_start(*value, false, false);
      }
      values->set_margin_top(4);
      values->set_margin_bottom(4);
      table_.attach(*label, 0, row);
      table_.attach(*values, 1, row);
      row++;
    }
  }
  show_all();
  // show_all() has just shown the table too, so a folded bar must hide it again afterwards.
  table_.set_visible(model_.expanded());
}

}  // namespace call_screens
