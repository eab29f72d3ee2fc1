#include "call_dialogs.h"

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "inbound/request_screen.h"
#include "redirects/redirected_calls.h"

// belle-sip exports these without a declaration in its headers (checked
// against belle-sip 5.1).
extern "C" void belle_sip_client_transaction_notify_response(belle_sip_client_transaction_t* t,
                                                             belle_sip_response_t* response);
extern "C" void belle_sip_transaction_set_dialog(belle_sip_transaction_t* t, belle_sip_dialog_t* dialog);

namespace pjw {
namespace {

// Calls noted at once: the engine's limit of calls, and as many that ended
// but were not yet released.
constexpr std::size_t kPlacedCallsKept = 64;

// Engine thread only. The remote tag of each call's kept dialog by its
// Call-ID, the oldest first, and the calls whose kept dialog got a BYE.
std::deque<std::pair<std::string, std::string>> keptDialogs;
std::vector<std::string> endedCalls;
// The calls whose BYE failed, by Call-ID, the oldest first.
struct ByeFailure {
  std::string callId;
  int code = 0;
  std::string reason;
};
std::deque<ByeFailure> byeFailures;

struct DialogTags {
  const char* callId = nullptr;
  const char* local = nullptr;
  const char* remote = nullptr;
};

DialogTags dialogTagsOf(const belle_sip_message_t* message) {
  auto* callId = belle_sip_message_get_header_by_type(message, belle_sip_header_call_id_t);
  auto* from = belle_sip_message_get_header_by_type(message, belle_sip_header_from_t);
  auto* to = belle_sip_message_get_header_by_type(message, belle_sip_header_to_t);
  DialogTags tags;
  tags.callId = callId ? belle_sip_header_call_id_get_call_id(callId) : nullptr;
  tags.local = from ? belle_sip_header_from_get_tag(from) : nullptr;
  tags.remote = to ? belle_sip_header_to_get_tag(to) : nullptr;
  return tags;
}

bool requestIs(const belle_sip_request_t* request, const char* method) {
  const char* name = request ? belle_sip_request_get_method(request) : nullptr;
  return name != nullptr && std::strcmp(name, method) == 0;
}

auto keptDialogOf(const std::string& callId) {
  return std::find_if(keptDialogs.begin(), keptDialogs.end(), [&callId](const auto& kept) { return kept.first == callId; });
}

// The first 2xx of a call makes the dialog liblinphone keeps.
void noteKeptDialog(const DialogTags& tags) {
  if (tags.callId == nullptr || tags.remote == nullptr || keptDialogOf(tags.callId) != keptDialogs.end()) return;
  if (keptDialogs.size() == kPlacedCallsKept) keptDialogs.pop_front();
  keptDialogs.emplace_back(tags.callId, tags.remote);
}

// `request` is the BYE the phone wrote: its Call-ID names the call, never
// the one its answer names.
void noteByeFailure(const belle_sip_request_t* request, const belle_sip_response_t* response, int code) {
  if (code < 300 || code == 401 || code == 407 || code == 481) return;
  const DialogTags tags = dialogTagsOf(BELLE_SIP_MESSAGE(request));
  if (tags.callId == nullptr) return;
  std::erase_if(byeFailures, [&tags](const ByeFailure& f) { return f.callId == tags.callId; });
  if (byeFailures.size() == kPlacedCallsKept) byeFailures.pop_front();
  const char* phrase = belle_sip_response_get_reason_phrase(response);
  byeFailures.push_back({tags.callId, code, phrase ? phrase : ""});
}

bool sameText(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// belle-sip hands an answer to the request of its branch, makes a dialog of
// a 101-299 to an INVITE or SUBSCRIBE with the request's Call-ID and From
// tag, but looks dialogs up by the answer's: a 2xx that named another
// Call-ID made a second dialog with the tags of the call's own, and the
// next request in the call aborted the engine ("More than 1 dialog is
// matching"). Such an answer is of no dialog of the phone's (RFC 3261,
// 8.2.6.2: a UAS copies both).
bool namesOtherDialog(const belle_sip_request_t* request, const belle_sip_response_t* response, int code) {
  if (code <= 100 || code >= 300 || (!requestIs(request, "INVITE") && !requestIs(request, "SUBSCRIBE"))) return false;
  const DialogTags written = dialogTagsOf(BELLE_SIP_MESSAGE(request));
  const DialogTags answered = dialogTagsOf(BELLE_SIP_MESSAGE(response));
  return !sameText(written.callId, answered.callId) || !sameText(written.local, answered.local);
}

void notifyResponse(belle_sip_client_transaction_t* client, belle_sip_response_t* response) {
  auto* transaction = BELLE_SIP_TRANSACTION(client);
  const belle_sip_request_t* request = belle_sip_transaction_get_request(transaction);
  const int code = belle_sip_response_get_status_code(response);
  if (namesOtherDialog(request, response, code)) {
    belle_sip_warning("dropped a %d to %s: its Call-ID or From tag is not the request's", code,
                      belle_sip_request_get_method(request));
    return;
  }
  if (requestIs(request, "BYE")) noteByeFailure(request, response, code);
  if (code >= 200 && code < 300 && requestIs(request, "INVITE")) {
    const DialogTags tags = dialogTagsOf(BELLE_SIP_MESSAGE(response));
    noteKeptDialog(tags);
    // belle-sip looks for the dialog of the answer's tags only while the
    // transaction's own dialog is early or confirmed; once that one has
    // ended (the BYE to a second device answered), it made another dialog
    // beside the one the call is on.
    belle_sip_dialog_t* own = belle_sip_transaction_get_dialog(transaction);
    const belle_sip_dialog_state_t state = own ? belle_sip_dialog_get_state(own) : BELLE_SIP_DIALOG_TERMINATED;
    belle_sip_provider_t* provider = stackProvider();
    if (state != BELLE_SIP_DIALOG_EARLY && state != BELLE_SIP_DIALOG_CONFIRMED && provider != nullptr &&
        tags.callId != nullptr && tags.local != nullptr && tags.remote != nullptr) {
      if (belle_sip_dialog_t* dialog = belle_sip_provider_find_dialog(provider, tags.callId, tags.local, tags.remote)) {
        belle_sip_transaction_set_dialog(transaction, dialog);
      }
    }
  }
  belle_sip_client_transaction_notify_response(client, response);
}

int sendRequestTo(belle_sip_client_transaction_t* client, belle_sip_uri_t* outboundProxy) {
  const belle_sip_request_t* request = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(client));
  if (requestIs(request, "BYE")) {
    const DialogTags tags = dialogTagsOf(BELLE_SIP_MESSAGE(request));
    if (tags.callId != nullptr && tags.remote != nullptr) {
      const auto kept = keptDialogOf(tags.callId);
      if (kept != keptDialogs.end() && kept->second == tags.remote &&
          std::find(endedCalls.begin(), endedCalls.end(), kept->first) == endedCalls.end()) {
        endedCalls.push_back(kept->first);
      }
    }
  }
  return belle_sip_client_transaction_send_request_to(client, outboundProxy);
}

}  // namespace

bool installCallDialogs() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (!installed) {
    installed = redirectGroup(RedirectGroup::callDialogs,
                              {{"belle_sip_client_transaction_notify_response", reinterpret_cast<void*>(&notifyResponse)},
                               {"belle_sip_client_transaction_send_request_to", reinterpret_cast<void*>(&sendRequestTo)}});
  }
  return installed;
}

std::vector<std::string> takeCallsWithKeptDialogEnded() {
  std::vector<std::string> taken;
  taken.swap(endedCalls);
  return taken;
}

std::optional<std::pair<int, std::string>> takeByeFailure(const std::string& callId) {
  const auto it = std::find_if(byeFailures.begin(), byeFailures.end(), [&callId](const ByeFailure& f) { return f.callId == callId; });
  if (it == byeFailures.end()) return std::nullopt;
  std::pair<int, std::string> failure{it->code, std::move(it->reason)};
  byeFailures.erase(it);
  return failure;
}

void forgetCallDialogs(const std::string& callId) {
  if (const auto kept = keptDialogOf(callId); kept != keptDialogs.end()) keptDialogs.erase(kept);
  std::erase_if(byeFailures, [&callId](const ByeFailure& f) { return f.callId == callId; });
}

}  // namespace pjw
