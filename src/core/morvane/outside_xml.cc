#include "morvane/outside_xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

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
void stopAtEntity(void* context) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<bool*>(parser->_private) = true;
  xmlStopParser(parser);
}
void refuseEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  stopAtEntity(context);
}
void refuseUnparsedEntity(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  stopAtEntity(context);
}

XmlDoc failed(std::string* error, std::string message) {
  if (error) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    *error = std::move(message);
  }
  return nullptr;
}

}  // namespace

XmlDoc parseOutsideXml(std::string_view text, BlankText blanks, std::string* error) {
  if (text.empty()) return failed(error, "Document is empty");
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return failed(error, "document too large");
  ensureParser();
  QuietGenericErrors quiet;
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(
      xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())), &xmlFreeParserCtxt);
  if (!parser) return failed(error, "out of memory");
  bool declaresEntities = false;
  parser->_private = &declaresEntities;
  // The context owns its copy of the handlers.
  parser->sax->entityDecl = &refuseEntity;
  parser->sax->unparsedEntityDecl = &refuseUnparsedEntity;
  // No NOENT (no substitution), no DTDLOAD/DTDATTR/DTDVALID (nothing fetched
  // for a DOCTYPE), NONET as a second guard; HUGE is left off so the parser
  // keeps its own size and depth limits.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (blanks == BlankText::drop) options |= XML_PARSE_NOBLANKS;
  xmlCtxtUseOptions(parser.get(), options);
  xmlParseDocument(parser.get());
  XmlDoc doc(parser->myDoc);
  parser->myDoc = nullptr;
  if (declaresEntities) return failed(error, std::string(kEntitiesRefused));
  if (!parser->wellFormed || !doc || !xmlDocGetRootElement(doc.get())) {
    const char* message = parser->lastError.message;
    return failed(error, message ? message : "not well-formed");
  }
  return doc;
}

}  // namespace morvane
