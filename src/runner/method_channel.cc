#include "method_channel.h"

#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

// Xlib's macros (None, Bool) last, after the headers they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include "logging/logger.h"

namespace {
constexpr const char* kChannelName = "de.tovrandel";

std::unique_ptr<MethodChannel> gChannel;

struct FormatRow {
  std::vector<const char*> lcTimeValues;
  const char* dateFormat;
  const char* timeFormat;
};

// Tried in order; the first row that names the value wins.
const std::vector<FormatRow>& formatTable() {
  static const std::vector<FormatRow> table = {
      {{"de_DE.UTF-8", "fi_FI.UTF-8", "no_NO.UTF-8", "pl_PL.UTF-8", "cs_CZ.UTF-8", "sk_SK.UTF-8", "sl_SI.UTF-8",
        "hr_HR.UTF-8", "ro_RO.UTF-8", "bg_BG.UTF-8"},
       "dd.MM.yyyy",
       "HH:mm:ss"},
      {{"en_US.UTF-8"}, "MM/dd/yyyy", "hh:mm:ss a"},
      {{"en_GB.UTF-8", "el_GR.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "en_AU.UTF-8", "en_NZ.UTF-8"},
       "dd/MM/yyyy",
       "HH:mm:ss"},
      {{"nl_NL.UTF-8", "pt_PT.UTF-8", "da_DK.UTF-8", "hi_IN.UTF-8"}, "dd-MM-yyyy", "HH:mm:ss"},
      {{"sv_SE.UTF-8", "hu_HU.UTF-8", "zh_CN.UTF-8"}, "yyyy-MM-dd", "HH:mm:ss"},
  };
  return table;
}

std::pair<std::string, std::string> formatsFor(const std::string& lcTime) {
  for (const auto& row : formatTable()) {
    for (const char* value : row.lcTimeValues) {
      if (lcTime == value) return {row.dateFormat, row.timeFormat};
    }
  }
  return {"", ""};
}
}  // namespace

std::string exec(const char* command) {
  std::array<char, 128> buffer{};
  std::string result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  if (!pipe) throw std::runtime_error("popen() failed!");
  while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) result += buffer.data();
  return result;
}

ChannelMap localeFormatsFromOutput(const std::string& localeOutput) {
  ChannelMap result;
  std::istringstream lines(localeOutput);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("LC_TIME") == std::string::npos) continue;
    auto eq = line.find('=');
    std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    std::erase(value, '"');
    auto [date, time] = formatsFor(value);
    result["date_format"] = date;  // a later LC_TIME line overrides an earlier one
    result["time_format"] = time;
  }
  return {{"date_format", result["date_format"]}, {"time_format", result["time_format"]}};
}

ChannelMap getLocaleFormatStrings() {
  try {
    return localeFormatsFromOutput(exec("locale"));
  } catch (const std::exception& e) {
    g_warning("%s", e.what());
    return {{"date_format", ""}, {"time_format", ""}};
  }
}

// --- The clipboard monitor and the click-to-dial key, each on a thread
// with its own X connection. The thread handles are never destroyed, so an
// exit with a thread still running does not abort the process.
namespace {

std::thread* clipboardThread = nullptr;
std::thread* keyListenerThread = nullptr;
std::string selTxtContent;
std::mutex selTxtMutex;
std::atomic<bool> stopClipboard{false};
std::atomic<bool> stopKeyListener{false};
// Wakes the clipboard monitor from its wait on the X connection.
int clipboardWakeFd[2] = {-1, -1};

// X errors of our own connections (a key grabbed by another client) are
// logged and dropped; Xlib's default handler would end the process. Other
// displays' errors go to the handler that was there before (GDK's).
std::mutex ownDisplaysMutex;
std::set<Display*> ownDisplays;
XErrorHandler previousErrorHandler = nullptr;

int onXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(ownDisplaysMutex);
    if (ownDisplays.count(display)) {
      char text[256] = {};
      XGetErrorText(display, error->error_code, text, sizeof text);
      g_warning("X error on request %d: %s", error->request_code, text);
      return 0;
    }
  }
  return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

Display* openOwnDisplay() {
  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, [] { previousErrorHandler = XSetErrorHandler(onXError); });
  Display* display = XOpenDisplay(nullptr);
  if (display) {
    std::lock_guard lock(ownDisplaysMutex);
    ownDisplays.insert(display);
  }
  return display;
}

