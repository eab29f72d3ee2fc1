#pragma once
// Config: the whole configuration as one object (the six single sections
// and the two uuid maps), the unit of provisioning, settings import and
// export. `sound` and `syncContacts` live only in the box and are never part
// of it.
//
//   Config config = co_await Config::fromMemory();   // from the config box
//   std::string xml = config.getXmlText();            // settings XML
//   Config copy;                                      // all defaults
//   copy.fillFromMap(*morvane::Xml2Map(xml).transform());
//
// Documents (settings XML converted to a map, JSON, YAML) of this shape are
// read by fillFromMap; toMap() gives the same shape for JSON and YAML.
#include <array>
#include <optional>
#include <string>

#include "config/cfg_cat.h"
#include "config/contacts_account.h"
#include "config/fill_from_map.h"
#include "config/general_settings.h"
#include "config/identity.h"
#include "config/local_contact.h"
#include "config/messaging.h"
#include "config/provisioning_section.h"
#include "config/pui_settings.h"
#include "config/config_value.h"
#include "config/telephony.h"
#include "config/xml_document.h"
#include "runtime/task.h"

class Config : public FillFromMap {
 public:
  static constexpr const char* kInnerMapName = "config";
  // The single sections in the order they are read, stored and written.
  static constexpr std::array<CfgCat, 6> kSimpleCats{CfgCat::identity,        CfgCat::userInterface,
                                                     CfgCat::provisioning,    CfgCat::telephony,
                                                     CfgCat::generalSettings, CfgCat::messaging};

  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
  static Config empty() { return Config(); }

  Identity identity;
  ContactsAccountMap contactsAccounts;
  PuiSettings userInterface;
  Provisioning provisioning;
  Telephony telephony;
  GeneralSettings generalSettings;
  Messaging messaging;
  LocalContactMap contacts;

  std::string innerMapName() const override { return kInnerMapName; }

  // A new Config filled from the config box; only defaults without a box.
  static rt::Task<Config> fromMemory();
  // Fills this Config from the config box; false when there is none.
  rt::Task<bool> fillFromZelvat();
  // Replaces one section (or map) by `value`, which must be of its type
  // (sound and syncContacts are checked and not kept); ConfigFormatError else.
  void set(CfgCat cat, const ConfigValue& value);
  // The stored value of one section, its default when nothing is stored,
  // none when the box is unavailable. Map sections come as StoredMap.
  static rt::Task<std::optional<ConfigValue>> getSectionOrDefault(CfgCat cat);
  // The default value of a section: a new default section or an empty StoredMap.
  static ConfigValue sectionDefault(CfgCat cat);

  // The settings XML tree, document and text (indented when `pretty`).
  XmlElement xmlTree() const;
  XmlDoc getXml() const;
  std::string getXmlText(bool pretty = true) const;

  // The document shape: sections as maps, accounts and contacts as lists.
  Json toMap() const override;
  std::string toJsonText() const;
  std::string toYamlText() const;

  bool equals(const FillFromMap& other) const override;
  friend bool operator==(const Config& a, const Config& b) { return a.equals(b); }

 protected:
  void addKeyValue(const std::string& name, const Json& value) override;

 private:
  FillFromMap* simpleSection(const std::string& name);
};
