#include "morvane/outside_xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

namespace morvane {
namespace {

void ensureParser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void ignoreGenericError(void*, const char*, ...) {}

// Silences libxml2's per-thread generic error output (encoding errors are
// printed there, not through the parser's context) while one document is read.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &ignoreGenericError);
  }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, handler_); }
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  xmlGenericErrorFunc handler_;
  void* context_;
};

// The parse stops at the first entity declaration: nothing of it is ever
// expanded, however often the document refers to it.
struct Refused {
  bool entities = false;
  bool attributes = false;
};

void stopAtEntity(void* context) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<Refused*>(parser->_private)->entities = true;
  xmlStopParser(parser);
}
void refuseEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  stopAtEntity(context);
}
void refuseUnparsedEntity(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  stopAtEntity(context);
}
// The same for an attribute-list declaration, before its default is noted.
void stopAtAttributeDeclaration(void* context) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  static_cast<Refused*>(parser->_private)->attributes = true;
  xmlStopParser(parser);
}
void refuseAttributeDeclaration(void* context, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                                xmlEnumerationPtr tree) {
  // The handler owns the list of enumerated values.
  if (tree) xmlFreeEnumeration(tree);
  stopAtAttributeDeclaration(context);
}

// Counts of the lexical pass.
struct Shape {
  std::size_t elements = 0;
  std::size_t attributes = 0;
  std::size_t mostAttributesOnATag = 0;
  std::size_t deepest = 0;
  std::size_t mostNamespacesInScope = 0;
  std::size_t inheritedNamespaceBytes = 0;

