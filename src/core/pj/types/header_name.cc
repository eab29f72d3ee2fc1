/*
 * Defines the known SIP header names as constants and finds them by full or compact name without
 * regard to case. kAll lists the addresses of the constants, and HeaderNameSearch builds two
 * indexes from it, one for each kind of name. The search reads through these pointers when it is
 * constructed, so the constants must be initialised by then. A lookup returns a copy, and an
 * unknown name yields a new HeaderName instead of an error.
 */
#include "pj/types/header_name.h"

#include <stdexcept>

#include "helper/string_utils.h"

namespace pj {
namespace hdr {
// The values are the full name, the compact form and the multi flag, in the order fromJson passes
// them. With std::nullopt the header can be found by its full name only.
const HeaderName accept{"Accept", std::nullopt, true};
// Compact forms are single letters; HeaderNameSearch::from relies on that length when it chooses
// an index.
const HeaderName acceptContact{"Accept-Contact", "a", true};
const HeaderName acceptEncoding{"Accept-Encoding", std::nullopt, true};
const HeaderName acceptLanguage{"Accept-Language", std::nullopt, true};
const HeaderName acceptResourcePriority{"Accept-Resource-Priority", std::nullopt, true};
const HeaderName alertInfo{"Alert-Info", std::nullopt, true};
const HeaderName allow{"Allow", std::nullopt, true};
const HeaderName allowEvents{"Allow-Events", "u", true};
// A name without an entry in this table comes back from HeaderNameSearch::from with the flag true,
// so a header that needs false has to be listed.
const HeaderName answerMode{"Answer-Mode", std::nullopt, false};
const HeaderName authenticationInfo{"Authentication-Info", std::nullopt, true};
const HeaderName authorization{"Authorization", std::nullopt, false};
const HeaderName callId{"Call-ID", "i", false};
const HeaderName callInfo{"Call-Info", std::nullopt, true};
// The compact letter need not be the initial: "m" leads here, while "c" leads to Content-Type.
const HeaderName contact{"Contact", "m", true};
const HeaderName contentDisposition{"Content-Disposition", std::nullopt, false};
const HeaderName contentEncoding{"Content-Encoding", "e", true};
const HeaderName contentId{"Content-ID", std::nullopt, false};
const HeaderName contentLanguage{"Content-Language", std::nullopt, true};
const HeaderName contentLength{"Content-Length", "l", false};
const HeaderName contentType{"Content-Type", "c", false};
// The spelling is kept as it is to be written. Lower-casing happens only for comparing and
// indexing, so "cseq" and "CSEQ" both find this entry and toJson still gives "CSeq".
const HeaderName cseq{"CSeq", std::nullopt, false};
const HeaderName date{"Date", std::nullopt, false};
const HeaderName errorInfo{"Error-Info", std::nullopt, true};
// "o" leads here, since "e" already belongs to Content-Encoding and a letter can lead to one
// header only.
const HeaderName event{"Event", "o", false};
const HeaderName expires{"Expires", std::nullopt, false};
const HeaderName featureCaps{"Feature-Caps", std::nullopt, true};
const HeaderName flowTimer{"Flow-Timer", std::nullopt, false};
const HeaderName from{"From", "f", false};
const HeaderName geolocation{"Geolocation", std::nullopt, true};
const HeaderName geolocationError{"Geolocation-Error", std::nullopt, false};
const HeaderName geolocationRouting{"Geolocation-Routing", std::nullopt, false};
const HeaderName historyInfo{"History-Info", std::nullopt, true};
const HeaderName identity{"Identity", std::nullopt, false};
const HeaderName identityInfo{"Identity-Info", std::nullopt, true};
const HeaderName inReplyTo{"In-Reply-To", std::nullopt, true};
const HeaderName infoPackage{"Info-Package", std::nullopt, false};
const HeaderName join{"Join", std::nullopt, false};
const HeaderName maxBreadth{"Max-Breadth", std::nullopt, false};
const HeaderName maxForwards{"Max-Forwards", std::nullopt, false};
const HeaderName mimeVersion{"MIME-Version", std::nullopt, false};
const HeaderName minExpires{"Min-Expires", std::nullopt, false};
const HeaderName minSe{"Min-SE", std::nullopt, false};
const HeaderName organization{"Organization", std::nullopt, false};
const HeaderName pAssertedIdentity{"P-Asserted-Identity", std::nullopt, true};
const HeaderName pCalledPartyId{"P-Called-Party-ID", std::nullopt, true};
const HeaderName pPreferredIdentity{"P-Preferred-Identity", std::nullopt, true};
const HeaderName path{"Path", std::nullopt, true};
const HeaderName permissionMissing{"Permission-Missing", std::nullopt, true};
const HeaderName policyContact{"Policy-Contact", std::nullopt, true};
const HeaderName policyId{"Policy-ID", std::nullopt, true};
const HeaderName priority{"Priority", std::nullopt, false};
const HeaderName privAnswerMode{"Priv-Answer-Mode", std::nullopt, false};
const HeaderName privacy{"Privacy", std::nullopt, false};
const HeaderName proxyAuthenticate{"Proxy-Authenticate", std::nullopt, true};
const HeaderName proxyAuthorization{"Proxy-Authorization", std::nullopt, false};
const HeaderName proxyRequire{"Proxy-Require", std::nullopt, true};
const HeaderName rack{"RAck", std::nullopt, false};
const HeaderName reason{"Reason", std::nullopt, true};
const HeaderName recordRoute{"Record-Route", std::nullopt, true};
const HeaderName recvInfo{"Recv-Info", std::nullopt, true};
const HeaderName referEventsAt{"Refer-Events-At", std::nullopt, false};
const HeaderName referSub{"Refer-Sub", std::nullopt, false};
// "r" finds this header and not Referred-By, which has "b".
const HeaderName referTo{"Refer-To", "r", false};
const HeaderName referredBy{"Referred-By", "b", false};
const HeaderName rejectContact{"Reject-Contact", std::nullopt, true};
const HeaderName replaces{"Replaces", std::nullopt, false};
const HeaderName replyTo{"Reply-To", std::nullopt, false};
const HeaderName requestDisposition{"Request-Disposition", std::nullopt, true};
const HeaderName requestedBy{"Requested-By", std::nullopt, true};
const HeaderName require{"Require", std::nullopt, true};
const HeaderName resourcePriority{"Resource-Priority", std::nullopt, true};
const HeaderName retryAfter{"Retry-After", std::nullopt, false};
const HeaderName route{"Route", std::nullopt, true};
const HeaderName rseq{"RSeq", std::nullopt, false};
const HeaderName securityClient{"Security-Client", std::nullopt, true};
const HeaderName securityServer{"Security-Server", std::nullopt, true};
const HeaderName securityVerify{"Security-Verify", std::nullopt, true};
const HeaderName server{"Server", std::nullopt, false};
const HeaderName serviceRoute{"Service-Route", std::nullopt, true};
const HeaderName sessionExpires{"Session-Expires", std::nullopt, false};
const HeaderName sessionId{"Session-ID", std::nullopt, false};
const HeaderName sipEtag{"SIP-ETag", std::nullopt, false};
const HeaderName sipIfMatch{"SIP-If-Match", std::nullopt, false};
const HeaderName subject{"Subject", "s", false};
const HeaderName subscriptionState{"Subscription-State", std::nullopt, false};
const HeaderName supported{"Supported", "k", true};
const HeaderName suppressIfMatch{"Suppress-If-Match", std::nullopt, false};
const HeaderName targetDialog{"Target-Dialog", std::nullopt, false};
const HeaderName timestamp{"Timestamp", std::nullopt, false};
// from("to") has two characters and searches the full names; from("t") has one and searches the
// compact forms. Both end here.
const HeaderName to{"To", "t", false};
const HeaderName triggerConsent{"Trigger-Consent", std::nullopt, true};
const HeaderName unsupported{"Unsupported", std::nullopt, true};
const HeaderName userAgent{"User-Agent", std::nullopt, false};
const HeaderName userToUser{"User-to-User", std::nullopt, true};
const HeaderName via{"Via", "v", true};
const HeaderName warning{"Warning", std::nullopt, true};
const HeaderName wwwAuthenticate{"WWW-Authenticate", std::nullopt, true};
}  // namespace hdr

namespace {
using namespace hdr;
// Holds addresses, not copies, in the order of the definitions above. A new header needs its
// constant, an entry here and a higher count both here and in the type that all() returns. A count
// above the number of entries would leave null pointers at the end, which the HeaderNameSearch
// constructor would dereference.
const std::array<const HeaderName*, 97> kAll = {
    &accept,
    &acceptContact,
    &acceptEncoding,
    &acceptLanguage,
    &acceptResourcePriority,
    &alertInfo,
    &allow,
    &allowEvents,
    &answerMode,
    &authenticationInfo,
    &authorization,
    &callId,
    &callInfo,
    &contact,
    &contentDisposition,
    &contentEncoding,
    &contentId,
    &contentLanguage,
    &contentLength,
    &contentType,
    &cseq,
    &date,
    &errorInfo,
    &event,
    &expires,
    &featureCaps,
    &flowTimer,
    &from,
    &geolocation,
    &geolocationError,
    &geolocationRouting,
    &historyInfo,
    &identity,
    &identityInfo,
    &inReplyTo,
    &infoPackage,
    &join,
    &maxBreadth,
    &maxForwards,
    &mimeVersion,
    &minExpires,
    &minSe,
    &organization,
    &pAssertedIdentity,
    &pCalledPartyId,
    &pPreferredIdentity,
    &path,
    &permissionMissing,
    &policyContact,
    &policyId,
    &priority,
    &privAnswerMode,
    &privacy,
    &proxyAuthenticate,
    &proxyAuthorization,
    &proxyRequire,
    &rack,
    &reason,
    &recordRoute,
    &recvInfo,
    &referEventsAt,
    &referSub,
    &referTo,
    &referredBy,
    &rejectContact,
    &replaces,
    &replyTo,
    &requestDisposition,
    &requestedBy,
    &require,
    &resourcePriority,
    &retryAfter,
    &route,
    &rseq,
    &securityClient,
    &securityServer,
    &securityVerify,
    &server,
    &serviceRoute,
    &sessionExpires,
    &sessionId,
    &sipEtag,
    &sipIfMatch,
    &subject,
    &subscriptionState,
    &supported,
    &suppressIfMatch,
    &targetDialog,
    &timestamp,
    &to,
    &triggerConsent,
    &unsupported,
    &userAgent,
    &userToUser,
    &via,
    &warning,
    &wwwAuthenticate};
}  // namespace

// Accepts either form in any case: "CONTENT-TYPE" and "C" both equal Content-Type.
bool HeaderName::equals(std::string_view text) const {
  // Keeps an empty text from matching a header with an empty name, which the checks in fromJson do
  // not rule out.
  if (text.empty()) return false;
  return equalsIgnoreCase(text, mName) || equalsIgnoreCase(text, mCompactName);
}

bool HeaderName::equalsIgnoreCase(std::string_view text, const std::optional<std::string>& name) {
  // A header without a compact form cannot match by it.
  if (!name) return false;
  // Both sides are lower-cased on each call. For a search through all headers the indexes of
  // HeaderNameSearch spare this, as their keys are lower-cased once.
  return helper::StringUtils::toLower(text) == helper::StringUtils::toLower(*name);
}

Json HeaderName::toJson() const {
  Json map = Json::object();
  map["mName"] = mName;
  // Written as null when absent, so the key is present in any case; fromJson turns the null back
  // into none because it is no string.
  map["mCompactName"] = mCompactName ? Json(*mCompactName) : Json(nullptr);
  map["mMultiHdr"] = mMultiHdr;
  return map;
}

HeaderName HeaderName::fromJson(const Json& map) {
  // The tests run from left to right, so the value is read only once the map is known to be an
  // object that has the key.
  if (!map.is_object() || !map.contains("mName") || !map["mName"].is_string()) {
    throw std::invalid_argument("HeaderName: mName is not a text");
  }
  std::optional<std::string> compact;
  // A value of another type counts as missing and is no error; only mName is mandatory.
  if (map.contains("mCompactName") && map["mCompactName"].is_string()) compact = map["mCompactName"].get<std::string>();
  // The same default that HeaderNameSearch::from gives to names it does not know.
  bool multi = true;
  if (map.contains("mMultiHdr") && map["mMultiHdr"].is_boolean()) multi = map["mMultiHdr"].get<bool>();
  return HeaderName(map["mName"].get<std::string>(), std::move(compact), multi);
}

// Fills both indexes with pointers to the constants, so the search owns no headers. emplace keeps
// the first entry for a key: a second header with the same name or letter would be left out
// without notice, so both must stay unique in the table.
HeaderNameSearch::HeaderNameSearch() {
  for (const HeaderName* entry : kAll) {
    byName_.emplace(helper::StringUtils::toLower(entry->mName), entry);
    if (entry->mCompactName) byCompactName_.emplace(helper::StringUtils::toLower(*entry->mCompactName), entry);
  }
}

const std::array<const HeaderName*, 97>& HeaderNameSearch::all() { return kAll; }

HeaderName HeaderNameSearch::from(std::string_view name) const {
  std::string lower = helper::StringUtils::toLower(name);
  // No full name in the table has just one letter, so the length settles which index to use. "M"
  // becomes "m" and finds Contact by its compact form; "CONTACT" finds it by its full name.
  const auto& map = lower.size() == 1 ? byCompactName_ : byName_;
  auto it = map.find(lower);
  // The copy has the spelling of the table: "call-id" comes back as "Call-ID" with "i" as its
  // compact form.
  if (it != map.end()) return *it->second;
  // Unknown names keep the lower-cased text, so "X-Custom" becomes "x-custom". A single letter
  // that is no known compact form also ends here and becomes the full name.
  return HeaderName(lower, std::nullopt, true);
}

}  // namespace pj
