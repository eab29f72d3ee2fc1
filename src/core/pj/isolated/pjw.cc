/*
 * Binds the engine library lazily: a public method looks up its C function through symbol on first
 * use, keeps the pointer and forwards its arguments. The first lookup also opens the library, so a
 * missing library shows as WrapperLoadError from whichever method runs first, not from the
 * constructor.
 */
#include "pj/isolated/pjw.h"

#include <dlfcn.h>

namespace pj {

void* Pjw::symbol(const char* name) {
  // handle_ stays null after a failed open, so the next call tries again.
  if (!handle_) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      throw WrapperLoadError("cannot open " + path_ + ": " + (why ? why : "unknown"));
    }
  }
  // A failed lookup leaves the caller's pointer null, so it too is repeated.
  void* found = dlsym(handle_, name);
  if (!found) throw WrapperLoadError(std::string("no function ") + name + " in " + path_);
  return found;
}

int Pjw::init(FetchCallback fetch, char* userAgent, char* second, int jitterBuffer, int discardAlgorithm) {
  if (!init_) init_ = reinterpret_cast<decltype(init_)>(symbol("pj_wrapper_init"));
  return init_(fetch, userAgent, second, jitterBuffer, discardAlgorithm);
}

void Pjw::send(char* request) {
  if (!send_) send_ = reinterpret_cast<decltype(send_)>(symbol("pj_wrapper_send"));
  send_(request);
}

int Pjw::getMessage(char* buffer, int size) {
  if (!getMessage_) getMessage_ = reinterpret_cast<decltype(getMessage_)>(symbol("pj_wrapper_get_message"));
  return getMessage_(buffer, size);
}

bool Pjw::hasMoreMessages() {
  if (!hasMore_) hasMore_ = reinterpret_cast<decltype(hasMore_)>(symbol("pj_wrapper_has_more_messages"));
  return hasMore_() != 0;
}

Pjw& pjsuaWrapper() {
  // The bare name: the loader's search path picks the library.
  static Pjw wrapper("libpjsua-wrapper.so");
  return wrapper;
}

}  // namespace pj
