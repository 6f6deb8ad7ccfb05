/*
 * Copies the facts of a looked-up show or episode onto a plex::Metadata record, turning picture
 * urls into local paths. Some fields are overwritten even when the fact is missing, others keep
 * what the record had.
 */
#include "keel/server/tvmaze/facts.hpp"

#include "keel/server/tvmaze/lookup.hpp"

namespace keel::server::jellyfin::tvmaze {

std::string online_path(std::string_view url) { return "/online/" + image_hash(url); }

std::vector<plex::Guid> guids(const std::optional<std::string>& imdb,
                              std::optional<std::uint64_t> tvdb) {
  std::vector<plex::Guid> out;
  if (imdb) out.push_back({"imdb://" + *imdb});
  if (tvdb) out.push_back({"tvdb://" + std::to_string(*tvdb)});
  return out;
}

// Summary, date, studio and rating are replaced even by an absent value. Year and thumb change
// only when the show supplies one.
void apply_show(plex::Metadata& record, const OnlineShow& show) {
  record.title = show.name;
  record.summary = show.summary;
  record.originally_available_at = show.premiered;
  if (show.premiered) {
    if (auto year = leading_year(*show.premiered)) record.year = year;
  }
  record.studio = show.network;
  record.audience_rating = show.rating;
  record.tvmaze_url = show.url;
  record.guids = guids(show.imdb, show.tvdb);
  if (show.image) record.thumb = online_path(*show.image);
}

// The show's fields are set before the episode is searched, so an unmatched episode still gets the
// show's title and link. A nameless episode keeps the record's title.
void apply_episode(plex::Metadata& record, const OnlineShow& show, std::uint32_t season,
                   std::uint32_t number) {
  record.grandparent_title = show.name;
  if (show.image) record.grandparent_thumb = online_path(*show.image);
  record.tvmaze_url = show.url;
  const OnlineEpisode* episode = show.episode(season, number);
  if (episode == nullptr) return;
  if (episode->name) record.title = *episode->name;
  record.summary = episode->summary;
  record.originally_available_at = episode->airdate;
  if (episode->image) record.thumb = online_path(*episode->image);
}

}  // namespace keel::server::jellyfin::tvmaze
