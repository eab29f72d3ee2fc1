/*
 * Draws the number field and the twelve keys, and keeps them in step with a DialpadModel. Keys,
 * typing and pasting change the model; its notification, or syncField directly after an edit,
 * writes the result back to the widgets. While the view itself moves the field's text or cursor,
 * syncing_ mutes the field's handlers so that the change does not return to the model. Key fonts
 * are worked out from the allocation but applied when idle, and so are focus, scrolling and the
 * height report, since these depend on a finished layout.
 */
#include "views/dial_screen/dialpad_view.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>

#include "l10n/s.h"
#include "ui/app_colors.h"
#include "ui/elements/color_contrast.h"
#include "ui/navigator.h"
#include "views/dial_screen/dial_css.h"
#include "views/elements/activatable_box.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace {

// The letters may be empty, but not null, as keyLetters looks at the first character. The element
// is the ending of the key's widget name.
struct KeyDef {
  char digit;
  const char* letters;
  const char* element;
};

// Listed row by row: the constructor puts entry i in column i % 3 and row i / 3, so the star at
// index 9 starts the fourth row.
constexpr KeyDef kKeys[12] = {
    {'1', "", "key_1"},    {'2', "ABC", "key_2"}, {'3', "DEF", "key_3"},  {'4', "GHI", "key_4"},
    {'5', "JKL", "key_5"}, {'6', "MNO", "key_6"}, {'7', "PQRS", "key_7"}, {'8', "TUV", "key_8"},
    {'9', "WXYZ", "key_9"}, {'*', "", "key_star"}, {'0', "+", "key_0"},   {'#', "", "key_hash"},
};

// Pango sizes are in points; the pad is sized in pixels and not scaled.
int pangoSize(double px) { return std::max(1, static_cast<int>(std::lround(px * 0.75 * PANGO_SCALE))); }

// One line of a key's label. The sizing measures these same spans, so the
// label is as high as the model planned.
std::string keySpan(const std::string& text, double px, bool bold) {
  // Pango reads the size in 1024ths of a point: 28 pixels become 28 * 0.75 * 1024 = 21504.
  // Escaping keeps characters such as & from breaking the markup.
  return std::string("<span") + (bold ? " weight=\"bold\"" : "") + " size=\"" +
         std::to_string(pangoSize(std::max(1.0, px))) + "\">" + Glib::Markup::escape_text(text) + "</span>";
}

// A key without letters keeps a blank letters line in the letters' font:
// an empty line would take the label's own, much larger, line height.
std::string keyLetters(const char* letters) { return *letters ? letters : " "; }

std::string keyMarkup(char digit, const char* letters, const KeySizing& k) {
  return keySpan(std::string(1, digit), k.digitFont, true) + "\n" + keySpan(keyLetters(letters), k.letterFont, false);
}

// Turns GTK's clipboard callbacks into tasks. The completer is captured by copy, because the
// answer may come after the method has returned its task.
class GtkClipboardAccess : public ClipboardAccess {
 public:
  rt::Task<bool> hasText() override {
    rt::Completer<bool> done;
    Gtk::Clipboard::get()->request_targets([done](const std::vector<Glib::ustring>& targets) {
      bool text = false;
      for (const auto& t : targets) {
        // The prefix test also takes types with a parameter, such as text/plain;charset=utf-8.
        if (t == "UTF8_STRING" || t == "STRING" || t == "TEXT" || t == "COMPOUND_TEXT" || t.find("text/plain") == 0) {
          text = true;
        }
      }
      done.complete(text);
    });
    return done.task();
  }
  rt::Task<std::optional<std::string>> readText() override {
    rt::Completer<std::optional<std::string>> done;
    Gtk::Clipboard::get()->request_text([done](const Glib::ustring& text) {
      // An empty answer, which is also what GTK reports for a failed request, becomes no value.
      done.complete(text.empty() ? std::nullopt : std::optional<std::string>(text.raw()));
    });
    return done.task();
  }
};

}  // namespace

