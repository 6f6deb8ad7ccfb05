#pragma once

// The bytes of one gzip member, for checking compressed answers; empty when they are no gzip.

#include <zlib.h>

#include <string>
#include <string_view>

namespace keel::server::testing {

inline std::string gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::size_t had = out.size();
    out.resize(had + (1 << 16));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = 1 << 16;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + (1 << 16) - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace keel::server::testing
