#pragma once
// liblinphone prints an address (sal_address_as_string, and its URI alone)
// into a buffer of 1,024 bytes and often parses the print again: a longer
// address, such as a From with a display name of 1,100 characters, came
// back cut inside its quotes, no longer parsed, and the missing address
// crashed the engine. The two calls are redirected (redirects/redirected_calls.h) to prints
// of any length.
namespace pjw {

// True once redirected.
bool installWholeAddressPrint();

}  // namespace pjw
