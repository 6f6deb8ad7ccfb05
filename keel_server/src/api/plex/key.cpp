#include "keel/server/api/plex/key.hpp"

#include "keel/server/jellyfin_source/ids.hpp"

namespace keel::server::api::plex {

bool is_valid_key(std::string_view key) noexcept {
  if (key.starts_with("jf_")) return jellyfin_source::map::is_guid(key.substr(3));
  return !key.empty() && key.size() <= 20 &&
         key.find_first_not_of("0123456789") == std::string_view::npos;
}

tl::expected<std::string, ApiError> valid_key(std::string_view key) {
  if (!is_valid_key(key))
    return tl::make_unexpected(ApiError(ErrorCode::BadRequest, "malformed Plex id"));
  return std::string(key);
}

}  // namespace keel::server::api::plex
