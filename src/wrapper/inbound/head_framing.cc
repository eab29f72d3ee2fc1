// Where a message ends, and the body it carries: the lines of a head that
// tell the stack how to read what follows it (head_check.h).
#include "header_names.h"
#include "head_scan.h"

namespace pjw {
namespace {

// How many times the longest body taken a refused body may be.
constexpr std::size_t kSkippedBodies = 16;

}  // namespace

void checkFramingLine(HeadScan& scan, const ScannedLine& at) {
  const std::string_view name = at.header.name;
  const std::string_view value = at.header.value();
  HeadVerdict& verdict = scan.verdict();
  // belle-sip would wait for the chunks of a chunked body.
  if (equalsLower(name, "transfer-encoding")) scan.unframed("a Transfer-Encoding");
  // The phone takes bodies as they are (RFC 3261, 8.2.3): belle-sip would
  // unpack a deflated one after every bound was measured on the packed
  // size, and a cut one held the engine thread for good.
  // "e" is its compact name (RFC 3261), which belle-sip does not know: a
  // peer that writes it means the body packed all the same.
  if (isStackHeader(name, "content-encoding") || equalsLower(name, "e")) {
    forEachListItem(value, [&scan](std::string_view coding) {
      if (!equalsLower(coding, "identity")) scan.beyond("a Content-Encoding other than identity", kUnsupportedMediaType);
    });
  }
  // A body is read as of one type (received_body.h).
  if (isStackHeader(name, "content-type")) {
    if (!verdict.contentType) verdict.contentType = value;
    else scan.beyond("two Content-Types");
  }
  if (isStackHeader(name, "content-length") && !scan.lengthFaulted()) {
    const std::optional<std::size_t> length = decimalNumber(value, scan.limits().body * kSkippedBodies);
    if (!length) {
      // Not a number, or one that no registrar would have gathered a
      // body of to relay: no framing to wait for.
      scan.lengthFault(allDigits(value) ? "a Content-Length beyond any body taken" : "Content-Length is not a number");
    } else if (verdict.contentLength && *verdict.contentLength != *length) {
      scan.lengthFault("two different Content-Lengths");
    } else {
      verdict.contentLength = length;
      // A body beyond the limit is left out as it comes.
      if (*length > scan.limits().body) scan.beyond("a body longer than " + std::to_string(scan.limits().body));
    }
  }
}

void checkFramingEnd(HeadScan& scan, std::size_t lines) {
  // No request lacks header lines, and belle-sip's parser leaked half a
  // kilobyte on each such head (it fails to return the request it made).
  if (lines == 1 && scan.request()) scan.beyond("a request without header lines");
}

}  // namespace pjw
