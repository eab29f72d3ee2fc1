/*
 * Builds the field tables of four small records, each on first use.
 */
#include "config/legacy_records.h"

// The single field of each of these records bears the number 1, not 0.

const FieldTable<InputType>& InputType::fields() {
  // InputType has no fields at all, so no document key finds an accessor and nothing is stored.
  static const FieldTable<InputType> table{};
  return table;
}

const FieldTable<Parameter>& Parameter::fields() {
  static const FieldTable<Parameter> table{
      field("inputType", &Parameter::inputType).storedAs(1),
  };
  return table;
}

const FieldTable<Template>& Template::fields() {
  static const FieldTable<Template> table{
      field("parameters", &Template::parameters).storedAs(1),
  };
  return table;
}

const FieldTable<FKey>& FKey::fields() {
  static const FieldTable<FKey> table{
      field("values", &FKey::values).storedAs(1),
  };
  return table;
}
