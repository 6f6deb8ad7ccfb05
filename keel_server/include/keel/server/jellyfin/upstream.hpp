#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/query.hpp"

namespace keel::server::plex {
class PlexHub;
}

/// Requests about titles of the linked upstream Jellyfin server: which requests go upstream
/// and how they are rewritten, the query sent there, and the rewriting of its answers so that
/// they name this server and offer its media sources. The planning and rewriting functions are
/// pure; `items` and `views` wait for the upstream server and never fail.
namespace keel::server::jellyfin::upstream {

/// Where a request goes upstream.
struct UpstreamPlan {
  /// The upstream path, beginning with "/", followed by the query string if any.
  std::string url;
  /// The answer is media or picture bytes handed through unchanged, not JSON to be fixed.
  bool stream = false;

  friend bool operator==(const UpstreamPlan&, const UpstreamPlan&) = default;
};


/// The value of the first pair named `name` (any ASCII case), form-decoded ("+" is a space, a
/// "%" with two hex digits that byte, any other "%" kept) and made valid UTF-8.
std::optional<std::string> param(const QueryPairs& pairs, std::string_view name);

/// Whether (and where) a request goes to the upstream server; none: answer it here. `path` is
/// the request's path as sent (not decoded), `user_id` the linked upstream user. Forwarded
/// path pieces that are "." or "..", or that hold an encoded slash or backslash, give none.
std::optional<UpstreamPlan> plan(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> query, std::string_view user_id);

/// The pairs without "api_key", "ApiKey" and "userId" (any case), written as sent, with
/// "userId=" and the (encoded) upstream user appended when `add_user`; "" or "?" + the parts
/// joined by "&".
std::string upstream_query(const QueryPairs& pairs, std::string_view user_id, bool add_user);

/// Rewrites an upstream answer in place: every "ServerId" becomes this server's id, and the
/// MediaSources (and MediaStreams) of playable items become this server's own; ids stay.
void fix(const dto::ItemContext& context, core::json::Value& value);

/// The "LastPlayedDate" text inside "UserData"; "" when any of it is missing or not a text.
std::string last_played(const core::json::Value& item);

/// Item records of an upstream list and its total.
struct UpstreamPage {
  std::vector<core::json::Value> items;
  std::uint64_t total = 0;
};

/// The upstream part of a list: `path_template` ("/Users/{user}/Items", ".../Resume",
/// ".../Latest", "/Shows/NextUp") asked with the client's parameters, the answer fixed. Not
/// linked, no answer or an unreadable one: an empty page (a failed request is logged at debug
/// level). The client's api_key and userId never travel upstream.
boost::asio::awaitable<UpstreamPage> items(const plex::PlexHub& hub,
                                           const dto::ItemContext& context,
                                           std::string_view path_template, const QueryMap& query);

/// The upstream user's video library views, fixed; empty when not linked or on any failure.
boost::asio::awaitable<std::vector<core::json::Value>> views(const plex::PlexHub& hub,
                                                             const dto::ItemContext& context);

/// A view holds video: no "CollectionType" text, or one of "mixed", "movies", "tvshows",
/// "boxsets", "homevideos", "musicvideos".
bool video_library(const core::json::Value& view);

}  // namespace keel::server::jellyfin::upstream
