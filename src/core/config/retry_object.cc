/*
 * Ties the retry type and interval to their document names and stored numbers.
 */
#include "config/retry_object.h"

const FieldTable<RetryObject>& RetryObject::fields() {
  static const FieldTable<RetryObject> table{
      field("type", &RetryObject::type).storedAs(0),
      field("interval", &RetryObject::interval).storedAs(1),
  };
  return table;
}
