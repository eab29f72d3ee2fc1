/*
 * Reaches HID devices through the hidapi library, loaded at run time. `HidLinux::registerWith`
 * loads it and installs a `HidDesktop` as the process-wide platform, which `Hid::getDevices` needs
 * before it can list anything. The listing copies hidapi's entries into device objects that share
 * the loaded library. A device must be opened before it can be written to, read or asked for its
 * descriptor; input is polled by a timer and delivered byte by byte. Hooks on each device tell the
 * platform what is open, so it can shut hidapi down when nothing is.
 */
#include "paxel/hid.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "logging/logger.h"
#include "paxel/hidapi_layout.h"

namespace paxel {

namespace {

const logging::Logger kLog("HidLinux");
constexpr std::size_t kDescriptorSize = 4096;
constexpr std::size_t kReadSize = 1024;
constexpr rt::Duration kReadInterval{5};

using DeviceInfo = paxel::HidapiDeviceInfo;

using Handle = void*;

// The library and its functions, each looked up by name at first use.
class NativeLibrary {
 public:
  // The handle is never closed by this class, so the cached function addresses stay usable.
  explicit NativeLibrary(void* handle) : handle_(handle) {}

  // `Fn` must match the C signature of the function exactly, as the cast cannot check it.
  template <typename Fn>
  Fn* lookup(const char* name) {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) {
      void* symbol = dlsym(handle_, name);
      // A missing function fails at its first use, not at load: a library without
      // `hid_get_report_descriptor` can still list and open devices.
      if (!symbol) throw std::runtime_error(std::string("Failed to lookup symbol '") + name + "'");
      it = symbols_.emplace(name, symbol).first;
    }
    return reinterpret_cast<Fn*>(it->second);
  }

  // Zero for both vendor and product makes hidapi list every device.
  DeviceInfo* enumerate() { return lookup<DeviceInfo*(unsigned short, unsigned short)>("hid_enumerate")(0, 0); }
  void freeEnumeration(DeviceInfo* list) { lookup<void(DeviceInfo*)>("hid_free_enumeration")(list); }
  Handle openPath(const char* path) { return lookup<Handle(const char*)>("hid_open_path")(path); }
  int setNonblocking(Handle h, int on) { return lookup<int(Handle, int)>("hid_set_nonblocking")(h, on); }
  int write(Handle h, const unsigned char* d, std::size_t n) {
    return lookup<int(Handle, const unsigned char*, std::size_t)>("hid_write")(h, d, n);
  }
  int read(Handle h, unsigned char* d, std::size_t n) {
    return lookup<int(Handle, unsigned char*, std::size_t)>("hid_read")(h, d, n);
  }
  int reportDescriptor(Handle h, unsigned char* d, std::size_t n) {
    return lookup<int(Handle, unsigned char*, std::size_t)>("hid_get_report_descriptor")(h, d, n);
  }
  const wchar_t* error(Handle h) { return lookup<const wchar_t*(Handle)>("hid_error")(h); }
  void close(Handle h) { lookup<void(Handle)>("hid_close")(h); }
  int exit() { return lookup<int()>("hid_exit")(); }

