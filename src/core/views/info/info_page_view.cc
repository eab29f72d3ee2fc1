/*
 * Builds a stack of two pages, the information page and the licence list, and switches between
 * them. The logo follows the theme and is scaled to the page width, in an idle callback after the
 * width changes. Licences are collected by a coroutine the first time their page opens. Both kinds
 * of deferred work hold a weak pointer to alive_, so that they can tell when the view has gone.
 */
#include "views/info/info_page_view.h"

#include <gdkmm/pixbuf.h>
#include <giomm/appinfo.h>
#include <giomm/file.h>
#include <glibmm/fileutils.h>
#include <glibmm/main.h>

#include <algorithm>

#include "app/license_registry.h"
#include "l10n/s.h"
#include "views/widget_names.h"

namespace {

constexpr int kLogoHeight = 350;

Gtk::Button* entryButton(const std::string& text, const std::string& name) {
  auto* button = Gtk::manage(new Gtk::Button(text));
  button->set_relief(Gtk::RELIEF_NONE);
  if (auto* label = dynamic_cast<Gtk::Label*>(button->get_child())) label->set_xalign(0);
  nameWidget(*button, name);
  return button;
}

// Takes the path by value, so the coroutine owns its copy. Failure comes back as text starting
// with "not launched" and a Glib error does not leave the task.
rt::Task<std::string> openWithDefaultApp(std::string path) {
  // The desktop's handler for the file's kind; false or an error when none.
  std::string result;
  try {
    result = Gio::AppInfo::launch_default_for_uri(Gio::File::create_for_path(path)->get_uri()) ? "launched"
                                                                                              : "not launched";
  } catch (const Glib::Error& e) {
    result = "not launched: " + e.what().raw();
  }
  co_return result;
}

}  // namespace

InfoPagePlatform InfoPagePlatform::desktop() {
  InfoPagePlatform platform;
  platform.assetsDir = SOFTPHONE_DEFAULT_ASSETS_DIR;
  platform.openFile = [](std::string path) { return openWithDefaultApp(std::move(path)); };
  return platform;
}

// assetsDir_ is declared before model_, so the directory is copied before the platform is moved
// away. Swapping the two members would read a moved-from string.
InfoPageView::InfoPageView(InfoPagePlatform platform) : assetsDir_(platform.assetsDir), model_(std::move(platform)) {
  const S& texts = S::current();
  nameWidget(*this, "info.page");
  info_.set_margin_start(16);
  info_.set_margin_end(16);
  info_.set_margin_top(8);
  auto* title = Gtk::manage(new Gtk::Label(texts.aboutPageTitle()));
  title->set_xalign(0);
  title->get_style_context()->add_class("title");
  nameWidget(*title, "info.title");
  info_.pack_start(*title, Gtk::PACK_SHRINK);
  nameWidget(logo_, "info.logo");
  info_.pack_start(logo_, Gtk::PACK_SHRINK);
  // Loads the first logo. No page width is known yet, so it stays at full size until the first
  // allocation.
  onThemeChanged();

  auto* versionTitle = Gtk::manage(new Gtk::Label(texts.version()));
  versionTitle->set_xalign(0);
  info_.pack_start(*versionTitle, Gtk::PACK_SHRINK);
  auto* version = Gtk::manage(new Gtk::Label(InfoPageModel::version()));
  version->set_xalign(0);
  version->set_selectable(true);
  nameWidget(*version, "info.version");
  info_.pack_start(*version, Gtk::PACK_SHRINK);

  auto* privacy = entryButton(texts.privacyPolicy(), "info.privacy");
  privacy->signal_clicked().connect(
      [this] { rt::Task<void> opened = model_.openDocument(InfoPageModel::kPrivacyPolicy); });
  info_.pack_start(*privacy, Gtk::PACK_SHRINK);
  auto* license = entryButton(texts.license(), "info.license");
  license->signal_clicked().connect([this] { showLicenses(); });
  info_.pack_start(*license, Gtk::PACK_SHRINK);
  auto* eula = entryButton(texts.eula(), "info.eula");
  eula->signal_clicked().connect([this] { rt::Task<void> opened = model_.openDocument(InfoPageModel::kEula); });
  info_.pack_start(*eula, Gtk::PACK_SHRINK);
  infoScroll_.add(info_);
  add(infoScroll_, "info");
  // A narrow window shows the logo whole, not its left part.
  infoScroll_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // A new logo size causes another layout; stopping at an unchanged width keeps that from going
    // round in a loop.
    if (a.get_width() == pageWidth_) return;
    pageWidth_ = a.get_width();
    std::weak_ptr<bool> alive = alive_;
    // Deferred because changing the image asks for a new layout, which should not happen within an
    // allocation. The callback reads pageWidth_ when it runs, so after several quick resizes the
    // latest width counts.
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.lock()) fitLogo(pageWidth_);
    });
  });

  nameWidget(licenses_, "licenses.page");
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_relief(Gtk::RELIEF_NONE);
  back->set_halign(Gtk::ALIGN_START);
  nameWidget(*back, "licenses.back");
  setIconButtonText(*back, texts.actionBack());
  back->signal_clicked().connect([this] {
    set_visible_child(infoScroll_);
    // The texts of the current locale again, as after the engine's own page.
    S::load(S::currentLocaleName());
  });
  licenses_.pack_start(*back, Gtk::PACK_SHRINK);
  nameWidget(licenseList_, "licenses.list");
  licenseList_.set_margin_start(16);
  licenseList_.set_margin_end(16);
  licenseScroll_.add(licenseList_);
  licenses_.pack_start(licenseScroll_, Gtk::PACK_EXPAND_WIDGET);
  add(licenses_, "licenses");
  set_visible_child(infoScroll_);
  initThemeListening();
}

