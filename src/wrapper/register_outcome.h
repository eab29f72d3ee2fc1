#pragma once
// How a REGISTER of liblinphone's refreshers ended, as belle-sip told it.
//
// liblinphone reports a REGISTER that got no answer in its transaction's
// time and one whose connection failed alike, as 503 "io error": belle-sip
// declares the connection dead when a request on it times out, tells the
// refresher so (503 "io error", which liblinphone reports) and then tells
// it of the timeout (408 "timeout", which liblinphone ignores). The request
// screen (request_screen.h) holds belle-sip's word here while liblinphone's
// listener runs, which is when the account's registration state changes,
// and notes the timeouts that follow.
#include <belle-sip/belle-sip.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pjw {

struct RegisterOutcome {
  const void* refresher = nullptr;  // which REGISTER refresher
  int status = 0;
  std::string reason;
  bool answered = false;        // the status is the registrar's answer, not belle-sip's own
  bool awaitingAnswer = false;  // the REGISTER was under way (sent, no final answer)
  // The registrar closed the connection right after each registration,
  // again: the refresher was stopped (RefresherFate::stoppedDropping;
  // refresherEnded is then set too).
  bool refresherStopped = false;
  // The engine stopped the refresher (any guard here: drops, a connection
  // never made, a 423 not followed). A stopped refresher sends a refresh it
  // is asked for but never schedules the next nor hears of a lost
  // connection: the account's next registration must be one of its own.
  bool refresherEnded = false;
};

// While liblinphone's listener handles a REGISTER's outcome: that outcome.
// Engine thread.
const std::optional<RegisterOutcome>& registerOutcomeUnderWay();

// Whether the 423 guard (installRefresherGuards) stopped `refresher`
// and is telling its listener so right now. Engine thread.
bool endedByIntervalTooBriefGuard(const void* refresher);

// Sets the outcome for the scope's lifetime; an unanswered 408 is noted
// for takeRegisterTimeouts().
class RegisterOutcomeScope {
 public:
  explicit RegisterOutcomeScope(RegisterOutcome outcome);
  ~RegisterOutcomeScope();
  RegisterOutcomeScope(const RegisterOutcomeScope&) = delete;
  RegisterOutcomeScope& operator=(const RegisterOutcomeScope&) = delete;

 private:
  std::optional<RegisterOutcome> before_;
};

// Engine thread: the refreshers whose REGISTER timed out since the last
// call.
std::vector<const void*> takeRegisterTimeouts();

// The registrar's 2xx to the outcome's REGISTER kept no binding of the
// phone: its own Contact's expires (as belle-sip matches it), else the
// Expires header, is 0. liblinphone reported such a registration for no
// time as registered, and no refresh was ever due. False when the REGISTER
// asked for no time itself (an unregistration).
bool keptNoBinding(const RegisterOutcome& outcome);

// What a failed REGISTER says of the connection to the registrar, for the
// account's retries: its registered connection broke (`lost`: the
// registrar had taken the last REGISTER and went away), or no connection
// could be made (`notMade`); `none` when the registrar answered or the
// REGISTER timed out.
enum class RegisterConnection { none, lost, notMade };
RegisterConnection registerConnectionOf(const std::optional<RegisterOutcome>& outcome, bool wasUp);

// belle-sip registers again at once when the connection of a registration
// it had a 200 for closes, without end: a registrar that closes the
// connection after each answer to a REGISTER had hundreds a second. Each
// answer (or failure) of a REGISTER refresher passes here: when the
// registrar closed its connection right after its 200 (no other answer read
// on it since, stream_gate.h: `closedAfterRegistration`), within kQuickDrop
// of that 200, for the kDropsTolerated-th time in a row, the refresher is
// stopped, the failure reported as final with "connectionDropped", and the
// account registers again after a hold that grows. A stream the gate ended
// right after the 200 (bytes behind it whose framing it cannot trust) is
// such a drop too: the stack reads it as a close. A close after another
// message (a refused SUBSCRIBE's 478) is no such drop.
//
// belle-sip's refresher also tries again on its own when no connection
// could be made for a registration it never had a 200 for, right after
// failing; the account retries by its own pace (it makes the account anew),
// so each of its attempts made two connection attempts. Such a refresher
// is stopped too.
//
// Engine thread; what became of the refresher now.
inline constexpr std::chrono::seconds kQuickDrop{10};
inline constexpr int kDropsTolerated = 3;
enum class RefresherFate { kept, stoppedDropping, stoppedNeverRegistered };
RefresherFate stopRefresherThatKeepsDropping(belle_sip_refresher_t* refresher, int status, bool answered,
                                             bool closedAfterRegistration);

// belle-sip's refresher answers a 423 by asking again at once with the
// answer's Min-Expires, whatever it is: a registrar whose Min-Expires was
// no more than asked (or one more each time) had 1,500-2,000 REGISTERs a
// second. Only a 423 that raises the interval asked, and not again within
// kQuickDrop of the last one followed, is followed; any other ends the
// refresher with the 423 told to its listener as a failure, and the
// account tries again by its own pace.
// Sets a refresher's listener, known to the guard for telling it a 423.
void setRefresherListener(belle_sip_refresher_t* refresher, belle_sip_refresher_listener_t listener, void* context);
// Whether the 423 `answer` to a request that asked for `asked` seconds, with
// the Min-Expires `least`, is followed: it raises the interval, and the
// last one followed (if any) was more than kQuickDrop before `now`.
bool followTooBrief(long asked, long least, std::optional<std::chrono::steady_clock::time_point> lastFollowed,
                    std::chrono::steady_clock::time_point now);

// belle-sip's refreshers retry at once when the connection of a request
// they had a 2xx for fails: a registrar that answers and closes, again and
// again, had a REGISTER (and each re-SUBSCRIBE) on a new connection each
// round, dozens a second, whatever the other guards here read in between.
// A refresher's retry at once (a timer of no delay) within kQuickDrop of
// its last one waits until kQuickDrop after it.
//
// Both guards are installed at once, on belle-sip's own calls; true when in
// place, else `missing` names what could not be redirected.
bool installRefresherGuards(std::string* missing);
// How long a retry at once waits, its refresher's last having gone at
// `lastAtOnce` (none: never).
std::chrono::milliseconds pacedRetryDelay(std::optional<std::chrono::steady_clock::time_point> lastAtOnce,
                                          std::chrono::steady_clock::time_point now);

// The drops of one refresher so far. A drop is a connection failure within
// kQuickDrop of a 200 whose connection the registrar closed right after
// it, and only one drop counts per 200: a registrar that went away right
// after a registration fails every retry without a 200 between, and is
// looked for again as a lost one, not held back as one that closes each
// connection.
struct DropCount {
  std::chrono::steady_clock::time_point lastOk{};
  bool okSinceDrop = false;
  int inARow = 0;
};
// Notes one outcome; true when it is the kDropsTolerated-th drop in a row.
bool noteDrop(DropCount& count, int status, bool answered, bool closedAfterRegistration,
              std::chrono::steady_clock::time_point now);

}  // namespace pjw
