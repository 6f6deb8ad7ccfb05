/*
 * Answers item queries by turning their parameters into one listing and returning it as a record
 * of items, total and start index. query_items is the dispatcher: it tests the parameters in a
 * fixed order and the first match decides which helper runs. The helpers gather titles from Plex,
 * from the folder library through a Door and from the upstream server, and several of them join
 * these into one list. Errors travel as ApiError values up to items_route, which turns them into
 * HTTP responses.
 */
#include "keel/server/jellyfin/items.hpp"

#include <algorithm>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/server/api/plex/error.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/filters.hpp"
#include "keel/server/jellyfin/folder_pages.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/jellyfin/sort_orders.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/jellyfin/views.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;
using Answer = tl::expected<dto::Record, ApiError>;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

dto::Record empty_result(std::uint64_t start) { return dto::query_result({}, 0, start); }

asio::awaitable<upstream::UpstreamPage> upstream_items(const api::ApiState& state,
                                                       const dto::ItemContext& context,
                                                       std::string_view path,
                                                       const QueryMap& query) {
  // Without Plex the page is empty, and merge_into leaves an answer alone when it gets no items.
  if (!state.plex) co_return upstream::UpstreamPage{};
  co_return co_await upstream::items(*state.plex, context, path, query);
}

// Start 40 with limit 20 gives "X-Plex-Container-Start=40&X-Plex-Container-Size=20". There is no
// leading ampersand, so callers add their own separator.
std::string paging_text(const Paging& paging) {
  return "X-Plex-Container-Start=" + std::to_string(paging.start) +
         "&X-Plex-Container-Size=" + std::to_string(paging.limit);
}

// Records by id, in the order asked; ids that find nothing are left out.
asio::awaitable<Answer> by_ids(const api::ApiState& state, const dto::ItemContext& context,
                               const std::vector<std::string>& ids) {
  // Opened at the first folder id and shared by the rest, so a request for Plex ids alone never
  // opens it.
  std::optional<folders::Door> door;
  std::vector<dto::Record> records;
  for (const auto& id : ids) {
    const auto key = dto::parse_id(id);
    if (!key) continue;
    std::optional<std::string> folder_key;
    if (const auto* t = key->get<dto::ItemKey::FolderTitle>()) folder_key = t->key;
    if (const auto* s = key->get<dto::ItemKey::FolderShow>()) folder_key = s->key;
    if (const auto* s = key->get<dto::ItemKey::FolderSeason>()) folder_key = s->key;
    if (folder_key) {
      if (!door) door = folders::Door::of(state);
      if (auto record = door->record(*folder_key)) records.push_back(dto::item(context, *record));
      continue;
    }
    const auto* title = key->get<dto::ItemKey::Item>();
    // Ids of other kinds, such as people or libraries, parse well but name no title, so they are
    // passed over.
    if (title == nullptr) continue;
    auto loaded = co_await plex_item(state, title->key);
    // A title that fails to load is dropped like an unknown one, so one bad id does not cost the
    // others.
    if (loaded) records.push_back(dto::item(context, *loaded));
  }
  // The total counts the records found, not the ids asked: three ids with one unknown give 2.
  // Paging does not apply to a request by id.
  const auto count = static_cast<std::uint64_t>(records.size());
  co_return dto::query_result(std::move(records), count, 0);
}

asio::awaitable<Answer> favourites(const api::ApiState& state, const dto::ItemContext& context,
                                   const QueryMap& query, const Paging& paging) {
  const auto door = folders::Door::of(state);
  TitleList titles;
  // Favourites mix folder keys, answered from the library, with Plex keys, each of which takes a
  // lookup through plex_item. A key that no longer leads to a title is left out.
  for (const auto& key : door.marks.favorites) {
    if (dto::is_folder_key(key)) {
      if (auto record = door.record(key)) titles.push_back(std::move(*record));
      continue;
    }
    auto loaded = co_await plex_item(state, key);
    if (loaded) titles.push_back(std::move(*loaded));
  }
  const auto types = query.list("IncludeItemTypes");
  // Types are filtered and titles sorted over the whole list before numbered_list gets the page
  // bounds, so StartIndex counts within the filtered, sorted list.
  if (!types.empty()) keep_item_types(titles, types);
  sort_by_title(titles);
  dto::Record answer = numbered_list(context, std::move(titles), paging.start, paging.limit);
  const auto up = co_await upstream_items(state, context, "/Users/{user}/Items", query);
  // Upstream favourites are appended after the sorted ones and are not sorted in among them.
  merge_into(answer, up.items, up.total);
  co_return answer;
}

