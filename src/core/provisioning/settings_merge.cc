#include "provisioning/settings_merge.h"

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/config_error.h"
#include "config/xml_document.h"
#include "logging/logger.h"
#include "logging/secret_mask.h"
#include "morvane/xml2map.h"
#include "provisioning/provisioning_document.h"

namespace {
const logging::Logger kLog("provisioning");

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

std::vector<xmlNode*> elementChildren(xmlNode* node) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

std::optional<std::string> attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, x(name));
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

std::optional<std::string> opOf(xmlNode* node) { return attribute(node, "op"); }

std::string qualifiedName(xmlNode* node) {
  std::string name = reinterpret_cast<const char*>(node->name);
  if (node->ns && node->ns->prefix) return std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  return name;
}

// What decides whether two elements match: the name with its prefix and
// the "uuid" attribute (or none).
using MatchKey = std::pair<std::string, std::optional<std::string>>;
MatchKey matchKey(xmlNode* node) { return {qualifiedName(node), attribute(node, "uuid")}; }

void removeNode(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

void removeAllChildren(xmlNode* node) {
  while (node->children) removeNode(node->children);
}

// A deep copy of a received node in the internal element's document. A
// received xml:space="preserve" of an ancestor goes with it.
xmlNode* copyInto(xmlNode* target, xmlNode* received) {
  xmlNode* copy = xmlDocCopyNode(received, target->doc, 1);
  if (copy && xmlNodeGetSpacePreserve(received) == 1) xmlNodeSetSpacePreserve(copy, 1);
  return copy;
}

void dropXmlSpace(xmlNode* node) {
  if (xmlAttr* space = xmlHasNsProp(node, x("space"), XML_XML_NAMESPACE)) xmlRemoveProp(space);
}

// The received element's text: all its text and CDATA descendants, joined.
std::string textOf(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return "";
  std::string out(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return out;
}

// A received leaf's value as the settings reader (morvane::Xml2Map) reads
// it: inside xml:space="preserve" its text as it stands; else its CDATA
// when the text around it is layout only; else its text trimmed.
std::string leafValue(xmlNode* leaf) {
  const std::string text = textOf(leaf);
  if (xmlNodeGetSpacePreserve(leaf) == 1) return text;
  std::string cdata;
  bool hasCdata = false;
  bool layoutOnly = true;
  for (xmlNode* c = leaf->children; c; c = c->next) {
    const char* content = c->content ? reinterpret_cast<const char*>(c->content) : "";
    if (c->type == XML_CDATA_SECTION_NODE) {
      hasCdata = true;
      cdata += content;
    } else if (c->type == XML_TEXT_NODE && !morvane::xmlTextAsRead(content).empty()) {
      layoutOnly = false;
    }
  }
  if (hasCdata && layoutOnly) return cdata;
  return morvane::xmlTextAsRead(text);
}

bool isXmlSpace(const xmlAttr* attribute) {
  return attribute->ns && xmlStrEqual(attribute->ns->href, XML_XML_NAMESPACE) && xmlStrEqual(attribute->name, x("space"));
}

// Settings XML shown in the log is cut after this many bytes.
constexpr std::size_t kMaxLoggedXmlBytes = 64 * 1024;

// A copy of an element with secrets hidden, as indented text for the log
// (cut at kMaxLoggedXmlBytes); only made when `level` is logged.
std::string loggable(xmlNode* element, logging::Level level) {
  if (level < logging::workerLevel()) return "";
  XmlDoc doc(xmlNewDoc(x("1.0")));
  doc->encoding = xmlStrdup(x("UTF-8"));
  xmlNode* copy = xmlDocCopyNode(element, doc.get(), 1);
  xmlDocSetRootElement(doc.get(), copy);
  hidePasswords(copy);
  std::string text = xmlNodeText(copy, true);
  if (text.size() > kMaxLoggedXmlBytes) {
    const std::size_t size = text.size();
    std::size_t cut = kMaxLoggedXmlBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    text.resize(cut);
    text += "... (" + std::to_string(size) + " bytes)";
  }
  return text;
}

}  // namespace

bool isMatchingElement(xmlNode* internal, xmlNode* received) {
  if (qualifiedName(internal) != qualifiedName(received)) return false;
  std::optional<std::string> receivedUuid = attribute(received, "uuid");
  std::optional<std::string> internalUuid = attribute(internal, "uuid");
  if (receivedUuid) return internalUuid && *internalUuid == *receivedUuid;
  return !internalUuid;
}

void copyAttributes(xmlNode* received, xmlNode* internal) {
  for (xmlAttr* a = received->properties; a; a = a->next) {
    // How a text is read is settled by the leaf's value, not copied.
    if (isXmlSpace(a)) continue;
    xmlAttr* old = xmlHasProp(internal, a->name);
    if (old) xmlRemoveProp(old);
  }
  for (xmlAttr* a = received->properties; a; a = a->next) {
    if (xmlStrEqual(a->name, x("op")) || isXmlSpace(a)) continue;
    xmlChar* value = xmlNodeListGetString(received->doc, a->children, 1);
    xmlSetProp(internal, a->name, value ? value : x(""));
    if (value) xmlFree(value);
  }
}

bool haveUuidLessList(xmlNode* internal, xmlNode* received) {
  std::vector<xmlNode*> mine = elementChildren(internal);
  std::vector<xmlNode*> theirs = elementChildren(received);
  if (mine.size() <= 1 && theirs.size() <= 1) return false;
  if (mine.empty() || theirs.empty()) return false;
  const std::string name = qualifiedName(mine.front());
  for (auto* list : {&mine, &theirs}) {
    for (xmlNode* child : *list) {
      if (qualifiedName(child) != name) return false;
      if (attribute(child, "uuid")) return false;
    }
  }
  return true;
}

xmlNode* removeOpAttributesRecursive(xmlNode* element) {
  if (xmlAttr* op = xmlHasProp(element, x("op"))) xmlRemoveProp(op);
  for (xmlNode* child : elementChildren(element)) {
    if (opOf(child) == "remove") {
      removeNode(child);
    } else {
      removeOpAttributesRecursive(child);
    }
  }
  return element;
}

xmlNode* hidePasswords(xmlNode* node) {
  if (!node || node->type != XML_ELEMENT_NODE) return node;
  if (logging::isSecretName(reinterpret_cast<const char*>(node->name))) {
    removeAllChildren(node);
    xmlAddChild(node, xmlNewDocText(node->doc, x(logging::kHiddenSecret)));
  }
  for (xmlNode* child = node->children; child; child = child->next) hidePasswords(child);
  return node;
}

void mergeXml(xmlNode* internal, xmlNode* received) {
  std::vector<xmlNode*> mine = elementChildren(internal);
  std::vector<xmlNode*> theirs = elementChildren(received);

  if (mine.empty() && theirs.empty()) {
    // Two leaves: the received value replaces ours; an empty one clears it.
    // It is written as the settings writer writes it (long values as CDATA,
    // a text the reader would trim marked to be read as it stands).
    const std::string text = leafValue(received);
    removeAllChildren(internal);
    dropXmlSpace(internal);
    if (!text.empty()) appendXmlText(internal, text);
    return;
  }
  if (mine.empty()) {
    // Our leaf's mark was for its text, not for what comes in its place.
    dropXmlSpace(internal);
    for (xmlNode* r : theirs) {
      if (opOf(r) == "remove") continue;
      xmlAddChild(internal, removeOpAttributesRecursive(copyInto(internal, r)));
    }
    return;
  }
  if (theirs.empty()) return;  // an empty received list does not empty ours

  if (!haveUuidLessList(internal, received)) {
    // Our children by name and uuid, in document order: the first match of a
    // received element (same name, same uuid or neither has one) is the
    // front of its key's list. A search of all children for each received
    // one grew with the product of both counts.
    std::map<MatchKey, std::deque<xmlNode*>> byKey;
    for (xmlNode* c : mine) byKey[matchKey(c)].push_back(c);
    std::vector<xmlNode*> added;
    for (xmlNode* r : theirs) {
      xmlNode* match = nullptr;
      if (auto it = byKey.find(matchKey(r)); it != byKey.end() && !it->second.empty()) {
        match = it->second.front();
        it->second.pop_front();  // removed or unlinked below, whatever the op
      }
      const std::optional<std::string> op = opOf(r);
      if (op == "replace") {
        if (match) removeNode(match);
        added.push_back(removeOpAttributesRecursive(copyInto(internal, r)));
      } else if (op == "remove") {
        if (match) removeNode(match);
      } else if (match) {
        xmlUnlinkNode(match);
        copyAttributes(r, match);
        mergeXml(match, r);
        added.push_back(match);
      } else {
        added.push_back(removeOpAttributesRecursive(copyInto(internal, r)));
      }
    }
    for (xmlNode* node : added) xmlAddChild(internal, node);
    return;
  }

  // Merge by position.
  std::vector<xmlNode*> taken;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    xmlNode* r = theirs[i];
    const std::optional<std::string> op = opOf(r);
    if (op == "replace") {
      taken.push_back(removeOpAttributesRecursive(copyInto(internal, r)));
    } else if (op == "remove") {
      // Ours at this position, if any, is dropped below.
    } else if (i < mine.size()) {
      copyAttributes(r, mine[i]);
      mergeXml(mine[i], r);
      taken.push_back(mine[i]);
    } else {
      taken.push_back(removeOpAttributesRecursive(copyInto(internal, r)));
    }
  }
  for (std::size_t i = theirs.size(); i < mine.size(); ++i) taken.push_back(mine[i]);
  for (xmlNode* c : mine) xmlUnlinkNode(c);
  for (xmlNode* node : taken) xmlAddChild(internal, node);
  for (xmlNode* c : mine) {
    if (!c->parent) xmlFreeNode(c);
  }
}

