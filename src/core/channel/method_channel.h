#pragma once
// The native channel between the runner and the application library: method
// calls with one argument value and a reply (success with a value, error, or
// not implemented), in both directions. Values are texts, booleans and maps
// of text to text; each side receives a copy. Everything runs on the GTK main
// thread; replies are delivered from the main loop, never inside the call.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

using ChannelMap = std::map<std::string, std::string>;
using ChannelValue = std::variant<std::monostate, bool, std::string, ChannelMap>;

struct MethodReply {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::notImplemented;
  ChannelValue value;
  std::string errorCode;
  std::string errorMessage;

  static MethodReply success(ChannelValue v = {}) { return {Kind::success, std::move(v), {}, {}}; }
  static MethodReply error(std::string code, std::string message) {
    return {Kind::error, {}, std::move(code), std::move(message)};
  }
  static MethodReply notImplemented() { return {}; }
};

using ReplyFn = std::function<void(MethodReply)>;
// A handler must call the reply function exactly once (now or later).
using MethodHandler = std::function<void(const std::string& method, const ChannelValue& arg, ReplyFn reply)>;

class MethodChannel {
 public:
  explicit MethodChannel(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The runner's side answers calls of the application, and the other way round.
  void setRunnerHandler(MethodHandler handler) { runnerHandler_ = std::move(handler); }
  void setAppHandler(MethodHandler handler) { appHandler_ = std::move(handler); }

  // The application calls the runner. Without a handler the reply is "not implemented".
  void invokeOnRunner(const std::string& method, ChannelValue arg, ReplyFn reply = {});
  // The runner notifies the application.
  void invokeOnApp(const std::string& method, ChannelValue arg, ReplyFn reply = {});

 private:
  static void dispatch(const MethodHandler& handler, const std::string& method, ChannelValue arg, ReplyFn reply);

  std::string name_;
  MethodHandler runnerHandler_;
  MethodHandler appHandler_;
};