asio::awaitable<Answer> playlists_list(const api::ApiState& state,
                                       const dto::ItemContext& context) {
  auto page = co_await more::playlists(state);
  if (!page) co_return tl::unexpected(page.error());
  // The whole list is returned with start 0; this listing takes no paging.
  co_return dto::query_result(items_json(context, page->titles), page->total, 0);
}

asio::awaitable<Answer> collections(const api::ApiState& state, const dto::ItemContext& context,
                                    const QueryMap& query) {
  auto sections = co_await more::sections_for(state, query);
  if (!sections) co_return tl::unexpected(sections.error());
  TitleList titles;
  for (const auto& section : *sections) {
    // One section that fails ends the request with its error, so a partial set is never passed off
    // as complete.
    auto page = co_await plex_list(state, "/library/sections/" + section.key + "/collections");
    if (!page) co_return tl::unexpected(page.error());
    std::move(page->titles.begin(), page->titles.end(), std::back_inserter(titles));
  }
  // Counted before the upstream merge, which adds the upstream total on top.
  const auto count = static_cast<std::uint64_t>(titles.size());
  dto::Record answer = dto::query_result(items_json(context, titles), count, 0);
  const auto up = co_await upstream_items(state, context, "/Users/{user}/Items", query);
  merge_into(answer, up.items, up.total);
  co_return answer;
}

bool all_seasons_or_episodes(const TitleList& titles) {
  // An empty list passes this test too; the caller asks for at least two titles first.
  return std::all_of(titles.begin(), titles.end(), [](const plex::Metadata& t) {
    return t.type == "season" || t.type == "episode";
  });
}

// Lists what is inside a Plex title or a playlist. Both come as the same kind of id, so the
// remembered facts decide which address to ask, and the children address is the first guess when
// they know of no playlist.
asio::awaitable<Answer> title_contents(const api::ApiState& state, const dto::ItemContext& context,
                                       const std::string& key, const Paging& paging) {
  const std::string playlist = "/playlists/" + key + "/items?" + paging_text(paging);
  tl::expected<TitlePage, ApiError> page = TitlePage{};
  if (state.plex && state.plex->facts().is_playlist(key)) {
    page = co_await plex_list(state, playlist);
  } else {
    page =
        co_await plex_list(state, "/library/metadata/" + key + "/children?" + paging_text(paging));
    if (!page) {
      // Reached when the children request fails, so a playlist not yet remembered still opens at
      // the cost of one extra request. If this fails as well, its error is the one returned.
      page = co_await plex_list(state, playlist);
    } else if (page->titles.size() >= 2 && all_seasons_or_episodes(page->titles)) {
      // Only lists made up wholly of seasons and episodes are reordered; other contents keep the
      // order Plex gave. Plex has already cut the page, so the reordering stays within it.
      plex::order::by_number(page->titles);
    }
  }
  if (!page) co_return tl::unexpected(page.error());
  co_return dto::query_result(items_json(context, page->titles), page->total, paging.start);
}

// Whether section `key` holds series, by its type in the Plex section list.
asio::awaitable<tl::expected<bool, ApiError>> holds_series(const api::ApiState& state,
                                                           const std::string& key,
                                                           const std::vector<std::string>& types) {
  // A request for series answers the question by itself and saves fetching the section list.
  if (contains(types, "Series")) co_return true;
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(sections.error());
  for (const auto& s : *sections) {
    if (s.key == key) co_return s.type == "show";
  }
  // A key missing from the section list counts as a section without series, not as an error.
  co_return false;
}

