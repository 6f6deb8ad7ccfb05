/*
 * Answers the genre, studio and person list routes. Each public route hands its own entry builder
 * to one shared template, which parses the query, awaits the builder and cuts the requested page
 * out of the full list. The builders walk the sections the query covers and drop tags that fail
 * the search before paging, so the reported total counts every match, not just the page. Studios
 * and persons are also noted in the Plex facts while they are listed.
 */
#include "keel/server/jellyfin/persons.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/filters.hpp"
#include "keel/server/jellyfin/tag_lookups.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
namespace http = transport::http;
using api::ApiError;

namespace {

// One row of a list answer. The lower field is filled only for persons, who are sorted from it;
// genres and studios leave it empty because merged_tags has already put them in order.
struct Entry {
  std::string name;
  std::string lower;
  std::string id;
  bool picture = false;
};

// Stable, so persons with equal names keep the section and kind order in which they were found.
void sort_by_name(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
}

// Total is the size of the whole list, even when the page is empty. With 10 entries, StartIndex 8
// and Limit 5 give entries 8 and 9 and a total of 10; StartIndex 20 gives no records and still a
// total of 10.
http::Response page_of(std::string_view server_id, const std::vector<Entry>& entries,
                       std::string_view type, const QueryMap& query) {
  const auto total = static_cast<std::uint64_t>(entries.size());
  const std::uint64_t start = query.number("StartIndex").value_or(0);
  const std::uint64_t limit = query.number("Limit").value_or(std::max<std::uint64_t>(total, 1));
  std::vector<dto::Record> records;
  // The limit is compared with a difference because start + limit could wrap for a huge Limit.
  // Since i begins at start, the subtraction itself cannot wrap.
  for (std::uint64_t i = start; i < total && i - start < limit; ++i) {
    const auto& e = entries[i];
    records.push_back(dto::named(server_id, e.id, e.name, type, e.picture));
  }
  return json_answer(dto::query_result(std::move(records), total, start));
}

// Genres and studios: every section's list, sorted by name, runs of one name (ASCII case
// aside) kept once.
asio::awaitable<tl::expected<std::vector<plex::Directory>, ApiError>> merged_tags(
    const api::ApiState& state, const QueryMap& query, std::string_view kind) {
  auto sections = co_await sections_for(state, query);
  if (!sections) co_return tl::unexpected(sections.error());
  std::vector<std::pair<std::string, plex::Directory>> all;
  for (const auto& section : *sections) {
    auto tags = co_await section_tags(state, section.key, kind);
    if (!tags) co_return tl::unexpected(tags.error());
    // std::move is only a cast here: the lowered title is computed before emplace_back builds the
    // pair, so t.title is still whole when it is read.
    for (auto& t : *tags) all.emplace_back(core::rules::unicode::lower(t.title), std::move(t));
  }
  // The loop below compares a tag only with the last one kept, so equal names must already be
  // neighbours. Stability decides which one survives: for "Drama" in the first section and "drama"
  // in the second, the first section's tag is kept, and its id with it.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<plex::Directory> out;
  for (auto& [lower, tag] : all) {
    if (!out.empty() && core::ascii::iequals(out.back().title, tag.title)) continue;
    out.push_back(std::move(tag));
  }
  co_return out;
}

using TagAnswer = tl::expected<std::vector<Entry>, ApiError>;

// The query and the server id live in this coroutine's frame, so the references and views given to
// the builder and to page_of stay valid across the await.
template <class Build>
asio::awaitable<http::Response> tag_route(const api::ApiState& state, http::Request& req,
                                          std::string_view type, Build build) {
  auto query = query_of(req);
  if (!query) co_return std::move(query.error());
  const std::string server_id = server_id_of(state);
  TagAnswer entries = co_await build(state, *query);
  if (!entries) co_return std::move(entries.error()).into_response();
  co_return page_of(server_id, *entries, type, *query);
}

// A genre's id is built from its tag id, so tags without one are left out.
asio::awaitable<TagAnswer> genre_entries(const api::ApiState& state, const QueryMap& query) {
  auto tags = co_await merged_tags(state, query, "genre");
  if (!tags) co_return tl::unexpected(tags.error());
  std::vector<Entry> entries;
  for (const auto& tag : *tags) {
    const auto id = tag_id(tag);
    if (!id || !matches_search(query, tag.title)) continue;
    entries.push_back({tag.title, {}, dto::genre_id(*id), false});
  }
  co_return entries;
}

// A studio's id comes from its name instead of a tag id, so here it is the empty name that rules a
// tag out.
asio::awaitable<TagAnswer> studio_entries(const api::ApiState& state, const QueryMap& query) {
  auto tags = co_await merged_tags(state, query, "studio");
  if (!tags) co_return tl::unexpected(tags.error());
  std::vector<Entry> entries;
  for (const auto& tag : *tags) {
    if (tag.title.empty() || !matches_search(query, tag.title)) continue;
    // The id is a hash of the name: the detail route finds the name again by it.
    if (state.plex) state.plex->facts().remember_studio(tag.title);
    entries.push_back({tag.title, {}, dto::studio_id(tag.title), false});
  }
  co_return entries;
}

// Unlike genres and studios, persons are merged by key and not by name: two people who share a
// name both stay. The key is made from tag id and kind, and the first section that yields it
// supplies the name and picture.
asio::awaitable<TagAnswer> person_entries(const api::ApiState& state, const QueryMap& query) {
  auto sections = co_await sections_for(state, query);
  if (!sections) co_return tl::unexpected(sections.error());
  const auto kinds = kinds_of(query);
  std::set<std::uint64_t> seen;
  std::vector<Entry> entries;
  for (const auto& section : *sections) {
    for (const auto kind : kinds) {
      auto tags = co_await section_tags(state, section.key, plex_list_name(kind));
      if (!tags) co_return tl::unexpected(tags.error());
      for (const auto& tag : *tags) {
        const auto id = tag_id(tag);
        if (!id || !matches_search(query, tag.title)) continue;
        const auto key = plex::person_key(*id, kind);
        // The second member of the insert result is false when the key was already in the set,
        // which means an earlier section listed this person.
        if (!seen.insert(key).second) continue;
        if (state.plex) state.plex->facts().remember_person(key, {tag.title, tag.thumb});
        entries.push_back({tag.title, core::rules::unicode::lower(tag.title), dto::person_id(key),
                           tag.thumb.has_value()});
      }
    }
  }
  sort_by_name(entries);
  co_return entries;
}

}  // namespace

