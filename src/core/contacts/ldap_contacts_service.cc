/*
 * Fetches a directory's entries over LDAP on a blocking thread and streams them to the worker that
 * asked. getContacts() turns the account into a Target and starts runFetch(), where a Connection
 * opens the socket, adds TLS when asked, binds and searches; open() has to come before
 * bindAndSearch(). EntryBatches posts the entries back in groups into a shared State, which
 * queries may read while the fetch runs. Failures travel as exceptions inside the fetch and as an
 * Outcome out of it; getContacts() then clears what was gathered and stores the reason in the
 * account.
 */
#include "contacts/ldap_contacts_service.h"

#include <fcntl.h>
#include <functional>
#include <iterator>
#include <ldap.h>
#include <openldap.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "contacts/account_changes.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/directory_stop.h"
#include "helper/path_helper.h"
#include "logging/logger.h"
#include "net/tls_trust.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace contacts {
namespace {
const logging::Logger kLog("LdapContactService");

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

using Clock = std::chrono::steady_clock;

// A failure of the fetch, with its text.
struct LdapFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure at one of the fetch's bounds, with the bound.
struct LdapStop : LdapFailure {
  LdapStop(const std::string& what, DirectoryStop bound) : LdapFailure(what), stop(bound) {}
  DirectoryStop stop;
};

// Filled on the fetch's thread and returned by value. At most one of stop and connectionLost is
// set, since separate handlers in runFetch() set them.
struct Outcome {
  bool ok = false;
  std::string error;
  std::optional<std::string> badCert;  // the TLS refusal, when there was one
  std::optional<DirectoryStop> stop;    // the bound the fetch failed at
  bool connectionLost = false;          // the server closed the connection
  EntryBounds bounds;                   // what the entries left out
};

// A lost connection to the server, as libldap tells it.
struct LdapConnectionLost : LdapFailure {
  using LdapFailure::LdapFailure;
};

// The entries of the fetch, handed to the worker in batches (one post
// each) as they arrive; used on the fetch's thread only.
class EntryBatches {
 public:
  // With 600 entries kept, add() delivers 256 and 256, and the final flush() the other 88.
  static constexpr std::size_t kBatch = 256;
  using Deliver = std::function<void(SourceRecords)>;
  explicit EntryBatches(Deliver deliver) : deliver_(std::move(deliver)) {}
  void add(LdapEntry entry) {
    // Bounded here, before the worker sees it.
    if (!boundLdapEntry(entry, bounds_)) return;
    batch_.push_back(std::move(entry));
    if (batch_.size() == kBatch) flush();
  }
  void flush() {
    if (batch_.empty()) return;
    deliver_(SourceRecords(std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end())));
    batch_.clear();
  }
  const EntryBounds& bounds() const { return bounds_; }

 private:
  Deliver deliver_;
  std::vector<LdapEntry> batch_;
  EntryBounds bounds_;
};

std::string ldapError(LDAP* ld, int code) {
  std::string text = ldap_err2string(code);
  char* diag = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += " (" + std::string(diag) + ")";
    ldap_memfree(diag);
  }
  return text;
}

