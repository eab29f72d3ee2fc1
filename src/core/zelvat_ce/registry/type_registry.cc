/*
 * Keeps adapters in registration order and finds them by value, by C++ type or by the id written
 * to files. Registration first shifts the adapter's own id into its internal or external range,
 * then stores the entry in adapters_ and its index in byId_. Returned pointers point into
 * adapters_, so a later registration or reset can invalidate them.
 */
#include "zelvat_ce/registry/type_registry.h"

#include "zelvat_ce/adapters/builtin_adapters.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

// The four ranges interleave without overlap: internal 0-31 stay and 32-95 become 256-319, while
// external 0-223 become 32-255 and 224 upwards starts at 320. Internal ids are not checked, so the
// caller must keep them within 0-95.
int TypeRegistryImpl::calculateTypeId(int typeId, bool internal) {
  if (internal) return typeId < 32 ? typeId : typeId + 224;
  if (typeId < 0 || typeId > maxExtendedExternalTypeId)
    throw ZelvatError("TypeId " + std::to_string(typeId) + " not allowed. Type ids must be in the range 0 <= typeId <= " +
                      std::to_string(maxExtendedExternalTypeId) + ".");
  return typeId <= 223 ? typeId + 32 : typeId + 96;
}

// Expects an id already shifted by calculateTypeId, not the adapter's own id.
bool TypeRegistryImpl::isInternalTypeId(int typeId) {
  return (typeId >= 0 && typeId <= 31) || (typeId >= 256 && typeId <= 319);
}

void TypeRegistryImpl::registerAdapter(std::shared_ptr<const TypeAdapter> adapter, bool internal) {
  if (adapter->handledType() == std::type_index(typeid(CustomValue))) {
    Logger::w(
        "Registering type adapters for dynamic type must be avoided, otherwise all the write requests to Zelvat will "
        "be handled by given adapter. Please explicitly provide adapter type on registerAdapter method to avoid this "
        "kind of issues. For example if you want to register MyTypeAdapter for MyType class you can call like this: "
        "registerAdapter<MyType>(MyTypeAdapter())");
  }
  int resolved = calculateTypeId(adapter->typeId(), internal);
  if (!internal) {
    if (byId_.count(resolved))
      throw ZelvatError("There is already a TypeAdapter for typeId " + std::to_string(adapter->typeId()) + ".");
    // A second adapter for the same type only draws a warning and is still added: values of
    // exactly that type go to the earlier one, but the new one can be found by its id.
    if (const auto* earlier = findAdapterForType(adapter->handledType());
        earlier && earlier->adapter->typeId() != adapter->typeId()) {
      std::string a = adapter->name() + " (typeId " + std::to_string(adapter->typeId()) + ")";
      std::string b = earlier->adapter->name() + " (typeId " + std::to_string(earlier->adapter->typeId()) + ")";
      Logger::w("WARNING: You are trying to register " + a + " for type " + adapter->handledTypeName() +
                " but there is already a TypeAdapter for this type: " + b + ". Note that " + a +
                " will have no effect as " + b +
                " takes precedence. If you want to override the existing adapter, set override: true.");
    }
  }
  ResolvedAdapter entry{std::move(adapter), resolved};
  // Only an internal registration can find its id taken here, as an external one has thrown above.
  // It replaces the entry in place, which keeps its position and the indices in byId_ valid.
  if (auto it = byId_.find(resolved); it != byId_.end()) {
    adapters_[it->second] = std::move(entry);
  } else {
    byId_[resolved] = adapters_.size();
    adapters_.push_back(std::move(entry));
  }
}

// An exact match anywhere in the list beats a derived one. Among derived matches the first
// registered wins, so register an adapter for a subclass before the one for its base.
const ResolvedAdapter* TypeRegistryImpl::findAdapterForValue(const Value& value) const {
  if (value.kind() != Value::Kind::object) return nullptr;
  const CustomValue& v = *value.asObject();
  const ResolvedAdapter* derived = nullptr;
  for (const auto& entry : adapters_) {
    if (entry.adapter->handlesExactly(v)) return &entry;
    if (!derived && entry.adapter->handlesDerived(v)) derived = &entry;
  }
  return derived;
}

const ResolvedAdapter* TypeRegistryImpl::findAdapterForTypeId(int typeId) const {
  auto it = byId_.find(typeId);
  return it == byId_.end() ? nullptr : &adapters_[it->second];
}

const ResolvedAdapter* TypeRegistryImpl::findAdapterForType(std::type_index type) const {
  for (const auto& entry : adapters_)
    if (entry.adapter->handledType() == type) return &entry;
  return nullptr;
}

// Registered as internal, so a repeated call replaces these entries instead of throwing.
void TypeRegistryImpl::registerDefaultAdapters() {
  registerAdapter(std::make_shared<DateTimeWithTimezoneAdapter>(), true);
  registerAdapter(std::make_shared<DateTimeAdapter>(), true);
  registerAdapter(std::make_shared<BigIntAdapter>(), true);
  registerAdapter(std::make_shared<DurationAdapter>(), true);
}

void TypeRegistryImpl::resetAdapters() {
  adapters_.clear();
  byId_.clear();
}

// Throws rather than returning null, so an attempt to decode a value cannot pass for an unknown
// id.
const ResolvedAdapter* NullTypeRegistry::findAdapterForTypeId(int) const {
  throw UnsupportedError("UnimplementedError: the null type registry holds no adapters");
}

}  // namespace zelvat
