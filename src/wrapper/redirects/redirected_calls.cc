/*
 * Installs groups of redirects from one constant table. kCalls says which symbols a group covers
 * and in which libraries, the caller brings the function for each symbol, and redirectGroup joins
 * the two by symbol name, sorts the pairs by library and has redirectEach rewrite them. What
 * redirectEach reports as left over is then judged by the group's entry in kGroups: either every
 * symbol must be redirected in every library listed for it, or one symbol in each library is
 * enough. Table and targets must name the same symbols, or the group does not count as in place.
 */
#include "redirected_calls.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "got_patch.h"

namespace pjw {
namespace {

// The libraries whose calls are redirected, as the loader names their
// files, and the versions the table was checked against: Debian 12's
// packages (bctoolbox, whose bctbx_* calls belle-sip makes, 5.1.64-2).
constexpr const char* kBelleSip = "libbellesip.so";
constexpr const char* kLinphone = "liblinphone.so";
// Compared as a part of the loaded file's name. Without ".so" at its end it also fits a name that
// has something between this prefix and the suffix.
constexpr const char* kMediastreamer = "libmediastreamer";
constexpr const char* kBelleSipChecked = "belle-sip 5.1.64 (libbellesip1 5.1.64+dfsg-2)";
constexpr const char* kLinphoneChecked = "liblinphone 5.1.65 (liblinphone10 5.1.65-4)";
constexpr const char* kBothChecked = "belle-sip 5.1.64 (5.1.64+dfsg-2), liblinphone 5.1.65 (5.1.65-4)";
constexpr const char* kMediastreamerChecked = "mediastreamer2 5.1.64 (libmediastreamer12 1:5.1.64+dfsg-3+b3)";

struct Group {
  RedirectGroup group;
  bool whole;  // every call, else at least one in each library
};
// The flag makes a difference only for a group with several calls in one library. Of the groups
// marked false that is resolverNames, with four symbols in each of two libraries; earlyAck,
// stackWait and wavPlayer have a single call in a single library, where "every" and "at least one"
// come to the same.
constexpr Group kGroups[] = {
    {RedirectGroup::requestScreen, true},  {RedirectGroup::streamGate, true},
    {RedirectGroup::datagramGuard, true},  {RedirectGroup::refresherGuards, true},
    {RedirectGroup::resolverNames, false}, {RedirectGroup::earlyAck, false},
    {RedirectGroup::callDialogs, true},
    {RedirectGroup::addressPrint, true},   {RedirectGroup::stackWait, false},
    {RedirectGroup::wavPlayer, false},
};

// One row for each symbol of a group. The symbol must be spelled as the library imports it, since
// it is compared byte for byte with the caller's target here and with the import's name in
// got_patch.cc. A row for two libraries stands for two redirects to the same function.
struct RedirectedCall {
  RedirectGroup group;
  const char* symbol;
  // The libraries whose calls are redirected (one or two).
  const char* libraries[2];
  const char* checkedAgainst;
  const char* why;
};

// Each call the engine redirects, and why. (Constant data only: a wait of
// the engine thread may read it while the process ends.)
constexpr RedirectedCall kCalls[] = {
    // The request screen (inbound/request_screen.h): every request liblinphone
    // receives passes it first, and so do the answers to the phone's requests.
    {RedirectGroup::requestScreen, "belle_sip_listener_create_from_callbacks", {kLinphone, nullptr}, kLinphoneChecked,
     "liblinphone's listener on belle-sip's provider is made here: requests reach it screened (their real source, "
     "the engine's refusals), answers with the early ACK, the provisional code and their headers kept"},
    {RedirectGroup::requestScreen, "belle_sip_provider_add_sip_listener", {kLinphone, nullptr}, kLinphoneChecked,
     "the provider liblinphone listens on, through which the engine sends its own MESSAGE, OPTIONS and NOTIFY"},
    {RedirectGroup::requestScreen, "belle_sip_refresher_set_listener", {kLinphone, nullptr}, kLinphoneChecked,
     "a REGISTER's outcome passes the engine first: where the registrar answered from, belle-sip's own word for a "
     "failure, a refresher the registrar keeps dropping"},
    // The stream gate (inbound/stream_gate.h): TCP and TLS framed and checked
    // per message before belle-sip parses anything.
    {RedirectGroup::streamGate, "bctbx_recv", {kBelleSip, nullptr}, kBelleSipChecked,
     "belle-sip's TCP reads (and the TLS layer's beneath): messages framed and checked by the gate"},
    {RedirectGroup::streamGate, "bctbx_send", {kBelleSip, nullptr}, kBelleSipChecked,
     "the phone's own writes on a connection: whether it is the HTTP client's, and the branches its answers carry"},
    {RedirectGroup::streamGate, "bctbx_ssl_read", {kBelleSip, nullptr}, kBelleSipChecked,
     "what TLS decrypted, gated as TCP is"},
    {RedirectGroup::streamGate, "bctbx_ssl_write", {kBelleSip, nullptr}, kBelleSipChecked,
     "the phone's own writes over TLS, noted as over TCP"},
    {RedirectGroup::streamGate, "bctbx_ssl_set_io_callbacks", {kBelleSip, nullptr}, kBelleSipChecked,
     "the TLS layer's own socket reads and writes are marked: a socket carries TLS by what it was opened for"},
    {RedirectGroup::streamGate, "bctbx_ssl_context_free", {kBelleSip, nullptr}, kBelleSipChecked,
     "a TLS session's gate goes with the session"},
    {RedirectGroup::streamGate, "poll", {kBelleSip, nullptr}, kBelleSipChecked,
     "a connection whose checked messages wait in the gate is readable though its socket is not; a message not "
     "whole in its time ends the stream at a poll; the engine's wait ends when something is ready"},
    {RedirectGroup::streamGate, "belle_sip_response_get_return_hop", {kBelleSip, nullptr}, kBelleSipChecked,
     "an answer goes back on the connection its request came on: belle-sip also matched the connection by the "
     "host the sender wrote in its Via, and answered a Via naming another host on a new connection"},
    // The datagram guard (inbound/udp_guard.h).
    {RedirectGroup::datagramGuard, "bctbx_recvfrom", {kBelleSip, nullptr}, kBelleSipChecked,
     "every datagram is checked whole before belle-sip parses it; a dropped one reads as a keep-alive"},
    {RedirectGroup::datagramGuard, "bctbx_sendto", {kBelleSip, nullptr}, kBelleSipChecked,
     "the branches of the requests (and BYEs) the phone sends in datagrams: an answer in a datagram ends only those"},
    // The refresher guards (register_outcome.h).
    {RedirectGroup::refresherGuards, "belle_sip_refresher_refresh", {kBelleSip, nullptr}, kBelleSipChecked,
     "a 423 is followed only when it raises the interval, and not within 10 s of the last one followed"},
    {RedirectGroup::refresherGuards, "belle_sip_timeout_source_new", {kBelleSip, nullptr}, kBelleSipChecked,
     "a refresher's retry at once waits until 10 s after its last one"},
    // The resolver's names (resolver_names.h), from belle-sip and liblinphone.
    {RedirectGroup::resolverNames, "belle_sip_stack_resolve", {kBelleSip, kLinphone}, kBothChecked,
     "no name reaches a resolver that is no host name or IP address"},
    {RedirectGroup::resolverNames, "belle_sip_stack_resolve_a", {kBelleSip, kLinphone}, kBothChecked,
     "no name reaches a resolver that is no host name or IP address"},
    {RedirectGroup::resolverNames, "belle_sip_stack_resolve_srv", {kBelleSip, kLinphone}, kBothChecked,
     "no name reaches a resolver that is no host name or IP address"},
    {RedirectGroup::resolverNames, "getaddrinfo", {kBelleSip, kLinphone}, kBothChecked,
     "no name reaches a resolver that is no host name or IP address"},
    // The rest.
    {RedirectGroup::earlyAck, "belle_sip_dialog_send_ack", {kLinphone, nullptr}, kLinphoneChecked,
     "liblinphone's own ACK of a 2xx the engine acknowledged as it came is dropped (early_ack.h)"},
    {RedirectGroup::callDialogs, "belle_sip_client_transaction_notify_response", {kBelleSip, nullptr}, kBelleSipChecked,
     "a 2xx to an INVITE goes to the dialog of its tags where one exists: once a forked call's second dialog had "
     "ended, the first device's retransmitted 2xx made a new dialog, which liblinphone ended with a BYE to the "
     "device the call was on; and how a BYE of the phone's ended (call_dialogs.h)"},
    {RedirectGroup::callDialogs, "belle_sip_client_transaction_send_request_to", {kBelleSip, kLinphone}, kBothChecked,
     "the BYEs the phone sends: one on the dialog a call is on, with no hang-up, ends the call (call_dialogs.h)"},
    {RedirectGroup::addressPrint, "sal_address_as_string", {kLinphone, nullptr}, kLinphoneChecked,
     "liblinphone printed an address into 1,024 bytes and parsed the cut print again (address_print.h)"},
    {RedirectGroup::addressPrint, "sal_address_as_string_uri_only", {kLinphone, nullptr}, kLinphoneChecked,
     "as sal_address_as_string, for the URI alone"},
    {RedirectGroup::stackWait, "belle_sip_stack_sleep", {kLinphone, nullptr}, kLinphoneChecked,
     "the engine thread waits inside belle-sip's main loop, woken by a request (stack_wait.h)"},
    {RedirectGroup::wavPlayer, "bctbx_file_open2", {kMediastreamer, nullptr}, kMediastreamerChecked,
     "the audio file player takes names ending in \".wav\" only: such a name opens a memory file "
     "(wav_player_path.h)"},
};

// A group that kGroups does not list is held to the stricter rule.
bool isWhole(RedirectGroup group) {
  for (const Group& g : kGroups) {
    if (g.group == group) return g.whole;
  }
  return true;
}

// Adds a symbol to the list the caller asked for, if it asked: "a", then "a, b". Repeats are kept,
// so a symbol left over in two libraries of a whole group appears twice.
void name(std::string* missing, const char* symbol) {
  if (missing != nullptr) *missing += (missing->empty() ? "" : ", ") + std::string(symbol);
}

}  // namespace

// Works in three steps: pair the table's rows with the targets, look for targets without a row,
// then rewrite library by library. A mismatch in the first two steps makes the answer false but
// does not stop the third, and nothing is put back on failure: after a false answer, some of the
// group's calls may already reach their targets.
bool redirectGroup(RedirectGroup group, std::initializer_list<RedirectTarget> targets, std::string* missing) {
  if (missing != nullptr) missing->clear();
  bool inPlace = true;
  // The group's calls by library, each to its target.
  std::vector<const char*> libraries;
  // Runs parallel to `libraries`: byLibrary[k] holds the redirects for libraries[k], so both grow
  // together.
  std::vector<std::vector<Redirect>> byLibrary;
  for (const RedirectedCall& call : kCalls) {
    if (call.group != group) continue;
    const RedirectTarget* target = nullptr;
    // Should a symbol be given twice, the later target wins.
    for (const RedirectTarget& t : targets) {
      if (std::strcmp(t.symbol, call.symbol) == 0) target = &t;
    }
    // A listed call without a target fails the group even where one call in each library would do,
    // because here the caller and the table disagree. The call joins no library's list, so it is
    // not counted among those left over further down.
    if (target == nullptr) {
      name(missing, call.symbol);
      inPlace = false;
      continue;
    }
    for (const char* library : call.libraries) {
      if (library == nullptr) continue;
      std::size_t k = 0;
      while (k < libraries.size() && std::strcmp(libraries[k], library) != 0) ++k;
      // A library's first call opens its list; the later ones join it, so each library is searched
      // once with all its redirects.
      if (k == libraries.size()) {
        libraries.push_back(library);
        byLibrary.emplace_back();
      }
      byLibrary[k].push_back({call.symbol, target->function});
    }
  }
  // The reverse check: a target whose symbol the table lists only under another group counts as
  // unlisted here, so a misspelled or misplaced symbol shows up in `missing` instead of passing
  // unnoticed.
  for (const RedirectTarget& t : targets) {
    const bool listed = std::any_of(std::begin(kCalls), std::end(kCalls), [&](const RedirectedCall& call) {
      return call.group == group && std::strcmp(call.symbol, t.symbol) == 0;
    });
    if (!listed) {
      name(missing, t.symbol);
      inPlace = false;
    }
  }
  const bool whole = isWhole(group);
  for (std::size_t k = 0; k < libraries.size(); ++k) {
    const std::vector<std::string> left = redirectEach(libraries[k], byLibrary[k]);
    // For a whole group one leftover symbol in one library is enough to fail. The libraries after
    // it are still worked through, so `missing` ends up with all the leftovers.
    if (whole) {
      for (const std::string& symbol : left) name(missing, symbol.c_str());
      inPlace = inPlace && left.empty();
    } else if (left.size() == byLibrary[k].size()) {
      // Reached only when nothing in this library was redirected. For resolverNames, three of four
      // symbols left over in belle-sip is still in place, and none of them is named; four of four
      // fails the group, even if liblinphone's calls were all redirected.
      for (const std::string& symbol : left) name(missing, symbol.c_str());
      inPlace = false;
    }
  }
  return inPlace;
}

}  // namespace pjw
