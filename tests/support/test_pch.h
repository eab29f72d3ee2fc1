// The headers (nearly) every test program reads, precompiled once for all
// of them (softphone_add_test(); -DSOFTPHONE_TEST_PCH=OFF turns it off).
// Only headers of the system and of libraries (a project header here would
// rebuild every test with each of its changes), and the declaration of the
// build's assets folder (src/core/softphone_assets_dir.h), which the core's
// users would otherwise get by -include before this header, where GCC no
// longer takes a precompiled one. A test still includes what it uses; this
// list only makes reading it cheap.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib.h>
#include <gtkmm.h>

#include "softphone_assets_dir.h"
