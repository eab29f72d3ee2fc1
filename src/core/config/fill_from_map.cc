/*
 * Walks a decoded document and hands each value to the section's field of that name. fillFromMap
 * settles the shape and unwraps the section's own key, fillFromInnerMap goes through the entries,
 * and addKeyValue picks the accessor that stores. Nothing is reset first, so fields the document
 * doesn't name keep their values.
 */
#include "config/fill_from_map.h"

#include "config/config_error.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("config");
}

const FieldAccessor* FieldAccessors::find(std::string_view name) const {
  for (const auto& accessor : list_) {
    if (accessor.name() == name) return &accessor;
  }
  return nullptr;
}

FieldAccessors FillFromMap::getFieldAccessors() { return {}; }

void FillFromMap::fillFromMap(const Json& data) {
  if (data.is_null()) return;
  if (data.is_array()) {
    kLog.info("Duplicate '" + innerMapName() + "' entries merged");
    for (const auto& element : data) fillFromMap(element);
    return;
  }
  if (!data.is_object()) {
    throw ConfigFormatError("'" + innerMapName() + "' must be a map, got " + std::string(data.type_name()));
  }
  // Once this key is found only its value is read; keys beside it are dropped without a message.
  auto inner = data.find(innerMapName());
  if (inner == data.end()) {
    fillFromInnerMap(data);
    return;
  }
  // {"identity": {...}} fills an identity like {...}; repeated elements of an
  // XML document arrive as a list under that key and are merged.
  if (inner->is_array()) {
    fillFromMap(*inner);
  } else if (inner->is_object() || inner->is_null()) {
    fillFromInnerMap(*inner);
  } else {
    throw ConfigFormatError("'" + innerMapName() + "' must be a map, got " + std::string(inner->type_name()));
  }
}

void FillFromMap::fillFromInnerMap(const Json& map) {
  if (map.is_null()) return;
  for (auto it = map.begin(); it != map.end(); ++it) addKeyValue(it.key(), it.value());
}

void FillFromMap::addKeyValue(const std::string& name, const Json& value) {
  // Held in a local because find returns a pointer into its list, which must outlive the consume
  // call.
  const FieldAccessors accessors = getFieldAccessors();
  if (const FieldAccessor* accessor = accessors.find(name)) {
    accessor->consume(name, value);
    return;
  }
  // A lone "@" fails the size test; "@id" is looked up as "id" and ignored unless that field is an
  // attribute.
  if (name.size() > 1 && name.front() == '@') {
    const std::string rest = name.substr(1);
    const FieldAccessor* accessor = accessors.find(rest);
    if (accessor && accessor->isAttribute()) accessor->consume(rest, value);
  }
}

Json FillFromMap::toMap() const { return Json::object(); }

bool FillFromMap::equals(const FillFromMap& other) const {
  // Without fields of its own a section equals every other one.
  (void)other;
  return true;
}
