#pragma once
// The binding of the SIP engine library's four C functions. The library is
// opened by its bare file name through the loader's search path on first
// use, and each function is looked up at its first call.
#include <stdexcept>
#include <string>

namespace pj {

// The library or one of its functions cannot be found, or the library
// could not start its SIP stack.
class WrapperLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Pjw {
 public:
  using FetchCallback = void (*)();

  explicit Pjw(std::string path) : path_(std::move(path)) {}
  Pjw(const Pjw&) = delete;
  Pjw& operator=(const Pjw&) = delete;

  // The texts are C-allocated, NUL-terminated and handed over: the library
  // releases them. Each throws WrapperLoadError when its function is missing.
  // init answers 0 once the stack runs, -1 when it could not start (its
  // reason is among the events).
  int init(FetchCallback fetch, char* userAgent, char* second, int jitterBuffer, int discardAlgorithm);
  void send(char* request);
  // Bytes copied, 0 for none; the negated size needed when the event does
  // not fit (it then stays first in the queue).
  int getMessage(char* buffer, int size);
  bool hasMoreMessages();

 private:
  void* symbol(const char* name);

  std::string path_;
  void* handle_ = nullptr;
  int (*init_)(FetchCallback, char*, char*, int, int) = nullptr;
  void (*send_)(char*) = nullptr;
  int (*getMessage_)(char*, int) = nullptr;
  int (*hasMore_)() = nullptr;
};

// The process's binding of "libpjsua-wrapper.so". Only the SIP worker uses it.
Pjw& pjsuaWrapper();

}  // namespace pj
