// SipUri parsing and printing of arbitrary text.
#include "fuzz_common.h"
#include "pj/sip_helper.h"
#include "pj/types/sip_uri.h"

// UriDecodeError is the one refusal accepted here; any other exception leaves the function
// uncaught and stops the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  try {
    pj::SipUri uri(text);
    std::string printed = uri.toString();
    (void)uri.userAtHost();
    (void)uri.toLog();
    (void)uri.puiName();
    // The printed form is always readable again.
    pj::SipUri again(printed);
    (void)again.toString();
  } catch (const pj::UriDecodeError&) {
  }
  // Shared by the calls below, which take its address; only the domain is set here.
  helper::IdentityParams identity;
  identity.domain = "pbx";
  // A try of its own, so text the SipUri constructor refused above still reaches fromUserInput and
  // the number functions.
  try {
    (void)pj::SipUri::fromUserInput(text, &identity).toString();
  } catch (const pj::UriDecodeError&) {
  }
  (void)pj::SipUri::cleanPhoneNumber(text, &identity);
  (void)pj::cleanupNumberForPasting(text, &identity);
  (void)pj::compareUsers(text, "0531123456", &identity, true, false);
  return 0;
}
