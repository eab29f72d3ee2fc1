#pragma once
// Reading Exchange answers with libxml2: elements and attributes matched by
// their local name, in any namespace.
#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contacts::xml {

bool named(const xmlNode* n, std::string_view name);
const xmlNode* firstChild(const xmlNode* parent, std::string_view name);
// Depth first, document order.
const xmlNode* firstDescendant(const xmlNode* parent, std::string_view name);
// Every element of that name below `parent` (not below a match), in order.
void collect(const xmlNode* parent, std::string_view name, std::vector<const xmlNode*>& out);
std::string content(const xmlNode* n);
std::optional<std::string> attributeOf(const xmlNode* n, std::string_view name);

}  // namespace contacts::xml
