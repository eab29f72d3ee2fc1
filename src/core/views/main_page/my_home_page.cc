#include "views/main_page/my_home_page.h"

#include <glibmm/main.h>

#include "app/my_app.h"
#include "call_control/call_control.h"
#include "pj/call_services.h"
#include "ui/elements/toast.h"
#include "ui/main_page_link.h"
#include "views/elements/height_room.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

namespace {

constexpr int kTopBarHeight = 56;
constexpr const char* kSetupRoute = "/setup";

MyHomePage*& livePage() {
  static thread_local MyHomePage* page = nullptr;
  return page;
}

// Runs `job` once, after the widget's window has painted its next frame.
void runAfterNextFrame(Gtk::Widget* widget, std::function<void()> job) {
  GdkFrameClock* clock = widget ? gtk_widget_get_frame_clock(widget->gobj()) : nullptr;
  if (!clock) {
    Glib::signal_idle().connect_once(std::move(job));
    return;
  }
  struct Pending {
    std::function<void()> job;
    gulong handler = 0;
    GdkFrameClock* clock = nullptr;
  };
  auto* pending = new Pending{std::move(job), 0, clock};
  pending->handler = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        g_signal_handler_disconnect(p->clock, p->handler);
        // Outside the paint: the job may change what is shown.
        Glib::signal_idle().connect_once(std::move(p->job));
        delete p;
      }),
      pending);
  widget->queue_draw();
}

// Call control's toasts go over the page whose context it holds.
class PageToasts : public pj::Toasts {
 public:
  void makeToast(const pj::ViewContext* context, const std::string& text, int seconds) override {
    const auto* page = dynamic_cast<const MyHomePageState*>(context);
    if (!page) return;
    elements::makeToast(&page->context(), text, seconds);
  }
};

}  // namespace

HomeServices appHomeServices(Navigator& navigator) {
  HomeServices services = HomeServices::defaults();
  services.afterNextFrame = [](std::function<void()> job) { runAfterNextFrame(livePage(), std::move(job)); };
  services.pushSetupPage = [&navigator](std::function<void()> closed) {
    static int pushes = 0;
    CallbackKey key{&navigator, 7000 + ++pushes};
    navigator.push(kSetupRoute);
    navigator.registerVoidFor(
        key,
        [&navigator, key, closed] {
          const auto& routes = navigator.routes();
          if (std::find(routes.begin(), routes.end(), kSetupRoute) != routes.end()) return;
          navigator.deregister(key);
          closed();
        },
        {static_cast<int>(NavChange::routes)});
  };
  return services;
}

std::function<void(contacts::ContactPtr, const std::string&, bool)> contactPageLink() {
  return [](contacts::ContactPtr contact, const std::string& number, bool create) {
    auto* home = MyHomePageState::current();
    if (!home) return;
    home->goToContactPage(MyHomePageState::ContactTarget{std::move(contact), number, create});
  };
}

void registerMainPage() {
  ScreenRegistry::instance().setHome([](std::optional<int> lastTab) -> std::unique_ptr<Gtk::Widget> {
    static thread_local NavigatorContext fallback(navigatorKey());
    ViewContext* context = &fallback;
    if (auto* app = myApp()) {
      context = &app->context();
      app->frame().addRoute(kSetupRoute, [] { return ScreenRegistry::instance().createSlot(Slot::setupPage); });
    }
    pj::CallServices::instance().toasts = std::make_shared<PageToasts>();
    auto model = std::make_unique<MyHomePageState>(*context, lastTab, appHomeServices(navigatorKey()));
    auto* state = model.get();
    auto page = std::make_unique<MyHomePage>(std::move(model));
    state->initState();
    return page;
  });
}

