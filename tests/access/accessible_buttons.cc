/*
 * Walks the shown widgets and returns one line for each name a screen reader would read badly, so
 * an empty list means no fault was found. One check looks only at buttons without words; the other
 * also takes switches, text fields, their icons and pictures, and judges names by a shared set of
 * language rules. Both first split a button's labels into words and icon-font ligatures, since a
 * button with words needs no name of its own.
 */
#include "widget_walk.h"
#include "accessible_buttons.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string_view>

#include "l10n/catalog.h"
#include "l10n/s.h"

namespace {

// One run of text in the icon font makes the whole label an icon. Only attributes set on the label
// itself are seen, not a font that comes from its markup or from CSS.
bool inIconFont(GtkLabel* label) {
  PangoAttrList* attributes = gtk_label_get_attributes(label);
  if (!attributes) return false;
  bool icon = false;
  PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
  do {
    if (auto* family = reinterpret_cast<PangoAttrString*>(pango_attr_iterator_get(it, PANGO_ATTR_FAMILY))) {
      icon = icon || std::string(family->value).find("Material Icons") != std::string::npos;
    }
  } while (pango_attr_iterator_next(it));
  pango_attr_iterator_destroy(it);
  return icon;
}

// One letter or digit of any script is enough, so "1" has words and "+" has none. The text must be
// valid UTF-8, as the loop steps by whole characters.
bool hasWords(const char* text) {
  for (const char* p = text; *p; p = g_utf8_next_char(p)) {
    if (g_unichar_isalnum(g_utf8_get_char(p))) return true;
  }
  return false;
}

// The texts a reader would take from the button's labels: words, and the
// ligatures of icon-font labels apart.
void labelsOf(GtkWidget* button, std::vector<std::string>& words, std::vector<std::string>& ligatures) {
  walkWidgets(button, [&](GtkWidget* widget) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
      const char* text = gtk_label_get_text(GTK_LABEL(widget));
      if (inIconFont(GTK_LABEL(widget))) {
        ligatures.emplace_back(text);
      } else if (hasWords(text)) {
        words.emplace_back(text);
      }
    }
    return Walk::into;
  });
}

void collect(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_BUTTON(widget)) {
    std::vector<std::string> words, ligatures;
    labelsOf(widget, words, ligatures);
    if (words.empty()) {
      const char* got = atk_object_get_name(gtk_widget_get_accessible(widget));
      const std::string name = got ? got : "";
      // Catches a ligature that none of the button's labels holds. The caller also asks for an
      // underscore, so "call_end" is refused while a plain lowercase word such as "back" is not.
      static const std::regex ligatureLike("[a-z0-9]+(_[a-z0-9]+)*");
      // The exact comparison finds ligatures of one word, such as "close", which the pattern's
      // underscore rule lets through.
      const bool ligature = std::find(ligatures.begin(), ligatures.end(), name) != ligatures.end() ||
                            (name.find('_') != std::string::npos && std::regex_match(name, ligatureLike));
      if (name.empty() || ligature) out.push_back(std::string(gtk_widget_get_name(widget)) + " \"" + name + "\"");
    }
  }
}

}  // namespace

std::vector<std::string> iconButtonsWithoutReadableName() {
  std::vector<std::string> out;
  forEachShownWidget([&](GtkWidget* widget) { collect(widget, out); });
  return out;
}

namespace {

// The words the toolkit gives pictures and icon buttons of its stock icons,
// in English whatever the desktop's language ("go-previous" is "Back").
const std::set<std::string>& toolkitIconWords() {
  static const std::set<std::string> words = {
      "About", "Add", "Apply", "Back", "Bold", "Cancel", "Clear", "Close", "Connect", "Convert", "Copy", "Cut",
      "Delete", "Disconnect", "Down", "Edit", "Error", "Execute", "Find", "First", "Forward", "Help", "Home",
      "Index", "Information", "Last", "New", "No", "Network", "OK", "Open", "Paste", "Pause", "Play",
      "Preferences", "Print", "Properties", "Question", "Quit", "Record", "Redo", "Refresh", "Remove", "Revert",
      "Save", "Stop", "Undo", "Up", "Warning", "Yes"};
  return words;
}

// Plain texts (no parameters) of a language's table.
std::set<std::string> tableTexts(std::size_t language) {
  std::set<std::string> texts;
  for (std::size_t k = 0; k < l10n::catalog::keyCount(); ++k) {
    if (l10n::catalog::key(k).paramCount != 0) continue;
    if (const char* text = l10n::catalog::text(language, k)) texts.insert(text);
  }
  return texts;
}

// The table of the test's language; 0 (English) when none.
std::size_t currentLanguage() {
  const std::string locale = S::currentLocaleName();
  for (std::size_t l = 0; l < l10n::catalog::languageCount(); ++l) {
    // A prefix test: a table named "de" would serve the locale "de_DE". The first table that fits
    // wins.
    if (locale.rfind(l10n::catalog::languageName(l), 0) == 0) return l;
  }
  return 0;
}

// What makes a name read badly in the test's language. Under English both sets stay empty and the
// test for foreign words is off.
struct NameRules {
  bool english = true;
  std::set<std::string> englishTexts;
  std::set<std::string> ownTexts;

