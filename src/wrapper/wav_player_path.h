#pragma once
// mediastreamer's audio file player (the null device's play file) takes only
// names ending in ".wav", which a memory file's path under /proc/self/fd
// lacks. The name made here has that ending, and the player's opens of such
// names are redirected to the memory file (redirects/redirected_calls.h).
#include <string>

#include "memory_file.h"

namespace pjw {

// The name to hand the player; empty when the redirect could not be made.
std::string wavPlayerPath(const MemoryFile& file);

}  // namespace pjw