// Not negative: poll() would take a negative timeout as waiting without end, so a passed deadline
// gives 0, an immediate check.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void setSocketTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // A timeval of zero would mean no timeout at all, so a limit of 0 ms becomes 1 ms.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP socket to host:port, or -1 when none could be had before
// the deadline (`timedOut` then says whether time ran out).
int connectSocket(const std::string& host, int port, Clock::time_point deadline, std::string& error,
                  bool& timedOut) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "Could not resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "Could not connect to " + host;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    // Non-blocking, so connect() returns at once with EINPROGRESS and poll() below can hold the
    // wait to the deadline.
    int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = poll(&p, 1, remainingMs(deadline));
      // The deadline covers the addresses together, so running out on one ends the loop instead of
      // trying the next.
      if (rc == 0) {
        timedOut = true;
        close(s);
        break;
      }
      // Waking up only means that the attempt is over; SO_ERROR tells whether it succeeded. A
      // refused connection also ends the poll() and shows up here as ECONNREFUSED.
      int soError = 0;
      socklen_t len = sizeof soError;
      rc = (rc > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) ? 0 : -1;
      if (soError != 0) error = "Could not connect to " + host + ": " + std::strerror(soError);
    } else if (rc != 0) {
      error = "Could not connect to " + host + ": " + std::strerror(errno);
    }
    if (rc == 0) {
      // Back to blocking: the handshake and later reads wait on the socket, held in check by the
      // Watchdog and setSocketTimeouts().
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
      fd = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The peer has closed the connection already.
bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  // recv() gives 0 here at the end of the stream. MSG_PEEK leaves a waiting byte in the socket for
  // libldap.
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Copies everything out of the message, so the caller may free it right after. An attribute whose
// values cannot be had is kept with an empty list.
LdapEntry entryOf(LDAP* ld, LDAPMessage* message) {
  LdapEntry entry;
  if (char* dn = ldap_get_dn(ld, message)) {
    entry.dn = dn;
    ldap_memfree(dn);
  }
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, message, &ber); name; name = ldap_next_attribute(ld, message, ber)) {
    LdapAttribute attribute;
    attribute.name = name;
    if (berval** values = ldap_get_values_len(ld, message, name)) {
      for (berval** v = values; *v; ++v) {
        attribute.values.push_back(BerValue{BerValue::kOctetString, std::string((*v)->bv_val, (*v)->bv_len)});
      }
      ldap_value_free_len(values);
    }
    entry.attributes.push_back(std::move(attribute));
    ldap_memfree(name);
  }
  // The 0 keeps ber_free() from freeing the buffer, which belongs to the message.
  if (ber) ber_free(ber, 0);
  return entry;
}

// Waits for the next message of `msgid`; a silence of kSilenceLimit fails.
LDAPMessage* nextMessage(LDAP* ld, int msgid, int all) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(LdapContactsService::kSilenceLimit).count();
  LDAPMessage* message = nullptr;
  int rc = ldap_result(ld, msgid, all, &tv, &message);
  if (rc == 0) {
    if (message) ldap_msgfree(message);
    throw LdapFailure("The LDAP server did not answer within " + std::to_string(tv.tv_sec) + " s");
  }
  if (rc < 0) {
    int code = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    // A type of its own, so runFetch() can tell a dropped connection from other failures and
    // getContacts() can store that as the reason.
    if (code == LDAP_SERVER_DOWN) throw LdapConnectionLost(ldapError(ld, code));
    throw LdapFailure(ldapError(ld, code));
  }
  return message;
}

// The result code of a final message (freed here).
int resultCode(LDAP* ld, LDAPMessage* message, std::string& text) {
  int code = LDAP_OTHER;
  char* diag = nullptr;
  int rc = ldap_parse_result(ld, message, &code, nullptr, &diag, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS) code = rc;
  text = ldap_err2string(code);
  if (diag) {
    if (*diag) text += " (" + std::string(diag) + ")";
    ldap_memfree(diag);
  }
  return code;
}