  NameRules() {
    const std::size_t language = currentLanguage();
    english = language == 0;
    if (english) return;
    englishTexts = tableTexts(0);
    ownTexts = tableTexts(language);
  }

  // Why `name` reads badly, or "" when it reads well.
  std::string fault(const std::string& name) const {
    // The first fault found is the one reported. This test must stay first, because front() and
    // back() below need a name that is not empty.
    if (name.empty()) return "no name";
    // Needs a hyphen and nothing but lowercase letters, digits and hyphens: "go-previous" matches,
    // "Back" and "Sign-in" do not.
    static const std::regex iconName("[a-z0-9]+(-[a-z0-9]+)+");
    if (std::regex_match(name, iconName)) return "an icon name";
    if (name.find('\n') != std::string::npos || name.front() == ' ' || name.back() == ' ') return "not one line";
    // A word that both languages share is in the own table too and passes. The comparison is
    // exact, so case counts.
    if (!english && !ownTexts.count(name) && (englishTexts.count(name) || toolkitIconWords().count(name))) {
      return "English";
    }
    return "";
  }
};

std::string accessibleName(GtkWidget* widget) {
  const char* got = atk_object_get_name(gtk_widget_get_accessible(widget));
  return got ? got : "";
}

bool labelTied(GtkWidget* widget) {
  // The call hands over a reference of its own, which has to be released here.
  AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(widget));
  const bool labelled = relations && atk_relation_set_contains(relations, ATK_RELATION_LABELLED_BY);
  if (relations) g_object_unref(relations);
  return labelled;
}

// A widget can add several lines, for instance a text field for its own name and for each of its
// icons.
void checkControls(GtkWidget* widget, const NameRules& rules, std::vector<std::string>& out) {
  const std::string widgetName = gtk_widget_get_name(widget);
  auto report = [&](const std::string& name, const std::string& why) {
    out.push_back(widgetName + " \"" + name + "\": " + why);
  };
  const std::string name = accessibleName(widget);
  if (GTK_IS_SWITCH(widget) || GTK_IS_ENTRY(widget)) {
    const std::string why = rules.fault(name);
    // A tied label names it when it has no name of its own.
    if (!why.empty() && !(name.empty() && labelTied(widget))) report(name, why);
  }
  if (GTK_IS_ENTRY(widget)) {
    // The field's icons are its accessible children.
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    for (int i = 0; i < atk_object_get_n_accessible_children(accessible); ++i) {
      // Each child comes with a reference. It is released only after the name has been copied,
      // because the name's text belongs to the child.
      AtkObject* icon = atk_object_ref_accessible_child(accessible, i);
      if (!icon) continue;
      const char* got = atk_object_get_name(icon);
      const std::string iconName = got ? got : "";
      const std::string why = rules.fault(iconName);
      if (!why.empty()) report(iconName, "its icon: " + why);
      g_object_unref(icon);
    }
  }
  // A combo box's inner button is part of that control and is not judged by itself.
  if (GTK_IS_BUTTON(widget) && !GTK_IS_COMBO_BOX(gtk_widget_get_parent(widget))) {
    std::vector<std::string> words, ligatures;
    labelsOf(widget, words, ligatures);
    if (words.empty()) {
      std::string why = rules.fault(name);
      // The rules know nothing of ligatures: "close" has no hyphen and passes them, so it is
      // compared with the button's own icon labels here.
      if (why.empty() && std::find(ligatures.begin(), ligatures.end(), name) != ligatures.end()) why = "a ligature";
      if (!why.empty()) report(name, why);
    } else if (!name.empty() && name.find('\n') != std::string::npos) {
      // The label's words make up for a missing name, so only a line break in a name that is there
      // counts.
      report(name, "not one line");
    }
  }
  // A picture of its own (one in a button is read as the button).
  if (GTK_IS_IMAGE(widget) && !name.empty() && !gtk_widget_get_ancestor(widget, GTK_TYPE_BUTTON)) {
    const std::string why = rules.fault(name);
    // A picture without a name is passed over above, and one whose only fault is its line breaks
    // or padding is let through here.
    if (!why.empty() && why != "not one line") report(name, "a picture: " + why);
  }
}

}  // namespace

std::vector<std::string> controlsWithoutReadableName() {
  // Built at the first call and kept for the whole process, so the language must be set before
  // that call; a later change is not seen.
  static const NameRules rules;
  std::vector<std::string> out;
  forEachShownWidget([&](GtkWidget* widget) { checkControls(widget, rules, out); });
  return out;
}