InfoPageView::~InfoPageView() {
  *alive_ = false;
  stopThemeListening();
}

void InfoPageView::onThemeChanged() {
  const std::string path = InfoPageModel::logoPath(assetsDir_, Calors::currentMode() == Brightness::dark);
  // The path is remembered before loading, so a file that fails is not tried again until the theme
  // asks for a different path.
  if (path == logoShown_) return;
  logoShown_ = path;
  try {
    // A width of -1 leaves it free: the picture is scaled to kLogoHeight with its proportions
    // kept.
    logoFull_ = Gdk::Pixbuf::create_from_file(path, -1, kLogoHeight, true);
  } catch (const Glib::Error&) {
    logoFull_.reset();
    logo_.clear();
    return;
  }
  logo_.set(logoFull_);
  // Widths of 0 and 1 mean that the page has no real size yet.
  if (pageWidth_ > 1) fitLogo(pageWidth_);
}

// Scales from logoFull_, not from the picture shown, so narrowing and widening again loses no
// sharpness. The logo never grows beyond its full size.
void InfoPageView::fitLogo(int width) {
  if (!logoFull_) return;
  const int room = std::max(1, width - info_.get_margin_start() - info_.get_margin_end());
  const int w = std::min(logoFull_->get_width(), room);
  if (logo_.get_pixbuf() && logo_.get_pixbuf()->get_width() == w) return;
  // Multiplies before dividing to keep the integer ratio: a 700 by 350 logo on a page 432 wide has
  // 400 left between the margins and becomes 400 by 350 * 400 / 700 = 200.
  const int h = std::max(1, logoFull_->get_height() * w / logoFull_->get_width());
  logo_.set(w == logoFull_->get_width() ? logoFull_ : logoFull_->scale_simple(w, h, Gdk::INTERP_BILINEAR));
}

void InfoPageView::showLicenses() {
  set_visible_child(licenses_);
  if (licensesFilled_) return;
  // Set before the collecting starts, so leaving and reopening the page meanwhile does not fill
  // the list twice.
  licensesFilled_ = true;
  rt::Task<void> filling = fillLicenses();
}

rt::Task<void> InfoPageView::fillLicenses() {
  std::weak_ptr<bool> alive = alive_;
  auto collecting = LicenseRegistry::instance().collect();
  std::vector<LicenseEntry> entries = co_await collecting;
  // The view may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (!alive.lock() || !*alive.lock()) co_return;
  int index = 0;
  for (const auto& entry : entries) {
    std::string packages;
    // The separator goes before every name but the first: "a" and "b" give "a, b".
    for (const auto& p : entry.packages) packages += (packages.empty() ? "" : ", ") + p;
    auto* name = Gtk::manage(new Gtk::Label(packages));
    name->set_xalign(0);
    name->get_style_context()->add_class("title");
    nameWidget(*name, "licenses.entry_" + std::to_string(index));
    auto* text = Gtk::manage(new Gtk::Label(entry.text));
    text->set_xalign(0);
    text->set_line_wrap(true);
    text->set_selectable(true);
    nameWidget(*text, "licenses.text_" + std::to_string(index));
    licenseList_.pack_start(*name, Gtk::PACK_SHRINK);
    licenseList_.pack_start(*text, Gtk::PACK_SHRINK);
    index++;
  }
  // Widgets created after the window was shown start hidden.
  licenseList_.show_all();
}
