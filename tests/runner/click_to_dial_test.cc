// The runner's clipboard monitor and click-to-dial key on the X display,
// driven with xclip and xdotool. The threads live once per process, so the
// steps run in order in one test.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "channel/method_channel.h"
#include "method_channel.h"
// Xlib's macros (None, Bool) last, after the headers they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

struct Notices {
  std::vector<std::string> marked;
  int clipboardChanges = 0;
};

// Runs the main context for `ms` milliseconds.
void pump(int ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
}

template <typename P>
bool pumpUntil(P predicate, int ms = 5000) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    if (predicate()) return true;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return predicate();
}

std::optional<bool> setKey(MethodChannel& channel, const std::string& key) {
  std::optional<bool> answer;
  channel.invokeOnRunner("setClickToDialKey", key, [&](MethodReply r) {
    if (r.kind == MethodReply::Kind::success) answer = std::get<bool>(r.value);
  });
  pumpUntil([&] { return answer.has_value(); });
  return answer;
}

// Presses F9 until a notice with `text` arrives: the new owner's text
// reaches the monitor in its own time.
bool pressUntilMarked(Notices& notices, const std::string& text) {
  gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < end) {
    std::size_t before = notices.marked.size();
    if (std::system("xdotool key F9") != 0) return false;
    pumpUntil([&] { return notices.marked.size() > before; }, 500);
    if (!notices.marked.empty() && notices.marked.back() == text) return true;
  }
  return false;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(ClickToDial, KeyDialsTheMarkedTextAndTheClipboardIsWatched) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  MethodChannel* channel = registerMethodChannel(nullptr);
  Notices notices;
  channel->setAppHandler([&](const std::string& method, const ChannelValue& arg, ReplyFn) {
    if (method == "onCallMarkedNumber") notices.marked.push_back(std::get<std::string>(arg));
    if (method == "onClipboardChanged") notices.clipboardChanges++;
  });

  // No key: false, yet the monitor starts. Keys out of range: false.
  EXPECT_EQ(setKey(*channel, ""), false);
  EXPECT_EQ(setKey(*channel, "f5"), true);
  EXPECT_EQ(setKey(*channel, "F25"), false);
  EXPECT_EQ(setKey(*channel, "Ctrl"), false);
  EXPECT_EQ(getKeycodeForFunctionKey("F0"), -1);
  EXPECT_GT(getKeycodeForFunctionKey("f12"), 0);

  // A key another client holds: the grab fails quietly.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window root = DefaultRootWindow(other);
  int f7 = XKeysymToKeycode(other, XStringToKeysym("F7"));
  XGrabKey(other, f7, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_EQ(setKey(*channel, "F7"), true);
  pump(300);
  XUngrabKey(other, f7, AnyModifier, root);
  XSync(other, False);

  EXPECT_EQ(setKey(*channel, "F9"), true);
  pump(300);
  run("xdotool key F9");
  pump(400);
  EXPECT_TRUE(notices.marked.empty()) << "nothing marked yet";

  run("printf '+49 30 1234' | timeout 20 xclip -selection primary >/dev/null 2>&1 &");
  ASSERT_TRUE(pressUntilMarked(notices, "+49 30 1234"));
  std::size_t pressed = notices.marked.size();
  run("xdotool key shift+F9 ctrl+F9");
  EXPECT_TRUE(pumpUntil([&] { return notices.marked.size() == pressed + 2; }));
  pump(300);
  EXPECT_EQ(notices.marked.size(), pressed + 2) << "one notice per press";

  // An owner offering only STRING is read.
  run("printf '0711 555' | timeout 20 xclip -selection primary -target STRING >/dev/null 2>&1 &");
  ASSERT_TRUE(pressUntilMarked(notices, "0711 555"));

  // Text written into the old root-window property by another client is
  // not dialled.
  Atom utf8 = XInternAtom(other, "UTF8_STRING", False);
  Atom prop = XInternAtom(other, "XSEL_DATA_SEL_UTF8", False);
  const char* planted = "0900 666";
  XChangeProperty(other, root, prop, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(planted), 8);
  XSync(other, False);
  pump(300);
  pressed = notices.marked.size();
  run("xdotool key F9");
  ASSERT_TRUE(pumpUntil([&] { return notices.marked.size() == pressed + 1; }));
  EXPECT_EQ(notices.marked.back(), "0711 555");

  // Every CLIPBOARD owner change is one notice.
  int before = notices.clipboardChanges;
  run("printf 'a' | timeout 20 xclip -selection clipboard >/dev/null 2>&1 &");
  EXPECT_TRUE(pumpUntil([&] { return notices.clipboardChanges == before + 1; }));
  run("printf 'b' | timeout 20 xclip -selection clipboard >/dev/null 2>&1 &");
  EXPECT_TRUE(pumpUntil([&] { return notices.clipboardChanges == before + 2; }));

  // After F9 -> F10 the other client can grab F9 again.
  EXPECT_EQ(setKey(*channel, "F10"), true);
  int f9 = XKeysymToKeycode(other, XStringToKeysym("F9"));
  XSelectInput(other, root, KeyPressMask);
  XGrabKey(other, f9, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  run("xdotool key F9");
  bool received = false;
  gint64 end = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (!received && g_get_monotonic_time() < end) {
    while (XPending(other)) {
      XEvent event;
      XNextEvent(other, &event);
      received = received || (event.type == KeyPress && static_cast<int>(event.xkey.keycode) == f9);
    }
    g_usleep(5000);
  }
  EXPECT_TRUE(received);
  // Taking the selections ends the xclip owners.
  XSetSelectionOwner(other, XA_PRIMARY, root, CurrentTime);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), root, CurrentTime);
  XSync(other, False);
  XCloseDisplay(other);

  // Stopping wakes both threads at once, without any X event.
  auto start = std::chrono::steady_clock::now();
  deregisterMethodChannel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The application library ends the process itself after a confirmed exit,
// with both threads still running.
TEST(ClickToDialDeathTest, ExitWithThreadsRunningIsClean) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MethodChannel* channel = registerMethodChannel(nullptr);
        if (setKey(*channel, "F11") != true) std::_Exit(3);
        pump(300);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