std::shared_ptr<ClipboardAccess> makeGtkClipboardAccess() { return std::make_shared<GtkClipboardAccess>(); }

// Keeps a reference to the model, which therefore has to outlive the view.
DialpadView::DialpadView(DialpadModel& model, std::string area)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(model), area_(std::move(area)) {
  ensureDialCss();
  const auto& o = model_.options();
  get_style_context()->add_class("dialpad");

  // The input area.
  nameWidget(inputArea_, name("input"));
  nameWidget(group_, name("group"));
  group_.get_style_context()->add_class("dialpad-help");
  elements::ellipsizeWithTooltip(group_);
  // The group line is packed together with the OK button's option: a pad without that button
  // leaves it out.
  if (!o.hideOkButton) inputBox_.pack_start(group_, Gtk::PACK_SHRINK);
  nameWidget(paste_, name("paste"));
  paste_.set_image_from_icon_name("edit-paste-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  paste_.set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(paste_, S::current().pasteNumber());
  paste_.signal_clicked().connect([this] { model_.acceptClipboardProposal(); });
  nameWidget(close_, name("close"));
  close_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_DND);
  close_.set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(close_, S::current().close());
  close_.get_style_context()->add_class("dialpad-close");
  close_.signal_clicked().connect([this] { model_.escape(); });
  leftSpacer_.set_size_request(40, -1);
  nameWidget(field_, name("field"));
  field_.set_alignment(0.5);
  field_.set_placeholder_text(o.hint);
  nameField(field_, o.hint);
  // Keeps the entry's own minimum small, so its width is governed by the request made in
  // scrollToCursor.
  field_.set_width_chars(1);
  field_.get_style_context()->add_class("dialpad-field");
  nameWidget(fieldScroll_, name("fieldScroll"));
  // The external policy scrolls without a bar and does not let a long number widen the pad.
  fieldScroll_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  fieldScroll_.set_shadow_type(Gtk::SHADOW_NONE);
  fieldScroll_.set_hexpand(true);
  fieldScroll_.add(field_);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(fieldScroll_.get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  fieldScroll_.get_hadjustment()->signal_changed().connect([this] { scheduleScrollToCursor(); });
  nameWidget(backspace_, name("backspace"));
  backspace_.set_image_from_icon_name("edit-clear-symbolic", Gtk::ICON_SIZE_DND);
  backspace_.set_relief(Gtk::RELIEF_NONE);
  backspace_.get_style_context()->add_class("dialpad-backspace");
  setIconButtonText(backspace_, S::current().clear());
  // A pad that can be dismissed has the close button on the left, in place of paste and its
  // spacer.
  if (o.onDismiss) {
    row_.pack_start(close_, Gtk::PACK_SHRINK);
  } else {
    row_.pack_start(paste_, Gtk::PACK_SHRINK);
    row_.pack_start(leftSpacer_, Gtk::PACK_SHRINK);
  }
  row_.pack_start(fieldScroll_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(backspace_, Gtk::PACK_SHRINK);
  row_.set_border_width(4);
  inputBox_.pack_start(row_, Gtk::PACK_SHRINK);
  inputArea_.add(inputBox_);
  inputArea_.signal_button_press_event().connect(
      [this](GdkEventButton*) {
        // Connected ahead of the default handler and returning false, so the click still does its
        // normal work.
        if (model_.options().onInputTap) model_.options().onInputTap();
        requestFocus();
        return false;
      },
      false);
  field_.signal_button_press_event().connect(
      [this](GdkEventButton*) {
        if (model_.options().onInputTap) model_.options().onInputTap();
        return false;
      },
      false);
  pack_start(inputArea_, Gtk::PACK_SHRINK);

  // The field: edits go through the model, which filters them.
  field_.signal_insert_text().connect(sigc::mem_fun(*this, &DialpadView::onInsert), false);
  field_.signal_delete_text().connect(sigc::mem_fun(*this, &DialpadView::onDelete), false);
  // Moves made by the view are ignored here; what remains is the user's own cursor or selection,
  // passed on with the fixed end first and the moving end second.
  auto cursorMoved = [this] {
    if (syncing_) return;
    model_.userSelect(TextSelection{field_.property_selection_bound(), field_.property_cursor_position()});
    scheduleScrollToCursor();
  };
  field_.property_cursor_position().signal_changed().connect(cursorMoved);
  field_.property_selection_bound().signal_changed().connect(cursorMoved);
  field_.signal_activate().connect([this] { model_.dial(); });
  field_.signal_key_press_event().connect(sigc::mem_fun(*this, &DialpadView::onFieldKey), false);
  // Keys typed on a key or button of the pad (the field takes its own).
  signal_key_press_event().connect(sigc::mem_fun(*this, &DialpadView::onPadKey), false);

  // The keys.
  keys_.set_row_homogeneous(true);
  keys_.set_column_homogeneous(true);
  keys_.set_halign(Gtk::ALIGN_CENTER);
  keys_.set_valign(Gtk::ALIGN_FILL);
  keys_.set_vexpand(true);
  for (int i = 0; i < 12; i++) {
    auto key = std::make_unique<Key>();
    key->digit = kKeys[i].digit;
    key->letters = kKeys[i].letters;
    nameWidget(key->button, name(kKeys[i].element));
    // Read as "2 ABC", not as the label's two lines.
    const std::string letters = kKeys[i].letters;
    nameForReaders(key->button, std::string(1, kKeys[i].digit) + (letters.empty() ? "" : " " + letters));
    key->label.set_justify(Gtk::JUSTIFY_CENTER);
    key->label.set_line_wrap(false);
    // Starting fonts until the first allocation lets sizeKeys measure.
    KeySizing initial;
    initial.digitFont = 28;
    initial.letterFont = 10;
    key->label.set_markup(keyMarkup(key->digit, key->letters, initial));
    key->button.add(key->label);
    key->button.get_style_context()->add_class("dialpad-key");
    key->button.set_margin_top(5);
    key->button.set_margin_bottom(5);
    key->button.set_margin_start(5);
    key->button.set_margin_end(5);
    char digit = key->digit;
    key->button.signal_button_press_event().connect(
        [this, digit](GdkEventButton* e) {
          // GTK sends a double-click event on top of the two ordinary presses. Accepting the plain
          // press type alone keeps fast tapping at one digit per press.
          if (e->button == 1 && e->type == GDK_BUTTON_PRESS) model_.pressKey(digit);
          return false;
        },
        false);
    key->button.signal_button_release_event().connect([this](GdkEventButton*) {
      model_.release();
      return false;
    }, false);
    // When the pointer grab is taken away no release event follows, and the key would stay held.
    key->button.signal_grab_broken_event().connect([this](GdkEventGrabBroken*) {
      model_.release();
      return false;
    });
    // Enter, Space and a screen reader's click: one press, released at once.
    key->button.signal_clicked().connect([this, digit] {
      // A pointer click was already entered by the press handler and would count twice.
      if (elements::clickCameFromPointer()) return;
      model_.pressKey(digit);
      model_.release();
    });
    // A click leaves the focus in the field, where typing goes.
    key->button.set_focus_on_click(false);
    keys_.attach(key->button, i % 3, i / 3);
    // The list owns the key by pointer, so the button and label attached to the grid keep their
    // addresses.
    keyList_[i] = std::move(key);
  }
  backspace_.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        if (e->button == 1 && e->type == GDK_BUTTON_PRESS) model_.pressBackspace();
        return false;
      },
      false);
  backspace_.signal_button_release_event().connect([this](GdkEventButton*) {
    model_.release();
    return false;
  }, false);
  backspace_.signal_clicked().connect([this] {
    if (elements::clickCameFromPointer()) return;
    model_.pressBackspace();
    model_.release();
  });
  backspace_.set_focus_on_click(false);
  // Tab into a key of a collapsed pad opens it, as a tap on the input does.
  keys_.signal_set_focus_child().connect([this](Gtk::Widget* child) {
    if (child && model_.options().onInputTap) model_.options().onInputTap();
  });
  // Tab into the field puts the cursor at its end, as the pad's own focus
  // does: a selection of the whole number would be replaced by the next key.
  field_.signal_grab_focus().connect(
      [this] {
        // Runs after the entry's own focus handling, which may have selected the whole text. The
        // move is muted, and the model is told once, below.
        if (field_.get_text().empty()) return;
        syncing_ = true;
        field_.set_position(-1);
        syncing_ = false;
        if (model_.editable()) model_.userSelect(TextSelection::collapsed(text_offsets::length(model_.text())));
      },
      true);
  keyPad_.get_style_context()->add_class("dialpad-bg");
  keyPad_.pack_start(keys_, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(ok_, name("ok"));
  {
    auto box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
    auto icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name("call-start-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    auto label = Gtk::manage(new Gtk::Label(o.buttonLabel));
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    box->pack_start(*label, Gtk::PACK_SHRINK);
    box->set_halign(Gtk::ALIGN_CENTER);
    ok_.add(*box);
  }
  ok_.get_style_context()->add_class("dialpad-ok");
  ok_.set_halign(Gtk::ALIGN_CENTER);
  ok_.set_margin_bottom(12);
  ok_.signal_clicked().connect([this] { model_.dial(); });
  for (Gtk::Button* button : {&ok_, &paste_, &close_}) button->set_focus_on_click(false);
  if (!o.hideOkButton) keyPad_.pack_start(ok_, Gtk::PACK_SHRINK);
  keyPad_.set_vexpand(true);
  pack_start(keyPad_, Gtk::PACK_EXPAND_WIDGET);

  // The two keys exist for sendHeights to measure the input area and the pad.
  if (o.onHeights) {
    inputKey_.attach(inputArea_);
    padKey_.attach(keyPad_);
  }
  keyPad_.signal_size_allocate().connect([this](Gtk::Allocation& a) { sizeKeys(a.get_width(), a.get_height()); });
  signal_size_allocate().connect([this](Gtk::Allocation&) { tryHeights(); });

  model_.registerVoid({this}, [this] {
    if (get_mapped()) {
      redraw();
    } else {
      stale_ = true;
    }
  });
  signal_map().connect([this] {
    if (stale_) redraw();
    tryHeights();
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DialpadView::requestFocus));
  });
  // A pad hidden during a press may not see the release, so the held key is let go here.
  signal_unmap().connect([this] { model_.release(); });
  redraw();
  show_all();
  // show_all has also shown the paste button, spacer and backspace that the first redraw hid; this
  // one restores their visibility.
  redraw();
}

