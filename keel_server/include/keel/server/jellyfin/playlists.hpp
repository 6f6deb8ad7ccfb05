#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// Playlists of the Jellyfin-compatible API: the video playlists of the linked Plex Media
/// Server, every change one Plex request. Nothing about them is kept here; Plex holds them.
/// Only Plex and upstream titles go into playlists: other ids are dropped from id lists.
namespace keel::server::jellyfin::more {

/// The path parameter named exactly "id"; "" without one.
std::string path_id(const std::vector<std::pair<std::string, std::string>>& params);

/// "server://" + machine id + "/com.plexapp.plugins.library/library/metadata/" + the keys
/// joined by ",", all of it percent-encoded.
std::string library_uri(std::string_view machine_id, const std::vector<std::string>& keys);

/// The Plex video playlists with the user's marks; the count is the number received.
boost::asio::awaitable<tl::expected<TitlePage, api::ApiError>> playlists(
    const api::ApiState& state);

/// The keys of the ids that name a Plex or upstream title, in order; other ids are left out.
std::vector<std::string> title_keys(const std::vector<std::string>& ids);

/// The string elements of a JSON array, in order; anything else is skipped.
std::vector<std::string> json_texts(const core::json::Value& array);

/// A title found by a Plex search stays when it is a movie, show or episode and, with a
/// non-empty `wanted` list, its Plex type is one of it.
bool keep_search_kinds(const plex::Metadata& title, const std::vector<std::string>& wanted);

/// GET /Playlists: every playlist, no paging.
boost::asio::awaitable<transport::http::Response> list_playlists(const api::ApiState& state,
                                                                 transport::http::Request& req);
/// POST /Playlists: title from the body's "Name", else the query's "name", else "Playlist";
/// titles from the body's "Ids", else the query's. Answers {"Id"} of the new playlist.
boost::asio::awaitable<transport::http::Response> create_playlist(const api::ApiState& state,
                                                                  transport::http::Request& req);
/// GET /Playlists/{id}/Items: one page of the entries ("StartIndex", "Limit" 1 to 500).
boost::asio::awaitable<transport::http::Response> playlist_items(const api::ApiState& state,
                                                                 transport::http::Request& req);
/// POST /Playlists/{id}/Items?ids=..: 204; Plex is not asked without a usable id.
boost::asio::awaitable<transport::http::Response> add_playlist_items(const api::ApiState& state,
                                                                     transport::http::Request& req);
/// DELETE /Playlists/{id}/Items?entryIds=..: one Plex request per numeric entry, in order,
/// stopping at the first failure; 204.
boost::asio::awaitable<transport::http::Response> remove_playlist_items(
    const api::ApiState& state, transport::http::Request& req);

}  // namespace keel::server::jellyfin::more
