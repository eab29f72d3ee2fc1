#include "config/labeled_phone_number.h"

const FieldTable<LabeledPhoneNumber>& LabeledPhoneNumber::fields() {
  static const FieldTable<LabeledPhoneNumber> table{
      field("number", &LabeledPhoneNumber::number),
      field("type", &LabeledPhoneNumber::type).nullWritesDefault(),
      field("label", &LabeledPhoneNumber::label),
  };
  return table;
}
