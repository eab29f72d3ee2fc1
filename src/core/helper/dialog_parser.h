#pragma once
// Reads a converted dialog-info document (the SIP "dialog" event package)
// into the state and parties of its dialog.
#include <optional>
#include <string>

#include "helper/json.h"
#include "pj/types/named_uri.h"

namespace helper {

struct Dialog {
  std::optional<std::string> state;  // trying, proceeding, early, confirmed, terminated
  std::optional<pj::NamedUri> local;
  std::optional<pj::NamedUri> remote;
  std::optional<std::string> direction;  // initiator or recipient
  std::optional<std::string> callId;
  std::optional<std::string> localTag;
  std::optional<std::string> remoteTag;
};

// None when the document has an unexpected shape (for example two dialogs);
// a Dialog without state when it holds no dialog or when document is null.
std::optional<Dialog> parseDialog(const Json* document);

}  // namespace helper
