#include "provisioning/written_settings.h"

#include <cstddef>
#include <vector>

#include "config/xml_element.h"
#include "provisioning/settings_merge.h"

namespace provisioning {
namespace {

// Elements and attributes of a tree, walked without recursion.
std::size_t nodesOf(const XmlElement& root) {
  std::size_t nodes = 0;
  std::vector<const XmlElement*> open{&root};
  while (!open.empty()) {
    const XmlElement* e = open.back();
    open.pop_back();
    nodes += 1 + e->attributes.size();
    for (const auto& child : e->children) open.push_back(&child);
  }
  return nodes;
}

// What one record of defaults adds to the settings XML.
struct RecordCost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

RecordCost costOf(const Config& one, const Config& none) {
  return {nodesOf(one.xmlTree()) - nodesOf(none.xmlTree()), one.getXmlText(true).size() - none.getXmlText(true).size()};
}

// What one default `Record` added to the Config member `Records` adds,
// measured once.
template <typename Record, auto Records>
const RecordCost& defaultRecordCost() {
  static const RecordCost cost = [] {
    Config one;
    Record record;
    (one.*Records).set(record.uuid, record);
    return costOf(one, Config());
  }();
  return cost;
}

const RecordCost& contactCost() { return defaultRecordCost<LocalContact, &Config::contacts>(); }
const RecordCost& accountCost() { return defaultRecordCost<ContactsAccount, &Config::contactsAccounts>(); }

// The records a value of "contacts" or "contactsAccounts" adds, as
// Config::addKeyValue reads it: a list of records, or a map of one entry
// holding one record or a list.
std::size_t recordsIn(const Json& value) {
  if (value.is_array()) return value.size();
  if (!value.is_object() || value.size() != 1) return 0;
  const Json& inner = value.begin().value();
  if (inner.is_array()) return inner.size();
  return inner.is_object() ? 1 : 0;
}

}  // namespace

std::optional<std::string> addedRecordsRefusal(const Json& map) {
  std::size_t contacts = 0;
  std::size_t accounts = 0;
  // The maps the configuration is filled from, as FillFromMap::fillFromMap
  // finds them: lists are merged in turn, a map under "config" stands for
  // the whole. Each value is looked at once.
  std::vector<const Json*> open{&map};
  while (!open.empty()) {
    const Json* value = open.back();
    open.pop_back();
    if (value->is_array()) {
      for (const auto& item : *value) open.push_back(&item);
      continue;
    }
    if (!value->is_object()) continue;
    if (auto inner = value->find(Config::kInnerMapName); inner != value->end()) {
      open.push_back(&*inner);
      continue;
    }
    if (auto list = value->find("contacts"); list != value->end()) contacts += recordsIn(*list);
    if (auto list = value->find("contactsAccounts"); list != value->end()) accounts += recordsIn(*list);
  }
  const std::size_t nodes = contacts * contactCost().nodes + accounts * accountCost().nodes;
  const std::size_t bytes = contacts * contactCost().bytes + accounts * accountCost().bytes;
  if (nodes <= kMaxSettingsElements && bytes <= kMaxSettingsBytes) return std::nullopt;
  return std::to_string(contacts) + " contacts and " + std::to_string(accounts) +
         " contacts accounts, which would write at least " + std::to_string(nodes) + " XML elements and attributes and " +
         std::to_string(bytes) + " bytes of settings, more than " + std::to_string(kMaxSettingsElements) + " or " +
         std::to_string(kMaxSettingsBytes);
}

Config layOver(const Config& stored, const ProvisioningDocument& document) {
  if (document.map) {
    if (auto refusal = addedRecordsRefusal(*document.map)) refuseSettingsDocument(*refusal);
  }
  Config config;
  if (document.format == ProvisioningFormat::xml) {
    config = applyXml(stored, document.text);
  } else {
    config = stored;
    config.fillFromMap(document.map.value_or(Json::object()));
  }
  if (auto refusal = writtenSettingsRefusal(config)) refuseSettingsDocument(*refusal);
  return config;
}

}  // namespace provisioning
