// The view-models without GTK, on a worker and the virtual clock: the
// navigator's routes and layers, the splash's one-time start-up phase, the
// named colours of both themes and theme listening.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>

#include "config/live_config.h"
#include "helper/boot_timing.h"
#include "recording_context.h"
#include "runtime/async.h"
#include "ui/app_colors.h"
#include "ui/navigator.h"
#include "ui/screen.h"
#include "ui/splash_model.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

// Lets the worker run its queued turns.
void settle(const std::shared_ptr<rt::Worker>& worker) {
  // Two rounds, because a turn that the first round waits for can queue another one, such as a
  // batched notification; the second round waits for that.
  runOn(worker, [] {});
  runOn(worker, [] {});
}

TEST(Navigator, RoutesStackOnHomeWhichCannotBePopped) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Navigator nav;
    EXPECT_EQ(nav.currentRoute(), "/");
    // Home is the bottom of the stack, so pop() refuses and reports false instead of leaving the
    // navigator without a route.
    EXPECT_FALSE(nav.pop());
    nav.push("/licenses");
    nav.push("/licenses/detail");
    // The list runs from the bottom of the stack to the top, so the current route is its last
    // element.
    EXPECT_EQ(nav.routes(), (std::vector<std::string>{"/", "/licenses", "/licenses/detail"}));
    EXPECT_TRUE(nav.pop());
    EXPECT_EQ(nav.currentRoute(), "/licenses");
  });
}

TEST(Navigator, ToastGoesAfterItsTimeOnTheClockAndEventsComeBatched) {
  VirtualClockScope time;
  ScopedWorker w("main");
  // The navigator is made, used and, at the end, released on the worker; the test thread just
  // holds the pointer in between.
  auto nav = runOn(*w, [] { return std::make_shared<Navigator>(); });
  auto kinds = std::make_shared<std::vector<std::vector<NavChange>>>();
  runOn(*w, [&] {
    // The callback holds its own share of kinds, whose address also serves as the registration
    // key. Each call stores one inner vector, which keeps visible which events arrived together.
    nav->registerCallback({kinds.get()}, [kinds](const std::vector<NavEvent>& events) {
      std::vector<NavChange> batch;
      for (const auto& e : events) batch.push_back(e.change);
      kinds->push_back(batch);
    });
    nav->showToast("saved");
    // The two toasts start at the same virtual moment with 4 s and 1 s to live, so the later one
    // has to go first.
    nav->showToast("short", std::chrono::seconds(1));
  });
  settle(*w);
  EXPECT_EQ(runOn(*w, [&] { return nav->toasts().size(); }), 2u);
  time.clock->advance(std::chrono::milliseconds(1000));
  settle(*w);
  auto texts = [&] {
    // The toasts are read on the worker and copied out as strings, so the test thread never
    // touches the navigator's own list.
    return runOn(*w, [&] {
      std::vector<std::string> out;
      for (const auto& t : nav->toasts()) out.push_back(t.text);
      return out;
    });
  };
  EXPECT_EQ(texts(), std::vector<std::string>{"saved"});
  // 1000 + 2999 = 3999 ms since the toast was shown, one short of the default 4 s. The single
  // millisecond further down then removes it, which pins the limit from both sides.
  time.clock->advance(std::chrono::milliseconds(2999));
  settle(*w);
  EXPECT_EQ(texts(), std::vector<std::string>{"saved"}) << "the default toast lasts 4 s";
  time.clock->advance(std::chrono::milliseconds(1));
  settle(*w);
  EXPECT_TRUE(texts().empty());
  runOn(*w, [&] {
    // Both toasts were shown within one turn, so the first batch holds two events. Later batches,
    // from the toasts going away, are not looked at.
    EXPECT_EQ(kinds->front(), (std::vector<NavChange>{NavChange::toasts, NavChange::toasts}));
    nav->deregisterAll();
    nav.reset();
  });
}

TEST(Navigator, DialogAnswerReachesItsRequesterOnceAndClosesIt) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Navigator nav;
    std::vector<std::optional<int>> answers;
    // The answer is the index of the chosen button, so 1 below means "Yes". The callback may
    // capture answers by reference because the vector is declared after the navigator but used
    // within this same block.
    int first = nav.showDialog(DialogRequest{"Exit", "Really?", {"No", "Yes"}, [&](auto a) { answers.push_back(a); }});
    int second = nav.showDialog(DialogRequest{"Other", "", {"OK"}, nullptr});
    // The newest dialog is at the back. The older one is answered first below, so closing goes by
    // id and not by position.
    EXPECT_EQ(nav.dialogs().back().id, second);
    nav.answerDialog(first, 1);
    nav.answerDialog(first, 0);  // already closed: ignored
    EXPECT_EQ(answers, (std::vector<std::optional<int>>{1}));
    ASSERT_EQ(nav.dialogs().size(), 1u);
    // No button was chosen and this request has no callback; the dialog still has to close.
    nav.answerDialog(second, std::nullopt);
    EXPECT_TRUE(nav.dialogs().empty());
  });
}

