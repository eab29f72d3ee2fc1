#pragma once
// The store instance: opens boxes by name, keeps the open ones, answers
// whether a box exists, deletes boxes, and is the type registry through which
// values are encoded. One instance per thread that uses the store.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvat_ce/backend/backend_manager.h"
#include "zelvat_ce/box/box.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

struct OpenOptions {
  // Open a box held in memory from these bytes instead of a file.
  std::optional<std::vector<uint8_t>> bytes;
  std::optional<std::string> collection;
  CompactionStrategy compactionStrategy = defaultCompactionStrategy;
  // Cut a box file back to its last good frame instead of refusing it.
  bool crashRecovery = true;
  KeyComparator keyComparator = defaultKeyComparator;
  std::optional<uint32_t> keyCrc;
  // The folder; the home path given to init() when absent.
  std::optional<std::string> path;
};

class ZelvatImpl : public TypeRegistryImpl {
 public:
  ZelvatImpl();
  ~ZelvatImpl() override;
  ZelvatImpl(const ZelvatImpl&) = delete;
  ZelvatImpl& operator=(const ZelvatImpl&) = delete;

  // Sets the folder of the box files. Warns when the calling worker is not
  // one that may own the store ("main", "_zelvat_isolate", "test_suite...").
  void init(std::optional<std::string> path, const std::string& workerName = "main");
  // Boxes opened from now on keep values as encoded bytes.
  void setIsolated(bool isolated) { isolated_ = isolated; }
  bool isolated() const { return isolated_; }
  // When set, change events are delivered through it (in a later loop turn)
  // instead of at the end of each box operation.
  void setEventScheduler(ChangeNotifier::Scheduler scheduler) { scheduler_ = std::move(scheduler); }
  const std::optional<std::string>& homePath() const { return homePath_; }

  std::shared_ptr<Box> openBox(const std::string& name, OpenOptions options = {});
  std::shared_ptr<LazyBox> openLazyBox(const std::string& name, OpenOptions options = {});
  std::shared_ptr<Box> box(const std::string& name) const;
  std::shared_ptr<LazyBox> lazyBox(const std::string& name) const;
  bool isBoxOpen(const std::string& name) const;
  bool boxExists(const std::string& name, const std::optional<std::string>& path = std::nullopt);
  void deleteBoxFromDisk(const std::string& name, const std::optional<std::string>& path = std::nullopt);
  void unregisterBox(const std::string& name);
  std::shared_ptr<BoxBase> getBoxWithoutCheckInternal(const std::string& name) const;
  // Closes every open box.
  void close();

 private:
  template <class B>
  std::shared_ptr<B> open(const std::string& name, bool lazy, OpenOptions options);
  BackendManager& manager();

  std::map<std::string, std::shared_ptr<BoxBase>> boxes_;
  std::optional<BackendManager> manager_;
  std::optional<std::string> homePath_;
  bool isolated_ = false;
  ChangeNotifier::Scheduler scheduler_;
};

// Text of the warning for a store used from a worker that may not own it.
std::string unsafeIsolateWarning(const std::string& workerName);

}  // namespace zelvat
