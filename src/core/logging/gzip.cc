/*
 * Compresses a text in memory to gzip with zlib's streaming deflate: the outer loop hands in the
 * input piece by piece, the inner loop empties a fixed buffer into the result.
 */
#include "logging/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace logging {

std::vector<std::uint8_t> gzipCompress(std::string_view data, int level) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[64 * 1024];
  std::size_t offset = 0;
  int rc = Z_OK;
  // Fed in pieces: zlib counts in 32 bits and a log file may be larger.
  do {
    std::size_t piece = std::min<std::size_t>(data.size() - offset, 1u << 30);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    stream.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Only the last piece carries Z_FINISH, which ends the stream: 2.5 GiB go in as 1, 1 and 0.5
    // GiB. Empty input still makes one pass and gives a valid gzip of nothing.
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full chunk may mean that more output is waiting, so deflate runs again until it leaves
    // room.
    do {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        throw std::runtime_error("gzip compression failed");
      }
      out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    } while (stream.avail_out == 0);
  } while (offset < data.size());
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

}  // namespace logging
