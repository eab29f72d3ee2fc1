/*
 * Ties each option to its name and stored number in a table built on the first call and shared
 * afterwards.
 */
#include "config/telephony.h"

const FieldTable<Telephony>& Telephony::fields() {
  static const FieldTable<Telephony> table{
      field("signalCallWaiting", &Telephony::signalCallWaiting).storedAs(0),
      field("callAnonymous", &Telephony::callAnonymous).storedAs(1),
      field("dialWithoutCheck", &Telephony::dialWithoutCheck).storedAs(2),
      field("ringThroughApp", &Telephony::ringThroughApp).storedAs(3),
  };
  return table;
}
