/*
 * Supplies what the dialling screen falls back on when the main page sets nothing: the per-thread
 * inputs, a dial operation and a source of contacts. Dialling first looks for a pending number
 * selection and places a call if there is none.
 */
#include "ui/dial_screen/dial_inputs.h"

#include "call_control/call_control.h"
#include "contacts/contacts_manager.h"

namespace dial_screen {

namespace {

// Stands in when there is no manager. It reports no fetch in progress, because the screen's model
// starts no search for typed text during a fetch.
class NoContacts : public DialContacts {
 public:
  bool isFetching() const override { return false; }
  std::vector<contacts::ContactPtr> getContacts() override { return {}; }
  std::vector<contacts::ContactPtr> getStarred() override { return {}; }
  std::vector<contacts::ContactPtr> localContacts() override { return {}; }
  contacts::ContactPtr getByNumber(const std::string&) override { return nullptr; }
  contacts::ContactPtr getContactById(ContactType, const std::string&) override { return nullptr; }
  void listen(CallbackKey, std::function<void()>) override {}
  void unlisten(CallbackKey) override {}
};

}  // namespace

DialScreenInputs& dialScreenInputs() {
  static thread_local DialScreenInputs inputs;
  return inputs;
}

rt::Task<void> dialThroughCallControl(contacts::ChosenTarget target) {
  auto& selection = contacts::NrSearch::instance();
  if (selection.pending()) {
    // The whole target, contact included, goes to the selection; the call path below passes on
    // number, uri and headers.
    auto finishing = selection.finish(std::move(target));
    co_await finishing;
    co_return;
  }
  call_control::DialOptions options;
  options.uri = target.uri;
  if (target.headers) {
    Json headers = Json::object();
    for (const auto& [name, value] : *target.headers) headers[name] = value;
    options.headers = headers;
  }
  auto calling = cc().doCall(target.number, options);
  co_await calling;
}

std::shared_ptr<DialContacts> contactsForScreen(const DialScreenInputs& inputs) {
  if (inputs.contacts) return inputs.contacts;
  if (auto* manager = contacts::ContactsManager::instance()) return DialContacts::of(*manager);
  return std::make_shared<NoContacts>();
}

}  // namespace dial_screen
