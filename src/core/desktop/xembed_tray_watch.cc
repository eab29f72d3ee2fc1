/*
 * Follows the owner of the tray selection and reports when a tray appears or goes. The constructor
 * installs a GDK filter, asks XFixes for notices and then reads the current owner; later notices
 * pass from the filter to ownerChanged(), which compares them with the stored presence. Without
 * GDK's X11 support nothing is watched and presence stays false.
 */
#include "desktop/xembed_tray_watch.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <string>

#include "logging/logger.h"

namespace desktop {

namespace {
const logging::Logger kLog("tray_icon");
}  // namespace

#ifdef GDK_WINDOWING_X11

// The selection, and the filter that sees its owner's changes on GDK's
// own connection to the display.
struct XEmbedTrayWatch::X11 {
  XEmbedTrayWatch* watch = nullptr;
  Display* display = nullptr;
  Window root = 0;
  Atom selection = 0;
  int eventBase = 0;

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11*>(data);
    const auto* event = static_cast<XEvent*>(native);
    // The X server assigns extension event numbers at run time, so the type is recognised relative
    // to the base queried in the constructor.
    if (event->type != self->eventBase + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
    const auto* notice = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
    if (notice->selection != self->selection) return GDK_FILTER_CONTINUE;
    // A new owner, or the owner's window or connection gone.
    self->watch->ownerChanged(notice->subtype == XFixesSetSelectionOwnerNotify && notice->owner != None);
    return GDK_FILTER_REMOVE;
  }
};

XEmbedTrayWatch::XEmbedTrayWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  GdkDisplay* display = gdk_display_get_default();
  // Must precede the X11 calls below, which need an X11 display. On this return x11_ stays null,
  // and the destructor has nothing to undo.
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    kLog.fine("no X11 display: no XEmbed tray");
    return;
  }
  auto x11 = std::make_unique<X11>();
  x11->watch = this;
  x11->display = GDK_DISPLAY_XDISPLAY(display);
  int errorBase = 0;
  if (!XFixesQueryExtension(x11->display, &x11->eventBase, &errorBase)) {
    kLog.fine("the X server has no XFixes: no XEmbed tray followed");
    return;
  }
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  x11->root = RootWindow(x11->display, screen);
  // Screen 0 gives "_NET_SYSTEM_TRAY_S0". False creates the atom if it does not exist yet, so a
  // tray can be awaited before one has ever run.
  x11->selection = XInternAtom(x11->display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  // A null window makes the filter see all events GDK receives, not those of one GDK window.
  gdk_window_add_filter(nullptr, &X11::filter, x11.get());
  XFixesSelectSelectionInput(x11->display, x11->root, x11->selection,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // After the request: a tray that comes meanwhile is told of as well.
  present_ = XGetSelectionOwner(x11->display, x11->selection) != None;
  // The starting state does not run the callback; the creator reads it from present().
  kLog.fine(std::string("XEmbed tray ") + (present_ ? "present" : "absent"));
  x11_ = x11.release();
}

XEmbedTrayWatch::~XEmbedTrayWatch() {
  if (!x11_) return;
  XFixesSelectSelectionInput(x11_->display, x11_->root, x11_->selection, 0);
  // Removal needs the same function and data pointer as the registration, and must come before the
  // delete, since the filter reads that data.
  gdk_window_remove_filter(nullptr, &X11::filter, x11_);
  delete x11_;
}

#else

struct XEmbedTrayWatch::X11 {};

XEmbedTrayWatch::XEmbedTrayWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {}

XEmbedTrayWatch::~XEmbedTrayWatch() = default;

#endif

void XEmbedTrayWatch::ownerChanged(bool owned) {
  // One tray replacing another reports an owner again and ends here.
  if (owned == present_) return;
  present_ = owned;
  kLog.fine(std::string("XEmbed tray ") + (owned ? "came" : "went"));
  if (changed_) changed_(owned);
}

}  // namespace desktop
