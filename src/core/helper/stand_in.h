#pragma once
// A per-worker service that its owner installs when it exists; until then
// a stand-in answers.
//
//   CallControlServices& callControl() { return StandIn<CallControlServices, NoCallControl>::get(); }
template <typename Service, typename Fallback>
class StandIn {
 public:
  // The calling worker's installed service, else its stand-in.
  static Service& get() {
    thread_local Fallback fallback;
    return installed_ ? *installed_ : fallback;
  }
  // For the calling worker (null: back to the stand-in).
  static void install(Service* service) { installed_ = service; }

 private:
  static inline thread_local Service* installed_ = nullptr;
};
