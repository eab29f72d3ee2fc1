/*
 * Keeps the map of open boxes, keyed by lower-cased name, and turns a name plus options into a
 * running box. Opening picks a backend (memory for given bytes, otherwise the manager's), builds
 * the box around it, loads its frames and only then registers it. Lookups check the kind of box
 * asked for. A box that closes or is deleted calls back into unregisterBox, so the map shrinks
 * while the store's own methods are still running.
 */
#include "zelvat_ce/box/zelvat.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "zelvat_ce/backend/storage_backend_memory.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace {
// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

std::string unsafeIsolateWarning(const std::string& workerName) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F WARNING: ZELVAT MULTI-ISOLATE RISK DETECTED \xE2\x9A\xA0\xEF\xB8\x8F\n"
         "\n"
         "Accessing Zelvat from an unsafe isolate (current isolate: \"" +
         workerName +
         "\")\n"
         "This can lead to DATA CORRUPTION as Zelvat boxes are not designed for concurrent\n"
         "access across isolates. Each isolate would maintain its own box cache,\n"
         "potentially causing data inconsistency and corruption.\n"
         "\n"
         "RECOMMENDED ACTIONS:\n"
         "- Use IsolatedZelvat instead\n"
         "\n";
}

ZelvatImpl::ZelvatImpl() { registerDefaultAdapters(); }

// Boxes hold a raw pointer to this store and callers may outlive it with a shared_ptr. Closing
// them here means their later close() returns before using that pointer. Errors are swallowed
// because an exception leaving a destructor ends the program.
ZelvatImpl::~ZelvatImpl() {
  try {
    close();
  } catch (...) {
  }
}

void ZelvatImpl::init(std::optional<std::string> path, const std::string& workerName) {
  // rfind with position 0 is a prefix test, so "test_suite_3" passes without a warning. The
  // warning is only logged; initialization goes on.
  if (workerName != "main" && workerName != "_zelvat_isolate" && workerName.rfind("test_suite", 0) != 0)
    Logger::w(unsafeIsolateWarning(workerName));
  homePath_ = std::move(path);
  manager_ = BackendManager::select();
}

BackendManager& ZelvatImpl::manager() {
  // Selected on first use, so boxes can be opened without a prior init().
  if (!manager_) manager_ = BackendManager::select();
  return *manager_;
}

namespace {
template <class B>
const char* kindName() {
  return std::is_same_v<B, LazyBox> ? "LazyBox" : "Box";
}
}  // namespace

template <class B>
std::shared_ptr<B> ZelvatImpl::open(const std::string& rawName, bool lazy, OpenOptions options) {
  std::string name = lower(rawName);
  // An open box is returned as it is and the new options are ignored. Asking for the other kind
  // throws inside box() or lazyBox(); the cast only gives both branches the type B.
  if (boxes_.count(name)) return lazy ? std::dynamic_pointer_cast<B>(lazyBox(name)) : std::dynamic_pointer_cast<B>(box(name));
  std::unique_ptr<StorageBackend> backend;
  if (options.bytes) {
    backend = std::make_unique<StorageBackendMemory>(std::move(*options.bytes), options.keyCrc);
  } else {
    backend = manager().open(name, options.path ? options.path : homePath_, options.crashRecovery, options.keyCrc,
                             options.collection);
  }
  auto made = std::make_shared<B>(this, name, options.keyComparator, options.compactionStrategy, std::move(backend),
                                  isolated_, scheduler_);
  try {
    made->initialize();
  } catch (...) {
    // Nobody else knows the half-made box; close it quietly and free the name.
    made->keystore().close();
    try {
      made->backend().close();
    } catch (...) {
    }
    throw;
  }
  // Registered only after loading succeeded, so no lookup finds a box whose frames are missing.
  boxes_[name] = made;
  return made;
}

std::shared_ptr<Box> ZelvatImpl::openBox(const std::string& name, OpenOptions options) {
  return open<Box>(name, false, std::move(options));
}

std::shared_ptr<LazyBox> ZelvatImpl::openLazyBox(const std::string& name, OpenOptions options) {
  return open<LazyBox>(name, true, std::move(options));
}

namespace {
[[noreturn]] void wrongKind(const std::string& name, const BoxBase& open) {
  throw ZelvatError("The box \"" + name + "\" is already open and of type " + (open.lazy() ? "LazyBox" : "Box") +
                    "<Value>.");
}
}  // namespace

std::shared_ptr<Box> ZelvatImpl::box(const std::string& rawName) const {
  auto it = boxes_.find(lower(rawName));
  if (it == boxes_.end()) throw ZelvatError("Box not found. Did you forget to call Zelvat.openBox()?");
  auto b = std::dynamic_pointer_cast<Box>(it->second);
  if (!b) wrongKind(it->first, *it->second);
  return b;
}

std::shared_ptr<LazyBox> ZelvatImpl::lazyBox(const std::string& rawName) const {
  auto it = boxes_.find(lower(rawName));
  if (it == boxes_.end()) throw ZelvatError("Box not found. Did you forget to call Zelvat.openBox()?");
  auto b = std::dynamic_pointer_cast<LazyBox>(it->second);
  if (!b) wrongKind(it->first, *it->second);
  return b;
}

bool ZelvatImpl::isBoxOpen(const std::string& name) const { return boxes_.count(lower(name)) > 0; }

bool ZelvatImpl::boxExists(const std::string& name, const std::optional<std::string>& path) {
  return manager().boxExists(lower(name), path ? path : homePath_);
}

void ZelvatImpl::deleteBoxFromDisk(const std::string& rawName, const std::optional<std::string>& path) {
  std::string name = lower(rawName);
  if (auto it = boxes_.find(name); it != boxes_.end()) {
    // Own reference, because deleteFromDisk() on an open box erases this map entry and invalidates
    // the iterator.
    auto b = it->second;
    b->deleteFromDisk();
    return;
  }
  manager().deleteBox(name, path ? path : homePath_);
}

void ZelvatImpl::unregisterBox(const std::string& name) { boxes_.erase(lower(name)); }

// Returns either kind of box, and null instead of throwing when the name is not open.
std::shared_ptr<BoxBase> ZelvatImpl::getBoxWithoutCheckInternal(const std::string& name) const {
  auto it = boxes_.find(lower(name));
  return it == boxes_.end() ? nullptr : it->second;
}

void ZelvatImpl::close() {
  // Iterates over a copy: each close() erases its box from boxes_, which would invalidate a loop
  // over the map itself.
  auto boxes = boxes_;
  // Every box is closed, also after one failed; the first failure is passed on.
  std::exception_ptr failed;
  for (auto& [_, b] : boxes) {
    try {
      b->close();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  boxes_.clear();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace zelvat