DialpadView::~DialpadView() {
  // This idle lambda is not tied to the view's lifetime, unlike the member function slots, so it
  // must be cut by hand.
  pendingScroll_.disconnect();
  model_.deregister({this});
}

// Changes the background alone; the text keeps the colour of the style class.
void DialpadView::setButtonColor(const std::string& css) { applyButtonCss("background-color: " + css + ";"); }

void DialpadView::setButtonColor(Color background) {
  const Calors& c = Calors::current();
  const Color text = elements::readableTextOn(background, c.dialpadStdBtnText(), c.scheme());
  applyButtonCss("background-color: " + background.css() + "; color: " + text.css() + ";");
}

// The rules sit in a provider on the OK button itself, one priority step above the shared sheet,
// so they win there and do not touch other pads. Unchanged rules return early, as a redraw of the
// screen sets the same colour again and again. The background image is switched off because a
// theme's gradient would cover the colour.
void DialpadView::applyButtonCss(const std::string& rules) {
  auto context = ok_.get_style_context();
  if (!css_) {
    css_ = Gtk::CssProvider::create();
    context->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  if (rules == buttonColor_) return;
  buttonColor_ = rules;
  css_->load_from_data(".dialpad-ok { background-image: none; " + rules + " }");
}

// A pad that is not shown must not take the focus, neither through Tab, which can_focus stops, nor
// through requestFocus, which checks shown_.
void DialpadView::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  field_.set_can_focus(shown);
}

