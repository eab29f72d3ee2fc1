#include "config/uuid_gen.h"

#include <uuid/uuid.h>

namespace {

std::string unparse(const uuid_t id) {
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

std::string newTimeUuid() {
  uuid_t id;
  // Falls back to a random node and clock sequence when uuidd is not there;
  // uniqueness still holds within the process.
  uuid_generate_time(id);
  return unparse(id);
}

std::string newRandomUuid() {
  uuid_t id;
  uuid_generate_random(id);
  return unparse(id);
}