TEST(Navigator, RecordingContextKeepsWhatAModelAsked) {
  ScopedWorker w("main");
  runOn(*w, [] {
    RecordingContext context;
    context.showToast("No network");
    context.showDialog(DialogRequest{"t", "x", {"OK"}, nullptr});
    EXPECT_EQ(context.toasts, std::vector<std::string>{"No network"});
    ASSERT_EQ(context.dialogs.size(), 1u);
    EXPECT_EQ(context.dialogs[0].title, "t");
    EXPECT_TRUE(context.mounted());
  });
}

// Pins the positions as well as the number: with 16 screens, index 15 is the last, so a screen
// added or moved ahead of it fails here.
TEST(Screen, SixteenScreensInOrderAndPlaceholderNames) {
  EXPECT_EQ(enumCount<Screen>(), 16u);
  EXPECT_EQ(enumIndex(Screen::dialNumber), 1u);
  EXPECT_EQ(enumIndex(Screen::about), 15u);
  EXPECT_EQ(placeholderName(Screen::callLog), "placeholder.callLog");
  EXPECT_EQ(enumByName<Screen>("importExportSettings"), Screen::importExportSettings);
}

std::vector<std::string> stepNames() {
  std::vector<std::string> names;
  for (const auto& t : BootTiming::instance().steps()) names.push_back(t.name);
  return names;
}

TEST(SplashModel, PhaseStartsOnceOnFirstBuildAndRebuildsDoNotRestartIt) {
  ScopedWorker w("main");
  std::atomic<int> starts{0};
  // Lets the test decide when the start-up phase ends, so the waiting state can be observed for as
  // long as needed.
  rt::Completer<std::optional<int>> result;
  auto model = runOn(*w, [&] {
    // The start function captures starts and result by reference. Both are declared before the
    // model, and the model is released on the worker at the end of the test.
    return std::make_shared<SplashModel>([&] {
      starts++;
      return result.task();
    });
  });
  runOn(*w, [&] {
    EXPECT_EQ(starts.load(), 0) << "made, not built";
    // Only the first of these builds may call the start function. All three run before the result
    // is there, which matches the three waiting entries in the list of steps below.
    model->build();
    model->build();
    model->build();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_FALSE(model->done());
    // Completed as the last act of this turn; done() and the tab are checked after settle(), when
    // the continuation has had its turn.
    result.complete(std::optional<int>(3));
  });
  settle(*w);
  runOn(*w, [&] {
    EXPECT_TRUE(model->done());
    EXPECT_EQ(model->lastTab(), 3);
    model->build();
    EXPECT_EQ(starts.load(), 1);
    auto steps = stepNames();
    std::vector<std::string> want{"build splash",
                                  "screenFunction, ConnectionState.waiting",
                                  "screenFunction, ConnectionState.waiting",
                                  "screenFunction, ConnectionState.waiting",
                                  "screenFunction, ConnectionState.done",
                                  "lateInit done"};
    // Compares the complete list of a process-wide recorder, so a step recorded by anything else
    // beforehand would make this fail.
    EXPECT_EQ(steps, want);
    model.reset();
  });
}

TEST(SplashModel, AFailedPhaseShowsTheMainPageWithoutATab) {
  ScopedWorker w("main");
  runOn(*w, [&] {
    auto model = std::make_shared<SplashModel>([] {
      // The task has failed before the model sees it, so done() is already true right after
      // build(), without a settle(). The error ends the phase like a result would, just without a
      // tab.
      return rt::Task<std::optional<int>>::fromError(std::make_exception_ptr(std::runtime_error("boom")));
    });
    model->build();
    EXPECT_TRUE(model->done());
    EXPECT_EQ(model->lastTab(), std::nullopt);
  });
}

std::string hex(Color c) {
  char buf[16];
  // Eight digits with alpha first, so 0xFF4CAF50 becomes "FF4CAF50". Comparing these strings
  // instead of numbers makes a failed check readable.
  std::snprintf(buf, sizeof buf, "%08X", c.argb);
  return buf;
}

