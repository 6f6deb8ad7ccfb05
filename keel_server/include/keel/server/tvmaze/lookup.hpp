#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/server/tvmaze/cache.hpp"

/// The lookup run: search the service for each folder show, fetch the episode lists of the
/// shows that fit and keep the one that covers most of the folder's episodes.
namespace keel::server::jellyfin::tvmaze {

/// The user agent of every request.
inline constexpr std::string_view kUserAgent = "VorelanServer/1.0.5";

/// Works through `requests` one show at a time, one request a second; the first failed request
/// ends the run ("tvmaze lookups stopped for now"). Saves the cache after every tenth show and
/// at the end, then clears the cache's running flag (also when the task is dropped).
boost::asio::awaitable<void> run_lookups(std::vector<LookupRequest> requests,
                                         std::shared_ptr<TvmazeCache> cache, std::int64_t now_ms);

/// A client for the service: TLS with the configured roots, 5 seconds to connect.
jellyfin_source::HttpClient https_client(const TvmazeConfig& config);

/// GET with the user agent; one more attempt after a first 429 (after the configured pause);
/// statuses 200 to 299 only. Errors: "timed out", the client's phrase, "status 404 Not Found",
/// the JSON reader's message.
boost::asio::awaitable<tl::expected<std::string, std::string>> get_bytes(
    const jellyfin_source::HttpClient& client, const TvmazeConfig& config, std::string url,
    std::size_t limit);
boost::asio::awaitable<tl::expected<core::json::Value, std::string>> get_json(
    const jellyfin_source::HttpClient& client, const TvmazeConfig& config, std::string url);

/// The search texts of a name: " - " made one space, then the part before the first " - ".
std::vector<std::string> queries(std::string_view name);
/// The show objects of a search answer that fit the name and year, in answer order.
std::vector<core::json::Value> candidates(const core::json::Value& answer, std::string_view name,
                                          std::optional<std::uint32_t> year);
/// A show object's facts, without episodes.
OnlineShow parse_show(const core::json::Value& show, std::string_view site_home);
std::vector<OnlineEpisode> parse_episodes(const core::json::Value& answer);
/// Text without tags and with the common entities decoded; none when nothing is left.
std::optional<std::string> plain_text(const core::json::Value& value);
/// The "original", else the "medium" picture of an image object.
std::optional<std::string> image_url(const core::json::Value& value);
/// Letters and digits, lower-cased ("×" read as "x"): names that differ in case, spacing or
/// punctuation compare equal.
std::string match_key(std::string_view text);
std::optional<std::uint32_t> premiere_year(const core::json::Value& show);
bool year_fits(const core::json::Value& show, std::optional<std::uint32_t> year);
/// The first four characters of a date read as a year ("+" allowed).
std::optional<std::uint32_t> leading_year(std::string_view date);

/// Every `from` in `s` replaced by `to`, left to right, the replacement not searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to);
/// The search address of a text.
std::string search_url(std::string_view base, std::string_view text);

}  // namespace keel::server::jellyfin::tvmaze