void closeOwnDisplay(Display* display) {
  {
    std::lock_guard lock(ownDisplaysMutex);
    ownDisplays.erase(display);
  }
  XCloseDisplay(display);
}

// The channel's own steps are debug lines: they go to the main worker's log
// at its fine levels, never to stderr as warnings. Lines of the X threads
// are handed to the main loop, whose thread owns that log.
const logging::Logger kLog("MethodChannel");

void logStep(logging::Level level, std::string text) {
  if (g_main_context_is_owner(g_main_context_default())) {
    kLog.log(level, text);
    return;
  }
  struct Line {
    logging::Level level;
    std::string text;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Line> line(static_cast<Line*>(data));
        kLog.log(line->level, line->text);
        return G_SOURCE_REMOVE;
      },
      new Line{level, std::move(text)});
}

// Hands a notice to the GTK main loop, which calls the application.
void notifyApp(const char* method, ChannelValue arg) {
  struct Notice {
    std::string method;
    ChannelValue arg;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
        if (gChannel) gChannel->invokeOnApp(notice->method, notice->arg);
        return G_SOURCE_REMOVE;
      },
      new Notice{method, std::move(arg)});
}

struct ClipboardAtoms {
  Atom clipboard, utf8, selUtf8, selStr;
};

// The monitor's own unmapped window receives the converted text: root
// window properties can be written by any client, which could then choose
// what the key dials.
void requestProperty(Display* display, Atom selection, Window window, Atom property, Atom target) {
  XConvertSelection(display, selection, target, property, window, CurrentTime);
  XFlush(display);
}

void clipboardMonitorLoop(Display* display) {
  logStep(logging::Level::FINE, "clipboardMonitor started");
  Window root = DefaultRootWindow(display);
  ClipboardAtoms atoms{XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, "UTF8_STRING", False),
                       XInternAtom(display, "XSEL_DATA_SEL_UTF8", False),
                       XInternAtom(display, "XSEL_DATA_SEL_STR", False)};
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return;
  Window own = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XFixesSelectSelectionInput(display, root, atoms.clipboard, XFixesSetSelectionOwnerNotifyMask);
  XFixesSelectSelectionInput(display, root, XA_PRIMARY, XFixesSetSelectionOwnerNotifyMask);
  XFlush(display);
  // The property of the request that is waiting for its answer, or None.
  Atom pending = None;
  while (!stopClipboard.load()) {
    if (XPending(display) == 0) {
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {clipboardWakeFd[0], POLLIN, 0}};
      poll(fds, 2, -1);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == eventBase + XFixesSelectionNotify) {
      auto* notice = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
      if (notice->selection == atoms.clipboard) {
        notifyApp("onClipboardChanged", std::monostate{});
      } else if (notice->selection == XA_PRIMARY) {
        pending = atoms.selUtf8;
        requestProperty(display, XA_PRIMARY, own, atoms.selUtf8, atoms.utf8);
      }
    } else if (event.type == SelectionNotify) {
      const XSelectionEvent& answer = event.xselection;
      // Only the answer to our own waiting request counts.
      if (answer.requestor != own || answer.selection != XA_PRIMARY || pending == None) continue;
      Atom asked = pending;
      pending = None;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      bool read = answer.property == asked &&
                  XGetWindowProperty(display, own, asked, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                                     &items, &after, &data) == Success;
      if (read && (type == atoms.utf8 || type == XA_STRING) && format == 8) {
        std::lock_guard lock(selTxtMutex);
        selTxtContent.assign(reinterpret_cast<const char*>(data), items);
      } else if (asked == atoms.selUtf8) {
        // Owners that offer no UTF-8 form: ask for STRING.
        pending = atoms.selStr;
        requestProperty(display, XA_PRIMARY, own, atoms.selStr, XA_STRING);
      }
      if (data) XFree(data);
    }
  }
  XDestroyWindow(display, own);
  logStep(logging::Level::FINE, "clipboardMonitor stopped");
}

void clipboardThreadMain() {
  Display* display = openOwnDisplay();
  if (!display) {
    g_warning("Unable to open X display for clipboard monitor");
    return;
  }
  clipboardMonitorLoop(display);
  closeOwnDisplay(display);
}

