#pragma once
// The bound on the groups a directory's answer may bring (Graph categories,
// Google contact groups): each becomes an entry of the account's group menu,
// built in one turn of the GTK thread. No real directory has this many; the
// rest is left out with a log line.
#include <cstddef>

namespace contacts {

inline constexpr std::size_t kMaxDirectoryGroups = 500;

}  // namespace contacts
