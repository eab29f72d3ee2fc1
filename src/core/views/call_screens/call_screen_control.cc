/*
 * Carries the call screen's actions, such as answering, holding, hanging up and dialling, to the
 * call control behind cc(). Callers go through callScreenControl(), which prefers an object set
 * with installCallScreenControl() and otherwise returns a stateless forwarder. Both are kept per
 * thread, so an installation must be made on the thread that uses it.
 */
#include "ui/call_screens/call_screen_control.h"

#include "call_control/call_control.h"

namespace call_screens {
namespace {

class CcControl : public CallScreenControl {
 public:
  std::vector<UiCallPtr> getAll() const override { return cc().callRepository().getAll(); }
  std::vector<UiCallPtr> getByState(const std::vector<pj::CallState>& states) const override {
    return cc().callRepository().getByState(states);
  }
  void doHangup() override { cc().doHangup(); }
  void answer(UiCallPtr call) override { cc().answer(std::move(call)); }
  void toggleHold() override { cc().toggleHold(); }
  void toggleMic() override { cc().toggleMic(); }
  void splitConference() override { cc().splitConference(); }
  void setNewMain(UiCallPtr call, UiCallPtr second) override { cc().setNewMain(std::move(call), std::move(second)); }
  rt::Task<UiCallPtr> doCall(std::optional<std::string> number, std::optional<pj::NamedUri> uri,
                             std::optional<Json> headers) override {
    // The dial options take the URI and headers as given, empty or not, and cc()'s own view
    // context.
    call_control::DialOptions options;
    options.uri = std::move(uri);
    options.headers = std::move(headers);
    options.ctx = cc().viewContext();
    return cc().doCall(std::move(number), std::move(options));
  }
  const Identity& identity() const override { return cc().identity(); }
};

// Not owned: whoever installs an object keeps it alive until another, or null, is installed.
thread_local CallScreenControl* tInstalled = nullptr;

}  // namespace

CallScreenControl& callScreenControl() {
  if (tInstalled) return *tInstalled;
  thread_local CcControl forwarding;
  return forwarding;
}

// Null brings the forwarder back.
void installCallScreenControl(CallScreenControl* control) { tInstalled = control; }

}  // namespace call_screens
