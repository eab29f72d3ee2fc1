#pragma once
// The storage worker: the one worker that owns every box file. It runs a
// store instance in isolated mode (values stay encoded bytes, so it needs no
// record adapters) and serves the channels "zelvat" (store operations),
// "box" (box operations by box name) and "box_" + name (change events) to
// every client worker that connects to its port.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "helper/json.h"
#include "runtime/ports.h"
#include "zelvat_ce/box/box.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace zelvat {

// The handler of one open box: answers its box-channel calls and forwards
// its changes to the listeners of its event channel.
class IsolatedBoxHandler {
 public:
  explicit IsolatedBoxHandler(std::shared_ptr<BoxBase> box);
  ~IsolatedBoxHandler();
  IsolatedBoxHandler(const IsolatedBoxHandler&) = delete;
  IsolatedBoxHandler& operator=(const IsolatedBoxHandler&) = delete;

  const std::shared_ptr<BoxBase>& box() const { return box_; }
  // One call of the box channel; throws ZelvatError or ChannelError. Values
  // are moved out of `args`.
  Json call(const std::string& method, Json& args);
  // The same for a call in the short form.
  Json callPacked(const PackedBoxCall& call);
  // A listener with an id that already listens is ignored.
  void onListen(int64_t id, rt::SendPort sink);
  void onCancel(int64_t id);
  size_t listenerCount() const { return subscriptions_.size(); }

 private:
  void closeListeners();

  std::shared_ptr<BoxBase> box_;
  std::string stream_;
  std::map<int64_t, ChangeNotifier::Subscription> subscriptions_;
};

using BoxHandlers = std::map<std::string, std::unique_ptr<IsolatedBoxHandler>>;

// The store channel's handler.
Json handleZelvatMethodCall(ZelvatImpl& store, const std::string& method, const Json& args, BoxHandlers& handlers);

// The storage worker's entry: makes its port, keeps its state for the life
// of the worker (thread-local), and sends {"port": id} to `handshake`.
void isolateEntryPoint(rt::SendPort handshake);

}  // namespace zelvat
