#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/server/api/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/transport/http/message.hpp"

/// Browsing the linked Plex library: the home screen, a section's titles page by page, a
/// section's filter values and a search. Read-only; nothing is cached.
namespace keel::server::api::plex {

/// Titles asked of Plex for the home screen and kept in its "continue" row.
inline constexpr std::uint32_t kHomeTitles = 20;
inline constexpr std::uint32_t kDefaultPageSize = 60;
inline constexpr std::uint32_t kMaxPageSize = 200;
inline constexpr std::uint32_t kDefaultSearchLimit = 30;
inline constexpr std::uint32_t kMaxSearchLimit = 100;

/// A client's filter of a section listing.
struct SectionFilter {
  bool unwatched = false;
  std::optional<std::string> genre;

  /// The text to append to a Plex section query: "", "&unwatched=1", "&genre=<key>" or both;
  /// a genre that fails the key check is 400 bad_request "malformed Plex id".
  tl::expected<std::string, ApiError> plex() const;
};

/// The query of a section listing, as read.
struct SectionQuery {
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> size;
  std::optional<std::string> sort;
  std::optional<std::string> dir;
  SectionFilter filter;
};

/// The Plex path of a section page, after the checks in order: key, sort ("unknown sort (see
/// docs/PLEX.md section 4.7)"), dir ("dir is asc or desc"), genre; all 400 bad_request.
tl::expected<std::string, ApiError> section_path(std::string_view key, const SectionQuery& query);

/// GET /v1/plex/home: `PlexHomeScreen`.
boost::asio::awaitable<transport::http::Response> home(const ApiState& state,
                                                       transport::http::Request& req);
/// GET /v1/plex/sections/{key}/items: `PlexPage` of compact cards.
boost::asio::awaitable<transport::http::Response> section_items(const ApiState& state,
                                                                transport::http::Request& req);
/// GET /v1/plex/sections/{key}/filters: {"genres": [{key, title}], "letters": [{letter, size}]}.
boost::asio::awaitable<transport::http::Response> section_filters(const ApiState& state,
                                                                  transport::http::Request& req);
/// GET /v1/plex/search?q=&limit=: `PlexPage` of the movies, shows and episodes found.
boost::asio::awaitable<transport::http::Response> search(const ApiState& state,
                                                         transport::http::Request& req);

}  // namespace keel::server::api::plex
