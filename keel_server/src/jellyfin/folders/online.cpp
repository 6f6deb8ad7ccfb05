/*
 * Turns the recognised shows into online lookup requests and hands them to the TVmaze cache,
 * provided online details are switched on and a cache exists.
 */
#include "keel/server/jellyfin/folders/online.hpp"

namespace keel::server::jellyfin::folders {

std::vector<tvmaze::LookupRequest> lookup_requests(const shows::Shows& shows) {
  std::vector<tvmaze::LookupRequest> out;
  out.reserve(shows.shows.size());
  for (const auto& show : shows.shows) {
    tvmaze::LookupRequest r{show.key, show.name, {}, show.year, show.bracketed};
    const auto add = [&](std::uint32_t season, const auto& ids) {
      for (const auto& id : ids) {
        // An id without an entry in the episode table is skipped, so a request may list fewer
        // episodes than the season has ids.
        if (const auto* e = shows.episode(id)) r.episodes.emplace_back(season, e->episode);
      }
    };
    // Regular seasons in ascending order, the specials after them.
    for (const auto& [season, ids] : show.seasons) {
      if (season != 0) add(season, ids);
    }
    if (const auto specials = show.seasons.find(0); specials != show.seasons.end()) {
      add(0, specials->second);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void look_up_shows(const std::shared_ptr<tvmaze::TvmazeCache>& cache, const shows::Shows& shows,
                   bool online_show_details, std::int64_t now_ms) {
  // Checked before the requests are built, so a disabled lookup costs nothing and the cache
  // pointer is not null below.
  if (!online_show_details || !cache) return;
  tvmaze::TvmazeCache::look_up(cache, lookup_requests(shows), now_ms);
}

}  // namespace keel::server::jellyfin::folders
