// A stand-in for libhidapi-hidraw.so.0: the ten functions the softphone
// uses, over devices the test scripts through fake_hidapi.h.
#include "fake_hidapi.h"

#include "paxel/hidapi_layout.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

namespace {

using DeviceInfo = paxel::HidapiDeviceInfo;

// What the opaque handle pointer refers to. The error text is stored here because hid_error
// returns a pointer into it, which lasts only as long as the handle.
struct Handle {
  std::string path;
  std::wstring error;
};

using Input = std::variant<std::vector<std::uint8_t>, std::wstring>;

// One mutex guards all fields, as test and code under test may run on different threads. Input and
// failures are keyed by path, so a test can queue them before the device is opened.
struct State {
  std::mutex mutex;
  std::vector<fake_hid::Device> devices;
  std::map<std::string, std::deque<Input>> input;
  std::map<std::string, bool> openFails;
  std::map<std::string, bool> writeFails;
  std::vector<fake_hid::Write> writes;
  std::wstring globalError = L"no error";
  std::string lastOpenedPath;
  int exits = 0;
  int handles = 0;
  int reads = 0;
};

State& state() {
  // Built on first use and shared by the control functions and the C functions, so both sides see
  // the same devices.
  static State s;
  return s;
}

wchar_t* wide(const std::optional<std::wstring>& text) {
  // A missing text stays a null pointer. Otherwise the copy includes the terminator, hence size +
  // 1, and hid_free_enumeration releases it with delete[].
  if (!text) return nullptr;
  auto* out = new wchar_t[text->size() + 1];
  std::wmemcpy(out, text->c_str(), text->size() + 1);
  return out;
}

}  // namespace

namespace fake_hid {

// The handle count is kept: a handle opened earlier still lowers it when it is closed.
void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.devices.clear();
  s.input.clear();
  s.openFails.clear();
  s.writeFails.clear();
  s.writes.clear();
  s.exits = 0;
  s.reads = 0;
  s.lastOpenedPath.clear();
}

void addDevice(const Device& device) {
  std::lock_guard lock(state().mutex);
  state().devices.push_back(device);
}

void removeDevice(const std::string& path) {
  std::lock_guard lock(state().mutex);
  // Listing, opening and reading the descriptor stop working for the path, while an open handle
  // can still write and read queued input.
  std::erase_if(state().devices, [&](const Device& d) { return d.path == path; });
}

void pushInput(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(state().mutex);
  // Reports and read errors share one queue per path, so they come out in the order pushed: after
  // two reports and an error, the third read fails.
  state().input[path].emplace_back(bytes);
}

void pushReadError(const std::string& path, const std::wstring& text) {
  std::lock_guard lock(state().mutex);
  state().input[path].emplace_back(text);
}

void failOpen(const std::string& path, bool fail) {
  std::lock_guard lock(state().mutex);
  state().openFails[path] = fail;
}

void failNextWrite(const std::string& path) {
  std::lock_guard lock(state().mutex);
  // Used up by the first write that fails, unlike failOpen, which holds until it is switched off.
  state().writeFails[path] = true;
}

std::vector<Write> writes() {
  std::lock_guard lock(state().mutex);
  return state().writes;
}

int exitCalls() {
  std::lock_guard lock(state().mutex);
  return state().exits;
}

int openHandles() {
  std::lock_guard lock(state().mutex);
  return state().handles;
}

int reads() {
  std::lock_guard lock(state().mutex);
  return state().reads;
}

std::string lastOpenedPath() {
  std::lock_guard lock(state().mutex);
  return state().lastOpenedPath;
}

}  // namespace fake_hid

