#pragma once
// The messages between call control ("callControlPort") and the SIP worker
// ("pjsipPort"): one codec for both directions and the intake that both
// receivers run.
//
// A message is a JSON object whose "what" names its `What`. Each kind (and
// for "callOp" each operation) has a fixed list of fields. Encoding writes
// exactly these fields in that order: a field marked optional is left out
// when null, every other field is always written. Enumerations travel by
// name, URIs and name-addrs as {"uriString": text}, a SipStatus as
// {"code", "text"}, a SipMessage in its JSON form. A few kinds carry the SIP
// engine's event fields through unchanged; they keep keys of their own.
//
// Decoding checks every listed field: a required one missing, or any field
// of the wrong type, raises MessageFormatError (a ConfigFormatError), which
// the receiving worker's error boundary logs; the message is lost and the
// worker goes on.
#include <functional>
#include <optional>
#include <string>

#include "config/config_error.h"
#include "helper/json.h"
#include "logging/logger.h"
#include "pj/messages/what.h"

namespace pj {

class MessageFormatError : public ConfigFormatError {
 public:
  using ConfigFormatError::ConfigFormatError;
};

// Who receives: kinds such as "newCall" differ by direction.
enum class MessageFlow {
  toSipWorker,    // call control -> SIP worker (and the SIP worker's own "fetch")
  toCallControl,  // SIP worker -> call control
};

// A decoded message: its kind and the whole map ("what" included).
struct PortMessage {
  What what;
  Json map;
};

// {"what": name, fields...}. `fields` holds values already in their JSON
// forms; unknown keys are dropped unless the kind carries engine fields.
// Throws MessageFormatError when a field has the wrong type or a required
// one is null.
Json encodeMessage(MessageFlow flow, What what, const Json& fields = Json::object());
// The text that crosses the port.
std::string encodeMessageText(MessageFlow flow, What what, const Json& fields = Json::object());

// The map as logged: the values of "password", "identity", "token",
// "firebaseToken" and "pushkitToken" shown as "***"; other values as text.
std::string messageForLog(const Json& message);

// Checks a received map against its kind. Throws MessageFormatError for a
// "what" outside `What`, a missing required field or a field of the wrong
// type. A "callOp" without a text "op" is passed as it is: its handler
// decides (it warns).
PortMessage decodeMessage(MessageFlow flow, const Json& map);

// The receiving side of a port. A text beginning with "{" is decoded (not
// JSON: MessageFormatError); a map is taken as it is; anything else is
// dropped with FINE "message not handled " and the message. A map without
// "what" or with a null "what" is dropped with FINE "what is null ", a
// "what" that is no text with FINE "no what found ".
class MessageIntake {
 public:
  // `message` is none for a bare `What` dispatched without data.
  using Handler = std::function<void(What what, const std::optional<PortMessage>& message)>;

  MessageIntake(MessageFlow flow, std::string loggerName, Handler handler);

  void receive(const Json& raw);
  // A bare kind, posted inside the worker without data.
  void receive(What what);

 private:
  MessageFlow flow_;
  logging::Logger log_;
  Handler handler_;
};

}  // namespace pj
