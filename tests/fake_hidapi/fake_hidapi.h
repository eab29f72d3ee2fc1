#pragma once
// The test's control of the fake hidapi library: the devices it lists, their
// descriptors and input, and what the code under test did with them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_hid {

struct Device {
  std::string path;
  std::uint16_t vendorId = 0x1234;
  std::uint16_t productId = 0x5678;
  std::optional<std::wstring> serialNumber = L"SN1";  // none: a null text
  std::uint16_t releaseNumber = 0x0100;
  std::optional<std::wstring> manufacturer = L"Maker";
  std::optional<std::wstring> productName = L"Headset";
  std::uint16_t usagePage = 0x0B;
  std::uint16_t usage = 0x05;
  int interfaceNumber = 3;
  std::vector<std::uint8_t> descriptor;
};

struct Write {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// Forgets everything (devices, input, records).
void reset();
void addDevice(const Device& device);
void removeDevice(const std::string& path);
// The next read of the device returns these bytes.
void pushInput(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The next read of the device fails with this error text.
void pushReadError(const std::string& path, const std::wstring& text);
// Opening the device fails (null handle) while set.
void failOpen(const std::string& path, bool fail);
// The next write fails.
void failNextWrite(const std::string& path);

std::vector<Write> writes();
int exitCalls();
int openHandles();
int reads();
// The last path handed to hid_open_path, byte for byte.
std::string lastOpenedPath();

}  // namespace fake_hid
