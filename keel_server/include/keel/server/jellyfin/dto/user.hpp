#pragma once

#include <string>
#include <string_view>

#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/plex/model/account.hpp"

/// The user records: the one API user and a user per Plex Home profile, each with the same
/// fixed policy and the API user's view preferences. Pure functions; none fails.
namespace keel::server::jellyfin::dto {

/// The API user's record.
Record user(std::string_view server_id, std::string_view name, const prefs::ViewPrefs& views);

/// A Plex Home profile's record: the API user's record under the profile's name, id, password
/// flags and administrator flag, with a picture tag when it has a picture.
Record profile_user(std::string_view server_id, const plex::HomeUser& profile,
                    const prefs::ViewPrefs& views);

/// The id of a Plex Home profile: "75736572" and its Plex user id in 24 hex digits.
std::string profile_user_id(std::uint64_t plex_user_id);

/// The picture tag of a profile picture address: the 64-bit FNV-1a hash of the address trimmed
/// and lower-cased, in hex without leading zeros.
std::string picture_tag(std::string_view thumb);

}  // namespace keel::server::jellyfin::dto
