/*
 * Ties both credentials and the remember choice to their document names and stored numbers 0 to 2.
 */
#include "config/provisioning_section.h"

const FieldTable<Provisioning>& Provisioning::fields() {
  static const FieldTable<Provisioning> table{
      field("username", &Provisioning::username).storedAs(0),
      field("password", &Provisioning::password).storedAs(1),
      field("rememberMe", &Provisioning::rememberMe).storedAs(2),
  };
  return table;
}
