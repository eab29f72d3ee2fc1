#include "views/elements/label_fit.h"

#include <gtkmm/cellrenderertext.h>

#include <algorithm>

#include "helper/shown_text.h"

namespace elements {
namespace {

using helper::TextBounds;

// Words up to this many characters wrap between words.
constexpr std::size_t kLongWord = 64;

// The label being set by `keepBounded` itself: its change is not a new text.
thread_local Gtk::Label* settingBounded = nullptr;

// Puts the label's text within `bounds`, markup kept; false when it is its
// own change coming back.
bool keepBounded(Gtk::Label& label, const TextBounds& bounds) {
  if (settingBounded == &label) return false;
  const Glib::ustring current = label.get_label();
  const bool markup = label.get_use_markup();
  const std::string bounded = markup ? helper::boundMarkup(current.raw(), bounds) : helper::boundText(current.raw(), bounds);
  if (bounded == current.raw()) return true;
  Gtk::Label* outer = settingBounded;
  settingBounded = &label;
  if (markup) {
    label.set_markup(bounded);
  } else {
    label.set_text(bounded);
  }
  settingBounded = outer;
  return true;
}

constexpr const char* kWithinRoom = "softphone-draws-within-room";

// The least width a label of outside text asks for, in characters of its
// font (more where the label asks for more characters itself).
constexpr int kLeastChars = 4;

// The label's own answers, kept when the class is changed below.
void (*labelPreferredWidth)(GtkWidget*, gint*, gint*) = nullptr;
void (*labelPreferredWidthForHeight)(GtkWidget*, gint, gint*, gint*) = nullptr;

// GTK asks for the width of the widest character as drawn, a letter with
// all its marks: a name whose letters carry marks the fonts lack, drawn as
// boxes side by side, made a contact card 492 px wide in a column of 385,
// and the card ran past the window with its star. A label that draws within
// its room asks for a few characters' width at most; a character drawn
// wider than the room the label gets is cut at its edge.
void boundMinimumWidth(GtkWidget* widget, gint* minimum, gint* natural) {
  if (!minimum || !g_object_get_data(G_OBJECT(widget), kWithinRoom)) return;
  PangoContext* context = gtk_widget_get_pango_context(widget);
  PangoFontMetrics* metrics =
      pango_context_get_metrics(context, pango_context_get_font_description(context), pango_context_get_language(context));
  const int charWidth = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                 pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  const int chars = std::max(kLeastChars, gtk_label_get_width_chars(GTK_LABEL(widget)));
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GtkBorder padding{}, border{};
  gtk_style_context_get_padding(style, gtk_style_context_get_state(style), &padding);
  gtk_style_context_get_border(style, gtk_style_context_get_state(style), &border);
  const int bound = PANGO_PIXELS_CEIL(charWidth * chars) + padding.left + padding.right + border.left + border.right;
  if (*minimum > bound) *minimum = bound;
  if (natural && *natural < *minimum) *natural = *minimum;
}

void boundedPreferredWidth(GtkWidget* widget, gint* minimum, gint* natural) {
  labelPreferredWidth(widget, minimum, natural);
  boundMinimumWidth(widget, minimum, natural);
}

// Boxes ask this way, with the height they give.
void boundedPreferredWidthForHeight(GtkWidget* widget, gint height, gint* minimum, gint* natural) {
  labelPreferredWidthForHeight(widget, height, minimum, natural);
  boundMinimumWidth(widget, minimum, natural);
}

// Once for the process: every label asks through GTK's label class.
void boundLabelWidths() {
  static const bool done = [] {
    // Kept for the process: the class must stay as set here.
    auto* klass = GTK_WIDGET_CLASS(g_type_class_ref(GTK_TYPE_LABEL));
    labelPreferredWidth = klass->get_preferred_width;
    labelPreferredWidthForHeight = klass->get_preferred_width_for_height;
    klass->get_preferred_width = boundedPreferredWidth;
    klass->get_preferred_width_for_height = boundedPreferredWidthForHeight;
    return true;
  }();
  (void)done;
}

// A letter with hundreds of combining marks stacks them far above or below
// its line, and a label draws its text's ink wherever it reaches: a column
// of marks from a bubble, a caller's name or a toast ran across the
// controls around it up to the top bar. The label draws within its own
// room (once set up), and asks for no more width than a few characters.
void drawWithinRoom(Gtk::Label& label) {
  if (label.get_data(kWithinRoom)) return;
  boundLabelWidths();
  label.set_data(kWithinRoom, &label);
  label.queue_resize();
  // The toolkit restores the drawing state after each handler: the label
  // is drawn here, inside the clip, and the toolkit's own drawing skipped.
  label.signal_draw().connect(
      [&label](const Cairo::RefPtr<Cairo::Context>& cr) {
        cr->rectangle(0, 0, label.get_allocated_width(), label.get_allocated_height());
        cr->clip();
        GtkWidget* widget = GTK_WIDGET(label.gobj());
        GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr->cobj());
        return true;
      },
      false);
}

}  // namespace

void ellipsizeWithTooltip(Gtk::Label& label, int lines) {
  // Pango ellipsizes only the last allowed line: a word that word-wrapping
  // cannot break would run past the room on an earlier line, and GTK would
  // ask for its whole width.
  lines = std::max(lines, 1);
  label.set_line_wrap(lines > 1);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_lines(lines > 1 ? lines : -1);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  // GTK counts the lines per paragraph: one paragraph, however many line
  // breaks the text holds.
  const TextBounds bounds{helper::kLabelCharsPerLine * static_cast<std::size_t>(lines), 1, true};
  auto fit = [&label, bounds] {
    // The whole text (before the cut) for the tooltip.
    const Glib::ustring whole = label.get_text();
    if (keepBounded(label, bounds)) label.set_tooltip_text(helper::tooltipText(whole.raw()));
  };
  fit();
  label.property_label().signal_changed().connect(fit);
  drawWithinRoom(label);
}

void ellipsizeChoices(Gtk::ComboBox& box) {
  for (auto* cell : box.get_cells()) {
    if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) text->property_ellipsize() = Pango::ELLIPSIZE_END;
  }
}

void wrapAnywhere(Gtk::Label& label, std::size_t maxChars) {
  label.set_line_wrap(true);
  const TextBounds bounds{maxChars};
  auto fit = [&label, bounds] {
    if (keepBounded(label, bounds)) label.set_line_wrap_mode(wrapModeFor(label.get_text()));
  };
  fit();
  label.property_label().signal_changed().connect(fit);
  drawWithinRoom(label);
}

Pango::WrapMode wrapModeFor(const Glib::ustring& text) {
  return helper::holdsLongWord(text.raw(), kLongWord) ? Pango::WRAP_CHAR : Pango::WRAP_WORD_CHAR;
}

}  // namespace elements