  bool beyond(const XmlLimits& limits) const {
    return elements > limits.maxElements || attributes > limits.maxAttributes ||
           mostAttributesOnATag > limits.maxAttributesPerElement || deepest > limits.maxDepth ||
           mostNamespacesInScope > limits.maxNamespacesInScope ||
           inheritedNamespaceBytes > limits.maxInheritedNamespaceBytes;
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether an attribute of this name declares a namespace.
bool declaresNamespace(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// Stops at the first count beyond `limits`: the rest is not looked at.
Shape measure(std::string_view xml, const XmlLimits& limits) {
  Shape shape;
  // Namespace declarations of each open element (count and bytes), and their sums.
  struct Declared {
    std::size_t count;
    std::size_t bytes;
  };
  std::vector<Declared> declared;
  std::size_t inScope = 0;
  std::size_t inScopeBytes = 0;
  std::size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    auto pos = xml.find(end, i);
    i = pos == std::string_view::npos ? xml.size() : pos + end.size();
  };
  // Walks from the character after i to the one for which `stop` says true,
  // passing only characters outside quoted attribute values.
  auto scanOutsideQuotes = [&](auto stop) {
    char quote = 0;
    for (++i; i < xml.size(); ++i) {
      char c = xml[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (stop(c)) {
        break;
      }
    }
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      // DOCTYPE: its internal subset may hold quoted texts and nested "<...>".
      int brackets = 0;
      scanOutsideQuotes([&](char c) {
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        return c == '>' && brackets <= 0;
      });
    } else if (rest.starts_with("</")) {
      if (!declared.empty()) {
        inScope -= declared.back().count;
        inScopeBytes -= declared.back().bytes;
        declared.pop_back();
      }
      skipPast(">");
    } else {
      std::size_t count = 0;
      std::size_t namespaces = 0;
      std::size_t namespaceBytes = 0;
      // Where the declaration being read starts (its name), npos outside one;
      // it ends with its quoted value, at the next gap in the scan.
      std::size_t declarationStart = std::string_view::npos;
      // An attribute's name is the run of characters before its "=" (blanks
      // between them skipped), from the last blank, '<' or quote on. Kept
      // as the scan goes: a look back from each "=" cost the square of a
      // tag of "=" signs.
      std::size_t nameStart = i + 1;
      std::size_t nameEnd = i + 1;
      std::size_t last = i;  // the last character the scan showed; a gap was quoted
      scanOutsideQuotes([&](char c) {
        const bool gap = i != last + 1;
        last = i;
        if (gap && declarationStart != std::string_view::npos) {
          namespaceBytes += i - declarationStart;
          declarationStart = std::string_view::npos;
        }
        if (c == '=') {
          ++count;
          if (!gap && declaresNamespace(xml.substr(nameStart, nameEnd - nameStart))) {
            ++namespaces;
            declarationStart = nameStart;
          }
        }
        if (gap || c == '<') {
          nameStart = nameEnd = i + (c == '<');
          if (c == '<') return false;
        }
        if (!isSpace(c)) {
          // A character that continues the run, or starts a new one after blanks.
          if (nameEnd != i) nameStart = i;
          nameEnd = i + 1;
        }
        return c == '>';
      });
      if (declarationStart != std::string_view::npos) namespaceBytes += std::min(i, xml.size()) - declarationStart;
      ++shape.elements;
      shape.inheritedNamespaceBytes += inScopeBytes;
      shape.attributes += count;
      shape.mostAttributesOnATag = std::max(shape.mostAttributesOnATag, count);
      shape.mostNamespacesInScope = std::max(shape.mostNamespacesInScope, inScope + namespaces);
      shape.deepest = std::max(shape.deepest, declared.size() + 1);
      // "<a/>" ends where it starts.
      if (i >= xml.size() || xml[i - 1] != '/') {
        declared.push_back({namespaces, namespaceBytes});
        inScope += namespaces;
        inScopeBytes += namespaceBytes;
      }
      if (shape.beyond(limits)) break;
    }
  }
  return shape;
}

// The pass stops at the first excess, so only the limit is known.
std::string moreThan(std::size_t limit, const char* what) { return "more than " + std::to_string(limit) + " " + what; }

XmlDoc failed(std::string* error, std::string message) {
  if (error) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    *error = std::move(message);
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> xmlLimitRefusal(std::string_view text, const XmlLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return std::to_string(text.size()) + " bytes, more than " + std::to_string(limits.maxBytes);
  }
  const Shape shape = measure(text, limits);
  if (shape.elements > limits.maxElements) return moreThan(limits.maxElements, "elements");
  if (shape.attributes > limits.maxAttributes) return moreThan(limits.maxAttributes, "attributes");
  if (shape.mostAttributesOnATag > limits.maxAttributesPerElement) {
    return moreThan(limits.maxAttributesPerElement, "attributes on one element");
  }
  if (shape.deepest > limits.maxDepth) return "nested " + moreThan(limits.maxDepth, "levels deep");
  if (shape.mostNamespacesInScope > limits.maxNamespacesInScope) {
    return moreThan(limits.maxNamespacesInScope, "namespace declarations in scope");
  }
  if (shape.inheritedNamespaceBytes > limits.maxInheritedNamespaceBytes) {
    return moreThan(limits.maxInheritedNamespaceBytes, "bytes of namespace declarations taken by the elements below");
  }
  return std::nullopt;
}

XmlDoc parseOutsideXml(std::string_view text, BlankText blanks, std::string* error, const XmlLimits& limits) {
  if (text.empty()) return failed(error, "Document is empty");
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return failed(error, "document too large");
  if (auto refusal = xmlLimitRefusal(text, limits)) return failed(error, std::string(kLimitRefused) + *refusal);
  ensureParser();
  QuietGenericErrors quiet;
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(
      xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())), &xmlFreeParserCtxt);
  if (!parser) return failed(error, "out of memory");
  Refused refused;
  parser->_private = &refused;
  // The context owns its copy of the handlers.
  parser->sax->entityDecl = &refuseEntity;
  parser->sax->unparsedEntityDecl = &refuseUnparsedEntity;
  parser->sax->attributeDecl = &refuseAttributeDeclaration;
  // No NOENT (no substitution), no DTDLOAD/DTDATTR/DTDVALID (nothing fetched
  // for a DOCTYPE), NONET as a second guard; HUGE is left off so the parser
  // keeps its own size and depth limits.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (blanks == BlankText::drop) options |= XML_PARSE_NOBLANKS;
  xmlCtxtUseOptions(parser.get(), options);
  xmlParseDocument(parser.get());
  XmlDoc doc(parser->myDoc);
  parser->myDoc = nullptr;
  if (refused.entities) return failed(error, std::string(kEntitiesRefused));
  if (refused.attributes) return failed(error, std::string(kAttributeDeclarationsRefused));
  if (!parser->wellFormed || !doc || !xmlDocGetRootElement(doc.get())) {
    const char* message = parser->lastError.message;
    return failed(error, message ? message : "not well-formed");
  }
  return doc;
}

}  // namespace morvane
