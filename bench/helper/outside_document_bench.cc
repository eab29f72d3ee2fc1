// What a document from outside costs the thread that reads it, from the
// text to a value or a refusal: JSON of wide objects (a PBX or directory
// answer, a settings document), XML with many attributes on one tag (an
// Exchange answer, a settings document through every path) and YAML of wide
// maps and aliases. Each case prints its time, its peak memory and whether
// the document was taken.
//
//   outside_document_bench [case-name-part]
//
// Measured on the shared 8-core machine, library optimised (-O2), before
// the counting passes and the linear JSON builder / after:
//   json 339 objects x 10,000 keys (31 MiB)      24.2 s taken     / 0.1 s refused
//   json 99 objects x 10,000 keys (9 MiB)         7.7 s taken     / 0.3-0.4 s taken
//   json 100,000 objects x 9 keys (6 MiB)         0.21 s taken    / 0.22 s taken
//   settings json 18 x 10,000 keys (1.7 MiB)      1.4 s refused   / 5 ms refused
//   settings yaml 17 x 10,000 keys (1.8 MiB)      1.7 s refused   / 0.6 s refused
// and before / after counting YAML ahead of yaml-cpp's tree (peak memory
// over the program's own, /usr/bin/time on one case; a busy machine):
//   settings yaml 17 x 10,000 keys                1.4 s +143 MB   / 86 ms +0 MB refused
//   settings yaml 190,000 keys (1.9 MiB)          1.5 s +148 MB   / 27 ms +0 MB refused
//   settings yaml 1,000,000 flow levels (1.9 MiB) 1.4 s +246 MB   / 4 ms +0 MB refused
//   exchange answer, 100,000 attributes on a tag  126 s taken     / 2 ms refused
//   xml 500 declared defaults on 100,000 tags     9.2 s taken     / 1 ms refused
//   xml 100 x 500 namespaces, 100,000 prefixed    40 s taken      / <1 ms refused
//   settings xml 40,000 attributes, merge         46 s refused    / 1 ms refused
//   settings xml 600 attributes on the root       applied         / refused
// (YAML: what remains is yaml-cpp's own reading of the text.)
// and before / after counting what aliases stand for and building the value
// from the parser's events (peak memory over the resident memory before the
// case; a machine loaded with 4 fuzzers and other builds):
//   settings yaml 20,000 aliases of a 50 KB text  3.65 s +940 MiB taken   / 6 ms +0 MiB refused
//   settings yaml 49,000 aliases of a 1 MB text   14.7 s +4,141 MiB       / 130 ms +0 MiB refused
//                                                 (std::bad_alloc)
//   settings yaml an alias inside its own list    SIGSEGV (stack)         / 0.1 ms refused
//   settings yaml 17 maps x 10,000 keys           80 ms +2 MiB refused    / 120-190 ms +8 MiB refused
//   (the events up to the refusal are kept: the value is built from them)
// and before / after counting what a document's records write and the
// tokens a YAML flow holds (the figures "before" lay the records over the
// configuration only; storing them, as a run does, took 8-24 s and about a
// gigabyte more):
//   settings yaml flow of 1,000,000 ""           965 ms +77 MiB refused  / 1.6 ms +0 MiB refused
//   settings yaml 49,990 empty contacts, laid over 1.28 s +46 MiB taken  / 78 ms +7 MiB refused
//   settings json 49,990 empty contacts, laid over 789 ms +1 MiB taken   / 6 ms +0 MiB refused
//   settings yaml 2,000 empty contacts, laid over   30 ms taken          / 43 ms taken
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/xml_document.h"
#include "contacts/contact_sources.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "morvane/outside_xml.h"
#include "morvane/xml2map.h"
#include "peak_memory.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/settings_merge.h"
#include "provisioning/written_settings.h"
#include "wide_json.h"