asio::awaitable<Answer> section_listing(const api::ApiState& state, const dto::ItemContext& context,
                                        const QueryMap& query, const std::string& key,
                                        const Paging& paging, const more::Filters& filters,
                                        const std::optional<std::string>& search) {
  // Filtering, sorting and paging are all put into a single Plex address, so the total can be
  // taken from Plex's own count.
  const auto types = query.list("IncludeItemTypes");
  const auto filter_list = query.list("Filters");
  auto series = co_await holds_series(state, key, types);
  if (!series) co_return tl::unexpected(series.error());
  // For section 3, newest additions first, start 0 and limit 50, this gives
  // "/library/sections/3/all?sort=addedAt:desc,titleSort&X-Plex-Container-Start=0&X-Plex-Container-Size=50".
  // The parts below are appended to it.
  std::string path = "/library/sections/" + key + "/all?sort=" + plex_sort(query, *series) + "&" +
                     paging_text(paging);
  // Without this a show section lists its shows; type 4 makes it list episodes.
  if (contains(types, "Episode")) path += "&type=4";
  if (contains(filter_list, "IsUnplayed")) path += "&unwatched=1";
  if (contains(filter_list, "IsResumable")) path += "&inProgress=1";
  // The search text comes from the client and may hold spaces or ampersands, which would otherwise
  // break the address apart.
  if (search) path += "&title=" + plex::map::percent_encode(*search);
  plex::VideoSection section;
  section.key = key;
  auto filter_text = co_await more::filtered_items(state, filters, section);
  if (!filter_text) co_return tl::unexpected(filter_text.error());
  // Appended as it stands, so a non-empty filter text has to bring its own leading ampersand.
  path += *filter_text;
  auto page = co_await plex_list(state, std::move(path));
  if (!page) co_return tl::unexpected(page.error());
  co_return dto::query_result(items_json(context, page->titles), page->total, paging.start);
}

// Searches three places and joins the results in a fixed order: Plex hubs, then folder titles,
// then upstream items. They are not ranked against each other.
asio::awaitable<Answer> search_all(const api::ApiState& state, const dto::ItemContext& context,
                                   const QueryMap& query, const std::string& text,
                                   const Paging& paging) {
  TitleList found;
  const auto wanted = plex_types(query.list("IncludeItemTypes"));
  if (state.plex) {
    auto hubs =
        co_await state.plex->container("/hubs/search?query=" + plex::map::percent_encode(text) +
                                       "&limit=" + std::to_string(paging.limit));
    if (!hubs) {
      // An unlinked Plex is no failure here, since folders and upstream can still answer. Any
      // other Plex error ends the search.
      if (hubs.error().kind != plex::PlexErrorKind::NotLinked) {
        co_return tl::unexpected(api::plex::plex_error(hubs.error()));
      }
    } else {
      for (auto& hub : hubs->hubs) {
        for (auto& t : hub.metadata) {
          if (more::keep_search_kinds(t, wanted)) found.push_back(std::move(t));
        }
      }
      // Runs while `found` holds Plex titles only; the folder titles are appended later and must
      // stay out of this step.
      mark_and_remember(state, found);
    }
  }
  const auto door = folders::Door::of(state);
  TitleList local;
  // The wanted types decide which folder lists are built at all, so a search for movies need not
  // collect every episode.
  if (includes_type(wanted, "movie")) {
    auto movies = door.movies();
    std::move(movies.begin(), movies.end(), std::back_inserter(local));
  }
  if (includes_type(wanted, "show")) {
    auto shows = folders::collect_shows(door);
    std::move(shows.begin(), shows.end(), std::back_inserter(local));
  }
  if (includes_type(wanted, "episode")) {
    auto episodes = door.episodes();
    std::move(episodes.begin(), episodes.end(), std::back_inserter(local));
  }
  // The text is lowered once here instead of once for each title.
  keep_matching_search(local, core::rules::unicode::lower(text));
  // The limit cuts the folder matches on their own, before they join the Plex ones, so the joined
  // list can be longer than the limit.
  local = cut_to_length(std::move(local), paging.limit);
  std::move(local.begin(), local.end(), std::back_inserter(found));

  std::vector<dto::Record> records = items_json(context, found);
  const auto up = co_await upstream_items(state, context, "/Users/{user}/Items", query);
  for (const auto& item : up.items) records.push_back(dto::to_record(item));
  // The total is the number of records gathered, with the upstream ones included.
  const auto count = static_cast<std::uint64_t>(records.size());
  co_return dto::query_result(std::move(records), count, paging.start);
}

asio::awaitable<Answer> in_progress(const api::ApiState& state, const dto::ItemContext& context,
                                    const QueryMap& query, const Paging& paging) {
  auto records = co_await in_progress_items(state, context, query, "/Users/{user}/Items", true);
  // The gathering is left to in_progress_items; an error from it passes through unchanged, and the
  // total is the number of records it returned.
  if (!records) co_return tl::unexpected(records.error());
  const auto count = static_cast<std::uint64_t>(records->size());
  co_return dto::query_result(std::move(*records), count, paging.start);
}

