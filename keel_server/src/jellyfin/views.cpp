/*
 * Builds the lists of an app's home screen by merging up to three sources: Plex sections, the
 * folder library and an upstream Jellyfin server. The list functions take a parsed query and
 * return a record or an error, which the thin route functions turn into a response through
 * `answer_with`. A failed Plex list ends the request, while the upstream calls hand back rows with
 * no error to check. Rows from a later source are appended, so the lists are sorted again after
 * merging where order matters.
 */
#include "keel/server/jellyfin/views.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/server/api/speedtest.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/folders/library_records.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/jellyfin/sort_orders.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;

namespace {

// Without a Plex hub there are no stored preferences, and the defaults apply.
prefs::ViewPrefs view_prefs(const api::ApiState& state) {
  return state.plex ? state.plex->prefs().get() : prefs::ViewPrefs{};
}

// Only `id` is normalized here; the entries of `excluded` are compared as they stand, so they must
// already be in the form `normalize_id` gives.
bool is_excluded(const std::vector<std::string>& excluded, std::string_view id) {
  const auto normal = prefs::normalize_id(id);
  return std::find(excluded.begin(), excluded.end(), normal) != excluded.end();
}

// Newest added first, a missing date counting as `missing`; equal ones keep their order.
void newest_added_first(TitleList& titles, std::int64_t missing) {
  std::stable_sort(titles.begin(), titles.end(), [&](const auto& a, const auto& b) {
    return a.added_at.value_or(missing) > b.added_at.value_or(missing);
  });
}

// The `limit` newest added folder films (or episodes), newest first, equal dates in library
// order. Only those become records: a home row of 16 must not cost the whole library. The
// date is the record's "addedAt" (whole seconds), which every folder title has.
dto::Record latest_of_folder(const dto::ItemContext& context, const folders::Door& door,
                             bool episodes, std::uint64_t limit) {
  const auto& lib = *door.library;
  std::vector<const core::dto::ItemRecord*> picked;
  for (const auto& t : lib.titles) {
    // The test keeps a title when being an episode matches the flag: with `episodes` false, those
    // the show index does not know as episodes are picked.
    if ((lib.shows.episode(t.id.text()) != nullptr) == episodes) picked.push_back(&t);
  }
  // Pointers into one vector: their order is the library order.
  const auto newer = [](const core::dto::ItemRecord* a, const core::dto::ItemRecord* b) {
    // Dates are compared in whole seconds, so 5100 ms and 5900 ms are equal and the pointer order
    // decides. That tie-break also leaves no two entries equal, which matters because
    // `partial_sort` is not stable.
    const std::int64_t sa = a->added_ms / 1000;
    const std::int64_t sb = b->added_ms / 1000;
    return sa != sb ? sa > sb : a < b;
  };
  // The middle iterator of `partial_sort` must not pass the end: a limit of 50 with 12 picked
  // titles keeps 12. The minimum is taken in 64 bits before the narrowing cast.
  const auto kept = static_cast<std::ptrdiff_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(picked.size())));
  std::partial_sort(picked.begin(), picked.begin() + kept, picked.end(), newer);
  picked.resize(static_cast<std::size_t>(kept));
  TitleList titles;
  titles.reserve(picked.size());
  for (const auto* t : picked) titles.push_back(door.meta(*t));
  dto::Record out = dto::Record::array();
  for (auto& r : items_json(context, titles)) out.push_back(std::move(r));
  return out;
}

// The handler is a coroutine that takes the query by reference, so `query` has to live in this
// frame until the handler has finished. The two failures differ in type: `query_of` already gives
// a finished response, the handler an `ApiError` that still has to become one.
template <class Handler>
asio::awaitable<http::Response> answer_with(const api::ApiState& state, http::Request& req,
                                            Handler handler) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  auto answer = co_await handler(state, *query);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace

// Views are gathered as Plex sections, folder films, folder shows and upstream views;
// `arrange_views` then applies the user's preferences to the whole list, so a new source must be
// added before that call.
asio::awaitable<Answer> user_views(const api::ApiState& state, const QueryMap& query) {
  const std::string server_id = server_id_of(state);
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(sections.error());
  std::vector<core::json::Value> views;
  for (const auto& view : library_views(server_id, *sections)) views.emplace_back(view);

  const auto door = folders::Door::of(state);
  const auto& lib = *door.library;
  // `titles` holds films and episodes alike, so the film library appears only when something other
  // than episodes is left: 40 titles with 40 episodes add no view, 41 titles do.
  if (lib.titles.size() > lib.shows.episodes.size()) {
    views.emplace_back(folders::library(server_id));
  }
  if (!lib.shows.shows.empty()) views.emplace_back(folders::shows_library(server_id));

  const auto context = co_await enhance_level(state);
  if (state.plex) {
    auto upstream_views = co_await upstream::views(*state.plex, context);
    std::move(upstream_views.begin(), upstream_views.end(), std::back_inserter(views));
  }

  const auto hidden = query.param("includeHidden");
  const bool include_hidden = hidden && core::ascii::iequals(*hidden, "true");
  auto arranged = view_prefs(state).arrange_views(std::move(views), include_hidden);
  std::vector<dto::Record> records;
  records.reserve(arranged.size());
  for (const auto& v : arranged) records.push_back(dto::to_record(v));
  // Taken before the call because the order in which arguments are evaluated is not fixed; a size
  // read beside the move could come from an emptied vector.
  const auto count = static_cast<std::uint64_t>(records.size());
  co_return dto::query_result(std::move(records), count, 0);
}

// Plex's deck and the folder titles are joined and sorted as titles, then turned into records;
// upstream rows arrive as JSON and can only be added after that. A failure of the deck ends the
// call, while an unlinked Plex hub just skips the upstream part.
asio::awaitable<tl::expected<std::vector<dto::Record>, ApiError>> in_progress_items(
    const api::ApiState& state, const dto::ItemContext& context, const QueryMap& query,
    std::string_view upstream_path, bool always_by_last_played) {
  auto deck = co_await on_deck(state);
  if (!deck) co_return tl::unexpected(deck.error());
  const auto door = folders::Door::of(state);
  TitleList positioned;
  for (const auto& t : door.library->titles) {
    // Tested before `door.meta`, so no record is built for the titles that have no stored
    // position.
    if (door.position_of(t.id.text()) == nullptr) continue;
    // A title watched to its end has no position left to resume from.
    auto record = door.meta(t);
    if (record.view_offset) positioned.push_back(std::move(record));
  }
  TitleList joined = in_progress_then_more(std::move(deck->titles), std::move(positioned));
  plex::order::most_recent_first(joined);
  std::vector<dto::Record> records = items_json(context, joined);
  bool added = false;
  if (state.plex) {
    const auto up = co_await upstream::items(*state.plex, context, upstream_path, query);
    for (const auto& item : up.items) records.push_back(dto::to_record(item));
    added = !up.items.empty();
  }
  // `joined` was already sorted before the upstream rows went on its end. A second sort is needed
  // only when such rows arrived, or when the caller wants last-played order in any case.
  if (added || always_by_last_played) last_played_first(records);
  co_return records;
}

asio::awaitable<Answer> resume(const api::ApiState& state, const QueryMap& query) {
  const auto context = co_await enhance_level(state);
  auto records =
      co_await in_progress_items(state, context, query, "/Users/{user}/Items/Resume", false);
  if (!records) co_return tl::unexpected(records.error());
  const auto count = static_cast<std::uint64_t>(records->size());
  co_return dto::query_result(std::move(*records), count, 0);
}