namespace {

// The same under one map, as a settings document must be.
std::string wideSettingsJson(std::size_t objects, std::size_t keys) {
  return "{\"list\":" + wideObjects(objects, keys) + "}";
}

std::string wideYaml(std::size_t maps, std::size_t keys) {
  std::string text;
  for (std::size_t m = 0; m < maps; ++m) {
    text += "m" + std::to_string(m) + ":\n";
    for (std::size_t k = 0; k < keys; ++k) text += "  k" + std::to_string(k) + ": 1\n";
  }
  return text;
}

// One map of `keys` keys, as a document of many small entries is.
std::string manyKeysYaml(std::size_t keys) {
  std::string text;
  for (std::size_t k = 0; k < keys; ++k) text += "k" + std::to_string(k) + ": 1\n";
  return text;
}

// One text of `textBytes` and `aliases` aliases to it: a small document
// that stands for a huge one.
std::string aliasesOfOneText(std::size_t textBytes, std::size_t aliases) {
  std::string text = "t: &t " + std::string(textBytes, 'x') + "\nl:\n";
  for (std::size_t i = 0; i < aliases; ++i) text += "  - *t\n";
  return text;
}

// A value `levels` flow lists deep.
std::string deepFlowYaml(std::size_t levels) {
  return "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

std::string attributes(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text;
}

std::string exchangeAnswer(std::size_t count) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><s:Body><t:Contact" +
         attributes(count) + "><t:ItemId Id=\"id-0\" ChangeKey=\"ck\"/></t:Contact></s:Body></s:Envelope>";
}

std::string settingsXml(std::size_t count) {
  return "<config><identity" + attributes(count) + "><displayName>Taken</displayName></identity></config>";
}

std::string settingsXmlOnTheRoot(std::size_t count) {
  return "<config" + attributes(count) + "><identity><displayName>Taken</displayName></identity></config>";
}

// Defaults for `defaults` attributes of "e", declared in the DOCTYPE, and
// `elements` such elements.
std::string declaredDefaults(std::size_t defaults, std::size_t elements) {
  std::string text = "<!DOCTYPE r [<!ATTLIST e";
  for (std::size_t i = 0; i < defaults; ++i) text += " a" + std::to_string(i) + " CDATA \"v\"";
  text += ">]><r>";
  for (std::size_t i = 0; i < elements; ++i) text += "<e/>";
  return text + "</r>";
}

// `levels` nested elements declaring `perLevel` namespaces each, around
// `elements` elements with a prefix declared at the top.
std::string namespacesInScope(std::size_t levels, std::size_t perLevel, std::size_t elements) {
  std::string text = "<r xmlns:p=\"urn:p\">";
  for (std::size_t l = 0; l < levels; ++l) {
    text += "<n";
    for (std::size_t i = 0; i < perLevel; ++i) text += " xmlns:q" + std::to_string(l) + "_" + std::to_string(i) + "=\"u\"";
    text += ">";
  }
  for (std::size_t i = 0; i < elements; ++i) text += "<p:x/>";
  for (std::size_t l = 0; l < levels; ++l) text += "</n>";
  return text + "</r>";
}

// `count` empty records in a list of `list`, in YAML or JSON.
std::string emptyRecords(const std::string& list, std::size_t count, bool json) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) items += i ? ",{}" : "{}";
  return json ? "{\"" + list + "\": [" + items + "]}" : list + ": [" + items + "]\n";
}

// Read as a settings document and laid over a configuration of defaults, as
// every provisioning run does.
bool laidOver(provisioning::ProvisioningFormat format, const std::string& text) {
  try {
    Config config = provisioning::layOver(Config(), provisioning::readDocument(format, text));
    return !config.contacts.empty() || !config.contactsAccounts.empty();
  } catch (const std::exception&) {
    return false;
  }
}