void DialpadView::requestFocus() {
  if (!shown_ || !get_mapped() || field_.has_focus()) return;
  // An overlay on the navigator keeps the focus for itself.
  if (navigatorKey().overlay()) return;
  // A key or button of the pad that the keyboard reached keeps the focus.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    if (Gtk::Widget* focused = window->get_focus(); focused && focused->is_ancestor(*this)) return;
  }
  field_.grab_focus_without_selecting();
  // Muting the move avoids a second selection message. The cursor then stands behind the last
  // character, so the next key appends.
  syncing_ = true;
  field_.set_position(-1);
  syncing_ = false;
  if (model_.editable()) model_.userSelect(TextSelection::collapsed(text_offsets::length(model_.text())));
}

void DialpadView::redraw() {
  stale_ = false;
  const auto& o = model_.options();
  if (auto line = model_.groupLine()) group_.set_text(*line);
  // Paste needs three things: no close button in its place, a watched clipboard, and text in it.
  bool showPaste = !o.onDismiss && o.watchClipboard && model_.clipboardHasText();
  paste_.set_visible(showPaste);
  // Balances the backspace on the right so that the number stays centred; it gives way when paste
  // takes the left side.
  leftSpacer_.set_visible(!o.onDismiss && !showPaste && model_.editable());
  backspace_.set_visible(model_.editable());
  auto held = model_.heldKey();
  for (auto& key : keyList_) {
    auto ctx = key->button.get_style_context();
    if (held && *held == key->digit) {
      ctx->add_class("held");
    } else {
      ctx->remove_class("held");
    }
  }
  syncField();
  if (get_mapped() && !navigatorKey().overlay()) {
    // Deferred, so requestFocus checks the mapped state, the overlay and the present focus again
    // when it runs.
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DialpadView::requestFocus));
  }
}

