// The setup page's and the SIP account form's views on the test run's X
// display, with the in-memory config box: what the fields show and which
// keys they take.
#include <gdk/gdkkeysyms.h>
#include <cmath>
#include <gtest/gtest.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/stylecontext.h>

#include "config/live_config.h"
#include "memory_config_box.h"
#include "provisioning/service_settings.h"
#include "runtime/worker.h"
#include "ui/app_colors.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "views/registrar/registrar_config_view.h"
#include "views/setup/setup_page_view.h"

namespace {

// Shows real GTK views in a test harness and checks their widgets, which are looked up by names
// such as "setup.username". Records are put into the in-memory box, the view is built and shown,
// and waitFor() bridges the time until the loaded values appear in the fields. From there the
// tests edit text, press keys or store a changed record, and look at visibility, sensitivity,
// style and accessibility. This helper casts by reference, so a widget that is no entry throws
// std::bad_cast instead of giving a null pointer.
Gtk::Entry& entry(UiHarness& ui, const std::string& name) { return dynamic_cast<Gtk::Entry&>(*ui.find(name)); }

class SetupViews : public ::testing::Test {
 protected:
  // Called in each test after UI_HARNESS(ui) and before a view is built, because the views read
  // their records from the installed box.
  void install() { installMemoryConfigHere(store_); }
  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
};

TEST_F(SetupViews, SetupPageFieldsEnterAndTheCheckButton) {
  UI_HARNESS(ui);
  install();
  Provisioning stored;
  stored.username = "bob";
  stored.password = "secret";
  store_->put("provisioning", stored);
  SetupPagePlatform platform;
  SetupPageView page(platform);
  ui.show(page);
  // The values arrive after the page is shown, so the checks below would see empty fields without
  // this wait.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("setup.username") == "bob"; }));
  EXPECT_EQ(ui.textOf("setup.password"), "secret");
  // For an entry, get_visibility() tells whether its characters are shown in clear, not whether
  // the widget is visible.
  EXPECT_FALSE(entry(ui, "setup.password").get_visibility()) << "masked";
  EXPECT_FALSE(ui.find("setup.reveal")->is_sensitive()) << "a stored password cannot be revealed";
  EXPECT_TRUE(ui.find("setup.submit")->is_sensitive());
  EXPECT_FALSE(ui.find("setup.error")->get_visible());

  ui.pressKey("setup.username", GDK_KEY_Return);
  EXPECT_TRUE(ui.find("setup.password")->is_focus()) << "Enter in the user name moves on";

  entry(ui, "setup.username").set_text("");
  ui.pump();
  EXPECT_FALSE(ui.find("setup.submit")->is_sensitive()) << "incomplete credentials";
  // Emptying lifts the block on the reveal button, which was set because the password came from
  // storage.
  entry(ui, "setup.password").set_text("");
  ui.pump();
  EXPECT_TRUE(ui.find("setup.reveal")->is_sensitive()) << "an emptied password may be revealed";
  ui.click("setup.reveal");
  EXPECT_TRUE(entry(ui, "setup.password").get_visibility());
}

// Under the theme the error box stands out in the error colour, its text
// in the colour for text on error (before, it looked like the page).
TEST_F(SetupViews, TheErrorBoxIsInTheThemesErrorColour) {
  UI_HARNESS(ui);
  install();
  const auto& colors = Calors::forBrightness(Brightness::light);
  auto theme = Gtk::CssProvider::create();
  theme->load_from_data(colors.css());
  auto screen = Gdk::Screen::get_default();
  // The provider applies to the whole screen and not just this page, so it is removed at the end
  // to keep the theme out of later tests.
  Gtk::StyleContext::add_provider_for_screen(screen, theme, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  SetupPagePlatform platform;
  SetupPageView page(platform);
  ui.show(page);
  ui.pump();
  // GTK gives channels from 0 to 1 and the theme from 0 to 255, so they are compared after scaling
  // and rounding: 0.2 becomes 51. Alpha is not compared.
  auto same = [](const GdkRGBA& seen, Color want) {
    return std::lround(seen.red * 255) == want.red() && std::lround(seen.green * 255) == want.green() &&
           std::lround(seen.blue * 255) == want.blue();
  };
  // No error has been raised; the style is resolved from the widget's classes, so it can be read
  // without one.
  GtkStyleContext* box = ui.find("setup.error")->get_style_context()->gobj();
  GdkRGBA* background = nullptr;
  // The colour comes back as a newly allocated copy, which the caller frees with gdk_rgba_free().
  // The null ends the variable argument list.
  gtk_style_context_get(box, gtk_style_context_get_state(box), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background,
                        nullptr);
  ASSERT_NE(background, nullptr);
  EXPECT_TRUE(same(*background, colors.scheme().error))
      << background->red << " " << background->green << " " << background->blue;
  gdk_rgba_free(background);
  GtkStyleContext* text = ui.find("setup.error_text")->get_style_context()->gobj();
  GdkRGBA color;
  gtk_style_context_get_color(text, gtk_style_context_get_state(text), &color);
  EXPECT_TRUE(same(color, colors.scheme().onError)) << color.red << " " << color.green << " " << color.blue;
  Gtk::StyleContext::remove_provider_for_screen(screen, theme);
}

TEST_F(SetupViews, FormShowsTheIdentityAndHidesWhatIsOff) {
  UI_HARNESS(ui);
  install();
  LiveConfig::instance().setEnableIdentity(true);
  Identity identity;
  identity.username = "alice";
  identity.password = "pw";
  // The form shows only the varying part of such a domain: the leading "s" and everything from
  // ".pbx." on are dropped, which leaves "0123456789".
  identity.domain = "s0123456789.pbx." + provisioning::makerProxyDomain();
  identity.secure = false;
  // A certificate is set although encryption is off, so the hidden delete button below follows
  // from the switch and not from an absent certificate.
  identity.certificatePath = "/some/cert.pem";
  identity.useSystemDns = true;
  identity.useIp6 = UseIp6::preferV4;
  store_->put("identity", identity);
  RegistrarPlatform platform;
  RegistrarConfigView form(platform);
  ui.show(form, 600, 900);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.username") == "alice"; }));
  EXPECT_EQ(ui.textOf("registrar.server"), "0123456789");
  EXPECT_FALSE(ui.find("registrar.additional_dns")->get_visible()) << "the system's DNS is used";
  EXPECT_FALSE(ui.find("registrar.certificate_delete")->get_visible()) << "encryption is off";
  EXPECT_FALSE(ui.find("registrar.certificate")->get_parent()->is_sensitive());
  EXPECT_EQ(dynamic_cast<Gtk::ComboBoxText&>(*ui.find("registrar.use_ip6")).get_active_id(), "1");
  EXPECT_NE(ui.find("registrar.circle"), nullptr);
  EXPECT_NE(ui.find("registrar.state"), nullptr);

  // The open form is not rebuilt: storing the changed record alone has to bring the hidden fields
  // up.
  identity.secure = true;
  identity.useSystemDns = false;
  store_->put("identity", identity);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("registrar.certificate_delete")->get_visible(); }));
  EXPECT_TRUE(ui.find("registrar.additional_dns")->get_visible());
  EXPECT_TRUE(ui.find("registrar.additional_dns_label")->get_visible()) << "the label follows its field";
}