// The result follows the table's order, not the query's, and holds each kind at most once:
// "writer,Actor" gives Cast, then Writer. Unknown names are ignored, and if nothing is recognised
// the answer is Cast alone, so the list passed on is never empty.
std::vector<plex::PersonKind> kinds_of(const QueryMap& query) {
  static constexpr std::pair<std::string_view, plex::PersonKind> kKinds[] = {
      {"Actor", plex::PersonKind::Cast},
      {"Director", plex::PersonKind::Director},
      {"Writer", plex::PersonKind::Writer},
  };
  const auto asked = query.list("PersonTypes");
  std::vector<plex::PersonKind> out;
  for (const auto& [name, kind] : kKinds) {
    const bool named = std::any_of(asked.begin(), asked.end(), [&](const std::string& a) {
      return core::ascii::iequals(a, name);
    });
    if (named) out.push_back(kind);
  }
  if (out.empty()) out.push_back(plex::PersonKind::Cast);
  return out;
}

asio::awaitable<http::Response> genres(const api::ApiState& state, http::Request& req) {
  co_return co_await tag_route(state, req, "Genre", genre_entries);
}

asio::awaitable<http::Response> studios(const api::ApiState& state, http::Request& req) {
  co_return co_await tag_route(state, req, "Studio", studio_entries);
}

asio::awaitable<http::Response> persons(const api::ApiState& state, http::Request& req) {
  co_return co_await tag_route(state, req, "Person", person_entries);
}

}  // namespace keel::server::jellyfin::more