extern "C" {

// Both id arguments are ignored, so every scripted device is listed whatever filter the caller
// passes.
DeviceInfo* hid_enumerate(unsigned short, unsigned short) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  DeviceInfo* head = nullptr;
  // Points at the link to fill next, which keeps the order of addDevice and needs no special case
  // for the first entry. With no devices the result is null.
  DeviceInfo** tail = &head;
  for (const auto& d : s.devices) {
    auto* info = new DeviceInfo{};
    info->path = strdup(d.path.c_str());
    info->vendorId = d.vendorId;
    info->productId = d.productId;
    info->serialNumber = wide(d.serialNumber);
    info->releaseNumber = d.releaseNumber;
    info->manufacturer = wide(d.manufacturer);
    info->product = wide(d.productName);
    info->usagePage = d.usagePage;
    info->usage = d.usage;
    info->interfaceNumber = d.interfaceNumber;
    *tail = info;
    tail = &info->next;
  }
  return head;
}

void hid_free_enumeration(DeviceInfo* list) {
  while (list) {
    DeviceInfo* next = list->next;
    // Each release matches its allocation: strdup with free, wide() with delete[], the node with
    // delete. The next pointer is read before its node goes.
    std::free(list->path);
    delete[] list->serialNumber;
    delete[] list->manufacturer;
    delete[] list->product;
    delete list;
    list = next;
  }
}

void* hid_open_path(const char* path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Recorded before the checks, so a refused open shows up in lastOpenedPath() too.
  s.lastOpenedPath = path;
  bool known = false;
  for (const auto& d : s.devices) known = known || d.path == path;
  if (!known || s.openFails[path]) {
    s.globalError = known ? L"Permission denied" : L"No such device";
    return nullptr;
  }
  s.handles++;
  return new Handle{path, L""};
}

// Only switching to non-blocking succeeds; hid_read never waits in any case.
int hid_set_nonblocking(void*, int nonblock) { return nonblock == 1 ? 0 : -1; }

int hid_write(void* handle, const unsigned char* data, std::size_t length) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* h = static_cast<Handle*>(handle);
  if (s.writeFails[h->path]) {
    s.writeFails[h->path] = false;
    h->error = L"I/O error";
    return -1;
  }
  // Copies the bytes, so the caller may reuse its buffer afterwards. A failed write returned
  // earlier and leaves no record.
  s.writes.push_back({h->path, std::vector<std::uint8_t>(data, data + length)});
  return static_cast<int>(length);
}

int hid_read(void* handle, unsigned char* data, std::size_t length) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* h = static_cast<Handle*>(handle);
  // Counts every call, also those that find nothing, so a test can see that polling goes on.
  s.reads++;
  auto& queue = s.input[h->path];
  // Zero means that no report is waiting, as in hidapi's non-blocking mode; it is not an error.
  if (queue.empty()) return 0;
  Input next = queue.front();
  queue.pop_front();
  if (auto* text = std::get_if<std::wstring>(&next)) {
    h->error = *text;
    return -1;
  }
  const auto& bytes = std::get<std::vector<std::uint8_t>>(next);
  // A report longer than the buffer is cut: 64 bytes read into 8 return 8, and the rest is lost
  // because the report has already left the queue.
  std::size_t n = std::min(length, bytes.size());
  std::memcpy(data, bytes.data(), n);
  return static_cast<int>(n);
}

int hid_get_report_descriptor(void* handle, unsigned char* buffer, std::size_t size) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* h = static_cast<Handle*>(handle);
  // Looks the path up in the current list, so a device removed after opening gives an error and
  // -1.
  for (const auto& d : s.devices) {
    if (d.path != h->path) continue;
    std::size_t n = std::min(size, d.descriptor.size());
    std::memcpy(buffer, d.descriptor.data(), n);
    return static_cast<int>(n);
  }
  h->error = L"No such device";
  return -1;
}

const wchar_t* hid_error(void* handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A failed hid_open_path returns no handle, so its reason is kept globally and fetched with
  // null.
  if (!handle) return s.globalError.c_str();
  return static_cast<Handle*>(handle)->error.c_str();
}

void hid_close(void* handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.handles--;
  delete static_cast<Handle*>(handle);
}

int hid_exit() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Only counted; devices, queues and open handles stay as they are.
  s.exits++;
  return 0;
}

}  // extern "C"
