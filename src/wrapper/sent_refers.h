#pragma once
// The dialogs in which the engine sent a REFER. liblinphone takes a NOTIFY
// "Event: refer" whose sipfrag says "200 OK" as the end of its transfer and
// ends the call, also when it never sent a REFER in that dialog: any peer in
// a call could end it so. Only the dialogs named here take such NOTIFYs.
#include <string>

namespace pjw {

// Engine thread: a REFER goes out in the dialog of this Call-ID.
void noteReferSent(const std::string& callId);
// Engine thread: whether one did (among the last few hundred dialogs).
bool referSentIn(const std::string& callId);

}  // namespace pjw
