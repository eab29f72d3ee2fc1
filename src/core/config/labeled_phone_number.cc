/*
 * Ties a further number's fields to their names and stored numbers; a null type is written to XML
 * as "other".
 */
#include "config/labeled_phone_number.h"

const FieldTable<LabeledPhoneNumber>& LabeledPhoneNumber::fields() {
  static const FieldTable<LabeledPhoneNumber> table{
      field("number", &LabeledPhoneNumber::number).storedAs(0),
      field("type", &LabeledPhoneNumber::type).nullWritesDefault().storedAs(1),
      field("label", &LabeledPhoneNumber::label).storedAs(2),
  };
  return table;
}