// Writes the model's text and selection into the field. The text is set just when it differs,
// because setting it moves the cursor. An invalid selection leaves the cursor where it is.
void DialpadView::syncField() {
  syncing_ = true;
  const std::string& text = model_.text();
  if (field_.get_text().raw() != text) field_.set_text(text);
  TextSelection sel = model_.selection();
  if (sel.valid()) {
    if (sel.isCollapsed()) {
      field_.set_position(sel.base);
    } else {
      field_.select_region(sel.base, sel.extent);
    }
  }
  syncing_ = false;
  scheduleScrollToCursor();
}

void DialpadView::scheduleScrollToCursor() {
  // Several requests before the next idle moment share one run; the connection ends when the
  // callback returns false.
  if (pendingScroll_.connected()) return;
  pendingScroll_ = Glib::signal_idle().connect([this] {
    scrollToCursor();
    return false;
  });
}

void DialpadView::scrollToCursor() {
  // The field takes the width of its whole text, so it never scrolls
  // itself; the scrolled window around it does, by the pad's rule.
  auto style = field_.get_style_context();
  Gtk::Border padding = style->get_padding(style->get_state());
  Gtk::Border border = style->get_border(style->get_state());
  int textWidth = 0, textHeight = 0;
  field_.get_layout()->get_pixel_size(textWidth, textHeight);
  constexpr int kCaretRoom = 4;
  // With a text of 200 pixels, 15 of padding on either side and no border this asks for 234.
  int wanted = textWidth + padding.get_left() + padding.get_right() + border.get_left() + border.get_right() + kCaretRoom;
  int requested = 0, unused = 0;
  field_.get_size_request(requested, unused);
  // A new request changes the layout, whose adjustment signal schedules this method again; asking
  // again for an equal width would be pointless, and the test ends the loop.
  if (wanted != requested) field_.set_size_request(wanted, -1);

  const std::string& text = model_.text();
  TextSelection sel = model_.selection();
  int length = text_offsets::length(text);
  // The offset counts characters, as substr on a ustring does, and is clamped in case the
  // selection reaches past the text. Without a valid selection the end counts as the cursor.
  int position = sel.valid() ? std::clamp(sel.extent, 0, length) : length;
  Pango::FontDescription font = style->get_font(style->get_state());
  // The width before the cursor is measured at the rule's own font size, not at the field's.
  font.set_absolute_size(kCursorMeasureFont * PANGO_SCALE);
  auto layout = field_.create_pango_layout(Glib::ustring(text).substr(0, static_cast<Glib::ustring::size_type>(position)));
  layout->set_font_description(font);
  int before = 0;
  layout->get_pixel_size(before, unused);

  auto adjustment = fieldScroll_.get_hadjustment();
  double visible = adjustment->get_page_size();
  if (visible <= 0) return;  // not laid out yet: the adjustment's change comes back here
  // The last argument is the furthest possible scroll position. No value back means the cursor
  // needs no scrolling.
  auto target = cursorScrollTarget(before, adjustment->get_value(), visible, adjustment->get_upper() - visible);
  if (target && *target != adjustment->get_value()) adjustment->set_value(*target);
}

