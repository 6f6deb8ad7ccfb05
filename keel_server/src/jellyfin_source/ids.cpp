#include "keel/server/jellyfin_source/ids.hpp"

#include <algorithm>

namespace keel::server::jellyfin_source::map {

bool is_guid(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string key(std::string_view guid) {
  std::string out = "jf_";
  out.reserve(3 + guid.size());
  for (char c : guid) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return out;
}

}  // namespace keel::server::jellyfin_source::map
