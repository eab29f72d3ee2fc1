// The lines that name the dialog a request belongs to or replaces: the
// Call-ID and a Replaces (head_check.h).
#include <algorithm>

#include "header_names.h"
#include "head_scan.h"

namespace pjw {
namespace {

// A Replaces header (RFC 3891): callid *( ";" replaces-param ), with
// exactly one to-tag and one from-tag, each a token, and perhaps
// "early-only"; written anew with those alone. liblinphone looks the
// dialog up by both tags without asking whether they are there: an INVITE
// whose Replaces had no to-tag ended the process (SIGSEGV, found by
// fuzzing). Nothing when it is none.
std::optional<std::string> writtenReplaces(std::string_view value) {
  const std::size_t idEnd = std::min(value.find(';'), value.size());
  const std::string_view callId = trimmedBlanks(value.substr(0, idEnd));
  const bool idFine = !callId.empty() && std::all_of(callId.begin(), callId.end(), [](char ch) {
    return ch > ' ' && ch < 0x7F && ch != ';' && ch != ',';
  });
  if (!idFine) return std::nullopt;
  std::optional<std::string_view> toTag, fromTag;
  bool earlyOnly = false;
  for (std::size_t at = idEnd; at < value.size();) {
    const std::size_t end = std::min(value.find(';', at + 1), value.size());
    const std::string_view parameter = value.substr(at + 1, end - at - 1);
    at = end;
    const std::size_t equals = parameter.find('=');
    const std::string_view name = trimmedBlanks(parameter.substr(0, equals));
    const std::string_view text =
        equals == std::string_view::npos ? std::string_view() : trimmedBlanks(parameter.substr(equals + 1));
    const bool token = !text.empty() && std::all_of(text.begin(), text.end(), isSipTokenChar);
    if (equalsLower(name, "to-tag") || equalsLower(name, "from-tag")) {
      std::optional<std::string_view>& tag = equalsLower(name, "to-tag") ? toTag : fromTag;
      if (tag || !token) return std::nullopt;
      tag = text;
    } else if (equalsLower(name, "early-only") && equals == std::string_view::npos) {
      earlyOnly = true;
    } else if (name.empty() || !std::all_of(name.begin(), name.end(), isSipTokenChar) ||
               (equals != std::string_view::npos && !token)) {
      return std::nullopt;
    }
  }
  if (!toTag || !fromTag) return std::nullopt;
  return std::string(callId) + ";to-tag=" + std::string(*toTag) + ";from-tag=" + std::string(*fromTag) +
         (earlyOnly ? ";early-only" : "");
}

}  // namespace

void checkDialogLine(HeadScan& scan, DialogState& state, const ScannedLine& at) {
  const std::string_view name = at.header.name;
  const std::string_view value = at.header.value();
  // Only an INVITE replaces a dialog, with one Replaces (RFC 3891, 3).
  if (scan.request() && equalsLower(name, "replaces")) {
    const std::optional<std::string> replaces = writtenReplaces(value);
    if (scan.start()->method != "INVITE") scan.beyond("a Replaces outside an INVITE");
    else if (state.replacesSeen) scan.beyond("two Replaces");
    else if (!replaces) scan.beyond("a Replaces without its to-tag and from-tag");
    else if ("Replaces: " + *replaces != at.line) scan.write(at, "Replaces: " + *replaces);
    state.replacesSeen = true;
  }
  // A Call-ID is word ["@" word] (sip_fields.h): belle-sip read "a b" as
  // "a" and dropped "x@" or one of other characters, and a request without
  // its Call-ID is never answered. (One without any is left out by the
  // request screen.)
  if (isStackHeader(name, "call-id") && !value.empty() && !readCallId(value)) {
    scan.beyond("a Call-ID that is no word");
  }
}

}  // namespace pjw
