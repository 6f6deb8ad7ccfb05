#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/server/plex/map/remembered.hpp"
#include "keel/server/plex/order/order.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The narrowing parameters of item queries turned into what the sources understand: the
/// Plex sections a query covers, the filter part of a section listing, the search rule, and the
/// type and search filters for title lists gathered here (the PC folders' titles among them).
namespace keel::server::jellyfin::more {

/// The person, genre and studio filters of one request. Ids that do not decode, or decode to
/// another kind, are dropped.
struct Filters {
  /// (Plex tag id, kind) from "PersonIds", in the order given.
  std::vector<std::pair<std::uint64_t, plex::PersonKind>> persons;
  /// Plex genre tag ids from "GenreIds".
  std::vector<std::uint64_t> genre_ids;
  /// Names from "Genres".
  std::vector<std::string> genres;
  /// Studio numbers from "StudioIds".
  std::vector<std::uint64_t> studio_ids;
  /// Names from "Studios".
  std::vector<std::string> studios;

  static Filters parse(const QueryMap& query);
  bool empty() const noexcept;
};

/// The parameter's value split at every "|" and ",", pieces trimmed, empty ones dropped.
std::vector<std::string> name_list(const QueryMap& query, std::string_view name);

/// The sections a request covers: the one named by a Plex section "ParentId", else those whose
/// kind fits "IncludeItemTypes" (no list, or an entry other than Movie, Series, Season and
/// Episode, keeps all). Plex failures of the section list.
boost::asio::awaitable<tl::expected<std::vector<plex::VideoSection>, api::ApiError>> sections_for(
    const api::ApiState& state, const QueryMap& query);

/// The text to append to a section's listing path (which already has its "?") so that Plex
/// applies the filters; "" without filters. Genre names unknown to the section give the genre
/// id 0 (nothing). Errors of the genre list and of studio lookups (404 "no such studio").
boost::asio::awaitable<tl::expected<std::string, api::ApiError>> filtered_items(
    const api::ApiState& state, const Filters& filters, const plex::VideoSection& section);

/// "&actor=..", "&director=..", "&writer=..", "&genre=..", "&studio=.." for the lists that are
/// not empty, in that order; studio names percent-encoded.
std::string section_query(const std::vector<std::pair<std::uint64_t, plex::PersonKind>>& persons,
                          const std::vector<std::uint64_t>& genre_ids,
                          const std::vector<std::string>& studio_names);

/// The request's search text: "SearchTerm", else "NameStartsWith"; none without either.
std::optional<std::string> search_text(const QueryMap& query);

/// Whether the name passes the request's search: its lower-case form contains the lower-case
/// search text anywhere (also for "NameStartsWith"); every name passes without a search.
bool matches_search(const QueryMap& query, std::string_view name);

}  // namespace keel::server::jellyfin::more

namespace keel::server::jellyfin {

/// The Plex type of each entry: "Episode" "episode", "Series" "show", "Movie" "movie", every
/// other entry "".
std::vector<std::string> plex_types(const std::vector<std::string>& include_item_types);

/// An empty list allows every type; otherwise the type must be one of its entries.
bool includes_type(const std::vector<std::string>& types, std::string_view plex_type);

/// Keeps, in order, the titles whose lower-cased title, else show title, contains
/// `lower_text`; an empty text keeps all.
void keep_matching_search(TitleList& titles, std::string_view lower_text);

/// The Jellyfin type of a Plex type: "Series", "Movie", "Season", "Episode", "Playlist",
/// "BoxSet", else "Video".
std::string_view jellyfin_type(std::string_view plex_type) noexcept;

/// Keeps the titles whose Jellyfin type is one of `include_item_types` exactly.
void keep_item_types(TitleList& titles, const std::vector<std::string>& include_item_types);

}  // namespace keel::server::jellyfin
