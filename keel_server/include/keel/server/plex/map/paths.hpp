#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/safe_path/path_policy.hpp"
#include "keel/server/plex/model/media.hpp"

/// This server's own addresses of Plex things, and when a Plex part may be read from disk.
namespace keel::server::plex::map {

/// The part's file extension: its container, else the text after the key's last "."; ASCII
/// letters and digits only, lower-cased; "mkv" when nothing usable remains.
std::string part_extension(const Part& part);

/// "/v1/plex/parts/" + id + "/file." + extension: where this server proxies the part's bytes.
std::string part_media_path(const Part& part);

/// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

/// True when a base address names this machine: http or https to "localhost", an address in
/// 127.0.0.0/8 or [::1]. Anything unreadable is not this machine.
bool is_loopback_base(std::string_view base_url);

/// What deciding to read a Plex part straight from disk needs. The Plex answer's file paths are
/// outside input: they are trusted only for a Plex Media Server on this machine and only where
/// the path policy allows reading.
struct LocalFiles {
  /// The base address of the server the title came from: the chosen Plex Media Server (or the
  /// upstream Jellyfin server for its titles).
  std::string plex_base_url;
  const core::FileSystemView* view = nullptr;
  /// Null: no path is allowed.
  const core::PathPolicy* policy = nullptr;
};

/// The part's file on this computer, when the Plex Media Server runs here, the path is
/// authorised by the policy, names a regular file and its size equals the part's size as Plex
/// reported it. Otherwise none, and the caller reads the part through its media path.
std::optional<std::string> local_file(const Part& part, const LocalFiles& local);

}  // namespace keel::server::plex::map
