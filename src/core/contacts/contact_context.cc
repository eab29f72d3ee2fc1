/*
 * Keeps one set of contact settings per thread: a value or store set on one thread is not seen
 * from another, and each thread starts with the defaults.
 */
#include "contacts/contact_context.h"

#include "logging/logger.h"

namespace contacts {
namespace {
const logging::Logger kLog("Contact");

struct Context {
  bool atMakersPbx = false;
  ContactsSortStyle sortStyle = ContactsSortStyle::firstname;
  LocalContactStore store;
};

Context& context() {
  thread_local Context ctx;
  return ctx;
}

rt::Task<bool> notStored() {
  kLog.info("no store for local contacts in this worker");
  co_return false;
}

}  // namespace

bool registrarIsMakersPbx() { return context().atMakersPbx; }
void setRegistrarIsMakersPbx(bool value) { context().atMakersPbx = value; }

ContactsSortStyle currentSortStyle() { return context().sortStyle; }
void setCurrentSortStyle(ContactsSortStyle style) { context().sortStyle = style; }

void setLocalContactStore(LocalContactStore store) { context().store = std::move(store); }

rt::Task<bool> storeLocalContact(LocalContact contact) {
  // Calling an empty std::function would throw, so a missing store is tested first and answered
  // with a task that yields false.
  if (!context().store) return notStored();
  return context().store(std::move(contact));
}

}  // namespace contacts