asio::awaitable<Answer> all_libraries(const api::ApiState& state, const dto::ItemContext& context,
                                      const QueryMap& query, const Paging& paging,
                                      const more::Filters& filters) {
  auto sections = co_await more::sections_for(state, query);
  if (!sections) co_return tl::unexpected(sections.error());
  const auto types = query.list("IncludeItemTypes");
  // A show section asked for its episodes or seasons lists those, not its shows.
  std::string_view show_kind;
  // Episode wins when both types are asked for.
  if (contains(types, "Episode")) {
    show_kind = "&type=4";
  } else if (contains(types, "Season")) {
    show_kind = "&type=3";
  }
  TitleList titles;
  std::optional<std::string> last_sort;
  for (const auto& section : *sections) {
    const bool series = section.type == "show";
    // Worked out per section, because plex_sort can give a show section another key than a movie
    // section.
    const std::string sort = plex_sort(query, series);
    auto filter_text = co_await more::filtered_items(state, filters, section);
    if (!filter_text) co_return tl::unexpected(filter_text.error());
    std::string path =
        "/library/sections/" + section.key + "/all?sort=" + sort + "&" + paging_text(paging);
    // Movie sections never get the kind, so in a mixed request they still list their movies.
    if (series) path += show_kind;
    auto page = co_await plex_list(state, path + *filter_text);
    if (!page) co_return tl::unexpected(page.error());
    std::move(page->titles.begin(), page->titles.end(), std::back_inserter(titles));
    last_sort = sort;
  }
  if (last_sort) {
    // Each section arrives sorted only within itself, so the joined list is sorted again. A sort
    // that has no comparator leaves the titles in section order, and with no sections there is
    // nothing to sort.
    if (const auto order = plex::order::comparator(*last_sort)) plex::order::sort(titles, *order);
  }
  const auto count = static_cast<std::uint64_t>(titles.size());
  dto::Record answer = dto::query_result(items_json(context, titles), count, paging.start);
  const auto up = co_await upstream_items(state, context, "/Users/{user}/Items", query);
  merge_into(answer, up.items, up.total);
  co_return answer;
}

// The lists a folder id names; none when the id is of another kind.
std::optional<Answer> folder_parent(const api::ApiState& state, const dto::ItemContext& context,
                                    const dto::ItemKey& key, const QueryMap& query,
                                    const Paging& paging, bool episodes, FolderPages* pages) {
  // With `pages` the listing comes from that object, which gets the same query and bounds. Without
  // it the titles are collected from the folder library and passed through folder_list on the
  // spot.
  const auto listed = [&](FolderListKind kind) -> Answer {
    const auto door = folders::Door::of(state);
    if (pages != nullptr)
      return pages->page(context, door, kind, query, paging.start, paging.limit);
    TitleList titles = kind == FolderListKind::Movies     ? door.movies()
                       : kind == FolderListKind::Episodes ? door.episodes()
                                                          : folders::collect_shows(door);
    return folder_list(context, std::move(titles), query, paging.start, paging.limit);
  };
  // An error inside the optional is a final answer: the id was a folder id but leads nowhere. The
  // empty optional at the end means something else, that query_items should try its other
  // listings.
  const auto missing = [] { return Answer(tl::unexpected(ApiError::not_found("no such item"))); };
  if (const auto* s = key.get<dto::ItemKey::FolderSeason>()) {
    const auto door = folders::Door::of(state);
    const auto season = door.library->shows.season(s->key);
    if (!season) return missing();
    // The lookup yields the show together with the season number, and both are needed to collect
    // the episodes.
    return numbered_list(context, door.season_episodes(*season->first, season->second),
                         paging.start, paging.limit);
  }
  // This library always lists movies; the `episodes` flag matters only for the shows library and
  // for a single show.
  if (key.get<dto::ItemKey::FolderLibrary>() != nullptr) return listed(FolderListKind::Movies);
  if (key.get<dto::ItemKey::ShowsLibrary>() != nullptr) {
    return listed(episodes ? FolderListKind::Episodes : FolderListKind::Shows);
  }
  if (const auto* s = key.get<dto::ItemKey::FolderShow>()) {
    const auto door = folders::Door::of(state);
    const auto* show = door.library->shows.show(s->key);
    if (show == nullptr) return missing();
    TitleList titles;
    // Asked for episodes, a show lists them across its seasons in one flat list; otherwise it
    // gives one record per season.
    if (episodes) {
      titles = door.show_episodes(*show);
    } else {
      for (const auto& [number, ids] : show->seasons) {
        titles.push_back(door.season_meta(*show, number));
      }
    }
    return numbered_list(context, std::move(titles), paging.start, paging.limit);
  }
  return std::nullopt;
}

}  // namespace

