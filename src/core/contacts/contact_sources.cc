/*
 * Reads the records of four directories (LDAP, Google People, EWS, Microsoft Graph) into plain
 * texts and typed numbers. Google and Graph contacts keep their JSON and look fields up on each
 * call through two shape-checking helpers. An EWS answer is parsed once; what fits the bounds is
 * rebuilt per contact as a small XML document, which the contact shares with its copies and reads
 * on demand. Google and EWS numbers get their type from typeOfKey, Graph numbers from the field
 * they stand in.
 */
#include "contacts/contact_sources.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <limits>

#include "config/xml_document.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/xml_names.h"
#include "helper/string_utils.h"

namespace contacts {
namespace {
using helper::StringUtils;

std::optional<std::string> jsonText(const Json& map, std::string_view key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(std::string(key));
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into map itself, so it is good only while that value stays unchanged. An empty
// array still gives a pointer, so test before front() or back().
const Json* jsonList(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(std::string(key));
  return it != map.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// workWord is compared as it stands with the lowered key, so it must be given in lower case. The
// order of the tests settles keys with two words: with "work", the key "workFax" is a fax and
// "workMobile" is work. Only fax and other keep the key as label, in its own spelling. The caller
// fills in the number.
SourceNumber typeOfKey(const std::string& key, std::string_view workWord) {
  std::string lower = StringUtils::toLower(key);
  if (lower.empty()) return {PhoneNumberType::other, "", ""};
  if (lower.find("fax") != std::string::npos) return {PhoneNumberType::fax, key, ""};
  if (lower.find(workWord) != std::string::npos) return {PhoneNumberType::work, "", ""};
  if (lower.find("home") != std::string::npos) return {PhoneNumberType::home, "", ""};
  if (lower.find("mobile") != std::string::npos) return {PhoneNumberType::mobile, "", ""};
  return {PhoneNumberType::other, key, ""};
}

// --- LDAP ---

const LdapAttribute* LdapEntry::attribute(std::string_view name) const {
  std::string wanted = StringUtils::toLower(name);
  for (const auto& attr : attributes) {
    if (StringUtils::toLower(attr.name) == wanted) return &attr;
  }
  return nullptr;
}

std::optional<std::string> LdapEntry::text(std::string_view name) const {
  const LdapAttribute* attr = attribute(name);
  if (!attr) return std::nullopt;
  for (const auto& value : attr->values) {
    // Values with another tag are passed over; if none is an OCTET STRING, the attribute reads as
    // missing.
    if (value.isOctetString()) return StringUtils::validUtf8(value.contents);
  }
  return std::nullopt;
}

std::optional<std::string> LdapEntry::firstBytes(std::string_view name) const {
  const LdapAttribute* attr = attribute(name);
  if (!attr || attr->values.empty()) return std::nullopt;
  return attr->values.front().contents;
}

// --- Google ---

GoogleContact GoogleContact::fromPerson(Json person) {
  GoogleContact contact;
  if (const Json* memberships = jsonList(person, "memberships")) {
    for (const auto& membership : *memberships) {
      if (!membership.is_object()) continue;
      auto group = membership.find("contactGroupMembership");
      if (group == membership.end()) continue;
      // Only ever set to true: a person outside the group keeps starred empty, not false.
      if (jsonText(*group, "contactGroupResourceName") == "contactGroups/starred") contact.starred = true;
    }
  }
  // Moved only after the loop, because memberships points into person. Anything but an object
  // becomes an empty object.
  contact.person = person.is_object() ? std::move(person) : Json::object();
  return contact;
}

std::string GoogleContact::resourceName() const { return jsonText(person, "resourceName").value_or(""); }

std::optional<std::string> GoogleContact::nameField(std::string_view key) const {
  const Json* names = jsonList(person, "names");
  if (!names || names->empty()) return std::nullopt;
  return jsonText(names->front(), key);
}

std::optional<std::string> GoogleContact::companyName() const {
  const Json* organizations = jsonList(person, "organizations");
  if (!organizations || organizations->empty()) return std::nullopt;
  // A current organization without a name does not end the search. For a nameless current entry,
  // then a current "B", then a plain "C", the answer is "B".
  for (const auto& organization : *organizations) {
    if (!organization.is_object()) continue;
    auto current = organization.find("current");
    if (current != organization.end() && current->is_boolean() && current->get<bool>()) {
      if (auto name = jsonText(organization, "name")) return name;
    }
  }
  return jsonText(organizations->back(), "name");
}

std::optional<std::string> GoogleContact::firstPhotoUrl() const {
  const Json* photos = jsonList(person, "photos");
  if (!photos || photos->empty()) return std::nullopt;
  return jsonText(photos->front(), "url");
}

std::vector<SourceNumber> GoogleContact::getPhoneNumbers() const {
  std::vector<SourceNumber> numbers;
  const Json* list = jsonList(person, "phoneNumbers");
  if (!list) return numbers;
  for (const auto& entry : *list) {
    auto value = jsonText(entry, "value");
    if (!value || value->empty()) continue;
    SourceNumber number = typeOfKey(jsonText(entry, "type").value_or(""), "work");
    number.number = *value;
    numbers.push_back(std::move(number));
  }
  return numbers;
}

// --- EWS ---

struct EwsContact::Doc {
  // Owns one libxml2 tree. Contacts hold it through a shared pointer, so the last copy of a
  // contact frees it.
  xmlDocPtr doc = nullptr;
  ~Doc() {
    if (doc) xmlFreeDoc(doc);
  }
};

namespace {

using namespace xml;

const xmlNode* node(const void* element) { return static_cast<const xmlNode*>(element); }

}  // namespace

// element must lie in the tree that doc owns, since element_ is a bare pointer that only doc_
// keeps valid. The ids are copied out here; other fields are read from the tree when asked for.
EwsContact::EwsContact(std::shared_ptr<const Doc> doc, const void* element, std::string uri, std::string auth)
    : ewsUri(std::move(uri)), basicAuth(std::move(auth)), doc_(std::move(doc)), element_(element) {
  const xmlNode* contact = node(element_);
  if (const xmlNode* id = firstDescendant(contact, "ItemId")) itemId = attributeOf(id, "Id");
  if (const xmlNode* attachment = firstDescendant(contact, "FileAttachment")) {
    const xmlNode* isPhoto = firstChild(attachment, "IsContactPhoto");
    const xmlNode* attachmentId = firstChild(attachment, "AttachmentId");
    if (isPhoto && content(isPhoto) == "true" && attachmentId) contactPhotoAttachmentId = attributeOf(attachmentId, "Id");
  }
}

std::vector<EwsContact> EwsContact::listFromXml(std::string_view xml, const std::string& ewsUri,
                                                const std::string& basicAuth, std::size_t limit,
                                                EntryBounds* bounds) {
  // libxml2 takes the length of a text in memory as an int, so a longer text is refused before the
  // length could overflow.
  if (xml.empty() || xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  // No network, no entity expansion: the answer comes from a server we do not control.
  XmlDoc doc = parseXmlDocument(std::string(xml));
  if (!doc) return {};
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return {};
  EntryBounds own;
  return listFromAnswer(root, ewsUri, basicAuth, limit, bounds ? *bounds : own);
}

std::vector<EwsContact> EwsContact::listFromAnswer(const void* answerRoot, const std::string& ewsUri,
                                                   const std::string& basicAuth, std::size_t limit,
                                                   EntryBounds& bounds) {
  const xmlNode* root = node(answerRoot);
  std::vector<const xmlNode*> elements;
  if (named(root, "Contact")) {
    elements.push_back(root);
  } else {
    collect(root, "Contact", elements);
  }
  // The cut comes before bounding, so contacts left out still count toward limit: with limit 10
  // and 12 elements, the third of which does not fit, 9 contacts come back.
  if (elements.size() > limit) elements.resize(limit);
  std::vector<EwsContact> contacts;
  contacts.reserve(elements.size());
  for (const xmlNode* element : elements) {
    if (auto contact = bounded(element, ewsUri, basicAuth, bounds)) contacts.push_back(std::move(*contact));
  }
  return contacts;
}

namespace {

constexpr const char* kEwsTypes = "http://schemas.microsoft.com/exchange/services/2006/types";

const xmlChar* xmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* xmlText(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// The entries of a list element (PhoneNumbers, EmailAddresses) that fit,
// with their Key, at most kMaxEntryValues.
void copyEntries(const xmlNode* from, xmlNode* to, xmlNs* ns, bool numbers, EntryBounds& bounds) {
  std::size_t kept = 0;
  for (const xmlNode* entry = from->children; entry; entry = entry->next) {
    if (entry->type != XML_ELEMENT_NODE) continue;
    const std::string text = content(entry);
    const auto key = attributeOf(entry, "Key");
    // An entry that does not fit uses up no place; once the limit is reached, the rest are only
    // tallied. If the limit were 3 and the second of five entries did not fit, entries 1, 3 and 4
    // would be kept and valuesLeftOut would grow by 2.
    if (kept == kMaxEntryValues || !(numbers ? fitsNumber(text) : fitsValue(text)) || (key && !fitsValue(*key))) {
      bounds.valuesLeftOut++;
      continue;
    }
    // xmlNewTextChild escapes the text; xmlNewChild would take an & in it as the start of an
    // entity reference.
    xmlNode* copy = xmlNewTextChild(to, ns, entry->name, xmlText(text));
    if (key) xmlNewProp(copy, xmlText("Key"), xmlText(*key));
    kept++;
  }
}

}  // namespace

// Rebuilds the contact from a fixed set of fields instead of copying the element, so getElement
// and getChildTexts find nothing that is not written here; a new field must be added here first.
// An ItemId or name that does not fit drops the whole contact, while an unfit number, address,
// ChangeKey or photo id drops only itself.
std::optional<EwsContact> EwsContact::bounded(const void* element, const std::string& ewsUri,
                                              const std::string& basicAuth, EntryBounds& bounds) {
  const xmlNode* source = node(element);
  const xmlNode* id = firstDescendant(source, "ItemId");
  const std::optional<std::string> itemId = id ? attributeOf(id, "Id") : std::nullopt;
  const std::string logged = itemId.value_or("(no ItemId)");
  if (itemId && !fitsId(*itemId)) {
    bounds.leaveOut(logged);
    return std::nullopt;
  }
  // The shared pointer owns the tree from here on, so the early return for an unfit name frees the
  // half-built document.
  auto doc = std::make_shared<Doc>();
  doc->doc = xmlNewDoc(xmlText("1.0"));
  xmlNode* root = xmlNewDocNode(doc->doc, nullptr, xmlText("Contact"), nullptr);
  xmlDocSetRootElement(doc->doc, root);
  // The declaration needs an element to stand on, so root is made without a namespace and put into
  // it afterwards.
  xmlNs* ns = xmlNewNs(root, xmlText(kEwsTypes), xmlText("t"));
  xmlSetNs(root, ns);
  if (id) {
    xmlNode* copy = xmlNewChild(root, ns, xmlText("ItemId"), nullptr);
    if (itemId) xmlNewProp(copy, xmlText("Id"), xmlText(*itemId));
    if (auto changeKey = attributeOf(id, "ChangeKey"); changeKey && fitsId(*changeKey)) {
      xmlNewProp(copy, xmlText("ChangeKey"), xmlText(*changeKey));
    }
  }
  for (const char* name : {"DisplayName", "GivenName", "Surname", "CompanyName"}) {
    const xmlNode* field = firstChild(source, name);
    if (!field) continue;
    const std::string text = content(field);
    if (!fitsName(text)) {
      bounds.leaveOut(logged);
      return std::nullopt;
    }
    xmlNewTextChild(root, ns, xmlText(name), xmlText(text));
  }
  for (const char* list : {"PhoneNumbers", "EmailAddresses"}) {
    const xmlNode* from = firstChild(source, list);
    if (!from) continue;
    xmlNode* to = xmlNewChild(root, ns, xmlText(list), nullptr);
    copyEntries(from, to, ns, std::string_view(list) == "PhoneNumbers", bounds);
  }
  if (const xmlNode* attachment = firstDescendant(source, "FileAttachment")) {
    const xmlNode* isPhoto = firstChild(attachment, "IsContactPhoto");
    const xmlNode* attachmentId = firstChild(attachment, "AttachmentId");
    const auto attachmentIdText = attachmentId ? attributeOf(attachmentId, "Id") : std::nullopt;
    if (isPhoto && attachmentIdText && fitsId(*attachmentIdText)) {
      xmlNode* file = xmlNewChild(xmlNewChild(root, ns, xmlText("Attachments"), nullptr), ns,
                                  xmlText("FileAttachment"), nullptr);
      xmlNewProp(xmlNewChild(file, ns, xmlText("AttachmentId"), nullptr), xmlText("Id"), xmlText(*attachmentIdText));
      const std::string photo = content(isPhoto);
      // A flag text that does not fit is written empty; the constructor then does not find "true"
      // and records no photo.
      xmlNewTextChild(file, ns, xmlText("IsContactPhoto"), xmlText(fitsValue(photo) ? photo : std::string()));
    } else if (attachmentIdText && !fitsId(*attachmentIdText)) {
      bounds.valuesLeftOut++;
    }
  }
  return EwsContact(std::move(doc), root, ewsUri, basicAuth);
}

std::optional<std::string> EwsContact::getElement(std::string_view name) const {
  const xmlNode* child = firstChild(node(element_), name);
  if (!child) return std::nullopt;
  return content(child);
}

std::vector<std::string> EwsContact::getChildTexts(std::string_view name) const {
  std::vector<std::string> texts;
  const xmlNode* parent = firstChild(node(element_), name);
  if (!parent) return texts;
  // White space between elements shows up here as text nodes, hence the type test. An element
  // without text gives an empty string.
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) texts.push_back(content(child));
  }
  return texts;
}

std::vector<SourceNumber> EwsContact::getPhoneNumbers() const {
  std::vector<SourceNumber> numbers;
  const xmlNode* list = firstChild(node(element_), "PhoneNumbers");
  if (!list) return numbers;
  for (const xmlNode* entry = list->children; entry; entry = entry->next) {
    if (entry->type != XML_ELEMENT_NODE) continue;
    std::string text = content(entry);
    if (text.empty()) continue;
    // EWS keys say "business" where Google says "work": "BusinessPhone2" gives work, but
    // "BusinessFax" gives fax, which is tested first.
    SourceNumber number = typeOfKey(attributeOf(entry, "Key").value_or(""), "business");
    number.number = std::move(text);
    numbers.push_back(std::move(number));
  }
  return numbers;
}

namespace {

// Longer namespace names of the answer's outer elements are not copied into
// every contact's copy: one long declaration on the envelope would be
// written again for each contact. The names Exchange uses are far shorter.
constexpr std::size_t kMaxInheritedNamespaceBytes = 256;

bool declaredOn(const xmlNode* element, const xmlChar* prefix) {
  for (const xmlNs* ns = element->nsDef; ns; ns = ns->next) {
    if (xmlStrEqual(ns->prefix, prefix)) return true;
  }
  return false;
}

// Takes the namespace `ns` off every element and attribute of `root`'s tree
// (readers match local names only). Iterative: the tree is a server's.
void dropNamespace(xmlNode* root, const xmlNs* ns) {
  // Depth first: to the first child, else the next sibling, else up through the parents until one
  // has a next sibling. Reaching root on the way up ends the walk, so the siblings of root stay
  // untouched.
  for (xmlNode* n = root; n;) {
    if (n->type == XML_ELEMENT_NODE) {
      if (n->ns == ns) n->ns = nullptr;
      for (xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns == ns) a->ns = nullptr;
      }
    }
    if (n->children && n->type == XML_ELEMENT_NODE) {
      n = n->children;
      continue;
    }
    while (n != root && !n->next) n = n->parent;
    n = n == root ? nullptr : n->next;
  }
}

// Removes the declarations the copy took from the original's ancestors whose
// names are longer than kMaxInheritedNamespaceBytes.
void dropLongInheritedNamespaces(const xmlNode* original, xmlNode* copy) {
  // link points at the pointer that leads to the current declaration, so the first one is unlinked
  // like a later one. Declarations on the contact element itself stay whatever their length; of
  // the inherited ones, a name of 256 bytes stays and one of 257 goes.
  xmlNs** link = &copy->nsDef;
  while (*link) {
    xmlNs* ns = *link;
    bool inherited = !declaredOn(original, ns->prefix);
    if (inherited && ns->href && static_cast<std::size_t>(xmlStrlen(ns->href)) > kMaxInheritedNamespaceBytes) {
      // Must come before the free: nodes still pointing at ns would make xmlNodeDump read freed
      // memory.
      dropNamespace(copy, ns);
      *link = ns->next;
      ns->next = nullptr;
      xmlFreeNs(ns);
    } else {
      link = &ns->next;
    }
  }
}

}  // namespace

std::string EwsContact::toXml() const {
  // A copy in a document of its own, with the namespace declarations of its
  // ancestors that it uses (short ones only), so that the text reads back alone.
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  const xmlNode* original = node(element_);
  xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNode*>(original), doc, 1);
  std::string text;
  if (copy) {
    xmlDocSetRootElement(doc, copy);
    // Declares on the copy the namespaces its nodes refer to. The long ones can be dropped only
    // after this, as the next step looks through the declarations on the copy.
    xmlReconciliateNs(doc, copy);
    dropLongInheritedNamespaces(original, copy);
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, doc, copy, 0, 0);
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
  }
  // Frees the copy as well, since it is the root of doc. If copying failed, the text stays empty.
  xmlFreeDoc(doc);
  return text;
}

// --- Graph ---

std::string OutlookContact::id() const { return jsonText(json, "id").value_or(""); }

std::optional<std::string> OutlookContact::field(std::string_view key) const { return jsonText(json, key); }

std::vector<SourceNumber> OutlookContact::getPhoneNumbers() const {
  std::vector<SourceNumber> numbers;
  // The order here is the order of the result. Either shape, a single string or an array of
  // strings, is accepted for each field; values of other types are skipped, and empty strings are
  // passed on.
  const std::pair<const char*, PhoneNumberType> fields[] = {
      {"homePhones", PhoneNumberType::home},
      {"mobilePhone", PhoneNumberType::mobile},
      {"businessPhones", PhoneNumberType::work},
  };
  for (const auto& [key, type] : fields) {
    if (!json.is_object()) break;
    auto it = json.find(key);
    if (it == json.end()) continue;
    if (it->is_string()) {
      numbers.push_back({type, "", it->get<std::string>()});
    } else if (it->is_array()) {
      for (const auto& text : *it) {
        if (text.is_string()) numbers.push_back({type, "", text.get<std::string>()});
      }
    }
  }
  return numbers;
}

}  // namespace contacts
