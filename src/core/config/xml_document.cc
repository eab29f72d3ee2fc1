#include "config/xml_document.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <mutex>
#include <string_view>

#include "morvane/xml2map.h"

namespace {

const xmlChar* x(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

void ensureParser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// What closes one CDATA section and opens the next.
constexpr std::size_t kCdataSplitBytes = std::string_view("]]><![CDATA[").size();

bool writtenAsCdata(const std::string& text, bool forceText) {
  // CDATA is read back as it stands, save a CR: every parser reads CR LF
  // and a lone CR as LF. A text node writes a CR as a reference.
  return !forceText && utf8Length(text) >= kCdataMinLength && text.find('\r') == std::string::npos;
}

void addCdata(xmlNode* node, const std::string& text) {
  // "]]>" would end the section early: cut after "]]" so one section ends
  // with "]]" and the next starts with ">".
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find("]]>", start);
    std::size_t end = pos == std::string::npos ? text.size() : pos + 2;
    std::string piece = text.substr(start, end - start);
    xmlAddChild(node, xmlNewCDataBlock(node->doc, x(piece), static_cast<int>(piece.size())));
    if (pos == std::string::npos) break;
    start = end;
  }
}

void fill(xmlNode* node, const XmlElement& element) {
  for (const auto& [name, value] : element.attributes) xmlSetProp(node, x(name), x(value));
  if (element.text) appendXmlText(node, *element.text, element.forceText);
  for (const auto& child : element.children) appendXmlElement(node, child);
}

}  // namespace

std::size_t utf8Length(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

void appendXmlText(xmlNode* node, const std::string& text, bool forceText) {
  if (writtenAsCdata(text, forceText)) {
    addCdata(node, text);
    return;
  }
  // A text that the reader would trim (blanks at the ends, line feeds) is
  // marked to be read as it stands.
  if (morvane::xmlTextAsRead(text) != text) xmlNodeSetSpacePreserve(node, 1);
  // Escaped on output as XML requires.
  xmlAddChild(node, xmlNewDocTextLen(node->doc, x(text), static_cast<int>(text.size())));
}

std::size_t xmlTextGrowth(const std::string& text, bool forceText) {
  std::size_t growth = 0;
  if (writtenAsCdata(text, forceText)) {
    for (std::size_t pos = text.find("]]>"); pos != std::string::npos; pos = text.find("]]>", pos + 2)) {
      growth += kCdataSplitBytes;
    }
    return growth;
  }
  for (char c : text) {
    if (c == '&' || c == '\r') {
      growth += 4;  // "&amp;", "&#13;"
    } else if (c == '<' || c == '>') {
      growth += 3;  // "&lt;", "&gt;"
    }
  }
  return growth;
}

xmlNode* appendXmlElement(xmlNode* parent, const XmlElement& element) {
  xmlNode* node = xmlNewDocNode(parent->doc, nullptr, x(element.name), nullptr);
  xmlAddChild(parent, node);
  fill(node, element);
  return node;
}

XmlDoc buildXmlDocument(const XmlElement& root) {
  ensureParser();
  XmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  // Non-ASCII text is written as it is, not as character references.
  doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  xmlNode* node = xmlNewDocNode(doc.get(), nullptr, x(root.name), nullptr);
  xmlDocSetRootElement(doc.get(), node);
  fill(node, root);
  return doc;
}

XmlDoc parseXmlDocument(const std::string& text, std::string* error) {
  return morvane::parseOutsideXml(text, morvane::BlankText::drop, error);
}

std::string xmlDocumentText(xmlDoc* doc, bool pretty) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root) out += xmlNodeText(root, pretty);
  out += "\n";
  return out;
}

std::string xmlNodeText(xmlNode* node, bool pretty) {
  xmlBuffer* buffer = xmlBufferCreate();
  xmlNodeDump(buffer, node->doc, node, 0, pretty ? 1 : 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return out;
}
