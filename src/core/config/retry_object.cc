#include "config/retry_object.h"

const FieldTable<RetryObject>& RetryObject::fields() {
  static const FieldTable<RetryObject> table{
      field("type", &RetryObject::type),
      field("interval", &RetryObject::interval),
  };
  return table;
}
