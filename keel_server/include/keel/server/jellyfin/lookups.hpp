#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/plex/order/order.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The catalogue lookups the Jellyfin handlers share: the item context, Plex titles and
/// listings with the user's favourite marks, the Plex video sections and media relayed from
/// Plex. They keep nothing between calls; only the Plex hub remembers the art and tags of the
/// titles they read. Each runs on the caller's executor.
namespace keel::server::jellyfin {

/// Titles in the server's order, each with its favourite mark set, and the listing's total.
struct TitlePage {
  std::vector<plex::Metadata> titles;
  std::uint64_t total = 0;
};

/// The item context of a request: the server's Jellyfin id and the enhancer's level, asked on
/// the blocking pool (it may probe the worker). No enhancer, or a failed probe, gives the
/// level without enhancement. Never fails.
boost::asio::awaitable<dto::ItemContext> enhance_level(const api::ApiState& state);

/// One Plex or upstream title ("jf_" key) with its favourite mark. A key of neither form, and
/// a title the source does not have, give 404 "no such item"; client failures their
/// `plex_error`.
boost::asio::awaitable<tl::expected<plex::Metadata, api::ApiError>> plex_item(
    const api::ApiState& state, std::string key);

/// The titles of a Plex Media Server listing (path with its query). Not linked: no titles,
/// total 0. The total is the listing's totalSize, else its size, else its number of titles.
boost::asio::awaitable<tl::expected<TitlePage, api::ApiError>> plex_list(const api::ApiState& state,
                                                                         std::string path);

/// The Plex movie and show sections in Plex's order; none when Plex is not linked.
boost::asio::awaitable<tl::expected<std::vector<plex::VideoSection>, api::ApiError>> plex_sections(
    const api::ApiState& state);

/// The movie and show sections of a section list, in order.
std::vector<plex::VideoSection> video_section_list(const std::vector<plex::Directory>& sections);

/// At most 40 titles Plex has on deck.
boost::asio::awaitable<tl::expected<TitlePage, api::ApiError>> on_deck(const api::ApiState& state);

/// A GET of a Plex path relayed: Plex's status, its "content-type" and "content-length" (no
/// other header) and its body streamed through; a client failure as `plex_error`.
boost::asio::awaitable<transport::http::Response> plex_relay(const api::ApiState& state,
                                                             std::string path);

/// The favourite marks set on `titles` from the user's favourites; the hub remembers each
/// title's art and tags. The step of `plex_list` after the listing is read.
void mark_and_remember(const api::ApiState& state, std::vector<plex::Metadata>& titles);

/// The total of a listing: totalSize, else size, else the number of its titles.
std::uint64_t listing_total(const plex::Container& container) noexcept;

}  // namespace keel::server::jellyfin
