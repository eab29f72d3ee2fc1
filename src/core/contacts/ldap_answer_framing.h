#pragma once
// What an LDAP server sends after the open, followed through the messages'
// BER framing (tag, length, content) as it arrives, in pieces of any size:
// the whole answer is counted, and each message is refused by the length it
// announces, before anything takes it in. Constant memory, one step a byte
// of framing (content is skipped whole). The LDAP service puts it in
// libldap's socket buffer; fuzz_directory_answer feeds it directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "contacts/directory_stop.h"

namespace contacts {

// Bounds of one LDAP fetch, as an HTTP answer has them: a fetch not done
// within `time`, an answer of more than `bytes` in all, or one message
// (an entry) of more than `messageBytes` fails; a message is refused by the
// length it announces, before it is read. The search also ends and fails at
// kMaxDirectoryContacts entries and references together. A fetch failed at
// a bound tells it in the account's errorMsg (directory_stop.h); a complete
// one removes it.
struct LdapLimits {
  std::chrono::seconds time{120};
  std::size_t bytes = 256 * 1024 * 1024;
  std::size_t messageBytes = 16 * 1024 * 1024;
};

class LdapAnswerFraming {
 public:
  explicit LdapAnswerFraming(const LdapLimits& limits) : limits_(limits) {}

  // The next `n` bytes of the answer: false once the answer or a message is
  // beyond the limits, or a message announces no usable length; every later
  // call is false too.
  bool feed(const unsigned char* p, std::size_t n);

  // Why the answer was refused, once it was, and the bound it met (none for
  // a length that cannot be read).
  const std::optional<std::string>& refusal() const { return refusal_; }
  const std::optional<DirectoryStop>& stop() const { return stop_; }
  // Bytes fed so far, and whether they end between two messages.
  std::size_t total() const { return total_; }
  bool betweenMessages() const { return part_ == Part::tag; }

 private:
  enum class Part { tag, tagMore, length, lengthMore, content };

  bool refuse(std::string why);
  bool refuse(std::string why, std::size_t bound);
  bool startContent(std::uint64_t length);

  LdapLimits limits_;
  std::size_t total_ = 0;
  Part part_ = Part::tag;
  int lengthBytes_ = 0;
  std::uint64_t left_ = 0;
  std::optional<std::string> refusal_;
  std::optional<DirectoryStop> stop_;
};

}  // namespace contacts
