/*
 * Answers a request for titles like a given one. The route reads the query and awaits similar,
 * which asks Plex for similar titles and, when it gets none, for related hubs flattened into one
 * list. The candidates then pass through one filter and leave as a Jellyfin query result. Folder
 * ids get an empty result before Plex is asked.
 */
#include "keel/server/jellyfin/similar.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;

constexpr std::uint64_t kSimilarDefault = 12;
constexpr std::uint64_t kSimilarMax = 50;

// A missing Limit gives 12; Limit=0 becomes 1 and Limit=200 becomes 50, so the filter has room for
// at least one title.
std::uint64_t similar_limit(const QueryMap& query) {
  return std::clamp<std::uint64_t>(query.number("Limit").value_or(kSimilarDefault), 1, kSimilarMax);
}

std::vector<plex::Metadata> similar_titles(std::vector<plex::Metadata> titles,
                                           std::string_view own_key, std::uint64_t limit) {
  std::vector<plex::Metadata> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& t : titles) {
    if (kept.size() >= limit) break;
    // Other types are skipped without using up the limit, so the result can fall short of it even
    // when the input is longer.
    if (t.type != "movie" && t.type != "show" && t.type != "episode") continue;
    if (t.rating_key == own_key || seen.contains(t.rating_key)) continue;
    // The key has to be stored before the next line moves the title away.
    seen.insert(t.rating_key);
    kept.push_back(std::move(t));
  }
  return kept;
}

// Hub order is kept, and so is the order inside each hub. A title found in two hubs appears twice
// here; similar_titles drops the repeat.
std::vector<plex::Metadata> hub_titles(plex::Container container) {
  std::vector<plex::Metadata> out;
  for (auto& hub : container.hubs) {
    std::move(hub.metadata.begin(), hub.metadata.end(), std::back_inserter(out));
  }
  return out;
}

asio::awaitable<Answer> similar(const api::ApiState& state, std::string id, const QueryMap& query) {
  const auto parsed = dto::parse_id(id);
  if (parsed && (parsed->get<dto::ItemKey::FolderTitle>() != nullptr ||
                 parsed->get<dto::ItemKey::FolderShow>() != nullptr ||
                 parsed->get<dto::ItemKey::FolderSeason>() != nullptr)) {
    co_return dto::query_result({}, 0, 0);
  }
  const auto* title = parsed ? parsed->get<dto::ItemKey::Item>() : nullptr;
  if (title == nullptr) co_return tl::unexpected(ApiError::not_found("no such item"));
  const std::string key = title->key;
  const auto context = co_await enhance_level(state);
  const std::uint64_t limit = similar_limit(query);
  if (!state.plex) co_return tl::unexpected(api::plex::plex_error(plex::PlexError::not_linked()));

  std::vector<plex::Metadata> candidates;
  auto listed = co_await state.plex->container("/library/metadata/" + key +
                                               "/similar?count=" + std::to_string(limit));
  if (listed) {
    candidates = std::move(listed->metadata);
  } else if (listed.error().kind == plex::PlexErrorKind::NotLinked) {
    // Failures other than this one leave the candidates empty and so reach the fallback, just as
    // an empty list does.
    co_return tl::unexpected(api::plex::plex_error(listed.error()));
  }
  // Only an empty raw list falls back; one the filter empties does not.
  if (candidates.empty()) {
    auto related = co_await state.plex->container("/hubs/metadata/" + key + "/related");
    // A failure of this second call is not reported: the answer is then an empty list, not an
    // error.
    if (related) candidates = hub_titles(std::move(*related));
  }
  auto kept = similar_titles(std::move(candidates), key, limit);
  for (const auto& t : kept) state.plex->facts().remember_art(t);
  const auto count = static_cast<std::uint64_t>(kept.size());
  co_return dto::query_result(items_json(context, kept), count, 0);
}

asio::awaitable<http::Response> similar_route(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  // The query is passed by reference, so it must stay in this frame until the await below ends.
  auto body = similar(state, path_id(req.params), *query);
  auto answer = co_await std::move(body);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace keel::server::jellyfin::more
