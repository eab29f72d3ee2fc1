/*
 * Prints addresses through belle-sip's own allocating printer, so no fixed buffer bounds the text,
 * and registers both replacements in one redirectGroup call.
 */
#include "address_print.h"

#include <belle-sip/belle-sip.h>

#include <mutex>

#include "redirects/redirected_calls.h"

namespace pjw {
namespace {

// liblinphone's SalAddress is belle-sip's header address; what is returned
// is released with bctbx_free, as belle_sip_object_to_string's text is.
char* wholeAddress(const void* address) {
  return belle_sip_object_to_string(BELLE_SIP_OBJECT(address));
}

// A SIP URI is tried first, then an absolute one such as tel:; with neither, the result is null.
char* wholeUri(const void* address) {
  auto* header = BELLE_SIP_HEADER_ADDRESS(address);
  if (belle_sip_uri_t* uri = belle_sip_header_address_get_uri(header)) return belle_sip_object_to_string(uri);
  if (belle_generic_uri_t* uri = belle_sip_header_address_get_absolute_uri(header)) {
    return belle_sip_object_to_string(uri);
  }
  return nullptr;
}

}  // namespace

bool installWholeAddressPrint() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  // A failed attempt leaves the flag false, so a later call tries again.
  if (!installed) {
    // The casts drop type checking: each signature must match the function replaced.
    installed = redirectGroup(RedirectGroup::addressPrint,
                              {{"sal_address_as_string", reinterpret_cast<void*>(&wholeAddress)},
                               {"sal_address_as_string_uri_only", reinterpret_cast<void*>(&wholeUri)}});
  }
  return installed;
}

}  // namespace pjw
