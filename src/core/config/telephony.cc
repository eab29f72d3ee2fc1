#include "config/telephony.h"

const FieldTable<Telephony>& Telephony::fields() {
  static const FieldTable<Telephony> table{
      field("signalCallWaiting", &Telephony::signalCallWaiting),
      field("callAnonymous", &Telephony::callAnonymous),
      field("dialWithoutCheck", &Telephony::dialWithoutCheck),
      field("ringThroughApp", &Telephony::ringThroughApp),
  };
  return table;
}
