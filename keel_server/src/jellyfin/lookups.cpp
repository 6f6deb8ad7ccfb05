/*
 * Fetches titles, sections and raw answers from the Plex hub for the Jellyfin routes and turns hub
 * errors into API errors. Listings pass through plex_list, which works out the total and sets the
 * favourite flags from the library's own marks. A missing link reads as an empty list for listings
 * but as an error for a single item or a relayed answer. The state is held by reference across
 * suspension points, so it must outlive each awaited call.
 */
#include "keel/server/jellyfin/lookups.hpp"

#include <set>

#include "api/blocking.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/plex/relay.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/enhancer/host.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/remote_key.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using api::ErrorCode;
using api::plex::plex_error;
using server::plex::PlexError;
using server::plex::PlexErrorKind;

namespace {

// Asks for the first 40 entries. Filters that callers apply afterwards work within those 40 and
// can leave fewer.
constexpr std::string_view kOnDeck =
    "/library/onDeck?X-Plex-Container-Start=0&X-Plex-Container-Size=40";

std::set<std::string> favourites(const api::ApiState& state) {
  if (!state.library) return {};
  return state.library->marks().favorites;
}

}  // namespace

// Falls back from the full total to the page size to the number of titles received. A page of 40
// titles with total_size 312 gives 312; with neither field set it gives 40.
std::uint64_t listing_total(const plex::Container& container) noexcept {
  if (container.total_size) return *container.total_size;
  if (container.size) return *container.size;
  return container.metadata.size();
}

void mark_and_remember(const api::ApiState& state, std::vector<plex::Metadata>& titles) {
  // The marks are fetched once, before the loop, so one set serves the whole list. Without a
  // library the set is empty and every title ends up unmarked.
  const auto marked = favourites(state);
  for (auto& t : titles) {
    if (state.plex) {
      state.plex->facts().remember_art(t);
      state.plex->facts().remember_tags(t);
    }
    t.favorite = marked.contains(t.rating_key);
  }
}

// Starts from the level off and raises it only when a worker host exists and its probe returns a
// value, so a failed probe does not fail the request.
asio::awaitable<dto::ItemContext> enhance_level(const api::ApiState& state) {
  dto::ItemContext context{dto::server_id(state.server_id), enhancer::EnhanceLevel::off()};
  if (state.workers) {
    // The lambda carries its own copy of the pointer, since it runs through run_blocking and not
    // in this coroutine's body.
    auto host = state.workers;
    auto read_level = [host]() { return host->level(); };
    // A probe that throws leaves the level without enhancement.
    if (auto got = co_await api::detail::run_blocking(std::move(read_level))) context.level = *got;
  }
  co_return context;
}

asio::awaitable<tl::expected<plex::Metadata, ApiError>> plex_item(const api::ApiState& state,
                                                                  std::string key) {
  // Only a key of one of the two forms may reach a request upstream.
  const auto remote = RemoteKey::parse(key);
  if (!remote) co_return tl::unexpected(ApiError::not_found("no such item"));
  if (!state.plex) co_return tl::unexpected(plex_error(PlexError::not_linked()));
  auto loaded = co_await state.plex->metadata(*remote);
  if (!loaded) co_return tl::unexpected(plex_error(loaded.error()));
  // Two layers are checked: the outer one says whether the request worked, the inner one whether a
  // title came back. An empty inner value becomes not found.
  if (!*loaded) co_return tl::unexpected(ApiError::not_found("no such item"));
  plex::Metadata title = std::move(**loaded);
  title.favorite = favourites(state).contains(title.rating_key);
  co_return title;
}

asio::awaitable<tl::expected<TitlePage, ApiError>> plex_list(const api::ApiState& state,
                                                             std::string path) {
  if (!state.plex) co_return TitlePage{};
  auto listed = co_await state.plex->container(std::move(path));
  if (!listed) {
    // An unlinked account gives the same empty page as a missing hub. Other failures are passed on
    // as errors.
    if (listed.error().kind == PlexErrorKind::NotLinked) co_return TitlePage{};
    co_return tl::unexpected(plex_error(listed.error()));
  }
  TitlePage page;
  // The total must be read before the titles are moved out, because listing_total may fall back to
  // counting them.
  page.total = listing_total(*listed);
  page.titles = std::move(listed->metadata);
  mark_and_remember(state, page.titles);
  co_return page;
}

std::vector<plex::VideoSection> video_section_list(const std::vector<plex::Directory>& sections) {
  return plex::video_sections(sections);
}

asio::awaitable<tl::expected<std::vector<plex::VideoSection>, ApiError>> plex_sections(
    const api::ApiState& state) {
  if (!state.plex) co_return std::vector<plex::VideoSection>{};
  auto listed = co_await state.plex->container("/library/sections");
  if (!listed) {
    if (listed.error().kind == PlexErrorKind::NotLinked) {
      co_return std::vector<plex::VideoSection>{};
    }
    co_return tl::unexpected(plex_error(listed.error()));
  }
  co_return video_section_list(listed->directories);
}

asio::awaitable<tl::expected<TitlePage, ApiError>> on_deck(const api::ApiState& state) {
  auto page = co_await plex_list(state, std::string(kOnDeck));
  co_return page;
}

// Passes an upstream answer through with its own status, so an upstream error status reaches the
// client unchanged. Just the content type and the length are copied from its headers.
asio::awaitable<http::Response> plex_relay(const api::ApiState& state, std::string path) {
  if (!state.plex) co_return plex_error(PlexError::not_linked()).into_response();
  auto answer = co_await state.plex->fetch("GET", std::move(path));
  if (!answer) co_return plex_error(answer.error()).into_response();
  http::Response res;
  res.status = answer->status;
  if (auto v = answer->header("content-type")) res.headers.set("content-type", std::string(*v));
  // The length is parsed and written out again as a number, so a value that does not parse is
  // dropped instead of forwarded. The same parsed length goes to relay_body.
  const auto length = api::plex::content_length(answer->header("content-length"));
  if (length) res.headers.set("content-length", std::to_string(*length));
  res.body = http::Body::stream(api::plex::relay_body(std::move(answer->body), length));
  co_return res;
}

}  // namespace keel::server::jellyfin
