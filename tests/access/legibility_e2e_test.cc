// The whole application (tests/support/e2e) as the eye meets it: the Dial
// button's words read clearly on its green (the contrast of the theme's
// other buttons, 4.5:1), and the About logo is drawn from a source at least
// as large as it is shown, never blown up.
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <chrono>
#include <string>

#include "app_e2e.h"
#include "ui/app_colors.h"
#include "ui/elements/color_contrast.h"
#include "ui/info/info_page_model.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "widget_walk.h"

namespace {

using namespace std::chrono_literals;

Color opaque(const GdkRGBA& c) {
  auto channel = [](double v) { return static_cast<uint32_t>(v * 255 + 0.5); };
  return Color{0xFF000000u | channel(c.red) << 16 | channel(c.green) << 8 | channel(c.blue)};
}

// The first label inside `widget` with words on it.
GtkWidget* firstLabel(GtkWidget* widget) {
  GtkWidget* found = nullptr;
  walkWidgets(widget, [&](GtkWidget* w) {
    if (!found && GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w))) found = w;
    return found ? Walk::past : Walk::into;
  });
  return found;
}

TEST(LegibilityE2e, TheDialButtonsWordsReadClearlyOnItsGreen) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  // The dial screen's keypad (a first start opens its contacts).
  if (app.page()->body().screen != Screen::dialNumber) {
    ASSERT_TRUE(app.showScreen(Screen::dialNumber));
  }
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialtabs.keyboard") != nullptr; }, 10s));
  ui.click("dialtabs.keyboard");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialpad.ok") && ui.find("dialpad.ok")->get_mapped(); }, 10s));
  // Dialling is enabled once a number is entered: the button turns green.
  ui.type("dialpad.field", "123");
  app.settle(500ms);
  auto* ok = ui.find("dialpad.ok");
  ASSERT_TRUE(ok && ok->get_mapped()) << "the Dial button shows";
  GtkWidget* label = firstLabel(GTK_WIDGET(ok->gobj()));
  ASSERT_NE(label, nullptr) << "the Dial button has words";

  // The colours as the toolkit computed them for drawing.
  GtkStyleContext* button = gtk_widget_get_style_context(GTK_WIDGET(ok->gobj()));
  GdkRGBA* background = nullptr;
  gtk_style_context_get(button, gtk_style_context_get_state(button), "background-color", &background, nullptr);
  ASSERT_NE(background, nullptr);
  const Color fill = opaque(*background);
  gdk_rgba_free(background);
  GtkStyleContext* words = gtk_widget_get_style_context(label);
  GdkRGBA text{};
  gtk_style_context_get_color(words, gtk_style_context_get_state(words), &text);

  EXPECT_EQ(fill, Calors::current().dialpadGreenBtn()) << fill.css();
  const double ratio = elements::contrastRatio(opaque(text), fill);
  EXPECT_GE(ratio, 4.5) << opaque(text).css() << " on " << fill.css();
  auto* field = dynamic_cast<Gtk::Entry*>(ui.find("dialpad.field"));
  if (field) field->set_text("");
}

TEST(LegibilityE2e, TheAboutLogoIsNeverBlownUp) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  ASSERT_TRUE(app.showScreen(Screen::about));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("info.logo") && ui.find("info.logo")->get_mapped(); }, 10s));
  app.settle(500ms);
  auto* logo = dynamic_cast<Gtk::Image*>(ui.find("info.logo"));
  ASSERT_TRUE(logo && logo->get_pixbuf()) << "the logo shows";
  const int scale = logo->get_scale_factor();
  const int shownWidth = logo->get_pixbuf()->get_width() * scale;
  const int shownHeight = logo->get_pixbuf()->get_height() * scale;
  // Fitted to the page's width, or 350 px high.
  EXPECT_GE(shownWidth, 400) << "the logo is shown large";
  // The image file the page drew it from, at its own size.
  const auto source = Gdk::Pixbuf::create_from_file(
      InfoPageModel::logoPath(SOFTPHONE_DEFAULT_ASSETS_DIR, Calors::currentMode() == Brightness::dark));
  EXPECT_GE(source->get_width(), shownWidth) << "shown " << shownWidth << "x" << shownHeight << " from "
                                             << source->get_width() << "x" << source->get_height();
  EXPECT_GE(source->get_height(), shownHeight);
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
}

}  // namespace
