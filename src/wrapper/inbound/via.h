#pragma once
// The one reader of the Via header, which the stack answers by and matches
// an answer to its request by (the top Via's branch, RFC 3261, 17.1.3).
//
// belle-sip drops a Via it cannot parse (a '[' in a branch), and a request
// without one is never answered; it reads a port into an int (99999999999
// came out as another port, or 5060); it answers by the transport the Via
// names; it keeps the last of two branches. So every via-parm is read here
// once, by the grammar the phone's peers write:
// "SIP/2.0/<transport>" (blanks allowed around the slashes), one or more
// blanks, a host (a name of letters, digits, '-' and '.' whose last label
// begins with a letter, an IPv4 address or an IPv6 reference in brackets),
// a port after ':' (digits; in a request's top Via letters too, see
// topViaToSource; blanks allowed around the ':'), and parameters ";name" or
// ";name=value" (a token; "received" may also be an IPv6 address), each
// name once. It is written "SIP/2.0/TRANSPORT host:port;name=value", the
// via-parms of one header joined by ", ". Every check that looks at a Via
// (where the answer goes, which request an answer ends, which transport a
// request came on) reads the head this reader wrote. Linear in the value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

// One via-parm as read: views of the text it was read from.
struct ViaParm {
  struct Parameter {
    std::string_view name;                  // as written
    std::optional<std::string_view> value;  // none for ";name" alone
  };
  std::string transport;  // upper case
  std::string_view host;
  std::optional<std::string_view> port;  // as written
  std::vector<Parameter> parameters;

  // The value of the parameter named `name` (as the stack names it: case
  // counts, belle-sip reads "Branch" as another parameter); "" for a name
  // alone, nothing when it is not there.
  std::optional<std::string_view> parameter(std::string_view name) const;
  // "SIP/2.0/TRANSPORT host:port;name=value".
  std::string written() const;
};

// One via-parm (blanks around it trimmed); nothing when unread. `top`: the
// message's top one, whose port may be no port (topViaToSource leaves it
// out); one below it is copied into answers as belle-sip read it, so its
// port is a number from 1 to 65535.
std::optional<ViaParm> readViaParm(std::string_view parm, bool top);

// The via-parms of a Via header's value, each as written by ViaParm, or
// nothing for one it does not read. `holdsTop`: the value's first via-parm
// is the message's top one.
std::vector<std::optional<std::string>> writtenViaParms(std::string_view value, bool holdsTop);

// A Via header's value as the stack is to read it, or nothing when one of
// its via-parms is unread.
std::optional<std::string> writtenVia(std::string_view value, bool holdsTop = true);

// The value of a request's first Via header line with its first via-parm's
// sent-by port removed and "rport" asked for, when that port is written
// but no port from 1 to 65535; nothing when the Via stays as it is.
// belle-sip put 5060 for such a port, and the answer went to that port of
// the source; without it the answer goes to the real source (RFC 3581;
// request_screen.h writes that source in).
std::optional<std::string> topViaToSource(std::string_view value);

// The top via-parm of a head (start line and header lines, each ended by
// CRLF) as the checks or belle-sip wrote it: the first "Via: " line, read
// up to its first ',' (the checks write no comma elsewhere in a Via).
struct TopVia {
  std::size_t start = 0;  // where the via-parm starts in the head
  std::size_t end = 0;    // where it ends (a ',' or the line's end)
  ViaParm parm;           // its views are of the head
};
std::optional<TopVia> topViaOf(std::string_view head);

// The branch of the head's top Via (as topViaOf reads it), if it names one:
// what the stack matches an answer to its request by, with the method.
std::optional<std::string_view> topViaBranch(std::string_view head);

// The head with its top via-parm written anew as `parm` (a ViaParm read
// from this head by topViaOf).
std::string withTopVia(std::string_view head, const TopVia& top, const ViaParm& parm);

}  // namespace pjw
