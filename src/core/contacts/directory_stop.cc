/*
 * Turns a recorded stop into the message shown for the account, and builds the stops for a refused
 * status or a request that brought no answer. text() picks one message per kind from the current S
 * and hands it the amount or the detail, whichever that kind uses.
 */
#include "contacts/directory_stop.h"

#include <algorithm>
#include <limits>

#include "l10n/s.h"

namespace contacts {
namespace {

// Caps at the largest signed value, since a plain cast of a greater amount would come out
// negative.
std::int64_t shown(std::uint64_t amount) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(amount, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string DirectoryStop::text() const {
  const S& s = S::current();
  switch (kind) {
    case Kind::time: return s.directoryTooSlow(shown(amount));
    // Told in whole MiB, rounded down: 10,000,000 >> 20 gives 9.
    case Kind::bytes: return s.directoryAnswerTooLarge(shown(amount >> 20));
    case Kind::contacts: return s.directoryTooManyContacts(shown(amount));
    case Kind::pages: return s.directoryTooManyPages(shown(amount));
    case Kind::repeatedPage: return s.directoryPageRepeated();
    case Kind::serverWait: return s.directoryAskedToWait(shown(amount));
    case Kind::nextPageElsewhere: return s.directoryNextPageElsewhere();
    case Kind::connectionLost: return s.directoryConnectionLost();
    case Kind::serverBusy: return s.directoryServerBusy();
    case Kind::serverStatus: return s.directoryServerStatus(shown(amount));
    case Kind::serverSizeLimit: return s.directoryServerSizeLimit(shown(amount));
    case Kind::unreadable: return s.directoryUnreadable();
    case Kind::failed: return s.directoryFailed(detail);
  }
  return {};
}

DirectoryStop DirectoryStop::ofFailure(std::string reason) { return DirectoryStop{Kind::failed, 0, std::move(reason)}; }

DirectoryStop DirectoryStop::ofStatus(int status) {
  if (status == 429) return DirectoryStop{Kind::serverBusy, 429, {}};
  // A negative status becomes 0; cast directly it would wrap to a huge unsigned amount.
  return DirectoryStop{Kind::serverStatus, static_cast<std::uint64_t>(std::max(status, 0)), {}};
}

}  // namespace contacts
