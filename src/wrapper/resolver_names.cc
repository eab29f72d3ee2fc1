/*
 * Puts a check of the host name in front of belle-sip's resolve calls and getaddrinfo. Each
 * replacement asks refuse first: a name that passes goes on to the real function with its
 * arguments unchanged, and one that does not is reported and fails in the way that function's
 * callers expect, by callback or by error code. installResolverNameCheck stores the report
 * function and puts the four replacements in place as one group.
 */
#include "resolver_names.h"

#include <arpa/inet.h>
#include <belle-sip/belle-sip.h>
#include <netdb.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "redirects/redirected_calls.h"

// belle-sip's own constructor of resolver results (exported, not in its
// public headers); it is how belle-sip answers a numeric name at once.
extern "C" belle_sip_resolver_results_t* belle_sip_resolver_results_create(const char* name, struct addrinfo* addresses,
                                                                           belle_sip_list_t* srv, int ttl);

namespace pjw {
namespace {

std::function<void(const std::string&)> refusedReport;

bool refuse(const char* name) {
  // A null or empty name is not refused but left to the real function; getaddrinfo, for one, takes
  // a null node when only a service is given.
  if (name == nullptr || *name == '\0' || isResolvableName(name)) return false;
  if (refusedReport) refusedReport(name);
  return true;
}

belle_sip_resolver_context_t* failAtOnce(const char* name, belle_sip_resolver_callback_t callback, void* data) {
  belle_sip_resolver_results_t* results = belle_sip_resolver_results_create(name, nullptr, nullptr, INT_MAX);
  // The reference keeps the results alive while the callback runs. The callback has already run
  // when this returns, and the null context tells the caller that no lookup is pending.
  belle_sip_object_ref(results);
  callback(data, results);
  belle_sip_object_unref(results);
  return nullptr;
}

belle_sip_resolver_context_t* checkedResolve(belle_sip_stack_t* stack, const char* service, const char* transport,
                                             const char* name, int port, int family,
                                             belle_sip_resolver_callback_t callback, void* data) {
  if (refuse(name)) return failAtOnce(name, callback, data);
  return belle_sip_stack_resolve(stack, service, transport, name, port, family, callback, data);
}

belle_sip_resolver_context_t* checkedResolveA(belle_sip_stack_t* stack, const char* name, int port, int family,
                                              belle_sip_resolver_callback_t callback, void* data) {
  if (refuse(name)) return failAtOnce(name, callback, data);
  return belle_sip_stack_resolve_a(stack, name, port, family, callback, data);
}

belle_sip_resolver_context_t* checkedResolveSrv(belle_sip_stack_t* stack, const char* service, const char* transport,
                                                const char* name, belle_sip_resolver_srv_callback_t callback,
                                                void* data) {
  if (refuse(name)) {
    // The SRV callback has its own signature, so failAtOnce does not fit; a null list with a time
    // to live of 0 says that no record was found.
    callback(data, name, nullptr, 0);
    return nullptr;
  }
  return belle_sip_stack_resolve_srv(stack, service, transport, name, callback, data);
}

int checkedGetaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (refuse(node)) return EAI_NONAME;
  return ::getaddrinfo(node, service, hints, result);
}

bool isAddress(const std::string& text) {
  unsigned char bytes[16];
  std::string bare = text;
  // Brackets go first, then the interface: "[fe80::1%en0]" becomes "fe80::1%en0" and then
  // "fe80::1". The cut at '%' needs a ':' in the text, so an IPv4 address followed by '%' stays
  // whole and is no address.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (const auto scope = bare.find('%'); scope != std::string::npos && bare.find(':') != std::string::npos) {
    bare.resize(scope);  // a link-local address with its interface
  }
  return inet_pton(AF_INET, bare.c_str(), bytes) == 1 || inet_pton(AF_INET6, bare.c_str(), bytes) == 1;
}

}  // namespace

bool isResolvableName(std::string_view name) {
  // The length limit keeps a very long name from being copied just to be tried as an address.
  if (name.size() <= 64 && isAddress(std::string(name))) return true;
  // Only one final dot goes: "example.org." passes, while "example.org.." still ends in an empty
  // label and fails at the last line.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // fully qualified
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '-' || ch == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label > 0;
}

bool installResolverNameCheck(std::function<void(const std::string& name)> refused) {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  // Replaced on every call, also when the redirection is already in place, so the latest report
  // function is the one told.
  refusedReport = std::move(refused);
  if (!installed) {
    installed = redirectGroup(RedirectGroup::resolverNames,
                              {{"belle_sip_stack_resolve", reinterpret_cast<void*>(&checkedResolve)},
                               {"belle_sip_stack_resolve_a", reinterpret_cast<void*>(&checkedResolveA)},
                               {"belle_sip_stack_resolve_srv", reinterpret_cast<void*>(&checkedResolveSrv)},
                               {"getaddrinfo", reinterpret_cast<void*>(&checkedGetaddrinfo)}});
  }
  return installed;
}

}  // namespace pjw
