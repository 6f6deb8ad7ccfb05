#pragma once

#include <string>
#include <string_view>

/// Upstream Jellyfin titles travel on the Plex side under "jf_" keys, never digits only, so a
/// key's form tells the two sources apart.
namespace keel::server::jellyfin_source::map {

/// Exactly 32 bytes, each 0-9, a-f or A-F (no dashes, braces or white space).
bool is_guid(std::string_view text) noexcept;

/// "jf_" + the text with ASCII A-Z lowered. The text should have passed `is_guid`.
std::string key(std::string_view guid);

}  // namespace keel::server::jellyfin_source::map
