#pragma once
// The key of a SIP message's header map: full name, compact form and
// whether the header's value is a comma-separated list. The table of known
// headers gives one constant per header (pj::hdr::server, pj::hdr::via, ...)
// that code uses directly as lookup keys.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "helper/json.h"

namespace pj {

class HeaderName {
 public:
  std::string mName;                        // usual spelling; lower case when unknown
  std::optional<std::string> mCompactName;  // one-letter form, when there is one
  bool mMultiHdr = true;                    // values may be comma-separated lists

  HeaderName(std::string name, std::optional<std::string> compactName, bool multiHdr)
      : mName(std::move(name)), mCompactName(std::move(compactName)), mMultiHdr(multiHdr) {}

  // Equal headers have equal full names (case-sensitive).
  bool operator==(const HeaderName& other) const { return mName == other.mName; }
  // Whether text is the full or compact name, ignoring case; false for "".
  bool equals(std::string_view text) const;
  static bool equalsIgnoreCase(std::string_view text, const std::optional<std::string>& name);

  // {"mName", "mCompactName", "mMultiHdr"} in this order.
  Json toJson() const;
  // "mMultiHdr" missing reads as true; throws std::invalid_argument without
  // a text "mName".
  static HeaderName fromJson(const Json& map);
};

// The table of known headers, searchable by full or compact name.
class HeaderNameSearch {
 public:
  HeaderNameSearch();
  // The table's entry, or a new multi-valued header named in lower case.
  HeaderName from(std::string_view name) const;

  static const std::array<const HeaderName*, 97>& all();

 private:
  std::unordered_map<std::string, const HeaderName*> byName_;
  std::unordered_map<std::string, const HeaderName*> byCompactName_;
};

// The known headers. Not to be used from other static initialisers.
namespace hdr {
extern const HeaderName accept;  // Accept
extern const HeaderName acceptContact;  // Accept-Contact
extern const HeaderName acceptEncoding;  // Accept-Encoding
extern const HeaderName acceptLanguage;  // Accept-Language
extern const HeaderName acceptResourcePriority;  // Accept-Resource-Priority
extern const HeaderName alertInfo;  // Alert-Info
extern const HeaderName allow;  // Allow
extern const HeaderName allowEvents;  // Allow-Events
extern const HeaderName answerMode;  // Answer-Mode
extern const HeaderName authenticationInfo;  // Authentication-Info
extern const HeaderName authorization;  // Authorization
extern const HeaderName callId;  // Call-ID
extern const HeaderName callInfo;  // Call-Info
extern const HeaderName contact;  // Contact
extern const HeaderName contentDisposition;  // Content-Disposition
extern const HeaderName contentEncoding;  // Content-Encoding
extern const HeaderName contentId;  // Content-ID
extern const HeaderName contentLanguage;  // Content-Language
extern const HeaderName contentLength;  // Content-Length
extern const HeaderName contentType;  // Content-Type
extern const HeaderName cseq;  // CSeq
extern const HeaderName date;  // Date
extern const HeaderName errorInfo;  // Error-Info
extern const HeaderName event;  // Event
extern const HeaderName expires;  // Expires
extern const HeaderName featureCaps;  // Feature-Caps
extern const HeaderName flowTimer;  // Flow-Timer
extern const HeaderName from;  // From
extern const HeaderName geolocation;  // Geolocation
extern const HeaderName geolocationError;  // Geolocation-Error
extern const HeaderName geolocationRouting;  // Geolocation-Routing
extern const HeaderName historyInfo;  // History-Info
extern const HeaderName identity;  // Identity
extern const HeaderName identityInfo;  // Identity-Info
extern const HeaderName inReplyTo;  // In-Reply-To
extern const HeaderName infoPackage;  // Info-Package
extern const HeaderName join;  // Join
extern const HeaderName maxBreadth;  // Max-Breadth
extern const HeaderName maxForwards;  // Max-Forwards
extern const HeaderName mimeVersion;  // MIME-Version
extern const HeaderName minExpires;  // Min-Expires
extern const HeaderName minSe;  // Min-SE
extern const HeaderName organization;  // Organization
extern const HeaderName pAssertedIdentity;  // P-Asserted-Identity
extern const HeaderName pCalledPartyId;  // P-Called-Party-ID
extern const HeaderName pPreferredIdentity;  // P-Preferred-Identity
extern const HeaderName path;  // Path
extern const HeaderName permissionMissing;  // Permission-Missing
extern const HeaderName policyContact;  // Policy-Contact
extern const HeaderName policyId;  // Policy-ID
extern const HeaderName priority;  // Priority
extern const HeaderName privAnswerMode;  // Priv-Answer-Mode
extern const HeaderName privacy;  // Privacy
extern const HeaderName proxyAuthenticate;  // Proxy-Authenticate
extern const HeaderName proxyAuthorization;  // Proxy-Authorization
extern const HeaderName proxyRequire;  // Proxy-Require
extern const HeaderName rack;  // RAck
extern const HeaderName reason;  // Reason
extern const HeaderName recordRoute;  // Record-Route
extern const HeaderName recvInfo;  // Recv-Info
extern const HeaderName referEventsAt;  // Refer-Events-At
extern const HeaderName referSub;  // Refer-Sub
extern const HeaderName referTo;  // Refer-To
extern const HeaderName referredBy;  // Referred-By
extern const HeaderName rejectContact;  // Reject-Contact
extern const HeaderName replaces;  // Replaces
extern const HeaderName replyTo;  // Reply-To
extern const HeaderName requestDisposition;  // Request-Disposition
extern const HeaderName requestedBy;  // Requested-By
extern const HeaderName require;  // Require
extern const HeaderName resourcePriority;  // Resource-Priority
extern const HeaderName retryAfter;  // Retry-After
extern const HeaderName route;  // Route
extern const HeaderName rseq;  // RSeq
extern const HeaderName securityClient;  // Security-Client
extern const HeaderName securityServer;  // Security-Server
extern const HeaderName securityVerify;  // Security-Verify
extern const HeaderName server;  // Server
extern const HeaderName serviceRoute;  // Service-Route
extern const HeaderName sessionExpires;  // Session-Expires
extern const HeaderName sessionId;  // Session-ID
extern const HeaderName sipEtag;  // SIP-ETag
extern const HeaderName sipIfMatch;  // SIP-If-Match
extern const HeaderName subject;  // Subject
extern const HeaderName subscriptionState;  // Subscription-State
extern const HeaderName supported;  // Supported
extern const HeaderName suppressIfMatch;  // Suppress-If-Match
extern const HeaderName targetDialog;  // Target-Dialog
extern const HeaderName timestamp;  // Timestamp
extern const HeaderName to;  // To
extern const HeaderName triggerConsent;  // Trigger-Consent
extern const HeaderName unsupported;  // Unsupported
extern const HeaderName userAgent;  // User-Agent
extern const HeaderName userToUser;  // User-to-User
extern const HeaderName via;  // Via
extern const HeaderName warning;  // Warning
extern const HeaderName wwwAuthenticate;  // WWW-Authenticate
}  // namespace hdr
}  // namespace pj

template <>
struct std::hash<pj::HeaderName> {
  size_t operator()(const pj::HeaderName& name) const { return std::hash<std::string>{}(name.mName); }
};