// The framing of what the server sends after the open, as libldap reads it:
// a layer of its socket buffer above TLS.
class ReadBudget {
 public:
  explicit ReadBudget(const LdapLimits& limits) : framing_(limits) {}
  // The socket buffer keeps this object's address, so it must stay where it is and outlive the
  // LDAP handle.
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Called once TLS is in place: at the application level the framing then sees decrypted LDAP
  // bytes and not the handshake's records.
  void install(LDAP* ld) {
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb ||
        ber_sockbuf_add_io(sb, &kIo, LBER_SBIOD_LEVEL_APPLICATION, this) != 0) {
      throw LdapFailure("LDAP client: the answer cannot be bounded");
    }
  }
  // Why the reading was refused, once it was, and the bound it met.
  const std::optional<std::string>& refusal() const { return framing_.refusal(); }
  const std::optional<DirectoryStop>& stop() const { return framing_.stop(); }

 private:
  static ber_slen_t read(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    auto* self = static_cast<ReadBudget*>(sbiod->sbiod_pvt);
    if (self->framing_.refusal()) {
      errno = EMSGSIZE;
      return -1;
    }
    ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
    // The bytes are checked before libldap gets to use them. -1 with an errno other than EAGAIN or
    // EINTR reads as a broken connection rather than as a call to repeat; bindAndSearch() then
    // puts the refusal's text in place of libldap's error.
    if (n > 0 && !self->framing_.feed(static_cast<const unsigned char*>(buf), static_cast<std::size_t>(n))) {
      errno = EMSGSIZE;
      return -1;
    }
    return n;
  }
  static ber_slen_t write(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
    return LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
  }
  static int setup(Sockbuf_IO_Desc* sbiod, void* arg) {
    sbiod->sbiod_pvt = arg;
    return 0;
  }
  static int remove(Sockbuf_IO_Desc*) { return 0; }
  // Requests go on to the layers below, for example when TLS is asked whether it holds data
  // already decrypted.
  static int ctrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) { return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg); }
  static int close(Sockbuf_IO_Desc*) { return 0; }
  static inline Sockbuf_IO kIo{setup, remove, ctrl, read, write, close};

  LdapAnswerFraming framing_;
};

// Shuts the socket down when the deadline passes first, so a handshake
// blocked on a silent server ends.
class Watchdog {
 public:
  Watchdog(int fd, Clock::time_point deadline)
      : thread_([this, fd, deadline] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_until(lock, deadline, [this] { return stopped_; })) {
            fired_ = true;
            // shutdown() wakes a read or write blocked on another thread but leaves the descriptor
            // open, so its number cannot go to another file while the Connection still uses it.
            shutdown(fd, SHUT_RDWR);
          }
        }) {}
  // Also runs when the guarded code throws, so the thread is gone before the Connection closes the
  // socket.
  ~Watchdog() { stop(); }
  // True when the deadline had passed.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::atomic<bool> fired_{false};
  // Declared last: the thread starts in the initializer list and uses the members above, which
  // must exist by then.
  std::thread thread_;
};