// A filled field shows no placeholder: each keeps a visible label, which
// also names it for screen readers (name and labelled-by).
void expectLabelled(UiHarness& ui, const std::string& field) {
  // The cast gives null both for a name that is not found and for a widget that is no label; the
  // assertion then leaves only this helper, and the calling test goes on.
  auto* label = dynamic_cast<Gtk::Label*>(ui.find(field + "_label"));
  ASSERT_NE(label, nullptr) << field;
  // Mapped is stricter than visible: a label inside a hidden parent would fail here.
  EXPECT_TRUE(label->get_mapped()) << field;
  Gtk::Entry& input = entry(ui, field);
  EXPECT_EQ(label->get_mnemonic_widget(), &input) << field;
  EXPECT_EQ(label->get_text(), input.get_placeholder_text()) << field;
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(input.gobj()));
  // ATK may return null for an object without a name, and a std::string must not be built from
  // null.
  const char* spoken = atk_object_get_name(accessible);
  EXPECT_EQ(std::string(spoken ? spoken : ""), label->get_text()) << field << " as a screen reader names it";
  // This call hands over a reference, released at the end. The relation and its target array
  // belong to the set, so they may be used only before that.
  AtkRelationSet* relations = atk_object_ref_relation_set(accessible);
  AtkRelation* by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
  GPtrArray* targets = by ? atk_relation_get_target(by) : nullptr;
  // Exactly one target is expected, and it must be the accessible object of this very label.
  EXPECT_TRUE(targets && targets->len == 1 &&
              g_ptr_array_index(targets, 0) == gtk_widget_get_accessible(GTK_WIDGET(label->gobj())))
      << field << " is labelled by its label";
  g_object_unref(relations);
}

