// The call screen's calls over the worker's call control and contacts manager.
#include "call_control/call_control.h"
#include "contacts/contacts_manager.h"
#include "ui/call_screens/call_screen.h"

namespace call_screens {
namespace {

// Holds no state of its own: each override asks cc() or the contacts manager anew, so a returned
// call is the one of that moment.
class CcCalls : public CallScreenCalls {
 public:
  UiCallPtr mainCall() const override { return cc().mainCall(); }
  // The second call lives in the conference, so without a conference the answer is null.
  UiCallPtr secondCall() const override {
    auto* conference = cc().conference();
    return conference ? conference->secondCall : nullptr;
  }
  std::vector<UiCallPtr> callsByState() const override { return cc().callRepository().getByState(); }
  UiCallPtr setNewMain(UiCallPtr call, UiCallPtr second) override {
    return cc().setNewMain(std::move(call), std::move(second));
  }
  // Listens for the control's newMainCall change alone. The key is what stopListening() later
  // removes the listener by.
  void listenNewMainCall(CallbackKey key, std::function<void()> listener) override {
    cc().registerVoidFor(key, std::move(listener), {static_cast<int>(CcChange::newMainCall)});
  }
  void listenRepository(CallbackKey key, std::function<void()> listener) override {
    cc().callRepository().registerVoid(key, std::move(listener));
  }
  // Looks the control up with existing() and does nothing when there is none, so a view may stop
  // listening after the control has gone. The one key is removed from both the control and its
  // repository, whichever of the two listen methods used it.
  void stopListening(CallbackKey key) override {
    if (auto* control = call_control::CallControl::existing()) {
      control->deregister(key);
      control->callRepository().deregister(key);
    }
  }
  void setSpeakerOff() override { cc().speakerActive = false; }
  void answer(UiCallPtr call) override { cc().answer(std::move(call)); }
  void toggleHold(UiCallPtr call) override { cc().toggleHold(std::move(call)); }
  // Empty when the call has no contact, the contact no local part, or that part no video feed. The
  // call itself must not be null.
  std::string streamText(const UiCallPtr& call) const override {
    const auto& contact = call->remoteInfo.contact;
    auto local = contact ? contact->localPart() : std::nullopt;
    return local ? local->videoFeed.value_or("") : "";
  }
  // Without a contacts manager no stream counts as blocked.
  bool checkStreamBlocking(const std::string& text) override {
    auto* manager = contacts::ContactsManager::instance();
    return manager && manager->checkStreamBlocking(text);
  }
  void addFailedStream(const std::string& text) override {
    if (auto* manager = contacts::ContactsManager::instance()) manager->addFailedStream(text);
  }
};

}  // namespace

// An installed object wins and is looked up at each call, so a reference kept from before an
// installation still leads to the old one. The fallback is made once per thread, on first use.
CallScreenCalls& callScreenCalls() {
  if (CallScreenCalls* installed = installedCallScreenCalls()) return *installed;
  thread_local CcCalls forwarding;
  return forwarding;
}

}  // namespace call_screens
