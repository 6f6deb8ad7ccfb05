#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "keel/server/jellyfin/folders/shows.hpp"
#include "keel/server/tvmaze/cache.hpp"

/// What the folder shows ask of the TVmaze cache when the folder library is rebuilt.
namespace keel::server::jellyfin::folders {

/// One lookup request per show: its key, name, year, bracketed flag and the (season, episode)
/// of every episode file.
std::vector<tvmaze::LookupRequest> lookup_requests(const shows::Shows& shows);

/// Hands the shows to the cache's lookup (which starts a run for the due ones and returns at
/// once); with `online_show_details` off nothing is asked and no request leaves the PC.
void look_up_shows(const std::shared_ptr<tvmaze::TvmazeCache>& cache, const shows::Shows& shows,
                   bool online_show_details, std::int64_t now_ms);

}  // namespace keel::server::jellyfin::folders
