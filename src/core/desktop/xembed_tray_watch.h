#pragma once
// Whether an XEmbed system tray (trayer, stalonetray, a panel's notification
// area) runs on the display's screen: one owns the selection
// _NET_SYSTEM_TRAY_S<screen>. The watch follows the tray's coming and going
// (XFixes tells of every change of the selection's owner). Without an X11
// display no tray is ever present.
#include <functional>

namespace desktop {

class XEmbedTrayWatch {
 public:
  // `changed` runs on the main loop with the new presence, only when it
  // changed.
  explicit XEmbedTrayWatch(std::function<void(bool present)> changed);
  ~XEmbedTrayWatch();
  XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
  XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

  bool present() const { return present_; }

 private:
  struct X11;
  void ownerChanged(bool owned);

  std::function<void(bool)> changed_;
  X11* x11_ = nullptr;
  bool present_ = false;
};

}  // namespace desktop
