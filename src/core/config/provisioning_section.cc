#include "config/provisioning_section.h"

const FieldTable<Provisioning>& Provisioning::fields() {
  static const FieldTable<Provisioning> table{
      field("username", &Provisioning::username),
      field("password", &Provisioning::password),
      field("rememberMe", &Provisioning::rememberMe),
  };
  return table;
}
