#pragma once
// Text placed into XML we write ourselves (element text or a quoted
// attribute value): &, <, >, " and ' become references.
#include <string>
#include <string_view>

namespace helper {

std::string escapeXml(std::string_view text);

}  // namespace helper
