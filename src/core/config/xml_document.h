#pragma once
// libxml2 documents for settings XML: building one from an XmlElement tree,
// parsing received text safely and writing it back as text.
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>

#include "config/xml_element.h"
#include "morvane/outside_xml.h"

// Texts with at least this many characters are written as CDATA.
inline constexpr std::size_t kCdataMinLength = 243;

// A new document with `root` as its root element. A CDATA text that holds
// "]]>" is written as adjacent CDATA sections split inside that sequence,
// so the document stays well formed and reads back as the same text.
XmlDoc buildXmlDocument(const XmlElement& root);
// Appends `text` to `node` as the writer does: a text node, or CDATA for
// 243 characters or more (unless `forceText` or the text holds a CR). A
// text node whose text the reader would trim marks `node` with
// xml:space="preserve", so the value reads back byte for byte.
void appendXmlText(xmlNode* node, const std::string& text, bool forceText = false);
// The bytes appendXmlText writes for `text` beyond the text itself: the
// markers of each CDATA split at "]]>", or the references of a text node
// ("&", "<", ">", CR). One CDATA section's own markers are not counted.
std::size_t xmlTextGrowth(const std::string& text, bool forceText = false);
// Appends `element` as a new child of `parent`.
xmlNode* appendXmlElement(xmlNode* parent, const XmlElement& element);

// Parses a received document the one safe way (morvane::parseOutsideXml),
// dropping blank text between elements; none for text that is not
// well-formed or declares entities. `error` receives the reason.
XmlDoc parseXmlDocument(const std::string& text, std::string* error = nullptr);

// The document as text with the declaration version="1.0" encoding="utf-8";
// indented when `pretty`.
std::string xmlDocumentText(xmlDoc* doc, bool pretty);
// One element and its descendants as text (no declaration).
std::string xmlNodeText(xmlNode* node, bool pretty);

// Number of characters (code points) of a UTF-8 text.
std::size_t utf8Length(const std::string& text);
