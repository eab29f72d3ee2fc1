#pragma once
// The headset hook of the start-up: one instance, made by lateInit. The
// desktop has no media-button session, so it does nothing.
namespace desktop {

class HeadsetHook {
 public:
  static HeadsetHook& instance();

 private:
  HeadsetHook() = default;
};

}  // namespace desktop
