#pragma once
// Records that earlier versions kept in the "config" box. Nothing makes
// them any more; their adapters stay registered so that stored values of
// these types remain readable (and are skipped where they are not used).
#include <optional>
#include <string>

#include "config/ordered_map.h"
#include "config/section.h"
#include "config/stored_type.h"

// Has no fields; stored as its field count 0 alone.
class InputType : public Section<InputType> {
 public:
  static constexpr const char* kInnerMapName = "inputType";
  static const FieldTable<InputType>& fields();
};

class Parameter : public Section<Parameter> {
 public:
  static constexpr const char* kInnerMapName = "parameter";
  static const FieldTable<Parameter>& fields();

  InputType inputType;
};

class Template : public Section<Template> {
 public:
  static constexpr const char* kInnerMapName = "template";
  static const FieldTable<Template>& fields();

  std::optional<OrderedMap<Parameter>> parameters;
};

class FKey : public Section<FKey> {
 public:
  static constexpr const char* kInnerMapName = "fKey";
  static const FieldTable<FKey>& fields();

  std::optional<OrderedMap<std::string>> values;
};

// Stored type ids (fixed forever).
STORED_TYPE(Template, 12)
STORED_TYPE(FKey, 13)
STORED_TYPE(InputType, 14)
STORED_TYPE(Parameter, 15)