// One connection for one fetch: open() first, then bindAndSearch(), both on the fetch's thread.
// Either may throw part way, and the destructor releases what had been reached.
class Connection {
 public:
  explicit Connection(const LdapLimits& limits) : limits_(limits), budget_(limits) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Once ldap_init_fd() has succeeded the handle owns the socket, so closing fd_ as well could
    // hit a descriptor since given to something else.
    if (ld_) {
      ldap_unbind_ext(ld_, nullptr, nullptr);  // closes the socket too
    } else if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Opens within kOpenLimit; TLS with the given CA file when asked.
  void open(const LdapContactsService::Target& t, const std::string& trustFile, Outcome& outcome) {
    auto deadline = Clock::now() + LdapContactsService::kOpenLimit;
    std::string error;
    bool timedOut = false;
    fd_ = connectSocket(t.host, t.port, deadline, error, timedOut);
    if (timedOut) throw LdapFailure("Could not open to " + t.host);
    if (fd_ < 0) throw LdapFailure(error);
    // The TLS handshake shares the open's 5 s.
    Watchdog watchdog(fd_, deadline);
    if (int rc = ldap_init_fd(fd_, LDAP_PROTO_TCP, t.url().c_str(), &ld_); rc != LDAP_SUCCESS) {
      ld_ = nullptr;
      throw LdapFailure(std::string("LDAP client: ") + ldap_err2string(rc));
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // A referral followed by libldap would open a connection of its own, outside the ReadBudget
    // and the Watchdog.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    int deref = LDAP_DEREF_NEVER;
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
    if (t.tls) {
      int demand = LDAP_OPT_X_TLS_DEMAND;
      int isServer = 0;
      // NEWCTX has to come last: it builds the TLS context from the options set before it. The
      // value 0 of isServer makes it a client context.
      if (ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, trustFile.c_str()) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
          ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &isServer) != LDAP_OPT_SUCCESS) {
        throw LdapFailure("Could not set up TLS for " + t.host);
      }
      if (int rc = ldap_install_tls(ld_); rc != LDAP_SUCCESS) {
        // Asked first, because a handshake cut off by the Watchdog also fails here and would
        // otherwise be told as a refused certificate.
        if (watchdog.stop()) throw LdapFailure("Could not open to " + t.host);
        std::string detail = ldapError(ld_, rc);
        outcome.badCert = detail;
        throw LdapFailure("TLS to " + t.host + " failed: " + detail);
      }
    }
    if (watchdog.stop()) throw LdapFailure("Could not open to " + t.host);
    if (peerClosed(fd_)) {
      throw LdapFailure("Could not bind to " + t.host + " as the connection has already been closed");
    }
    // From here a silent server fails the fetch after the silence limit,
    // also when it stops in the middle of a message.
    setSocketTimeouts(fd_, LdapContactsService::kSilenceLimit);
  }

  // Bind and search within the fetch's deadline and byte bounds; a bound
  // reached throws LdapStop.
  void bindAndSearch(const LdapContactsService::Target& t, Clock::time_point deadline, EntryBatches& deliver) {
    budget_.install(ld_);
    // This deadline was set before the open, so with a limit of 120 s an open that took 4 s leaves
    // 116 s here.
    Watchdog watchdog(fd_, deadline);
    try {
      bind(t);
      if (search(t, deliver)) {
        throw LdapStop("stopped at " + std::to_string(kMaxDirectoryContacts) + " entries and references",
                       DirectoryStop{DirectoryStop::Kind::contacts, kMaxDirectoryContacts});
      }
    } catch (const LdapStop&) {
      // LdapStop is an LdapFailure too: without this handler the next one would take it and could
      // replace the bound met by the search with another.
      throw;
    } catch (const LdapFailure&) {
      // A shutdown by the Watchdog and a read refused by the ReadBudget both arrive here as plain
      // libldap errors. The real cause is looked up now, time first, then size.
      if (watchdog.stop()) {
        throw LdapStop("The LDAP search did not end within " + std::to_string(limits_.time.count()) + " s",
                       DirectoryStop{DirectoryStop::Kind::time, static_cast<std::uint64_t>(limits_.time.count())});
      }
      if (budget_.refusal()) {
        if (budget_.stop()) throw LdapStop(*budget_.refusal(), *budget_.stop());
        // A length that cannot be read has a refusal but no bound, so it stays an ordinary
        // failure.
        throw LdapFailure(*budget_.refusal());
      }
      // Rethrown as it is, so an LdapConnectionLost keeps its type for runFetch().
      throw;
    }
  }

 private:
  void bind(const LdapContactsService::Target& t) {
    berval credentials{static_cast<ber_len_t>(t.password.size()), const_cast<char*>(t.password.data())};
    int msgid = 0;
    int rc = ldap_sasl_bind(ld_, t.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) throw LdapFailure("Bind failed: " + ldapError(ld_, rc));
    LDAPMessage* answer = nextMessage(ld_, msgid, LDAP_MSG_ALL);
    std::string text;
    if (resultCode(ld_, answer, text) != LDAP_SUCCESS) throw LdapFailure("Bind failed: " + text);
  }

  // True when the search stopped at kMaxDirectoryContacts entries and
  // references (a server may ignore the size limit asked for, or send
  // references without end: the search is then abandoned). A search that
  // the server ends at a lower size limit of its own throws LdapStop.
  bool search(const LdapContactsService::Target& t, EntryBatches& deliver) {
    // libldap takes a null-terminated array of pointers. They point into the static list of
    // defaultAttrs(), which outlives the search.
    std::vector<char*> attrs;
    for (const auto& a : LdapContactsService::defaultAttrs()) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    int msgid = 0;
    constexpr int kLimit = static_cast<int>(kMaxDirectoryContacts);
    int rc = ldap_search_ext(ld_, t.base.c_str(), LDAP_SCOPE_SUBTREE, LdapContactsService::kDefaultFilter,
                             attrs.data(), 0, nullptr, nullptr, nullptr, kLimit, &msgid);
    if (rc != LDAP_SUCCESS) throw LdapFailure("Search failed: " + ldapError(ld_, rc));
    int entries = 0;
    int received = 0;  // entries, references and intermediate answers
    for (;;) {
      LDAPMessage* message = nextMessage(ld_, msgid, LDAP_MSG_ONE);
      int type = ldap_msgtype(message);
      if (type == LDAP_RES_SEARCH_RESULT) {
        std::string text;
        int code = resultCode(ld_, message, text);
        if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) throw LdapFailure("Search failed: " + text);
        // If the server stops after 1000 entries and 2 references, the text names both and the
        // bound stored is 1002.
        if (code == LDAP_SIZELIMIT_EXCEEDED && entries < kLimit) {
          // The server's own limit: it holds more than it sent.
          throw LdapStop("the server ended the search at its size limit, after " + std::to_string(entries) +
                             " entries and " + std::to_string(received - entries) + " references",
                         DirectoryStop{DirectoryStop::Kind::serverSizeLimit, static_cast<std::uint64_t>(received)});
        }
        // A size-limit code that gets here means that kLimit entries came, the limit this client
        // asked for; plain success gives false.
        return code == LDAP_SIZELIMIT_EXCEEDED;
      }
      // Tested before counting, so exactly kLimit messages followed by the result still complete a
      // search; one more abandons it.
      if (received == kLimit) {
        ldap_msgfree(message);
        ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        return true;
      }
      received++;
      if (type == LDAP_RES_SEARCH_ENTRY) {
        entries++;
        deliver.add(entryOf(ld_, message));
      }
      ldap_msgfree(message);  // references and intermediate answers are not followed
    }
  }

  LdapLimits limits_;
  // Has to outlive ld_, whose socket buffer points at it: the destructor's body unbinds before the
  // members go.
  ReadBudget budget_;
  int fd_ = -1;
  LDAP* ld_ = nullptr;
};

