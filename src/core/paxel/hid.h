#pragma once
// HID devices through hidapi's hidraw back end, which is opened by file name
// at start; without it there is no HID and everything else goes on. All
// calls run on the main worker's loop; the library is used non-blocking and
// the input stream polls every 5 ms, so nothing blocks the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace paxel {

class HidException : public std::runtime_error {
 public:
  explicit HidException(const std::string& message) : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }
  // "HidException: " and the message.
  std::string toString() const { return "HidException: " + message_; }

 private:
  std::string message_;
};

// A device used in the wrong state ("Device is not open.").
class HidStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A listened input stream; cancel stops the polling.
class HidInputSubscription {
 public:
  HidInputSubscription() = default;
  explicit HidInputSubscription(rt::Timer timer) : timer_(std::move(timer)) {}
  void cancel() { timer_.cancel(); }
  bool isActive() const { return timer_.isActive(); }

 private:
  rt::Timer timer_;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serialNumber;
  std::uint16_t releaseNumber = 0;
  std::string manufacturer;
  std::string productName;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::int32_t interfaceNumber = 0;

  const std::string& id() const { return path; }

  virtual bool isOpen() const = 0;
  // Opens by path in non-blocking mode.
  virtual void open() = 0;
  virtual void close() = 0;
  virtual std::vector<std::uint8_t> getReportDescriptor() = 0;
  // Writes one output report: the id byte, then the data.
  virtual void sendReport(const std::vector<std::uint8_t>& data, int reportId) = 0;
  // Every byte the device delivers, one by one; the stream ends with onError
  // on a read error (not on an interrupted call).
  virtual HidInputSubscription listen(std::function<void(std::uint8_t)> onByte,
                                      std::function<void(const std::exception_ptr&)> onError) = 0;

  // "HidDevice [" with one line per field.
  std::string toString() const;
  bool operator==(const HidDevice& other) const { return this == &other || id() == other.id(); }
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

class HidPlatform {
 public:
  virtual ~HidPlatform() = default;
  virtual std::vector<HidDevicePtr> getDevices() = 0;

  // The process-wide platform; null until registered.
  static HidPlatform* instance();
  static void setInstance(std::shared_ptr<HidPlatform> platform);
};

class Hid {
 public:
  // Every device of the library's enumeration, in its order, none open.
  // Throws when no platform is registered.
  static std::vector<HidDevicePtr> getDevices();
};

class HidLinux {
 public:
  static constexpr const char* kLibraryName = "libhidapi-hidraw.so.0";
  // Opens the library and sets the platform; false (logged) when the
  // library cannot be loaded, which leaves HID off.
  static bool registerWith(const std::string& libraryName = kLibraryName);
};

}  // namespace paxel