// A ParentId that names the folder, shows or a Plex library narrows the answer to that library;
// with any other value, or none, the sources are merged under the user's exclusions.
asio::awaitable<Answer> latest(const api::ApiState& state, const QueryMap& query) {
  const auto context = co_await enhance_level(state);
  // A missing Limit takes the default, 0 is raised to 1 and anything above `kLatestMax` is lowered
  // to it, so the code below can count on at least one row being wanted.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(query.number("Limit").value_or(kLatestDefault), 1, kLatestMax);
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(sections.error());
  const auto prefs = view_prefs(state);
  bool folder_on = !is_excluded(prefs.latest_items_excludes, dto::kFolderLibraryId);
  bool upstream_on = state.plex && state.plex->jellyfin() && state.plex->jellyfin()->is_linked();

  std::optional<dto::ItemKey> parent;
  if (const auto text = query.param("ParentId")) parent = dto::parse_id(*text);
  std::vector<plex::VideoSection> kept;
  if (parent && parent->get<dto::ItemKey::FolderLibrary>() != nullptr) {
    co_return latest_of_folder(context, folders::Door::of(state), false, limit);
  }
  if (parent && parent->get<dto::ItemKey::ShowsLibrary>() != nullptr) {
    co_return latest_of_folder(context, folders::Door::of(state), true, limit);
  }
  if (const auto* section = parent ? parent->get<dto::ItemKey::PlexLibrary>() : nullptr) {
    // A library asked for by id is listed even if the preferences exclude it from the home list,
    // and the other two sources are switched off so that nothing foreign mixes in.
    kept = one_section(std::move(*sections), section->key);
    folder_on = false;
    upstream_on = false;
  } else {
    kept = sections_not_excluded(std::move(*sections), prefs.latest_items_excludes);
  }

  TitleList titles;
  for (const auto& section : kept) {
    std::string path = "/library/sections/" + section.key + "/all?sort=addedAt:desc";
    if (section.type == "show") path += "&type=4";
    // Each section is asked for the full limit, since the newest titles may all sit in one of
    // them. With a limit of 16 and three sections, up to 48 titles are fetched, then sorted and
    // cut back to 16.
    path += "&X-Plex-Container-Start=0&X-Plex-Container-Size=" + std::to_string(limit);
    auto page = co_await plex_list(state, std::move(path));
    if (!page) co_return tl::unexpected(page.error());
    std::move(page->titles.begin(), page->titles.end(), std::back_inserter(titles));
  }
  // An undated title counts as 0 and so sinks below the dated ones before the cut.
  newest_added_first(titles, 0);
  titles = cut_to_length(std::move(titles), static_cast<std::size_t>(limit));
  std::vector<dto::Record> records = items_json(context, titles);

  if (upstream_on) {
    const auto views = co_await upstream::views(*state.plex, context);
    // The upstream server is asked view by view, so that an excluded view can be left out.
    for (const auto& view : views) {
      const auto id = view.find("Id");
      if (id == view.end() || !id->is_string()) continue;
      const std::string view_id = id->get<std::string>();
      if (is_excluded(prefs.latest_items_excludes, view_id)) continue;
      std::string raw;
      // The app's query is rebuilt for this view: its own ParentId is dropped in whatever casing,
      // the other pairs are encoded again, and the view's id goes last. "Limit=16&parentid=x"
      // becomes "Limit=16&ParentId=" plus the view's id.
      for (const auto& [name, value] : query.pairs()) {
        if (core::ascii::iequals(name, "ParentId")) continue;
        raw += (raw.empty() ? "" : "&") + plex::map::percent_encode(name) + "=" +
               plex::map::percent_encode(value);
      }
      raw +=
          (raw.empty() ? "" : "&") + std::string("ParentId=") + plex::map::percent_encode(view_id);
      const auto with_view = QueryMap::parse(raw);
      if (!with_view) continue;
      const auto up =
          co_await upstream::items(*state.plex, context, "/Users/{user}/Items/Latest", *with_view);
      for (const auto& item : up.items) records.push_back(dto::to_record(item));
    }
    // Sorting has to come before the cut: the upstream rows stand at the end and would otherwise
    // be the first to go, however new they are.
    newest_created_first(records);
    if (records.size() > limit) records.resize(static_cast<std::size_t>(limit));
  }

  if (folder_on) {
    const auto door = folders::Door::of(state);
    TitleList first;
    for (const auto& t : door.library->titles) {
      if (first.size() >= limit) break;
      first.push_back(door.meta(t));
    }
    for (auto& r : items_json(context, first)) records.push_back(std::move(r));
    newest_created_first(records);
    if (records.size() > limit) records.resize(static_cast<std::size_t>(limit));
  }

  // The answer is a bare array, unlike `user_views` and `resume`, which wrap their rows with a
  // count.
  dto::Record out = dto::Record::array();
  for (auto& r : records) out.push_back(std::move(r));
  co_return out;
}

asio::awaitable<http::Response> user_views_route(const api::ApiState& state, http::Request& req) {
  co_return co_await answer_with(state, req, user_views);
}

asio::awaitable<http::Response> resume_route(const api::ApiState& state, http::Request& req) {
  co_return co_await answer_with(state, req, resume);
}

asio::awaitable<http::Response> latest_route(const api::ApiState& state, http::Request& req) {
  co_return co_await answer_with(state, req, latest);
}

asio::awaitable<http::Response> bitrate_test(const api::ApiState& state, http::Request& req) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  // A missing or unreadable size counts as 0; whether a size is acceptable is left to
  // `speedtest_response`, whose error becomes the answer.
  const std::uint64_t size = query->number("size").value_or(0);
  KEEL_INFO("speed test bytes={}", size);
  const auto now = state.clock ? state.clock->now_ns() : 0;
  auto answer = api::speedtest::speedtest_response(size, static_cast<std::uint64_t>(now));
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return std::move(*answer);
}

}  // namespace keel::server::jellyfin