 private:
  void* handle_;
  std::unordered_map<std::string, void*> symbols_;
};

// A narrow text: one character per byte, no UTF-8 decoding.
std::string fromNarrow(const char* text) {
  if (!text) throw std::invalid_argument("null text");
  std::string out;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {  // the byte as one character (Latin-1), kept as UTF-8 in our strings
      // Byte 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low six into the
      // second. `toNarrow` reverses this, so a path survives unchanged whatever its encoding.
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

// Appends one code point in one to four bytes; 0x20AC becomes 0xE2 0x82 0xAC. Values from 0x110000
// up lie outside Unicode and add nothing.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A wide text of 32-bit characters; a null one fails.
std::string fromWide(const wchar_t* text) {
  if (!text) throw std::invalid_argument("null text");
  std::string out;
  for (const wchar_t* p = text; *p; ++p) appendUtf8(out, static_cast<std::uint32_t>(*p));
  return out;
}

// Device information often lacks a serial number or strings: read as "",
// so one such device does not make the whole listing fail.
std::string fromWideOrEmpty(const wchar_t* text) { return text ? fromWide(text) : std::string(); }

// The path for hid_open_path: the low 8 bits of each character, then a zero
// (inverse of fromNarrow).
std::string toNarrow(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A two-byte lead is joined with the byte after it: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. A
    // lead at the very end has no partner and is copied as it is, which also keeps the read inside
    // the text.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex(unsigned value) {
  // Room enough for a 32-bit value: "0x", eight digits and the closing zero take 11 characters.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

class HidDesktop;

class HidDeviceDesktop : public HidDevice, public std::enable_shared_from_this<HidDeviceDesktop> {
 public:
  // Everything is copied out of `info`, because the list it belongs to is freed once the listing
  // is done.
  HidDeviceDesktop(std::shared_ptr<NativeLibrary> lib, const DeviceInfo& info) : lib_(std::move(lib)) {
    // Unlike the other texts the path is required: a null one throws and ends the listing, since
    // the device could not be opened without it.
    path = fromNarrow(info.path);
    vendorId = info.vendorId;
    productId = info.productId;
    serialNumber = fromWideOrEmpty(info.serialNumber);
    releaseNumber = info.releaseNumber;
    manufacturer = fromWideOrEmpty(info.manufacturer);
    productName = fromWideOrEmpty(info.product);
    usagePage = info.usagePage;
    usage = info.usage;
    interfaceNumber = info.interfaceNumber;
  }

  // `HidDesktop` fills these two lists to keep its record of open devices. They run after the
  // state has changed, so `isOpen` already gives the new answer.
  std::vector<std::function<void()>> afterOpen;
  std::vector<std::function<void()>> afterClose;

  bool isOpen() const override { return handle_ != nullptr; }

  void open() override {
    if (isOpen()) throw HidStateError("Device is already open.");
    Handle handle = lib_->openPath(toNarrow(path).c_str());
    // There is no device handle to ask after a failed open, so hidapi is asked with null for its
    // general error.
    if (!handle) throw HidException("Failed to open hid device. Error: " + errorText(nullptr));
    handle_ = handle;
    // `listen` polls from a timer, and a blocking read would hold up the thread until the device
    // sends something.
    if (lib_->setNonblocking(handle_, 1) == -1) {
      throw HidException("Failed to set non blocking mode. Error: " + errorText(handle_));
    }
    for (const auto& fn : afterOpen) fn();
  }

  void close() override {
    if (!isOpen()) throw HidStateError("Device is not open.");
    lib_->close(handle_);
    // Cleared before the hooks run: the last close can lead to `hid_exit`, by which time the
    // device must be closed and count as closed.
    handle_ = nullptr;
    for (const auto& fn : afterClose) fn();
  }

  std::vector<std::uint8_t> getReportDescriptor() override {
    if (!isOpen()) throw HidStateError("Device is not open.");
    std::vector<std::uint8_t> buffer(kDescriptorSize, 0);
    int n = lib_->reportDescriptor(handle_, buffer.data(), buffer.size());
    if (n == -1) throw HidException("Failed to read report descriptor. Error: " + errorText(handle_));
    // An empty descriptor gives an empty vector; otherwise the buffer is cut to the length hidapi
    // reported, never beyond its own size.
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(std::min<int>(n, kDescriptorSize)));
    return buffer;
  }

  void sendReport(const std::vector<std::uint8_t>& data, int reportId) override {
    if (!isOpen()) throw HidStateError("Device is not open.");
    std::vector<std::uint8_t> buffer;
    buffer.reserve(data.size() + 1);
    // hidapi expects the report id as the first byte, with 0 for devices that do not number their
    // reports. Id 2 with data 0x10 0x20 is written as the three bytes 0x02 0x10 0x20.
    buffer.push_back(static_cast<std::uint8_t>(reportId));
    buffer.insert(buffer.end(), data.begin(), data.end());
    if (lib_->write(handle_, buffer.data(), buffer.size()) == -1) {
      throw HidException("Failed to write " + std::to_string(buffer.size()) + " bytes. Error: " + errorText(handle_));
    }
  }

  HidInputSubscription listen(std::function<void(std::uint8_t)> onByte,
                              std::function<void(const std::exception_ptr&)> onError) override {
    if (!isOpen()) throw HidStateError("Device is not open.");
    // A weak pointer, so that listening alone does not keep the device alive.
    std::weak_ptr<HidDeviceDesktop> weak = shared_from_this();
    // The callback has to cancel the timer it runs on, which exists only once the start call
    // returns. The shared holder is captured first and filled by the assignment.
    auto timer = std::make_shared<rt::Timer>();
    *timer = rt::startPeriodicTimer(kReadInterval, [weak, timer, onByte, onError] {
      auto self = weak.lock();
      // Closing or dropping the device ends the stream at the next tick without an error. Opening
      // it again later needs a new `listen`.
      if (!self || !self->isOpen()) {
        timer->cancel();
        return;
      }
      std::vector<std::uint8_t> buffer(kReadSize);
      // One read per tick. In non-blocking mode 0 means that no report is waiting, and the byte
      // loop below then does nothing.
      int n = self->lib_->read(self->handle_, buffer.data(), buffer.size());
      if (n == -1) {
        std::string text = self->errorText(self->handle_);
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A read interrupted by a signal is no device failure: this tick is skipped and the next
        // one tries again. hidapi gives only a text, which may be in the system's language, so the
        // German and the English word are looked for, in lower case.
        if (lower.find("unterbrechung") != std::string::npos || lower.find("interrupt") != std::string::npos) return;
        // Stopped before the error is reported, so the handler hears of a failure once.
        timer->cancel();
        onError(std::make_exception_ptr(HidException("Failed to receive input report. Error: " + text)));
        return;
      }
      for (int i = 0; i < n && i < static_cast<int>(kReadSize); ++i) {
        onByte(buffer[static_cast<std::size_t>(i)]);
        // A byte handler may close the device or cancel the stream.
        if (!timer->isActive() || !self->isOpen()) return;
      }
    });
    return HidInputSubscription(*timer);
  }

 private:
  std::string errorText(Handle handle) {
    // The text belongs to hidapi, so it is copied at once; no text gives an empty string.
    const wchar_t* text = lib_->error(handle);
    return text ? fromWide(text) : std::string();
  }

  std::shared_ptr<NativeLibrary> lib_;
  Handle handle_ = nullptr;
};

class HidDesktop : public HidPlatform, public std::enable_shared_from_this<HidDesktop> {
 public:
  explicit HidDesktop(std::shared_ptr<NativeLibrary> lib) : lib_(std::move(lib)) {}

  std::vector<HidDevicePtr> getDevices() override {
    DeviceInfo* list = lib_->enumerate();
    std::vector<HidDevicePtr> result;
    // Devices can outlive the platform, for instance after `setInstance` replaces it, so their
    // hooks hold it weakly.
    std::weak_ptr<HidDesktop> weak = shared_from_this();
    try {
      for (DeviceInfo* info = list; info; info = info->next) {
        auto device = std::make_shared<HidDeviceDesktop>(lib_, *info);
        // The device owns its hooks, and a shared pointer to itself in them would keep it alive
        // for good. The raw pointer is only stored and compared, not followed.
        HidDevice* raw = device.get();
        device->afterOpen.push_back([weak, raw] {
          if (auto self = weak.lock()) self->open_.push_back(raw);
        });
        device->afterClose.push_back([weak, raw] {
          if (auto self = weak.lock()) {
            std::erase(self->open_, raw);
            self->exitCheck();
          }
        });
        result.push_back(device);
      }
    } catch (...) {
      // The list belongs to hidapi and must be freed on the failing path too, before the exception
      // goes on.
      lib_->freeEnumeration(list);
      throw;
    }
    lib_->freeEnumeration(list);
    // Listing initialises hidapi by itself, so it is shut down again here if no device is open.
    exitCheck();
    return result;
  }

 private:
  // Nobody waits for the result: a failed exit is only logged.
  void exitCheck() {
    // `hid_exit` is for when no device is in use any more. A later listing or open initialises
    // hidapi again, so shutting down early costs nothing but that.
    if (!open_.empty()) return;
    if (lib_->exit() == -1) kLog.warning("exit check", HidException("HidApi did not exit correctly.").toString());
  }

  std::shared_ptr<NativeLibrary> lib_;
  std::vector<HidDevice*> open_;
};

// Guards the pointer below, not the platform's own work, which runs outside the lock.
std::mutex gPlatformMutex;
std::shared_ptr<HidPlatform> gPlatform;

}  // namespace

std::string HidDevice::toString() const {
  std::ostringstream out;
  out << "HidDevice [\n"
      << "id=" << id() << "\n"
      << "path=" << path << "\n"
      << "vendorId=" << hex(vendorId) << "\n"
      << "productId=" << hex(productId) << "\n"
      << "serialNumber=" << serialNumber << "\n"
      << "releaseNumber=" << hex(releaseNumber) << "\n"
      << "manufacturer=" << manufacturer << "\n"
      << "productName=" << productName << "\n"
      << "usagePage=" << hex(usagePage) << "\n"
      << "usage=" << hex(usage) << "\n"
      << "interfaceNumber=" << interfaceNumber << "\n"
      << "]";
  return out.str();
}

HidPlatform* HidPlatform::instance() {
  std::lock_guard lock(gPlatformMutex);
  // The caller gets a plain pointer without a share in ownership: it is valid only until
  // `setInstance` replaces the platform.
  return gPlatform.get();
}

void HidPlatform::setInstance(std::shared_ptr<HidPlatform> platform) {
  std::lock_guard lock(gPlatformMutex);
  gPlatform = std::move(platform);
}

std::vector<HidDevicePtr> Hid::getDevices() {
  HidPlatform* platform = HidPlatform::instance();
  // Reached when no platform was set, for instance because `registerWith` was not called or
  // returned false.
  if (!platform) throw std::logic_error("HidPlatform is not initialised");
  return platform->getDevices();
}

bool HidLinux::registerWith(const std::string& libraryName) {
  // `RTLD_NOW` resolves the library's own symbols at once, so an unresolved one shows up here and
  // not in the middle of a call. `RTLD_LOCAL` keeps its names out of the global lookup; `dlsym`
  // still finds them through the handle.
  void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // `dlerror` clears its message when read and may return null, so it is called once and the
    // result checked. A platform set earlier stays in place after a failure.
    const char* error = dlerror();
    kLog.warning("HID is off: " + libraryName + " could not be loaded", error ? std::string(error) : std::string());
    return false;
  }
  HidPlatform::setInstance(std::make_shared<HidDesktop>(std::make_shared<NativeLibrary>(handle)));
  return true;
}

}  // namespace paxel