Paging Paging::of(const QueryMap& query) {
  Paging p;
  // A missing StartIndex is 0. The limit always lands between 1 and kMaxItemsPage: Limit=0 becomes
  // 1, so no helper is given an empty page size, and a missing Limit takes kDefaultPage.
  p.start = query.number("StartIndex").value_or(0);
  p.limit =
      std::clamp<std::uint64_t>(query.number("Limit").value_or(kDefaultPage), 1, kMaxItemsPage);
  return p;
}

// Translates the client's sort into Plex's sort text. SortBy=ProductionYear with
// SortOrder=Descending gives "year:desc,titleSort". Only the first SortBy entry counts, and one
// that is missing or unknown falls back to the title.
std::string plex_sort(const QueryMap& query, bool series) {
  const auto order = query.param("SortOrder");
  // The prefix accepts both "Desc" and "Descending", in this exact case. In a list such as
  // "Descending,Ascending" the first entry decides.
  const bool descending = order && order->starts_with("Desc");
  const auto sort_by = query.list("SortBy");
  const std::string_view by = sort_by.empty() ? std::string_view{} : sort_by.front();
  // Returned at once, because a random order takes neither a direction nor a title as second key.
  if (by == "Random") return "random";
  struct Key {
    std::string_view jellyfin;
    std::string_view plex;
  };
  static constexpr Key kKeys[] = {
      {"Runtime", "duration"},
      {"PlayCount", "viewCount"},
      {"DatePlayed", "lastViewedAt"},
      {"SeriesDatePlayed", "lastViewedAt"},
      {"DateCreated", "addedAt"},
      {"PremiereDate", "originallyAvailableAt"},
      {"CriticRating", "rating"},
      {"ProductionYear", "year"},
      {"OfficialRating", "contentRating"},
      {"CommunityRating", "audienceRating"},
  };
  std::string key = "titleSort";
  // For shows the date of their episodes counts, so a show moves up when an episode is added;
  // other sections use the title's own date.
  if (by == "DateLastContentAdded") key = series ? "episode.addedAt" : "addedAt";
  for (const auto& k : kKeys) {
    // The names in the table are distinct, so at most one entry matches and the loop needs no
    // early exit.
    if (k.jellyfin == by) key = k.plex;
  }
  if (key == "titleSort") return descending ? "titleSort:desc" : "titleSort";
  // Titles with equal values are ordered by title, always ascending. The title sort itself returns
  // above and so does not name titleSort twice.
  return key + (descending ? ":desc" : "") + ",titleSort";
}

// Filters first, then orders, and hands over the page bounds last; changing these steps round
// would make pages hold the wrong titles.
dto::Record folder_list(const dto::ItemContext& context, TitleList titles, const QueryMap& query,
                        std::uint64_t start, std::uint64_t limit) {
  const auto filters = query.list("Filters");
  const bool favourites = wants_favorites(query);
  std::optional<std::string> search;
  // Lowered once before the loop, so the filter gets the same prepared text for each title.
  if (const auto text = more::search_text(query)) search = core::rules::unicode::lower(*text);
  std::erase_if(titles, [&](const plex::Metadata& t) {
    return !passes_folder_filters(t, filters, favourites, search);
  });
  const auto sort_by = query.list("SortBy");
  std::optional<std::string_view> by;
  // `by` is a view into `sort_by`, so that list has to stay alive until folder_order has run.
  if (!sort_by.empty()) by = sort_by.front();
  folder_order(titles, by, query.param("SortOrder"));
  return numbered_list(context, std::move(titles), start, limit);
}

