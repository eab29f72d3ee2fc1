#pragma once
// The dialogs of the calls the phone places. Two devices may answer one
// INVITE (a forking proxy): belle-sip makes a dialog for each 2xx, and
// liblinphone keeps the call on the first and ends each other one with an
// ACK and a BYE. belle-sip looks a 2xx up among its dialogs only while the
// newest dialog of the INVITE's transaction lives: once the second device's
// dialog had ended, each retransmission of the first device's 2xx (its ACK
// lost or late) made a new dialog with the tags of the one kept, which
// liblinphone ended like any other, so the first device got a BYE while the
// call was shown up. A 2xx is now handed to the dialog of its tags where
// one exists, which only sends its ACK again (RFC 3261, 13.2.2.4). And a
// call whose kept dialog the phone sent a BYE on, whatever made it do so,
// has nobody left on it: it is reported ended.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pjw {

// Redirects belle-sip's hand-over of an answer to its client transaction
// and its sending of requests; false when that could not be done.
bool installCallDialogs();

// Engine thread: the Call-IDs of calls the phone placed on whose kept
// dialog (the first to answer with a 2xx) a BYE went out since the last
// look. Each is told once.
std::vector<std::string> takeCallsWithKeptDialogEnded();

// Engine thread: the final failure (code and reason) that ended the last
// BYE the phone sent in the call, if one did: the far end may not have
// ended its side (a second challenge to the BYE is refused, and its
// stand-in's 502 ends it, bye_challenges.h). A 481 (no such call there), a
// 401 or 407 (answered with credentials) is none. Told once.
std::optional<std::pair<int, std::string>> takeByeFailure(const std::string& callId);

// Engine thread: the call is released; what was noted of it goes.
void forgetCallDialogs(const std::string& callId);

}  // namespace pjw