Config applyXml(const Config& config, const std::string& text) {
  if (auto refusal = provisioning::settingsDocumentRefusal(provisioning::ProvisioningFormat::xml, text)) {
    kLog.warning("settings document refused: " + *refusal);
    return config;
  }
  std::string error;
  XmlDoc received = parseXmlDocument(text, &error);
  if (!received) {
    kLog.warning("Is provisioned XML valid? Parsing it caused an exception: " + error);
    return config;
  }
  xmlNode* receivedRoot = xmlDocGetRootElement(received.get());
  kLog.finer("Received this xml: " + loggable(receivedRoot, logging::Level::FINER));

  XmlDoc internal = config.getXml();
  xmlNode* internalRoot = xmlDocGetRootElement(internal.get());
  kLog.finer("Applying it onto this internal config xml: " + loggable(internalRoot, logging::Level::FINER));

  mergeXml(internalRoot, receivedRoot);
  kLog.fine("Applying this xml after it was merged with local settings: " +
            loggable(internalRoot, logging::Level::FINE));

  std::optional<Json> map = morvane::Xml2Map(xmlDocumentText(internal.get(), false)).transform();
  if (!map) throw ConfigFormatError("merged settings XML could not be read back");
  Config result;
  result.fillFromMap(*map);
  return result;
}
