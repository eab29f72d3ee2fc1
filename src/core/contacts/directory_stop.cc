#include "contacts/directory_stop.h"

#include <algorithm>
#include <limits>

#include "l10n/s.h"

namespace contacts {
namespace {

std::int64_t shown(std::uint64_t amount) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(amount, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string DirectoryStop::text() const {
  const S& s = S::current();
  switch (kind) {
    case Kind::time: return s.directoryTooSlow(shown(amount));
    case Kind::bytes: return s.directoryAnswerTooLarge(shown(amount >> 20));
    case Kind::contacts: return s.directoryTooManyContacts(shown(amount));
    case Kind::pages: return s.directoryTooManyPages(shown(amount));
    case Kind::repeatedPage: return s.directoryPageRepeated();
    case Kind::serverWait: return s.directoryAskedToWait(shown(amount));
    case Kind::nextPageElsewhere: return s.directoryNextPageElsewhere();
  }
  return {};
}

}  // namespace contacts
