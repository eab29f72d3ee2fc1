#pragma once
// What the inspection service needs of a box: its name and type registry,
// its frames, single values and its changes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"
#include "runtime/task.h"
#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"
#include "zelvat_ce/box/box_event.h"
#include "zelvat_ce/registry/type_registry.h"

namespace zelvat {

struct InspectorFrame {
  Key key;
  Value value;
  bool lazy = false;
  bool deleted = false;

  // {"key", "value", "lazy", "deleted"}; the value is given in its Json form by the caller.
  Json toJson(Json valueJson) const;
  // A missing or null "lazy" or "deleted" counts as false; the value is
  // decoded from bytes with `registry` (null stays null).
  static InspectorFrame fromJson(const Json& json, const TypeRegistry& registry);
  InspectorFrame copyWith(Value v) const { return InspectorFrame{key, std::move(v), lazy, deleted}; }
};

// A running watch of a box; cancel it from the worker that made it.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::function<void()> cancel, rt::Task<void> ready = rt::Task<void>::done())
      : cancel_(std::move(cancel)), ready_(std::move(ready)) {}
  void cancel() {
    if (auto c = std::move(cancel_)) {
      cancel_ = nullptr;
      c();
    }
  }
  // Completes once events reach this watch.
  rt::Task<void> ready() const { return ready_; }

 private:
  std::function<void()> cancel_;
  rt::Task<void> ready_ = rt::Task<void>::done();
};

class InspectableBox {
 public:
  virtual ~InspectableBox() = default;
  virtual const std::string& name() const = 0;
  virtual const TypeRegistry& registry() const = 0;
  virtual WatchHandle watchAll(std::function<void(const BoxEvent&)> onEvent) = 0;
  virtual rt::Task<std::vector<InspectorFrame>> getFrames() = 0;
  // The value of `key`, null when absent.
  virtual rt::Task<Value> load(const Key& key) = 0;
};

}  // namespace zelvat