bool readsAsSettingsYaml(const std::string& text) {
  try {
    return provisioning::readDocument(provisioning::ProvisioningFormat::yaml, text).map.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

struct Case {
  std::string name;
  std::function<bool()> read;  // whether the document was taken
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Refusals are logged; the merge logs whole documents at FINER.
  logging::setWorkerRecordSink([](const logging::LogRecord&) {});
  const std::string json32 = wideObjects(339, 10000);
  const std::string json2 = wideSettingsJson(18, 10000);
  const std::string jsonNarrow = wideObjects(100000, 9);
  const std::string json99 = wideObjects(99, 10000);
  const std::string defaults = declaredDefaults(500, 100000);
  const std::string namespaces = namespacesInScope(100, 500, 100000);
  const std::string yaml2 = wideYaml(17, 10000);
  const std::string yamlKeys = manyKeysYaml(190000);
  const std::string yamlDeep = deepFlowYaml(1000000);
  const std::string yamlAliases = aliasesOfOneText(50'000, 20'000);
  const std::string yamlBigAliases = aliasesOfOneText(1'000'000, 49'000);
  const std::string exchange = exchangeAnswer(100000);
  const std::string settings40k = settingsXml(40000);
  const std::string settings600 = settingsXmlOnTheRoot(600);
  const std::string emptyContactsYaml = emptyRecords("contacts", 49'990, false);
  const std::string emptyContactsJson = emptyRecords("contacts", 49'990, true);
  const std::string someContactsYaml = emptyRecords("contacts", 2'000, false);
  std::string quotedFlow = "l: [";
  for (int i = 0; i < 1'000'000; ++i) quotedFlow += "\"\"";
  std::vector<Case> cases = {
      {"json 339 objects x 10,000 keys (" + std::to_string(json32.size() >> 20) + " MiB)",
       [&] { return helper::tryDecodeJson(json32).has_value(); }},
      {"json 99 objects x 10,000 keys (" + std::to_string(json99.size() >> 20) + " MiB)",
       [&] { return helper::tryDecodeJson(json99).has_value(); }},
      {"json 100,000 objects x 9 keys (" + std::to_string(jsonNarrow.size() >> 20) + " MiB)",
       [&] { return helper::tryDecodeJson(jsonNarrow).has_value(); }},
      {"settings json 18 objects x 10,000 keys (" + std::to_string(json2.size() >> 10) + " KiB)",
       [&] {
         try {
           return provisioning::readDocument(provisioning::ProvisioningFormat::json, json2).map.has_value();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings yaml 17 maps x 10,000 keys (" + std::to_string(yaml2.size() >> 10) + " KiB)",
       [&] {
         try {
           return provisioning::readDocument(provisioning::ProvisioningFormat::yaml, yaml2).map.has_value();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings yaml 190,000 keys (" + std::to_string(yamlKeys.size() >> 10) + " KiB)",
       [&] {
         try {
           return provisioning::readDocument(provisioning::ProvisioningFormat::yaml, yamlKeys).map.has_value();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings yaml 1,000,000 levels deep (" + std::to_string(yamlDeep.size() >> 10) + " KiB)",
       [&] {
         try {
           return provisioning::readDocument(provisioning::ProvisioningFormat::yaml, yamlDeep).map.has_value();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings yaml 20,000 aliases of a 50 KB text (" + std::to_string(yamlAliases.size() >> 10) + " KiB)",
       [&] { return readsAsSettingsYaml(yamlAliases); }},
      {"settings yaml 49,000 aliases of a 1 MB text (" + std::to_string(yamlBigAliases.size() >> 10) + " KiB)",
       [&] { return readsAsSettingsYaml(yamlBigAliases); }},
      {"settings yaml an alias inside its own list (14 bytes)", [] { return readsAsSettingsYaml("loop: &a [*a]\n"); }},
      {"settings yaml flow of 1,000,000 \"\" (" + std::to_string(quotedFlow.size() >> 10) + " KiB)",
       [&] { return readsAsSettingsYaml(quotedFlow); }},
      {"settings yaml 49,990 empty contacts, laid over (" + std::to_string(emptyContactsYaml.size() >> 10) + " KiB)",
       [&] { return laidOver(provisioning::ProvisioningFormat::yaml, emptyContactsYaml); }},
      {"settings json 49,990 empty contacts, laid over (" + std::to_string(emptyContactsJson.size() >> 10) + " KiB)",
       [&] { return laidOver(provisioning::ProvisioningFormat::json, emptyContactsJson); }},
      {"settings yaml 2,000 empty contacts, laid over", [&] {
         return laidOver(provisioning::ProvisioningFormat::yaml, someContactsYaml);
       }},
      {"exchange answer 100,000 attributes on one tag (" + std::to_string(exchange.size() >> 10) + " KiB)",
       [&] { return !contacts::EwsContact::listFromXml(exchange, "https://ews.example/", "Basic x").empty(); }},
      {"xml 500 declared defaults on 100,000 tags (" + std::to_string(defaults.size() >> 10) + " KiB)",
       [&] { return morvane::parseOutsideXml(defaults, morvane::BlankText::keep) != nullptr; }},
      {"xml 100 levels x 500 namespaces, 100,000 prefixed tags (" + std::to_string(namespaces.size() >> 10) +
           " KiB)",
       [&] { return morvane::parseOutsideXml(namespaces, morvane::BlankText::keep) != nullptr; }},
      {"settings xml 40,000 attributes, document", [&] {
         try {
           return provisioning::readDocument(provisioning::ProvisioningFormat::xml, settings40k).map.has_value();
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings xml 40,000 attributes, merge", [&] {
         try {
           return applyXml(Config(), settings40k).identity.displayName == "Taken";
         } catch (const std::exception&) {
           return false;
         }
       }},
      {"settings xml 600 attributes on the root, merge", [&] {
         try {
           return applyXml(Config(), settings600).identity.displayName == "Taken";
         } catch (const std::exception&) {
           return false;
         }
       }},
  };
  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    resetPeakMemory();
    const std::size_t residentKb = residentMemoryKb();
    const auto start = std::chrono::steady_clock::now();
    const bool taken = c.read();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const std::size_t peakKb = peakMemoryKb();
    std::printf("%-60s %10.1f ms %+7ld MiB  %s\n", c.name.c_str(), took.count(),
                (static_cast<long>(peakKb) - static_cast<long>(residentKb)) / 1024, taken ? "taken" : "refused");
    std::fflush(stdout);
  }
  return 0;
}
