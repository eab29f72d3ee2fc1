#pragma once
// A Content-Type value of a received message or body part, read once
// (received_body.h, multipart_body.h).
//
// RFC 3261: m-type "/" m-subtype *(";" m-parameter), a parameter's value a
// token or a quoted string. Read strictly: a quoted string of anything but
// visible ASCII without escapes, blanks, ';', ',' and '=', an empty
// parameter or one without a value is no Content-Type the engine reads, so
// none it hands on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

struct ContentType {
  struct Parameter {
    std::string_view name;   // as written
    std::string_view value;  // as written, a quoted one with its quotes
  };
  std::string type;     // in lower case
  std::string subtype;  // in lower case
  std::vector<Parameter> parameters;

  // "type/subtype".
  std::string media() const { return type + "/" + subtype; }
  // The parameters of the name (given in lower case) in any case.
  std::vector<Parameter> named(std::string_view lowerName) const;
};

// The value read; nothing when it is none as above. Views into `value`.
std::optional<ContentType> readContentType(std::string_view value);

// A parameter's value without the quotes of a quoted one.
std::string_view unquoted(std::string_view value);

// Whether a charset (or an XML declaration's encoding) reads text as UTF-8
// does: UTF-8, or ASCII, its subset.
bool namesUtf8(std::string_view charset);

}  // namespace pjw
