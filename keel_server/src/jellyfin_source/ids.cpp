#include "keel/server/jellyfin_source/ids.hpp"

#include <algorithm>

#include "keel/core/ascii.hpp"

namespace keel::server::jellyfin_source::map {

bool is_guid(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), core::ascii::is_hex_digit);
}

std::string key(std::string_view guid) {
  std::string out = "jf_";
  out.reserve(3 + guid.size());
  for (char c : guid) out.push_back(core::ascii::to_lower(c));
  return out;
}

}  // namespace keel::server::jellyfin_source::map