TEST(Calors, FixedNamedColoursOfBothThemes) {
  struct Row {
    const char* name;
    uint32_t light, dark;
  };
  const Row rows[] = {
      {"dialpadGreenBtn", 0xFF4CAF50, 0xFF1B5E20}, {"cvSecondaryText", 0xFF6B7682, 0xFF8794A0},
      {"cvNameOld", 0xFF5A6470, 0xFFAEB8C1},       {"cvNameNew", 0xFF1D2733, 0xFFF0F4F7},
      {"cvCardOld", 0xFFFFFFFF, 0xFF18222C},       {"cvCardNew", 0xFFF1F7FD, 0xFF1B2A37},
      {"cvAccent", 0xFF2F86C9, 0xFF3D92CF},
  };
  auto find = [](const Calors& c, const std::string& name) {
    for (const auto& [n, color] : c.namedColors())
      if (n == name) return color;
    // A missing name is a failure that does not stop the test: the default colour is returned and
    // the remaining rows are still checked.
    ADD_FAILURE() << name;
    return Color{};
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hex(find(Calors::forBrightness(Brightness::light), row.name)), hex(Color{row.light})) << row.name;
    EXPECT_EQ(hex(find(Calors::forBrightness(Brightness::dark), row.name)), hex(Color{row.dark})) << row.name;
  }
}