// libldap writes with write(): a peer that closed must give EPIPE on this
// thread, not a SIGPIPE that ends the process.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    // Takes a pending SIGPIPE off this thread before the old mask returns; otherwise it would be
    // delivered on unblocking. The zero timeout ends the loop as soon as none is left.
    timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

// Runs the whole fetch on the calling thread and turns its exceptions into an Outcome. The
// handlers go from the derived types to std::exception; in another order the general one would
// swallow the bound or the lost connection.
Outcome runFetch(const LdapContactsService::Target& target, const LdapLimits& limits,
                 EntryBatches::Deliver deliver) {
  // Declared outside the try block, so it still holds while the Connection is destroyed: the
  // unbind writes to the socket.
  SigpipeBlocked noSigpipe;
  Outcome outcome;
  EntryBatches batches(std::move(deliver));
  const auto deadline = Clock::now() + limits.time;
  try {
    std::string trustFile = target.tls ? LdapContactsService::writeTrustFile() : std::string();
    Connection connection(limits);
    connection.open(target, trustFile, outcome);
    connection.bindAndSearch(target, deadline, batches);
    // Delivers the last, partly filled batch. After a failure it is dropped, as getContacts()
    // clears the others too.
    batches.flush();
    outcome.ok = true;
  } catch (const LdapStop& e) {
    outcome.error = e.what();
    outcome.stop = e.stop;
  } catch (const LdapConnectionLost& e) {
    outcome.error = e.what();
    outcome.connectionLost = true;
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.bounds = batches.bounds();
  return outcome;
}

bool validDn(const std::string& text) {
  LDAPDN dn = nullptr;
  int rc = ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3);
  if (dn) ldap_dnfree(dn);
  return rc == LDAP_SUCCESS;
}

