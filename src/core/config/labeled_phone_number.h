#pragma once
// A further number of a local contact, or digits appended to its main number.
#include "config/stored_type.h"
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "config/section.h"

enum class PhoneNumberType { mobile, work, home, fax, other, door, suffix };

template <>
struct EnumInfo<PhoneNumberType> {
  static constexpr std::string_view typeName = "PhoneNumberType";
  static constexpr std::array<std::string_view, 7> names{"mobile", "work", "home", "fax", "other", "door", "suffix"};
};

class LabeledPhoneNumber : public Section<LabeledPhoneNumber> {
 public:
  static constexpr const char* kInnerMapName = "labeledPhoneNumber";
  static const FieldTable<LabeledPhoneNumber>& fields();

  std::optional<std::string> number;  // for suffix: the digits to append
  std::optional<PhoneNumberType> type = PhoneNumberType::other;
  std::optional<std::string> label = "";  // counts for type other
};

// Stored type ids (fixed forever).
STORED_TYPE(PhoneNumberType, 19)
STORED_TYPE(LabeledPhoneNumber, 35)
