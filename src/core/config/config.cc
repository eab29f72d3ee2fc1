/*
 * Gathers the configuration sections in one object and writes them out as XML, JSON or YAML. They
 * come in by two ways: typed values from the config box pass through set() or castMap, while the
 * untyped entries of a settings document go one by one through addKeyValue(), which fills the
 * members from JSON. YAML is produced from the same map as JSON; the XML tree is built separately
 * and alone carries the version.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <functional>

#include "config/cfg_tools.h"
#include "config/config_box.h"
#include "config/config_error.h"
#include "config/field_readers.h"
#include "config/sound.h"
#include "config/uuid_gen.h"
#include "helper/version_helper.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("config");

// The stored type must match S exactly; an empty value fails as well. The result refers into
// `value`, so copy it before `value` goes away, as set() does by assigning it.
template <class S>
const S& expect(const ConfigValue& value, CfgCat cat) {
  const S* section = std::any_cast<S>(&value);
  if (!section) {
    throw ConfigFormatError(enumLogText(cat) + " wants " + S::kInnerMapName + ", got " + storedTypeName(value));
  }
  return *section;
}

// Takes a typed map as it is, or the untyped form the box gives back. In the untyped form castMap
// leaves out entries of the wrong type, so one bad entry does not throw; a value that is no map,
// or is empty, does.
template <class V>
OrderedMap<V> expectMap(const ConfigValue& value, CfgCat cat) {
  if (const auto* typed = std::any_cast<OrderedMap<V>>(&value)) return *typed;
  if (std::any_cast<StoredMap>(&value)) return CfgTools::castMap<std::string, V>(value);
  throw ConfigFormatError(enumLogText(cat) + " wants a map, got " + storedTypeName(value));
}

// One entry of a uuid map: a new default section filled from `data`, put
// under its uuid (a new random one when it has none), replacing any entry
// with that key.
template <class S>
void addSingleMapEntry(const Json& data, OrderedMap<S>& map) {
  S section;
  section.fillFromMap(data);
  std::string key = section.uuid.empty() ? newRandomUuid() : section.uuid;
  map.set(key, std::move(section));
}

// A list of entries, or a map with one entry holding one entry or a list
// (the XML form); any other map adds nothing.
template <class S>
void populateMap(const Json& data, OrderedMap<S>& map) {
  if (data.is_object()) {
    if (data.size() != 1) return;
    // The key around the entries is not checked: {"x": {...}} adds one entry, {"x": [{...},
    // {...}]} adds two, and a text or null inside adds none.
    const Json& inner = data.begin().value();
    if (inner.is_object()) {
      addSingleMapEntry(inner, map);
    } else if (inner.is_array()) {
      for (const auto& item : inner) addSingleMapEntry(item, map);
    }
  } else if (data.is_array()) {
    for (const auto& item : data) addSingleMapEntry(item, map);
  }
}

// Writes one value and calls itself for nested ones. Each Begin needs its matching End on the same
// emitter, or the document is left incomplete.
void yamlNode(const Json& value, YAML::Emitter& out) {
  switch (value.type()) {
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out << YAML::Key << YAML::DoubleQuoted << it.key() << YAML::Value;
        yamlNode(it.value(), out);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : value) yamlNode(item, out);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string:
      // Quoted, so that texts like "0049" or "true" stay texts.
      out << YAML::DoubleQuoted << value.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out << value.get<bool>();
      break;
    case Json::value_t::null:
      out << YAML::Null;
      break;
    case Json::value_t::number_integer:
      out << value.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64 maximum fit only here.
      out << value.get<std::uint64_t>();
      break;
    default:
      // Floating-point numbers end up here and keep their JSON spelling, such as 0.5.
      out << value.dump();
      break;
  }
}
}  // namespace

// The success flag of fillFromZelvat() is dropped: without a box the caller receives a Config of
// defaults and no error.
rt::Task<Config> Config::fromMemory() {
  Config config;
  auto filled = config.fillFromZelvat();
  co_await filled;
  co_return config;
}

rt::Task<bool> Config::fillFromZelvat() {
  auto boxTask = currentConfigBox();
  std::shared_ptr<ConfigBox> box = co_await boxTask;
  if (!box) {
    kLog.warning("fromMemory failed, box was null");
    co_return false;
  }
  for (CfgCat cat : kSimpleCats) {
    // A section missing from the box leaves the member as it was. One of the wrong type throws
    // from set(), with the sections before it already filled.
    auto get = box->get(enumName(cat));
    std::optional<ConfigValue> value = co_await get;
    if (value) set(cat, *value);
  }
  {
    auto get = box->get("contactsAccounts");
    std::optional<ConfigValue> value = co_await get;
    // castMap is used directly instead of set(): a stored value that is no map is logged and gives
    // an empty map, where set() would throw.
    if (value) contactsAccounts = CfgTools::castMap<std::string, ContactsAccount>(*value);
  }
  {
    auto get = box->get("contacts");
    std::optional<ConfigValue> value = co_await get;
    if (value) contacts = CfgTools::castMap<std::string, LocalContact>(*value);
  }
  co_return true;
}

void Config::set(CfgCat cat, const ConfigValue& value) {
  switch (cat) {
    case CfgCat::identity: identity = expect<Identity>(value, cat); break;
    case CfgCat::userInterface: userInterface = expect<PuiSettings>(value, cat); break;
    case CfgCat::provisioning: provisioning = expect<Provisioning>(value, cat); break;
    case CfgCat::telephony: telephony = expect<Telephony>(value, cat); break;
    case CfgCat::generalSettings: generalSettings = expect<GeneralSettings>(value, cat); break;
    case CfgCat::messaging: messaging = expect<Messaging>(value, cat); break;
    case CfgCat::contactsAccounts: contactsAccounts = expectMap<ContactsAccount>(value, cat); break;
    case CfgCat::contacts: contacts = expectMap<LocalContact>(value, cat); break;
    // A type check only: the result is dropped, as sound lives in the box and not in the settings
    // file.
    case CfgCat::sound: expect<Sound>(value, cat); break;
    case CfgCat::syncContacts:
      // Also just a check, but an empty value is accepted here, unlike for the other two maps.
      if (value.has_value()) expectMap<std::vector<std::string>>(value, cat);
      break;
  }
}

ConfigValue Config::sectionDefault(CfgCat cat) {
  switch (cat) {
    case CfgCat::identity: return Identity();
    case CfgCat::userInterface: return PuiSettings();
    case CfgCat::provisioning: return Provisioning();
    case CfgCat::sound: return Sound();
    case CfgCat::telephony: return Telephony();
    case CfgCat::messaging: return Messaging();
    case CfgCat::generalSettings: return GeneralSettings();
    case CfgCat::contactsAccounts:
    case CfgCat::contacts:
    // Untyped like the maps read from the box, so a caller can pass either to castMap.
    case CfgCat::syncContacts: return StoredMap();
  }
  return {};
}

// None means that there is no box. A section that was never stored gives its default instead, so
// callers can tell the two apart.
rt::Task<std::optional<ConfigValue>> Config::getSectionOrDefault(CfgCat cat) {
  auto boxTask = currentConfigBox();
  std::shared_ptr<ConfigBox> box = co_await boxTask;
  if (!box) {
    if (configBoxAwaitsUser()) {
      kLog.fine("getSectionOrDefault: no box yet, the keyring has not answered");
    } else {
      kLog.warning("getSectionOrDefault failed, box was null");
    }
    co_return std::nullopt;
  }
  auto get = box->get(enumName(cat));
  std::optional<ConfigValue> value = co_await get;
  if (!value) co_return sectionDefault(cat);
  co_return value;
}

// Matches on the section's own map name. The pointer leads into this Config, so filling through it
// changes the member in place; an unknown name gives null, and addKeyValue() then ignores the
// entry.
FillFromMap* Config::simpleSection(const std::string& name) {
  FillFromMap* sections[] = {&identity, &userInterface, &provisioning, &telephony, &generalSettings, &messaging};
  for (FillFromMap* section : sections) {
    if (section->innerMapName() == name) return section;
  }
  return nullptr;
}

void Config::addKeyValue(const std::string& name, const Json& value) {
  // The version read is not kept; xmlTree() asks getVersion() when writing.
  if (name == "version" || name == "@version") return;
  if (name == "identities") {
    // Only the first entry counts; it starts from defaults.
    std::vector<Json> items = cfgread::fixListsFromXml(value);
    // An empty list leaves the present identity untouched.
    if (items.empty()) return;
    Identity first;
    first.fillFromMap(items.front());
    identity = std::move(first);
    return;
  }
  if (name == "contactsAccounts") {
    // Adds to the entries already there: a second call with other uuids extends the map, and one
    // with a known uuid replaces that entry.
    populateMap(value, contactsAccounts);
    return;
  }
  if (name == "contacts") {
    populateMap(value, contacts);
    return;
  }
  if (FillFromMap* section = simpleSection(name)) section->fillFromMap(value);
}

XmlElement Config::xmlTree() const {
  XmlElement root;
  root.name = kInnerMapName;
  root.attributes.emplace_back("version", getVersion());
  root.children.push_back(sectionXml(Identity::kInnerMapName, identity));
  root.children.push_back(sectionXml(PuiSettings::kInnerMapName, userInterface));
  root.children.push_back(sectionXml(Provisioning::kInnerMapName, provisioning));
  root.children.push_back(sectionXml(Telephony::kInnerMapName, telephony));
  root.children.push_back(sectionXml(GeneralSettings::kInnerMapName, generalSettings));
  root.children.push_back(sectionXml(Messaging::kInnerMapName, messaging));
  XmlElement accounts;
  accounts.name = "contactsAccounts";
  // The map key itself is not written; when the entries are read again, addSingleMapEntry() takes
  // it from each entry's uuid.
  for (const auto& [key, account] : contactsAccounts) {
    accounts.children.push_back(sectionXml(ContactsAccount::kInnerMapName, account));
  }
  root.children.push_back(std::move(accounts));
  XmlElement localContacts;
  localContacts.name = "contacts";
  for (const auto& [key, contact] : contacts) {
    localContacts.children.push_back(sectionXml(LocalContact::kInnerMapName, contact));
  }
  root.children.push_back(std::move(localContacts));
  return root;
}

XmlDoc Config::getXml() const { return buildXmlDocument(xmlTree()); }

std::string Config::getXmlText(bool pretty) const {
  XmlDoc doc = getXml();
  return xmlDocumentText(doc.get(), pretty);
}

Json Config::toMap() const {
  Json map = Json::object();
  map["identity"] = identity.toMap();
  map["userInterface"] = userInterface.toMap();
  map["provisioning"] = provisioning.toMap();
  map["telephony"] = telephony.toMap();
  map["generalSettings"] = generalSettings.toMap();
  map["messaging"] = messaging.toMap();
  // The maps become lists without their keys, the array form that populateMap() accepts.
  Json accounts = Json::array();
  for (const auto& [key, account] : contactsAccounts) accounts.push_back(account.toMap());
  map["contactsAccounts"] = std::move(accounts);
  Json localContacts = Json::array();
  for (const auto& [key, contact] : contacts) localContacts.push_back(contact.toMap());
  map["contacts"] = std::move(localContacts);
  return map;
}

std::string Config::toJsonText() const { return toMap().dump(2); }

std::string Config::toYamlText() const {
  YAML::Emitter out;
  // Leaves letters such as umlauts readable instead of escaping them.
  out.SetOutputCharset(YAML::EmitNonAscii);
  yamlNode(toMap(), out);
  return std::string(out.c_str()) + "\n";
}

// Compares section by section; an object that is no Config is unequal.
bool Config::equals(const FillFromMap& other) const {
  const Config* that = dynamic_cast<const Config*>(&other);
  if (!that) return false;
  if (this == that) return true;
  auto sameMap = [](const auto& a, const auto& b) {
    // Order does not matter. Keys are unique, so equal sizes plus every key of `a` found in `b`
    // mean the same key set: {x, y} equals {y, x} if the values agree, while {x, y} against {x, z}
    // fails at y.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const auto* theirs = b.find(key);
      if (!theirs || !value.equals(*theirs)) return false;
    }
    return true;
  };
  return identity.equals(that->identity) && userInterface.equals(that->userInterface) &&
         provisioning.equals(that->provisioning) && telephony.equals(that->telephony) &&
         generalSettings.equals(that->generalSettings) && messaging.equals(that->messaging) &&
         sameMap(contactsAccounts, that->contactsAccounts) && sameMap(contacts, that->contacts);
}
