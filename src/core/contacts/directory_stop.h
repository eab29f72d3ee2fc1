#pragma once
// Why a directory fetch ended before the directory did: the fetch reached
// one of its own bounds (time, bytes, contacts, pages, a page sent again),
// the server asked for a longer pause than a fetch waits, named a next page
// that the fetch does not follow (at another address), closed the
// connection, refused the request (a status, 429 among them), ended the
// search at a size limit of its own, or sent what cannot be read. Such a
// fetch is a failed fetch: its contacts are no complete list, so the
// contacts shown before stay, and the account's "errorMsg" tells the stop.
#include <chrono>
#include <cstdint>
#include <string>

#include "config/contacts_account.h"

namespace contacts {

// The account property that tells why the last fetch gave no complete
// list; a complete list removes it.
inline constexpr const char* kErrorMsgKey = ContactsAccount::kErrorMsgKey;

// The longest pause a directory's server can have a fetch or a login wait
// (Graph's Retry-After, Google's polling interval). The contacts page's
// refresh waits for the fetch, and the manager starts the next one after
// 600 s: three retries of a minute keep a throttled fetch within that.
// A server asking for more fails the fetch at once.
inline constexpr std::chrono::seconds kMaxServerWait{60};

struct DirectoryStop {
  enum class Kind {
    time,
    bytes,
    contacts,
    pages,
    repeatedPage,
    serverWait,
    nextPageElsewhere,
    connectionLost,
    serverBusy,
    serverStatus,
    serverSizeLimit,
    unreadable,
    failed
  };
  Kind kind = Kind::contacts;
  // Seconds (time, serverWait), bytes, contacts or pages: the bound
  // reached, or the pause the server asked for; the status (serverStatus);
  // the entries and references received (serverSizeLimit).
  std::uint64_t amount = 0;
  // failed: the reason, as the library or server gave it.
  std::string detail{};

  // The stop of an HTTP answer other than 200: 429 is a busy server.
  static DirectoryStop ofStatus(int status);
  // A request that brought no answer, with the client's reason.
  static DirectoryStop ofFailure(std::string reason);

  // The account's errorMsg, in the worker's language.
  std::string text() const;
  bool operator==(const DirectoryStop&) const = default;
};

}  // namespace contacts