// Host names and addresses only: nothing that would change the URL.
bool validHost(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // The colon is for IPv6 addresses. A slash, @ or ? is refused, as it would end or shift the
    // host part in url().
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  }
  return true;
}

int portOf(const std::string* text) {
  if (!text) return 389;
  int port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  // The whole text has to be a number from 1 to 65535: "636" gives 636, while "636x", "0" and
  // "70000" give 389.
  if (ec != std::errc() || end != text->data() + text->size() || port < 1 || port > 65535) return 389;
  return port;
}

// A file that cannot be opened gives empty text, not an error, so writeTrustFile() goes on with
// the other source.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

}  // namespace

// Shared by the service, the running getContacts() and the posted batches, so it outlives a
// service destroyed during a fetch. Its contents are used on the worker; the fetch's thread only
// carries the pointer along.
struct LdapContactsService::State {
  GatheredRecords entries;
  // True from the start of a fetch until its outcome is handled; the current-query methods answer
  // only then.
  bool running = false;
};

const std::vector<std::string>& LdapContactsService::defaultAttrs() {
  static const std::vector<std::string> attrs{"dn",     "cn",       "sn",          "givenName", "initials",
                                              "displayName", "company", "facsimileTelephoneNumber", "mail",
                                              "mobile", "homePhone", "telephoneNumber", "pager", "ipPhone",
                                              "jpegPhoto"};
  return attrs;
}

std::string LdapContactsService::Target::url() const {
  // A host with a colon goes in brackets, so the port's colon stands apart from those of the
  // address.
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "ldaps://" : "ldap://") + name + ":" + std::to_string(port);
}

std::optional<LdapContactsService::Target> LdapContactsService::targetOf(const ContactsAccount& account) {
  const auto& p = account.properties;
  const std::string* host = p.find("host");
  const std::string* bindDn = p.find("bindDN");
  const std::string* password = p.find("password");
  const std::string* base = p.find("base");
  if (!host || !bindDn || !password || !base) return std::nullopt;
  if (!validHost(*host) || !validDn(*bindDn) || !validDn(*base)) return std::nullopt;
  Target t;
  t.host = *host;
  t.port = portOf(p.find("port"));
  const std::string* ssl = p.find("ssl");
  // Only the exact text "true" turns TLS on; absent or spelled otherwise, it stays off.
  t.tls = ssl && *ssl == "true";
  t.bindDn = *bindDn;
  t.password = *password;
  t.base = *base;
  return t;
}

std::string LdapContactsService::writeTrustFile() {
  std::string bundle = readFile(kSystemBundle);
  std::string maker = readFile(net::makerRootCertificatePath());
  // Without the newline the bundle's last END line and the next BEGIN line could run together and
  // spoil a certificate.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += maker;
  std::string path = getBasePath(PathType::appFiles, std::string("certificates"), std::string("ldap_trust.pem"));
  // Both workers may write at once: each writes its own file and renames it.
  static std::atomic<unsigned> serial{0};
  std::string temporary = path + "." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bundle;
    if (!out.flush()) throw LdapFailure("Could not write " + temporary);
  }
  // The rename swaps the file in one step: a TLS setup reading the path meets the old or the new
  // bundle, not half of one.
  std::filesystem::rename(temporary, path);
  return path;
}

LdapContactsService::LdapContactsService(ContactsAccount account, LdapLimits limits)
    : account_(std::move(account)), limits_(limits), state_(std::make_shared<State>()) {}

std::optional<SourceRecords> LdapContactsService::getCurrentQueryContacts() {
  if (!state_->running) return std::nullopt;
  return state_->entries.copy();
}

