#pragma once
// A directory account's contacts kept for use without the directory. The
// section "syncContacts" itself is a map account uuid -> list of texts; this
// record only exists for the store and documents.
#include "config/stored_type.h"
#include <string>
#include <vector>

#include "config/section.h"

class SyncContacts : public Section<SyncContacts> {
 public:
  static constexpr const char* kInnerMapName = "syncContacts";
  static const FieldTable<SyncContacts>& fields();

  std::string accid;
  std::vector<std::string> contactStr;  // one JSON text per contact
};

// Stored type ids (fixed forever).
STORED_TYPE(SyncContacts, 34)
