/*
 * Ties the typing-indication option to its document name and stored number.
 */
#include "config/messaging.h"

const FieldTable<Messaging>& Messaging::fields() {
  static const FieldTable<Messaging> table{
      field("sendTypingIndication", &Messaging::sendTypingIndication).storedAs(0),
  };
  return table;
}
