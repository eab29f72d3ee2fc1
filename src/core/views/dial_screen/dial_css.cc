/*
 * Builds one style sheet for the dial screen's widgets out of the current theme colours and hands
 * it to GTK for the whole default screen. The dial views call it while they are being built, so a
 * display must be open by then. The provider and the last brightness live in function statics: the
 * first call registers the provider, and a later call under the other brightness rewrites its
 * rules in place.
 */
#include "views/dial_screen/dial_css.h"

#include <gdkmm/screen.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "ui/app_colors.h"

void ensureDialCss() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  static Brightness loaded = Brightness::light;
  const Calors& c = Calors::current();
  Brightness now = Calors::currentMode();
  // The provider is tested as well because loaded starts as light: a first call in light mode
  // would otherwise return with nothing loaded.
  if (provider && loaded == now) return;
  if (!provider) {
    provider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  loaded = now;
  const auto& s = c.scheme();
  // Pressed keys take the light theme's primary colour in dark mode too.
  Color lightPrimary = Calors::lightTheme().scheme.primary;
  std::string css;
  css += ".dialpad-bg { background-color: " + c.dialpadBackground().css() + "; }\n";
  css += ".dialpad-key { background-image: none; border: none; box-shadow: none; border-radius: 28px; "
         "background-color: " + c.dialpadStdBtnBackground().css() + "; color: " + c.dialpadStdBtnText().css() +
         "; padding: 8px 6px 6px 6px; min-height: 0; min-width: 0; transition: all 200ms; }\n";
  // DialpadView sets held for the key its model reports, while :active is GTK's own pointer press.
  css += ".dialpad-key.held, .dialpad-key:active { background-color: " + lightPrimary.css() +
         "; border-radius: 15px; }\n";
  css += ".dialpad-ok { border: none; box-shadow: none; border-radius: 28px; min-width: 61px; min-height: 61px; "
         "padding: 12px 24px; color: " + c.dialpadStdBtnText().css() + "; font-size: 15pt; }\n";
  css += ".dialpad-ok:active { border-radius: 15px; background-color: " + lightPrimary.css() + "; }\n";
  css += ".dialpad-help { font-size: 9pt; font-weight: bold; color: " + c.dialpadHelp().css() + "; }\n";
  css += ".dialpad-field { font-size: 24pt; font-weight: bold; color: " + c.menuText().css() +
         "; caret-color: grey; padding: 8px 15px; }\n";
  css += ".dialpad-backspace { color: " + c.dialpadBackspace().css() + "; }\n";
  css += ".dialpad-close { color: #8b0000; }\n";
  css += ".dial-tile { padding: 0; border: none; box-shadow: none; background-image: none; "
         "background-color: transparent; color: " + s.onSurface.css() + "; }\n";
  css += ".dial-tile-title { font-size: 13.5pt; }\n";
  css += ".dialtabs-strip-dialpad { background-color: " + c.dialpadBackground().css() + "; }\n";
  css += ".dialtabs-strip-log { background-color: " + s.surface.css() + "; }\n";
  css += ".dialtabs-tab { border: none; box-shadow: none; background-image: none; background-color: transparent; "
         "color: grey; border-radius: 8px; }\n";
  css += ".dialtabs-tab.selected { color: #2196f3; background-color: rgba(33,150,243,0.12); }\n";
  // Loading drops the rules loaded before, so the old mode's colours do not linger.
  provider->load_from_data(css);
}
