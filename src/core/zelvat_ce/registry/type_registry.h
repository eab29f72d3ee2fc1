#pragma once
// Maps the type ids that stand in box files to adapters. Engine adapters use
// internal ids; the application's ids are shifted past them so that most
// fit one byte (see calculateTypeId).
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "zelvat_ce/registry/type_adapter.h"

namespace zelvat {

struct ResolvedAdapter {
  std::shared_ptr<const TypeAdapter> adapter;
  int typeId = 0;  // the id written to files
};

class TypeRegistry {
 public:
  virtual ~TypeRegistry() = default;
  virtual const ResolvedAdapter* findAdapterForValue(const Value& value) const = 0;
  virtual const ResolvedAdapter* findAdapterForTypeId(int typeId) const = 0;
};

class TypeRegistryImpl : public TypeRegistry {
 public:
  static constexpr int maxTypeId = 255;
  static constexpr int maxExtendedTypeId = 65535;
  static constexpr int maxExtendedExternalTypeId = maxExtendedTypeId - 96;

  void registerAdapter(std::shared_ptr<const TypeAdapter> adapter, bool internal = false);
  const ResolvedAdapter* findAdapterForValue(const Value& value) const override;
  const ResolvedAdapter* findAdapterForTypeId(int typeId) const override;
  const ResolvedAdapter* findAdapterForType(std::type_index type) const;

  static int calculateTypeId(int typeId, bool internal);
  static bool isInternalTypeId(int typeId);

  // The date-time (with and without zone), big integer and duration adapters.
  void registerDefaultAdapters();
  void resetAdapters();

 private:
  std::vector<ResolvedAdapter> adapters_;  // registration order
  std::unordered_map<int, size_t> byId_;
};

// Holds nothing; the key scan of lazy boxes never decodes a value.
class NullTypeRegistry : public TypeRegistry {
 public:
  const ResolvedAdapter* findAdapterForValue(const Value&) const override { return nullptr; }
  const ResolvedAdapter* findAdapterForTypeId(int) const override;
};

}  // namespace zelvat
