#pragma once
// gzip (RFC 1952) compression of a text, for sharing log files.
#include <cstdint>
#include <string_view>
#include <vector>

namespace logging {

// Throws std::runtime_error when zlib fails.
std::vector<std::uint8_t> gzipCompress(std::string_view data, int level = 6);

}  // namespace logging
