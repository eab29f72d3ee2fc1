#pragma once
// The root frame's model: a stack of named routes ("/" at the bottom, full
// pages pushed above it) and the layers drawn over them: dialogs (the last
// one has the input), toasts (each goes after its time) and the one
// drop-down overlay below the top bar. The frame's view draws it; dialogs
// raised without a view of their own use navigatorKey().
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/enum_names.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "ui/view_context.h"

enum class NavChange { routes, dialogs, toasts, overlay };

template <>
struct EnumInfo<NavChange> {
  static constexpr std::string_view typeName = "NavChange";
  static constexpr std::array<std::string_view, 4> names{"routes", "dialogs", "toasts", "overlay"};
};

using NavEvent = ChangeEvent<NavChange>;

struct ToastEntry {
  int id = 0;
  std::string text;
};

struct DialogEntry {
  int id = 0;
  DialogRequest request;
};

class Navigator : public Notifier<NavEvent> {
 public:
  static constexpr const char* kHome = "/";

  Navigator() : routes_{kHome} {}
  ~Navigator() override;

  const std::vector<std::string>& routes() const { return routes_; }
  const std::string& currentRoute() const { return routes_.back(); }
  void push(std::string route);
  // False (and nothing changes) at "/".
  bool pop();

  int showDialog(DialogRequest request);
  // Closes the dialog and hands the answer to it; unknown ids are ignored.
  void answerDialog(int id, std::optional<int> answer);
  const std::vector<DialogEntry>& dialogs() const { return dialogs_; }
  // A click beside the last dialog or Escape: a dismissible one closes
  // with none. False when nothing closed.
  bool dismissDialog();
  // Escape on the last dialog: a dismissible one closes with none, another
  // one answers its `escapeButton`. False when nothing closed.
  bool escapeDialog();

  int showToast(std::string text, rt::Duration duration = ViewContext::kDefaultToast);
  void dismissToast(int id);
  const std::vector<ToastEntry>& toasts() const { return toasts_; }
  // The banner queue: one queued banner shown at a time (as a toast), in
  // the order asked; `onClosed` runs when it has gone, then the next shows.
  void queueBanner(std::string text, rt::Duration duration, std::function<void()> onClosed);
  std::size_t queuedBanners() const { return banners_.size(); }

  // The drop-down overlay's name; none closes it.
  void setOverlay(std::optional<std::string> name);
  const std::optional<std::string>& overlay() const { return overlay_; }

 private:
  std::vector<std::string> routes_;
  std::vector<DialogEntry> dialogs_;
  std::vector<ToastEntry> toasts_;
  std::map<int, rt::Timer> toastTimers_;
  struct Banner {
    std::string text;
    rt::Duration duration;
    std::function<void()> onClosed;
  };
  void showNextBanner();

  std::optional<std::string> overlay_;
  std::deque<Banner> banners_;  // waiting
  std::optional<int> bannerToast_;
  std::function<void()> bannerClosed_;
  int nextId_ = 1;
};

// The application's navigator (main worker), made on first use.
Navigator& navigatorKey();

// A view context whose toasts and dialogs go to a navigator.
class NavigatorContext : public ViewContext {
 public:
  explicit NavigatorContext(Navigator& navigator) : navigator_(navigator) {}
  const S& texts() const override;
  void showToast(const std::string& text, rt::Duration duration = kDefaultToast) override {
    navigator_.showToast(text, duration);
  }
  void showDialog(DialogRequest request) override { navigator_.showDialog(std::move(request)); }
  void queueBanner(const std::string& text, rt::Duration duration, std::function<void()> onClosed) override {
    navigator_.queueBanner(text, duration, std::move(onClosed));
  }
  bool mounted() const override { return mounted_; }
  void setMounted(bool mounted) { mounted_ = mounted; }

 private:
  Navigator& navigator_;
  bool mounted_ = true;
};
