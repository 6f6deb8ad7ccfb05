#pragma once

#include <cstdint>
#include <string>

#include "keel/core/json.hpp"

namespace keel::server::plex {

/// What the user is shown to link an account: JSON keys "code", "url", "expires_sec".
struct PlexLinkCode {
  std::string code;
  /// The link page address, unchanged.
  std::string url;
  std::uint64_t expires_sec = 0;

  friend bool operator==(const PlexLinkCode&, const PlexLinkCode&) = default;
};

core::json::Value to_json(const PlexLinkCode& code);

}  // namespace keel::server::plex
