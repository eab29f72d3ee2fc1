#pragma once
// Lets a local developer tool look into the boxes a worker has open: list
// them, read their frames and single values, and follow their changes. It
// speaks through the worker's DebugService and does nothing when that
// service is off. One per worker.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"
#include "runtime/task.h"
#include "zelvat_ce/connect/inspectable_box.h"

namespace zelvat {

enum class ConnectAction { listBoxes, getBoxFrames, loadValue };
enum class ConnectEvent { boxRegistered, boxUnregistered, boxEvent };

std::string extensionName(ConnectAction action);
std::string eventName(ConnectEvent event);

// The inspection encoding of a value (adapter payloads carry their length),
// as a Json byte list.
Json inspectionEncoding(const Value& value, const TypeRegistry& registry);

class ZelvatConnect {
 public:
  static ZelvatConnect& current();
  ~ZelvatConnect();

  // A box of the same name that is registered already stays; nothing is posted.
  void registerBox(std::shared_ptr<InspectableBox> box);
  void unregisterBox(const std::string& name);
  std::vector<std::string> boxNames() const;
  bool isSubscribed(const std::string& name) const { return subscriptions_.count(name) > 0; }

  // The three actions; each answers the Json result.
  rt::Task<Json> listBoxes();
  rt::Task<Json> getBoxFrames(const Json& args);
  rt::Task<Json> loadValue(const Json& args);
  // A request as the tool sends it: "args" is absent or a Json text. Answers
  // the Json text of {"result": ...}; a failing action throws.
  rt::Task<std::string> handle(ConnectAction action, std::optional<std::string> args);

 private:
  ZelvatConnect() = default;
  void post(ConnectEvent event, const Json& data);
  std::shared_ptr<InspectableBox> find(const Json& args) const;

  std::vector<std::pair<std::string, std::shared_ptr<InspectableBox>>> boxes_;  // registration order
  std::map<std::string, WatchHandle> subscriptions_;
  bool extensionsRegistered_ = false;
};

}  // namespace zelvat
