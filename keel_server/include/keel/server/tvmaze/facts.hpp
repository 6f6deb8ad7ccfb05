#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/tvmaze/cache.hpp"

/// The online facts of a folder show laid over its records.
namespace keel::server::jellyfin::tvmaze {

/// "/online/" + the picture's hash: the picture path of a TVmaze picture URL.
std::string online_path(std::string_view url);

/// The show's record: name, summary, premiere, year, network, rating, web link, ids, picture.
void apply_show(plex::Metadata& record, const OnlineShow& show);
/// An episode's record: the show's name and picture, the web link, and the matching online
/// episode's name, summary, air date and picture.
void apply_episode(plex::Metadata& record, const OnlineShow& show, std::uint32_t season,
                   std::uint32_t number);
/// "imdb://" + the IMDb id, "tvdb://" + the TheTVDB id, for those present.
std::vector<plex::Guid> guids(const std::optional<std::string>& imdb,
                              std::optional<std::uint64_t> tvdb);

}  // namespace keel::server::jellyfin::tvmaze