MyHomePage::MyHomePage(std::unique_ptr<MyHomePageState> model)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(std::move(model)) {
  livePage() = this;
  installMainPageStyle();
  nameWidget(*this, "mainPage");
  nameWidget(topBarBox_, "mainPage.topBar");
  nameWidget(bodyContainer_, "mainPage.body");
  nameWidget(sidebarBox_, "mainPage.sidebar");
  set_hexpand(true);
  set_vexpand(true);
  topBarBox_.set_size_request(-1, kTopBarHeight);
  // The top bar and the sidebar reach the page through the link.
  mainPageLink().attach(*model_, [this] { return get_allocated_width() > 1 ? get_allocated_width() : 800; });
  topBar_ = ScreenRegistry::instance().createSlot(Slot::topBar);
  topBarBox_.pack_start(*topBar_, true, true);
  sidebar_ = ScreenRegistry::instance().createSlot(Slot::sidebar);
  sidebarBox_.pack_start(*sidebar_, true, true);
  sidebarBox_.set_vexpand(true);
  bodyContainer_.set_hexpand(true);
  bodyContainer_.set_vexpand(true);
  bodyClip_.set_hexpand(true);
  bodyClip_.set_vexpand(true);
  bodyViewport_.add(bodyContainer_);
  bodyClip_.add(bodyViewport_);
  elements::scrollWhereTaller(bodyClip_, bodyContainer_, Gtk::POLICY_EXTERNAL);
  content_.set_hexpand(true);
  content_.set_vexpand(true);
  pack_start(topBarBox_, false, false);
  pack_start(content_, true, true);
  model_->registerCallback({this}, [this](const std::vector<HomeEvent>& events) {
    for (const auto& e : events) {
      if (e.change == HomeChange::layout) relayout();
    }
    redraw();
  });
  signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    // Re-laying out inside an allocation is not allowed: the model decides,
    // the layout follows on the next turn.
    model_->setWidth(allocation.get_width());
  });
  relayout();
  redraw();
  show_all();
}

MyHomePage::~MyHomePage() {
  *alive_ = false;
  if (livePage() == this) livePage() = nullptr;
  model_->deregister({this});
  mainPageLink().detach();
  if (auto* control = call_control::CallControl::existing()) {
    if (control->viewContext() == model_.get()) control->setViewContext(nullptr);
  }
  model_->dispose();
  // Take the shared parts out of whichever layout holds them.
  split_.reset();
  if (drawer_) drawer_->remove();
  if (drawerLayout_) drawerLayout_->remove();
  bodyViewport_.remove();
}

void MyHomePage::relayout() {
  if (relayoutQueued_) return;
  relayoutQueued_ = true;
  std::weak_ptr<bool> alive = alive_;
  Glib::signal_idle().connect_once([this, alive] {
    if (!alive.lock()) return;
    relayoutQueued_ = false;
    bool wide = model_->wide();
    if (laidOutWide_ == wide) {
      if (drawer_) drawer_->set_reveal_child(model_->drawerOpen());
      return;
    }
    laidOutWide_ = wide;
    if (split_) {
      content_.remove(*split_);
      split_.reset();
    }
    if (drawerLayout_) {
      drawer_->remove();
      drawerLayout_->remove();
      content_.remove(*drawerLayout_);
      drawer_.reset();
      drawerLayout_.reset();
    }
    sidebarBox_.get_style_context()->remove_class("main-page-drawer");
    if (wide) {
      split_ = std::make_unique<SplitViewWidget>(sidebarBox_, bodyClip_);
      content_.pack_start(*split_, true, true);
    } else {
      drawerLayout_ = std::make_unique<Gtk::Overlay>();
      drawer_ = std::make_unique<Gtk::Revealer>();
      nameWidget(*drawer_, "mainPage.drawer");
      sidebarBox_.get_style_context()->add_class("main-page-drawer");
      drawer_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_RIGHT);
      drawer_->set_halign(Gtk::ALIGN_START);
      drawer_->set_valign(Gtk::ALIGN_FILL);
      sidebarBox_.set_size_request(SplitViewWidget::kMinPane, -1);
      drawer_->add(sidebarBox_);
      drawerLayout_->add(bodyClip_);
      drawerLayout_->add_overlay(*drawer_);
      drawer_->set_reveal_child(model_->drawerOpen());
      content_.pack_start(*drawerLayout_, true, true);
    }
    content_.show_all();
  });
}

void MyHomePage::syncBody() {
  auto body = model_->body();
  if (body_ && body.key == bodyKey_) return;
  if (body_) bodyContainer_.remove(*body_);
  body_ = ScreenRegistry::instance().create(body.screen);
  bodyKey_ = body.key;
  body_->set_hexpand(true);
  body_->set_vexpand(true);
  body_->set_halign(Gtk::ALIGN_FILL);
  bodyContainer_.pack_start(*body_, true, true);
  body_->show_all();
}

void MyHomePage::redraw() {
  // Call control raises its toasts and dialogs through the page shown last.
  if (auto* control = call_control::CallControl::existing()) control->setViewContext(model_.get());
  model_->onBuild();
  syncBody();
  mainPageLink().pageRedrawn();
  topBarBox_.set_visible(model_->showTopBar());
  if (drawer_) drawer_->set_reveal_child(model_->drawerOpen());
}