void keyThreadMain(int keycode) {
  Display* display = openOwnDisplay();
  if (!display) {
    g_warning("Unable to open X display");
    return;
  }
  Window root = DefaultRootWindow(display);
  XGrabKey(display, keycode, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
  XSelectInput(display, root, KeyPressMask);
  // A grab refused (the key is grabbed elsewhere) arrives here as an error.
  XSync(display, False);
  logStep(logging::Level::FINE, "Entering key-listening loop");
  while (!stopKeyListener.load()) {
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != KeyPress || static_cast<int>(event.xkey.keycode) != keycode) continue;
    std::lock_guard lock(selTxtMutex);
    if (selTxtContent.empty()) continue;
    // The marked text may be a password: only its length goes to the log.
    logStep(logging::Level::FINE, "Sending marked text of " + std::to_string(selTxtContent.size()) + " bytes");
    notifyApp("onCallMarkedNumber", std::string(selTxtContent));
  }
  XUngrabKey(display, keycode, AnyModifier, root);
  XSync(display, False);
  closeOwnDisplay(display);
}

void startClipboardThread() {
  if (clipboardThread) {
    logStep(logging::Level::FINER, "Clipboard thread is already running");
    return;
  }
  if (pipe(clipboardWakeFd) != 0) g_warning("Clipboard monitor cannot be woken up");
  clipboardThread = new std::thread(clipboardThreadMain);
}

void stopClipboardThread() {
  stopClipboard.exchange(true);
  if (clipboardWakeFd[1] >= 0) {
    char byte = 1;
    ssize_t written = write(clipboardWakeFd[1], &byte, 1);
    (void)written;
  }
  if (clipboardThread && clipboardThread->joinable()) clipboardThread->join();
}

void installKeyListener(int keycode) {
  logStep(logging::Level::FINER, "installKeyListener called with keycode: " + std::to_string(keycode));
  stopKeyListener.exchange(false);
  keyListenerThread = new std::thread(keyThreadMain, keycode);
}

void stopClickToDialListener() {
  logStep(logging::Level::FINER, "stopClickToDialListener called");
  stopKeyListener.exchange(true);
  if (keyListenerThread && keyListenerThread->joinable()) keyListenerThread->join();
  // The joined thread's handle is done with; a running one is never freed.
  delete keyListenerThread;
  keyListenerThread = nullptr;
}

bool handleChangedClickToDialKey(const std::string& key) {
  logStep(logging::Level::FINER, "handleChangedClickToDialKey called with key: " + key);
  int keycode = key.empty() ? -1 : getKeycodeForFunctionKey(key);
  stopClickToDialListener();
  if (keycode == -1) return false;
  installKeyListener(keycode);
  return true;
}

}  // namespace

int getKeycodeForFunctionKey(const std::string& key) {
  logStep(logging::Level::FINER, "getKeycodeForFunctionKey called with key: " + key);
  if (key.size() < 2) return -1;
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::regex pattern("f(\\d{1,2})");
  std::smatch match;
  if (!std::regex_match(lower, match, pattern)) return -1;
  int number = std::stoi(match[1].str());
  if (number < 1 || number > 24) return -1;
  Display* display = openOwnDisplay();
  if (!display) {
    g_warning("Unable to open X display");
    return -1;
  }
  int keycode = XKeysymToKeycode(display, XK_F1 + static_cast<KeySym>(number - 1));
  closeOwnDisplay(display);
  logStep(logging::Level::FINER, "Keycode for " + key + ": " + std::to_string(keycode));
  return keycode == 0 ? -1 : keycode;
}

void methodCallHandler(const std::string& method, const ChannelValue& arg, ReplyFn reply) {
  if (method == "getLocaleSettings") {
    reply(MethodReply::success(getLocaleFormatStrings()));
    return;
  }
  if (method == "setClickToDialKey") {
    const auto* key = std::get_if<std::string>(&arg);
    startClipboardThread();
    reply(MethodReply::success(handleChangedClickToDialKey(key ? *key : std::string())));
    return;
  }
  reply(MethodReply::notImplemented());
}

MethodChannel* registerMethodChannel(GApplication*) {
  if (!gChannel) {
    gChannel = std::make_unique<MethodChannel>(kChannelName);
    gChannel->setRunnerHandler(methodCallHandler);
  }
  return gChannel.get();
}

void deregisterMethodChannel() {
  logStep(logging::Level::FINER, "deregisterMethodChannel called");
  stopClickToDialListener();
  stopClipboardThread();
}
