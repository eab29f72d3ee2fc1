/*
 * Builds the small widgets of the call screens: font icons, the running duration, the ringing
 * bell, the state icon, round buttons and shortened texts. The view classes each own a model,
 * register with it under their own address and deregister in the destructor, so no notification
 * reaches a widget that is gone. The make functions return managed widgets, which belong to the
 * container the caller adds them to; the state icon takes a reference of its own instead.
 */
#include "views/call_screens/call_screen_elements_view.h"

#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>
#include <pangomm/layout.h>

#include <cmath>
#include <filesystem>

#include "logging/logger.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/top_bar/press_button.h"
#include "views/widget_names.h"

namespace call_screens {
namespace {

const logging::Logger kLog("CallScreen");

std::string cssColor(std::uint32_t argb) { return Color{argb}.css(); }

// The provider is added to this widget's own style context, so even a "*" rule leaves its children
// alone. Each call adds one more provider and removes none.
void setCss(Gtk::Widget& widget, const std::string& css) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

// The label's text is the icon's name, which the Material Icons font draws as a single glyph.
// Without that font the name itself would show as words.
Gtk::Label* makeMaterialIcon(const std::string& name, double size, std::uint32_t color) {
  auto* label = Gtk::manage(new Gtk::Label(name));
  Pango::AttrList attrs;
  auto family = Pango::Attribute::create_attr_family("Material Icons");
  attrs.insert(family);
  // An absolute size is in device units and does not follow the text scaling: 24 becomes 24 * 1024
  // = 24576 Pango units.
  auto px = Pango::Attribute::create_attr_size_absolute(static_cast<int>(size * PANGO_SCALE));
  attrs.insert(px);
  Color c{color};
  // Pango takes 16 bits per channel; 257 stretches 8 bits over the full range, as 255 * 257 =
  // 65535.
  auto fg = Pango::Attribute::create_attr_foreground(static_cast<guint16>(c.red() * 257),
                                                     static_cast<guint16>(c.green() * 257),
                                                     static_cast<guint16>(c.blue() * 257));
  attrs.insert(fg);
  label->set_attributes(attrs);
  return label;
}

// ------------------------------------------------------------- duration

CallDurationView::CallDurationView(UiCallPtr call, ViewContext& context, const elements::TextStyle& style)
    : model_(std::move(call), context) {
  elements::applyTextStyle(*this, style);
  set_text(model_.text());
  model_.registerVoid({this}, [this] { set_text(model_.text()); });
}

CallDurationView::~CallDurationView() { model_.deregister({this}); }

// ---------------------------------------------------------- ringing bell

CallBellView::CallBellView(ViewContext& context, std::uint32_t color)
    : model_(context), bell_(color, 0, [this](std::int64_t now) {
        // The second value says whether the swing goes on: true at a progress of 0.4, false once
        // it reaches 1.0.
        const double progress = model_.progressAt(now);
        return elements::RingingBellView::Position{progress, progress < 1.0};
      }) {
  pack_start(bell_, true, true);
  bell_.show();
  // Frames only while a swing runs.
  model_.registerVoid({this}, [this] { bell_.play(); });
}

CallBellView::~CallBellView() { model_.deregister({this}); }

// ------------------------------------------------------------ state icon

StateIconView::StateIconView(UiCallPtr call, ViewContext& context, std::uint32_t color, double size)
    : model_(std::move(call), context), context_(context), color_(color), size_(size) {
  // The first drawing is made here, as the registration below only answers later changes.
  redraw();
  elements::redrawWhileMapped(*this, model_, {this}, [this] { redraw(); });
}

StateIconView::~StateIconView() { model_.deregister({this}); }

void StateIconView::redraw() {
  // Taken out of the box first, because the assignments below delete the old icon. On the first
  // drawing there is none.
  if (icon_) remove(*icon_);
  if (model_.ringing()) {
    icon_ = std::make_unique<CallBellView>(context_, color_);
  } else {
    icon_.reset(makeMaterialIcon(model_.iconName(), size_, color_));
    icon_->reference();  // owned here, not by the box
  }
  // The name changes with the state: "callinfo.state_ringing" while it rings, otherwise the prefix
  // with the icon's name, so an icon "call" gives "callinfo.state_call".
  nameWidget(*icon_, "callinfo.state_" + (model_.ringing() ? std::string("ringing") : model_.iconName()));
  nameForReaders(*icon_, model_.stateText());
  pack_start(*icon_, false, false);
  icon_->show();
}

// --------------------------------------------------------------- button

Gtk::Widget* makeIconButton(const IconButtonSpec& spec) {
  Gtk::Widget* icon = nullptr;
  // A picture takes precedence over the font icon; spec.icon is not used then.
  if (!spec.picture.empty()) {
    auto* image = Gtk::manage(new Gtk::Image());
    try {
      auto path = std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / spec.picture;
      // The last argument keeps the picture's proportions: it is fitted into a square of iconSize,
      // not stretched to it.
      auto pixbuf = Gdk::Pixbuf::create_from_file(path.string(), static_cast<int>(spec.iconSize),
                                                  static_cast<int>(spec.iconSize), true);
      image->set(pixbuf);
    } catch (const Glib::Error& error) {
      // The button keeps its place and words; the log says what is missing.
      kLog.warning("picture " + spec.picture + " cannot be shown: " + error.what());
      image->set_size_request(static_cast<int>(spec.iconSize), static_cast<int>(spec.iconSize));
    }
    icon = image;
  } else {
    icon = makeMaterialIcon(spec.icon, spec.iconSize, 0xFFFFFFFF);
  }
  // The padding around the icon makes the circle: an icon of 32 with an inner space of 8 gives 8 +
  // 32 + 8 = 48 pixels. The huge radius is cut down to half the side, whatever the size, and the
  // zero minimums keep the theme from widening the button.
  const std::string css = "* { background: " + cssColor(spec.circleColor()) +
                          "; border-radius: 9999px; border: none; box-shadow: none; padding: " +
                          std::to_string(static_cast<int>(spec.innerSpace)) + "px; min-width: 0; min-height: 0; }";
  Gtk::Button* button = nullptr;
  if (spec.getMenuItems) {
    auto* menuButton = Gtk::manage(new Gtk::MenuButton());
    auto* menu = Gtk::manage(new Gtk::Menu());
    menuButton->set_popup(*menu);
    // Copied, since the click comes long after the spec reference has ended.
    auto getMenuItems = spec.getMenuItems;
    // Entries of one menu share this name: the key "x" gives "x.item" for each, so they differ by
    // label only.
    const std::string itemName = spec.key + ".item";
    // The entries are asked for when the menu opens.
    menuButton->signal_clicked().connect(
        [menu, getMenuItems, itemName] {
          // The old entries go first, or each opening would add the list once more.
          for (auto* child : menu->get_children()) menu->remove(*child);
          for (const auto& item : getMenuItems()) {
            auto* entry = Gtk::manage(new Gtk::MenuItem(item.label));
            entry->set_size_request(-1, 48);
            if (auto* label = dynamic_cast<Gtk::Label*>(entry->get_child())) {
              elements::TextStyle style;
              style.color = Calors::current().scheme().onPrimaryContainer;
              style.fontSize = 22;
              elements::applyTextStyle(*label, style);
              elements::ellipsizeWithTooltip(*label);
              label->set_xalign(0);
            }
            nameWidget(*entry, itemName);
            const std::string label = item.label;
            // Hands over the getter and the label, not the item as it was when the menu was
            // filled.
            entry->signal_activate().connect([getMenuItems, label] { chooseMenuItem(getMenuItems, label); });
            menu->append(*entry);
          }
          menu->show_all();
        },
        false);
    button = menuButton;
  } else {
    button = Gtk::manage(new Gtk::Button());
    // A spec without an action gives a button that does nothing when clicked. With a menu,
    // pressAction() is not asked at all.
    if (auto action = spec.pressAction()) button->signal_clicked().connect(action);
  }
  button->add(*icon);
  button->set_relief(Gtk::RELIEF_NONE);
  setCss(*button, css);
  button->set_opacity(spec.opacity());
  // Drawn dimmed, and so for the keyboard and screen readers too.
  button->set_sensitive(!spec.disabled);
  if (spec.tooltip) setIconButtonText(*button, *spec.tooltip);
  button->set_halign(Gtk::ALIGN_CENTER);
  button->set_valign(Gtk::ALIGN_CENTER);
  if (!spec.key.empty()) nameWidget(*button, spec.key);
  // The call screen's panels are rebuilt on every change of the call: not under a press.
  topbar::PressButton::countPresses(*button);
  button->show_all();
  return button;
}

Gtk::Label* makeFlexWideText(const std::string& text, int maxLines, const elements::TextStyle& style, double maxWidth,
                             std::optional<Gtk::Align> align) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  elements::applyTextStyle(*label, style);
  elements::ellipsizeWithTooltip(*label, maxLines);
  // A negative width sets no limit. With a font size of 16, a width of 200 gives 200 / 8 = 25
  // characters; a width of 5 would give 0 and is raised to 1.
  if (maxWidth >= 0) {
    // Characters of about half the font size.
    label->set_max_width_chars(std::max(1, static_cast<int>(maxWidth / (style.fontSize * 0.5))));
  }
  // halign places the label in its parent, xalign the text within the label, so both follow the
  // alignment. Without one, the text stands at the start.
  label->set_halign(align.value_or(Gtk::ALIGN_START));
  label->set_xalign(align == Gtk::ALIGN_END ? 1.0f : (align == Gtk::ALIGN_CENTER ? 0.5f : 0.0f));
  label->set_hexpand(false);
  return label;
}

}  // namespace call_screens