// Stops the entry's own insertion, lets the model take or filter the new text, and copies the
// result back. Inserting 4 at offset 1 of 123 proposes 1423 with the cursor at 2.
void DialpadView::onInsert(const Glib::ustring& text, int* position) {
  if (syncing_) return;
  g_signal_stop_emission_by_name(field_.gobj(), "insert-text");
  int at = position ? *position : text_offsets::length(model_.text());
  std::string next = text_offsets::replaceRange(model_.text(), at, at, text.raw());
  int cursor = at + static_cast<int>(text.length());
  model_.userEdit(next, TextSelection::collapsed(cursor));
  // GTK reads the cursor back from here. It follows the model, which may have dropped characters.
  if (position) *position = model_.selection().valid() ? model_.selection().extent : cursor;
  syncField();
}

void DialpadView::onDelete(int start, int end) {
  if (syncing_) return;
  g_signal_stop_emission_by_name(field_.gobj(), "delete-text");
  int length = text_offsets::length(model_.text());
  // GTK passes a negative end for a deletion up to the end of the text. Deleting 1 to 3 from 1234
  // leaves 14 with the cursor at 1.
  if (end < 0) end = length;
  model_.userEdit(text_offsets::replaceRange(model_.text(), start, end, ""), TextSelection::collapsed(start));
  syncField();
}

bool DialpadView::onFieldKey(GdkEventKey* event) {
  // Leaves out lock keys, so Ctrl+V also matches with Num Lock on. The exact comparison below
  // excludes further modifiers such as Shift.
  guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (event->keyval == GDK_KEY_Escape) {
    model_.escape();
    return true;
  }
  if (event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_Return) {
    // Returning true keeps the key from the entry, whose activate signal would dial a second time.
    model_.dial();
    return true;
  }
  bool v = event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V;
  if (v && (mods == GDK_CONTROL_MASK || mods == GDK_META_MASK || mods == GDK_SUPER_MASK)) {
    model_.pasteShortcut();
    return true;
  }
  return false;
}

bool DialpadView::onPadKey(GdkEventKey* event) {
  // Escape does what it does in the field.
  if (event->keyval == GDK_KEY_Escape) {
    // A pad that cannot be dismissed leaves Escape to the widgets around it.
    if (!model_.options().onDismiss) return false;
    model_.escape();
    return true;
  }
  // A digit, "*" or "#" goes in as its key's press does.
  if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK)) return false;
  // Number pad keys map to the same characters as the top row, and a key without a character gives
  // 0, which matches no digit.
  const guint32 typed = gdk_keyval_to_unicode(event->keyval);
  for (const auto& key : keyList_) {
    if (static_cast<guint32>(key->digit) == typed) {
      model_.pressKey(key->digit);
      model_.release();
      return true;
    }
  }
  return false;
}