// Adds upstream items to a finished answer. They go to the end without a new sort or cut, so the
// page can grow past the requested limit.
void merge_into(dto::Record& answer, const std::vector<core::json::Value>& items,
                std::uint64_t total) {
  // With no items the answer stays untouched, and `total` is not added either.
  if (items.empty()) return;
  std::uint64_t count = 0;
  // The stored count may be a signed or an unsigned JSON number, so both forms are read; a
  // missing, negative or non-integer count is taken as 0. With 12 in the answer and a total of 5
  // the new count is 17, however many items this page brings.
  if (const auto it = answer.find("TotalRecordCount");
      it != answer.end() && it->is_number_unsigned()) {
    count = it->get<std::uint64_t>();
  } else if (it != answer.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  answer["TotalRecordCount"] = count + total;
  auto& list = answer["Items"];
  if (!list.is_array()) return;
  for (const auto& item : items) list.push_back(dto::to_record(item));
}

// Clients can ask in two ways: the IsFavorite entry in Filters, matched exactly, or the IsFavorite
// parameter, where the case of "true" does not matter. IsFavorite=false acts like no parameter and
// does not ask for the non-favourites.
bool wants_favorites(const QueryMap& query) {
  if (contains(query.list("Filters"), "IsFavorite")) return true;
  const auto value = query.param("IsFavorite");
  return value && core::ascii::iequals(*value, "true");
}

tl::expected<dto::Record, ApiError> folder_user_data(const api::ApiState& state,
                                                     std::string_view folder_key) {
  const auto door = folders::Door::of(state);
  // The record is looked up afresh through a new Door on each call, and a key without a record
  // gives a 404.
  if (auto record = door.record(folder_key)) return dto::user_data(*record);
  return tl::unexpected(ApiError::not_found("no such item"));
}

asio::awaitable<Answer> query_items(const api::ApiState& state, const QueryMap& query) {
  // For callers without a FolderPages; the null makes folder_parent build its lists directly.
  co_return co_await query_items(state, query, nullptr);
}

// The order of the tests below is the rule of precedence. Each branch returns, so moving one
// changes which listing a query with several parameters gets.
asio::awaitable<Answer> query_items(const api::ApiState& state, const QueryMap& query,
                                    FolderPages* pages) {
  const auto context = co_await enhance_level(state);
  const Paging paging = Paging::of(query);

  const auto ids = query.list("Ids");
  // Ids win over everything else in the query, parent, filters and paging included.
  if (!ids.empty()) co_return co_await by_ids(state, context, ids);

  const auto types = query.list("IncludeItemTypes");
  const bool episodes = contains(types, "Episode");

  const auto parent_text = query.param("ParentId");
  std::optional<dto::ItemKey> parent;
  // A ParentId that does not parse leaves `parent` empty while `parent_text` stays set, and the
  // difference matters further down.
  if (parent_text) parent = dto::parse_id(*parent_text);
  if (parent) {
    // Folder parents come before the favourites test, because folder_list applies that filter
    // itself and so keeps the result within the chosen library.
    if (auto answer = folder_parent(state, context, *parent, query, paging, episodes, pages)) {
      co_return std::move(*answer);
    }
  }

  if (wants_favorites(query)) co_return co_await favourites(state, context, query, paging);
  if (contains(types, "Playlist")) co_return co_await playlists_list(state, context);
  const auto* parent_title = parent ? parent->get<dto::ItemKey::Item>() : nullptr;
  // A parent that is itself a title is left out here, so a BoxSet request under it goes on to list
  // that title's contents and not every collection.
  if (contains(types, "BoxSet") && parent_title == nullptr) {
    co_return co_await collections(state, context, query);
  }

  const auto filters = more::Filters::parse(query);
  const auto search = more::search_text(query);
  if (parent_text) {
    if (parent_title != nullptr) {
      co_return co_await title_contents(state, context, parent_title->key, paging);
    }
    if (const auto* section = parent ? parent->get<dto::ItemKey::PlexLibrary>() : nullptr) {
      co_return co_await section_listing(state, context, query, section->key, paging, filters,
                                         search);
    }
    // A parent was named but is no title or section known here. Falling through would answer with
    // every library, so the list is empty instead.
    co_return empty_result(paging.start);
  }
  // Only searches without a parent get here; one within a Plex section has become a title filter
  // in section_listing.
  if (search) co_return co_await search_all(state, context, query, *search, paging);
  if (contains(query.list("Filters"), "IsResumable")) {
    co_return co_await in_progress(state, context, query, paging);
  }
  // Nothing narrowed the query, so the matching sections are listed together.
  co_return co_await all_libraries(state, context, query, paging, filters);
}

asio::awaitable<http::Response> items_route(const api::ApiState& state, http::Request& req,
                                            FolderPages& pages) {
  auto query = query_of(req);
  // The error of query_of is already a response, unlike the ApiError below, which still has to be
  // turned into one.
  if (!query) co_return std::move(query.error());
  auto answer = co_await query_items(state, *query, &pages);
  if (!answer) co_return std::move(answer.error()).into_response();
  co_return json_answer(*answer);
}

}  // namespace keel::server::jellyfin