TEST_F(SetupViews, FieldsKeepVisibleLabelsThatNameThem) {
  UI_HARNESS(ui);
  install();
  Identity identity;
  identity.username = "alice";
  identity.password = "pw";
  identity.domain = "s0123456789.pbx." + provisioning::makerProxyDomain();
  identity.extension = "201";
  // Both records are stored before either view exists, since a filled field hides its placeholder
  // and the label is then all that names it.
  store_->put("identity", identity);
  Provisioning stored;
  stored.username = "bob";
  stored.password = "secret";
  store_->put("provisioning", stored);
  RegistrarPlatform platform;
  RegistrarConfigView form(platform);
  ui.show(form, 600, 900);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.username") == "alice"; }));
  for (const char* field : {"registrar.server", "registrar.username", "registrar.extension", "registrar.vmb",
                            "registrar.password"}) {
    expectLabelled(ui, field);
  }
  SetupPagePlatform setupPlatform;
  SetupPageView page(setupPlatform);
  ui.show(page);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("setup.username") == "bob"; }));
  expectLabelled(ui, "setup.username");
  expectLabelled(ui, "setup.password");
}

TEST_F(SetupViews, FormPasswordTakesNoSelectionPasteOrUndo) {
  UI_HARNESS(ui);
  install();
  Identity identity;
  identity.username = "alice";
  identity.password = "stored-pw";
  store_->put("identity", identity);
  RegistrarPlatform platform;
  RegistrarConfigView form(platform);
  ui.show(form, 600, 900);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("registrar.password") == "stored-pw"; }));
  Gtk::Entry& password = entry(ui, "registrar.password");
  EXPECT_FALSE(ui.find("registrar.reveal")->is_sensitive());

  password.grab_focus();
  // An end of -1 selects up to the last character, so this tries to select the whole password.
  password.select_region(0, -1);
  ui.pump();
  int start = 0;
  int end = 0;
  // A bare cursor is allowed: only bounds that differ count as a selection.
  EXPECT_FALSE(password.get_selection_bounds(start, end) && start != end) << "nothing can be selected";

  // Both the clipboard and the primary selection are filled, so whichever source a paste takes, it
  // would change the text.
  Gtk::Clipboard::get()->set_text("pasted");
  Gtk::Clipboard::get(GDK_SELECTION_PRIMARY)->set_text("primary");
  ui.pump();
  ui.pressKeyWith("registrar.password", GDK_KEY_v, GDK_CONTROL_MASK);
  ui.pressKeyWith("registrar.password", GDK_KEY_Insert, GDK_SHIFT_MASK);
  // Emits the paste signal directly, past the key handling, so blocking only the two shortcuts
  // would not be enough.
  g_signal_emit_by_name(password.gobj(), "paste-clipboard");
  ui.pump();
  EXPECT_EQ(password.get_text(), "stored-pw") << "no paste";

  // Emptied: the eye is enabled; Ctrl+Z and Meta+Z bring nothing back.
  password.set_text("");
  ui.pump();
  EXPECT_TRUE(ui.find("registrar.reveal")->is_sensitive());
  // The field was emptied just before, so an undo that worked would bring "stored-pw" back, now
  // with the reveal button enabled.
  ui.pressKeyWith("registrar.password", GDK_KEY_z, GDK_CONTROL_MASK);
  ui.pressKeyWith("registrar.password", GDK_KEY_z, GDK_META_MASK);
  EXPECT_EQ(password.get_text(), "");
}

}  // namespace