std::optional<RecordPieces> LdapContactsService::currentQueryPieces() {
  if (!state_->running) return std::nullopt;
  return state_->entries.pieces();
}

rt::Task<std::optional<SourceRecords>> LdapContactsService::getContacts() {
  // A copy of the pointer: after the awaits below the service may be gone, so only locals are used
  // from there on.
  auto state = state_;
  state->entries.clear();
  auto target = targetOf(account_);
  if (!target) {
    kLog.info("LDAP account " + account_.getSafeName() + " lacks host, bindDN, password or base, or holds an invalid DN");
    co_return std::nullopt;
  }
  // An anonymous bind, with both texts empty, has no password to expose and gives no warning.
  if (!target->tls && !(target->bindDn.empty() && target->password.empty())) {
    kLog.warning("LDAP bind to " + target->host + " sends its password without TLS");
  }
  state->running = true;
  // Read before the fetch: the service may be gone once it ends.
  const std::string uuid = account_.uuid;
  const bool toldFailure = account_.properties.contains(kErrorMsgKey);
  auto worker = rt::Worker::currentShared();
  // Each batch of entries is handed to this worker as it arrives; the
  // outcome is posted after the last of them.
  auto deliver = [worker, state](SourceRecords batch) {
    worker->post([state, batch = std::move(batch)]() mutable {
      // A batch that runs when no fetch is under way is dropped rather than left in the State.
      if (state->running) state->entries.add(std::move(batch));
    });
  };
  // The lambda takes copies of target and limits and no this, so the thread does not depend on the
  // service.
  auto fetching = rt::runBlocking(
      [target = *target, limits = limits_, deliver] { return runFetch(target, limits, deliver); });
  Outcome outcome = co_await fetching;
  outcome.bounds.log(kLog, "getContacts");
  if (!outcome.ok) {
    if (outcome.badCert) kLog.info("badCertHandler: unknown issuer=" + *outcome.badCert);
    if (outcome.stop && (outcome.stop->kind == DirectoryStop::Kind::contacts ||
                         outcome.stop->kind == DirectoryStop::Kind::serverSizeLimit)) {
      kLog.warning("getContacts: " + outcome.error);
    } else {
      kLog.info("Connection to LDAP failed: " + outcome.error);
    }
    // Reset before the await, so no query sees a partial list while the reason is being stored.
    state->running = false;
    state->entries.clear();
    // The entries gathered are no complete list: the manager shows the
    // offline copy, and the account tells why.
    DirectoryStop told = outcome.stop ? *outcome.stop
                         : outcome.connectionLost ? DirectoryStop{DirectoryStop::Kind::connectionLost}
                                                  : DirectoryStop::ofFailure(outcome.error);
    auto storing = storeAccountChanges(uuid, {{kErrorMsgKey, told.text()}});
    co_await storing;
    co_return std::nullopt;
  }
  const auto leftOut = outcome.bounds.accountText();
  // With nothing left out and no earlier errorMsg there is nothing to write, which spares a store
  // after an ordinary fetch.
  if (toldFailure || leftOut) {
    auto storing = storeAccountChanges(uuid, {{kErrorMsgKey, leftOut}});
    co_await storing;
  }
  // Off before the list is taken, so a query arriving during the await gets nothing instead of a
  // list being emptied.
  state->running = false;
  auto taking = state->entries.take();
  co_return co_await taking;
}

void registerLdapDirectory() {
  // The factory ignores the account map and the flag: the service works from its own account, with
  // the default limits.
  setDirectoryServiceFactory(ContactsAccountType::ldap,
                             [](const ContactsAccount& account, const ContactsAccountMap&, bool) {
                               return std::make_shared<LdapContactsService>(account);
                             });
}

}  // namespace contacts

namespace {
// Registered when the library loads, so every worker's manager finds it.
const bool kLdapRegistered = (contacts::registerLdapDirectory(), true);
}  // namespace