TEST(Calors, DerivedColoursFollowTheirSchemeRoles) {
  const Calors& l = Calors::forBrightness(Brightness::light);
  const Calors& d = Calors::forBrightness(Brightness::dark);
  const ColorScheme& ls = l.scheme();
  const ColorScheme& ds = d.scheme();
  struct Row {
    const char* name;
    Color light, wantLight, dark, wantDark;
  };
  // Each row pairs the actual colour with the wanted one, first for light, then for dark. The role
  // can differ by theme: callScreenBackground is primary in light and primaryContainer in dark.
  // For menuTextSD the first argument wins: (true,true) gives primary although the second alone,
  // (false,true), gives outlineVariant.
  const Row rows[] = {
      {"plainTitleOnNone", l.plainTitleOnNone(), ls.onSurface, d.plainTitleOnNone(), ds.onSurface},
      {"coloredTitleOnNone", l.coloredTitleOnNone(), ls.primary, d.coloredTitleOnNone(), ds.primary},
      {"titleOnContainer", l.titleOnContainer(), ls.onPrimaryContainer, d.titleOnContainer(), ds.onPrimaryContainer},
      {"menuText", l.menuText(), ls.onSurfaceVariant, d.menuText(), ds.onSurfaceVariant},
      {"menuTextDisabled", l.menuTextDisabled(), ls.outlineVariant, d.menuTextDisabled(), ds.outlineVariant},
      {"menuTextD(true)", l.menuTextD(true), ls.outlineVariant, d.menuTextD(true), ds.outlineVariant},
      {"menuTextD(false)", l.menuTextD(false), ls.onSurfaceVariant, d.menuTextD(false), ds.onSurfaceVariant},
      {"menuTextSD(true,true)", l.menuTextSD(true, true), ls.primary, d.menuTextSD(true, true), ds.primary},
      {"menuTextSD(false,true)", l.menuTextSD(false, true), ls.outlineVariant, d.menuTextSD(false, true),
       ds.outlineVariant},
      {"callScreenBackground", l.callScreenBackground(), ls.primary, d.callScreenBackground(), ds.primaryContainer},
      {"callScreenContainers", l.callScreenContainers(),
       Color::lerp(Color{0xFF9E9E9E}, ls.primary.withAlpha(0.9), 0.5), d.callScreenContainers(),
       ds.onPrimary.withAlpha(0.95)},
      {"callScreenContainerText", l.callScreenContainerText(), Color{0xFFFFFFFF}, d.callScreenContainerText(),
       ds.onSecondaryContainer},
      {"topAppBarWithCalls", l.topAppBarWithCalls(), ls.inversePrimary, d.topAppBarWithCalls(), ds.onPrimary},
      {"topAppBarIdle", l.topAppBarIdle(), ls.primaryContainer, d.topAppBarIdle(), ds.primaryContainer},
      {"ornamentOff", l.ornamentOff(), ls.secondary, d.ornamentOff(), ds.secondary},
      {"ornamentDisabled", l.ornamentDisabled(), ls.secondary.withAlpha(0.5), d.ornamentDisabled(),
       ds.secondary.withAlpha(0.5)},
      {"dialpadBackground", l.dialpadBackground(), l.theme().hover, d.dialpadBackground(),
       Color::lerp(ds.onSecondary, ds.shadow, 0.24)},
      {"dialpadStdBtnText", l.dialpadStdBtnText(), ls.onSurfaceVariant, d.dialpadStdBtnText(), ds.onSurfaceVariant},
      {"dialpadStdBtnBackground", l.dialpadStdBtnBackground(), l.theme().card, d.dialpadStdBtnBackground(),
       Color::lerp(ds.onSecondary, ds.shadow, 0.38)},
      {"dialpadHelp", l.dialpadHelp(), ls.tertiary, d.dialpadHelp(),
       Color::lerp(ds.tertiaryContainer, Color{0xFFFFFFFF}, 0.3)},
      {"dialpadBackspace", l.dialpadBackspace(), ls.primary, d.dialpadBackspace(),
       Color::lerp(ds.tertiary, ds.onPrimary, 0.5)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(hex(r.light), hex(r.wantLight)) << r.name;
    EXPECT_EQ(hex(r.dark), hex(r.wantDark)) << r.name;
  }
  // 26 names: the table's 24 plain colours plus menuTextD and menuTextSD
  // (listed with their arguments).
  std::set<std::string> bases;
  // Cuts the arguments off, so menuTextD(true) and menuTextD(false) both count as menuTextD. For a
  // name without a bracket find() returns npos and substr() keeps it whole.
  for (const auto& [name, color] : l.namedColors()) bases.insert(name.substr(0, name.find('(')));
  EXPECT_EQ(bases.size(), 26u);
}

TEST(Calors, SchemeComesFromTheSeedWithReadableContrast) {
  const ColorScheme& light = Calors::lightTheme().scheme;
  const ColorScheme& dark = Calors::darkTheme().scheme;
  // Tone 40 of the seed's palette: the seed (L* about 44) is close.
  auto distance = [](Color a, Color b) {
    // Sum of the differences of the three channels, so 0 means equal and 765 is the most possible.
    // The limit of 60 below allows an average of 20 per channel.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  EXPECT_LT(distance(light.primary, Color{Calors::kSeed}), 60) << hex(light.primary);
  EXPECT_EQ(hex(light.onPrimary), "FFFFFFFF");
  EXPECT_EQ(hex(light.shadow), "FF000000");
  // The dark theme's primary is light, its surface dark.
  EXPECT_GT(dark.primary.red() + dark.primary.green() + dark.primary.blue(), 400);
  // Out of at most 765, below 120 means an average channel under 40, nearly black; the light
  // surface must be above 700, an average over 233, nearly white.
  EXPECT_LT(dark.surface.red() + dark.surface.green() + dark.surface.blue(), 120);
  EXPECT_GT(light.surface.red() + light.surface.green() + light.surface.blue(), 700);
  // The palette keeps the seed's hue: blue dominates the primary.
  EXPECT_GT(light.primary.blue(), light.primary.red());
  EXPECT_GT(dark.primary.blue(), dark.primary.red());
}

TEST(Calors, LightBeforeTheFirstBuildAndCssDefinesEveryColour) {
  // The mode is shared state of the process, so this holds as long as no earlier test has switched
  // it.
  EXPECT_EQ(Calors::currentMode(), Brightness::light);
  // Compares addresses: current() has to hand out the very object kept for the light theme, not an
  // equal copy.
  EXPECT_EQ(&Calors::current(), &Calors::forBrightness(Brightness::light));
  std::string css = Calors::forBrightness(Brightness::dark).css();
  // An opaque colour is written in lower case without its alpha, so 0xFF1B5E20 becomes #1b5e20.
  // One with alpha 0.5, like ornamentDisabled, needs the rgba() form checked below.
  EXPECT_NE(css.find("@define-color dialpadGreenBtn #1b5e20;"), std::string::npos) << css;
  // Brackets and commas cannot be part of a CSS colour name, so the arguments that are true appear
  // as suffixes.
  EXPECT_NE(css.find("@define-color menuTextSD_selected_disabled "), std::string::npos);
  EXPECT_NE(css.find("@define-color ornamentDisabled rgba("), std::string::npos);
  EXPECT_NE(css.find("@define-color scheme_primary "), std::string::npos);
  EXPECT_NE(css, Calors::forBrightness(Brightness::light).css());
}

// Gives the test public access to starting and stopping, and counts the theme callbacks. The
// counter is a plain int, so the test reads it on the worker.
class Listening : public ThemeListening {
 public:
  void start() { initThemeListening(); }
  void stop() { stopThemeListening(); }
  int rebuilds = 0;

 protected:
  void onThemeChanged() override { rebuilds++; }
};

TEST(ThemeListening, RebuildsOnDarkSwitchesOnlyWhileListening) {
  ScopedWorker w("main");
  auto view = std::make_shared<Listening>();
  runOn(*w, [&] {
    view->start();
    LiveConfig::instance().setUseDarkMode(true);
    LiveConfig::instance().setAppIsVisible(false);  // another kind: ignored
  });
  // The change is delivered in a later turn, so the count is read after the worker has caught up.
  settle(*w);
  EXPECT_EQ(runOn(*w, [&] { return view->rebuilds; }), 1);
  runOn(*w, [&] {
    view->stop();
    // A real change from dark to light, which would raise the count to 2 if the view were still
    // registered. It also leaves dark mode off for whatever runs next.
    LiveConfig::instance().setUseDarkMode(false);
  });
  settle(*w);
  EXPECT_EQ(runOn(*w, [&] { return view->rebuilds; }), 1);
  runOn(*w, [&] { view.reset(); });
}

}  // namespace
