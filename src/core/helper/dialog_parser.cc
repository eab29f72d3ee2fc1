/*
 * Picks the dialog out of a JSON tree in which "@" keys hold attributes and "#text" holds element
 * text. The helpers throw ShapeError on a wrong type, and parseDialog() turns any standard
 * exception into "no dialog", so a half-read result never gets out.
 */
#include "helper/dialog_parser.h"

#include <stdexcept>

#include "logging/logger.h"

namespace helper {
namespace {
const logging::Logger kLog("dialog_parser");

// A shape the document must not have; turned into "no dialog".
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Absent and null both give nullptr; reading from anything but an object, such as an array of two
// dialogs, throws.
const Json* entry(const Json& map, const char* key) {
  if (!map.is_object()) throw ShapeError(std::string("not a map where ") + key + " is read");
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& map, const char* key) {
  const Json* value = entry(map, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw ShapeError(std::string(key) + " is not a text");
  return value->get<std::string>();
}

// An identity without attributes may be a bare string, one with them an object. The "@display"
// attribute only fills in a name the URI itself lacks.
std::optional<pj::NamedUri> identityOf(const Json& identity) {
  if (identity.is_string()) return pj::NamedUri::parse1(identity.get<std::string>());
  if (!identity.is_object()) return std::nullopt;
  auto uriText = text(identity, "#text");
  if (!uriText) throw ShapeError("identity without text");
  auto uri = pj::NamedUri::parse1(*uriText);
  if (uri && !uri->displayName) {
    auto display = text(identity, "@display");
    if (display && !display->empty()) uri->displayName = display;
  }
  return uri;
}

std::optional<pj::NamedUri> partyOf(const Json& dialog, const char* key) {
  const Json* party = entry(dialog, key);
  if (!party) return std::nullopt;
  if (const Json* identity = entry(*party, "identity")) {
    // An identity that parses to nothing falls through to the target's URI, but a ShapeError from
    // it ends the whole parse.
    if (auto uri = identityOf(*identity)) return uri;
  }
  const Json* target = entry(*party, "target");
  if (!target) return std::nullopt;
  auto uri = text(*target, "@uri");
  return uri ? pj::NamedUri::parse1(*uri) : std::nullopt;
}
}  // namespace

std::optional<Dialog> parseDialog(const Json* document) {
  Dialog result;
  try {
    if (!document || document->is_null()) return result;
    const Json* dialog = nullptr;
    if (const Json* info = entry(*document, "dialog-info")) dialog = entry(*info, "dialog");
    // The dialog may also stand at the top level, without the "dialog-info" wrapper.
    if (!dialog) dialog = entry(*document, "dialog");
    if (!dialog) return result;
    result.state = text(*dialog, "state");
    result.direction = text(*dialog, "@direction");
    result.callId = text(*dialog, "@call-id");
    result.localTag = text(*dialog, "@local-tag");
    result.remoteTag = text(*dialog, "@remote-tag");
    // Without a state the parties are not read, so a malformed one cannot spoil the result.
    if (result.state) {
      result.local = partyOf(*dialog, "local");
      result.remote = partyOf(*dialog, "remote");
    }
    return result;
  } catch (const std::exception& error) {
    // Shape errors and malformed URIs from the peer alike.
    kLog.log(logging::Level::FINEST, "notify can not be parsed", error.what());
    return std::nullopt;
  }
}

}  // namespace helper