// Works out the key fonts and the column width for the space at hand and queues applySizing if
// they changed. A width given through setRoom replaces the allocated one.
void DialpadView::sizeKeys(int width, int height) {
  if (roomWidth_ > 0) width = roomWidth_;
  // Measured as the labels draw: their font, their spans.
  auto layout = keyList_[0]->label.create_pango_layout("");
  MeasureText measure = [&layout](const std::string& text, double font, double factor) {
    // The digits are drawn with the factor below one, and in bold.
    layout->set_markup(keySpan(text, font, factor < 1.0));
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    return TextSize{static_cast<double>(w), static_cast<double>(h)};
  };
  // The OK button sits below the rows.
  int okHeight = ok_.get_visible() && ok_.get_parent() ? ok_.get_allocated_height() + ok_.get_margin_bottom() : 0;
  // With a given height (or room) the keys follow it, not their own
  // allocation (which their fonts would grow).
  std::optional<double> offered;
  // A room of 500 with an input area of 80 and 70 for the OK button offers the keys 350. Without a
  // room, and with no height in the options, the allocation counts once it is more than GTK's
  // initial 1.
  if (room_ > 0) {
    offered = std::max(1.0, room_ - inputArea_.get_allocated_height() - okHeight);
  } else if (!model_.options().height && height > 1) {
    offered = height;
  }
  auto k = readableKeySizing(computeKeySizing(offered, model_.options().height,
                                              inputArea_.get_allocated_height() + okHeight,
                                              static_cast<double>(width), static_cast<double>(width), measure));
  // The keys' width too: a request left from a wider pad holds it wide.
  if (std::abs(k.digitFont - sizing_.digitFont) < 1 && std::abs(k.letterFont - sizing_.letterFont) < 1 &&
      std::abs(k.columnWidth - sizing_.columnWidth) < 1) {
    return;
  }
  sizing_ = k;
  // Not inside the allocation: the labels change size.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DialpadView::applySizing));
}

void DialpadView::setRoom(int width, double height) {
  // Changes under a pixel in height are ignored, so repeated calls from a layout pass cost
  // nothing.
  if (width == roomWidth_ && std::abs(height - room_) < 1) return;
  roomWidth_ = width;
  room_ = height;
  // Before the first allocation there is nothing to measure against; that allocation will call
  // sizeKeys with the room stored here.
  if (keyPad_.get_allocated_width() > 1) sizeKeys(keyPad_.get_allocated_width(), keyPad_.get_allocated_height());
}

void DialpadView::applySizing() {
  for (auto& key : keyList_) {
    key->label.set_markup(keyMarkup(key->digit, key->letters, sizing_));
    // The 10 pixels are the key's margins of 5 on both sides: a column of 80 asks for a button of
    // 70. The maximum keeps a narrow column from giving a negative request.
    key->button.set_size_request(std::max(0, static_cast<int>(sizing_.columnWidth) - 10), -1);
  }
}

void DialpadView::tryHeights() {
  if (heightsSent_ || !model_.options().onHeights) return;
  // Set before the idle call, so allocations in between do not queue a second report. After a
  // successful one it stays set, and the heights are reported once per view.
  heightsSent_ = true;
  // After the frame: the heights as laid out.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &DialpadView::sendHeights));
}

void DialpadView::sendHeights() {
  int input = elements::getKeyHeight(inputKey_);
  if (input <= 0) {
    // Not laid out yet: the next allocation tries again.
    heightsSent_ = false;
    return;
  }
  model_.reportHeights(input, elements::getKeyHeight(padKey_));
}

double padLeastHeight(Gtk::Widget& widget, double atNinetySixDpi) {
  // GDK gives -1 when no resolution is set, which leaves the height unscaled, as does anything up
  // to 96. At 144 dpi a height of 300 becomes 450.
  const double dpi = widget.get_screen() ? widget.get_screen()->get_resolution() : -1;
  return dpi > 96 ? atNinetySixDpi * dpi / 96 : atNinetySixDpi;
}
