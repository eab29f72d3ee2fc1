/*
 * Answers an inspection tool's requests about the registered boxes and posts their changes as
 * events. Registering the first box also hooks the three actions into the DebugService; a request
 * then enters through handle, which parses the arguments, awaits the action and wraps its result
 * as Json text. Change events start only with a listBoxes call, which subscribes to the boxes
 * registered so far.
 */
#include "zelvat_ce/connect/zelvat_connect.h"

#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/connect/debug_service.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace zelvat {

std::string extensionName(ConnectAction action) {
  switch (action) {
    case ConnectAction::listBoxes: return "ext.zelvat_ce.listBoxes";
    case ConnectAction::getBoxFrames: return "ext.zelvat_ce.getBoxFrames";
    case ConnectAction::loadValue: return "ext.zelvat_ce.loadValue";
  }
  return {};
}

std::string eventName(ConnectEvent event) {
  switch (event) {
    case ConnectEvent::boxRegistered: return "ext.zelvat_ce.boxRegistered";
    case ConnectEvent::boxUnregistered: return "ext.zelvat_ce.boxUnregistered";
    case ConnectEvent::boxEvent: return "ext.zelvat_ce.boxEvent";
  }
  return {};
}

Json inspectionEncoding(const Value& value, const TypeRegistry& registry) {
  RawObjectWriter writer(registry);
  writer.write(value);
  return bytesToJson(writer.toBytes());
}

ZelvatConnect& ZelvatConnect::current() {
  thread_local std::unique_ptr<ZelvatConnect> instance;
  if (!instance) instance.reset(new ZelvatConnect());
  return *instance;
}

ZelvatConnect::~ZelvatConnect() {
  // The watch callbacks hold this object's address, and merely dropping a WatchHandle does not
  // cancel its watch.
  for (auto& [_, s] : subscriptions_) s.cancel();
}

void ZelvatConnect::post(ConnectEvent event, const Json& data) {
  if (auto* service = DebugService::current()) service->postEvent(eventName(event), data);
}

void ZelvatConnect::registerBox(std::shared_ptr<InspectableBox> box) {
  for (const auto& [name, _] : boxes_)
    if (name == box->name()) return;
  if (!extensionsRegistered_) {
    // Set even without a service: DebugService::current() settles its answer on the thread's first
    // call, so a later try would find none either.
    extensionsRegistered_ = true;
    if (auto* service = DebugService::current()) {
      for (auto action : {ConnectAction::listBoxes, ConnectAction::getBoxFrames, ConnectAction::loadValue})
        service->registerExtension(extensionName(action), [this, action](std::optional<std::string> args) {
          return handle(action, std::move(args));
        });
    }
  }
  std::string name = box->name();
  boxes_.emplace_back(name, std::move(box));
  post(ConnectEvent::boxRegistered, Json{{"name", name}});
}

void ZelvatConnect::unregisterBox(const std::string& name) {
  std::erase_if(boxes_, [&](const auto& entry) { return entry.first == name; });
  // The entry leaves the map before cancel runs, so a call that comes back here finds no
  // subscription. The event below is posted even for a name that was not registered.
  if (auto it = subscriptions_.find(name); it != subscriptions_.end()) {
    auto subscription = it->second;
    subscriptions_.erase(it);
    subscription.cancel();
  }
  post(ConnectEvent::boxUnregistered, Json{{"name", name}});
}

std::vector<std::string> ZelvatConnect::boxNames() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : boxes_) out.push_back(name);
  return out;
}

std::shared_ptr<InspectableBox> ZelvatConnect::find(const Json& args) const {
  if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) return nullptr;
  std::string name = args["name"].get<std::string>();
  for (const auto& [n, box] : boxes_)
    if (n == name) return box;
  return nullptr;
}

rt::Task<Json> ZelvatConnect::listBoxes() {
  for (const auto& [name, box] : boxes_) {
    // Keeps repeated calls from watching a box twice. With "a" watched and "b" added since, the
    // next call subscribes only to "b" but answers both names.
    if (subscriptions_.count(name)) continue;
    std::weak_ptr<InspectableBox> weak = box;
    subscriptions_[name] = box->watchAll([this, weak, name](const BoxEvent& e) {
      auto b = weak.lock();
      if (!b) return;
      InspectorFrame frame{e.key, e.value, false, e.deleted};
      post(ConnectEvent::boxEvent,
           Json{{"box", name}, {"frame", frame.toJson(inspectionEncoding(e.value, b->registry()))}});
    });
  }
  Json names = Json::array();
  for (const auto& [name, _] : boxes_) names.push_back(name);
  co_return names;
}

rt::Task<Json> ZelvatConnect::getBoxFrames(const Json& args) {
  // This shared pointer lives in the coroutine, so the box stays valid during the await even if it
  // is unregistered meanwhile. An unknown box gives an empty list.
  auto box = find(args);
  Json out = Json::array();
  if (!box) co_return out;
  auto frames = co_await box->getFrames();
  for (const auto& f : frames) out.push_back(f.toJson(inspectionEncoding(f.value, box->registry())));
  co_return out;
}

rt::Task<Json> ZelvatConnect::loadValue(const Json& args) {
  auto box = find(args);
  // Json null stands for an unknown box; an absent key loads as a null value and still comes back
  // in encoded form.
  if (!box) co_return Json(nullptr);
  auto pending = box->load(keyFromJson(requireArg(args, "key")));
  Value v = co_await pending;
  co_return inspectionEncoding(v, box->registry());
}

rt::Task<std::string> ZelvatConnect::handle(ConnectAction action, std::optional<std::string> argsText) {
  Json args = Json::object();
  // Text that is not Json throws here, and the error reaches the caller through the task. Without
  // arguments the object stays empty, so find matches no box.
  if (argsText) args = Json::parse(*argsText);
  Json result;
  switch (action) {
    case ConnectAction::listBoxes: result = co_await listBoxes(); break;
    case ConnectAction::getBoxFrames: result = co_await getBoxFrames(args); break;
    case ConnectAction::loadValue: result = co_await loadValue(args); break;
  }
  co_return Json{{"result", result}}.dump();
}

}  // namespace zelvat
