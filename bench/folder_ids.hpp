#pragma once

// Folder title ids for the Jellyfin benches.

#include <cstdint>
#include <cstdio>
#include <string>

#include "keel/server/jellyfin/dto/ids.hpp"

namespace bench {

// The 16 base32 characters of title n, as the folder ids carry them.
inline std::string hash16(std::uint64_t n) {
  char digits[25];
  std::snprintf(digits, sizeof digits, "%024llx", static_cast<unsigned long long>(n + 1));
  return keel::server::jellyfin::folders::parse_number(digits)->substr(2);
}

}  // namespace bench
