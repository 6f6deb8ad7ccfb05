/*
 * Answers the Plex browsing requests: the home screen, a page of a section, a section's genres and
 * letters, and search. Each handler checks its input, builds a Plex path from the checked parts,
 * sends it through the shared hub and turns the listing into cards or JSON. Section pages and
 * section filters share one filter type, so the letter counts are asked for under the same
 * conditions as the titles. Where a path depends on user input, bad input is reported before a
 * missing Plex link.
 */
#include "keel/server/api/plex/browse.hpp"

#include <algorithm>
#include <array>

#include "keel/core/sync/race.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/extract.hpp"
#include "keel/server/api/plex/key.hpp"
#include "keel/server/api/plex/records.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/plex/order/order.hpp"

namespace keel::server::api::plex {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
namespace http = transport::http;
using server::plex::Container;
using server::plex::Metadata;
using server::plex::PlexError;
using server::plex::SectionSort;

// The handler reads the fields by position, f[0] for start up to f[5] for unwatched, so a change
// of order here must be made there too.
constexpr std::array<std::string_view, 6> kSectionKeys = {"start", "size",  "sort",
                                                          "dir",   "genre", "unwatched"};
constexpr std::array<std::string_view, 2> kFilterKeys = {"genre", "unwatched"};
constexpr std::array<std::string_view, 2> kSearchKeys = {"q", "limit"};

using Fields = std::vector<std::optional<std::string>>;
using Listing = tl::expected<Container, PlexError>;

// Sorts whose natural order is ascending; every other sort starts with the largest first.
bool ascending_by_default(SectionSort sort) {
  return sort.key == SectionSort::Key::Title || sort.key == SectionSort::Key::Content;
}

tl::expected<SectionFilter, http::Response> read_filter(const std::optional<std::string>& genre,
                                                        const std::optional<std::string>& flag) {
  // A missing flag and a false one come out the same, as not filtering by unwatched; only a value
  // that cannot be read as a boolean is an error.
  auto unwatched = extract::bool_field("unwatched", flag);
  if (!unwatched) return tl::make_unexpected(extract::bad_query(unwatched.error()));
  return SectionFilter{unwatched->value_or(false), genre};
}

http::Response page_answer(const std::vector<Metadata>& titles, std::uint64_t total, bool plain) {
  PlexPage page;
  // The total is passed in because a page usually holds only part of the listing.
  page.total = total;
  page.items.reserve(titles.size());
  for (const auto& t : titles) page.items.push_back(server::plex::map::card(t, plain));
  return json_answer(to_json(page));
}

http::Response no_hub() { return plex_error(PlexError::not_linked()).into_response(); }

}  // namespace

// Each condition starts with "&", so the text can be appended to a query that already has a
// parameter. Unwatched titles of genre 12 give "&unwatched=1&genre=12", and no filter gives an
// empty text.
tl::expected<std::string, ApiError> SectionFilter::plex() const {
  std::string text;
  if (unwatched) text += "&unwatched=1";
  if (genre) {
    // The genre goes into the path without encoding, so it has to pass the key check first.
    auto key = valid_key(*genre);
    if (!key) return tl::make_unexpected(std::move(key.error()));
    text += "&genre=" + key->text();
  }
  return text;
}

tl::expected<std::string, ApiError> section_path(std::string_view key, const SectionQuery& query) {
  auto checked = valid_key(key);
  if (!checked) return tl::make_unexpected(std::move(checked.error()));
  const auto sort = SectionSort::parse(query.sort);
  if (!sort) {
    return tl::make_unexpected(
        ApiError(ErrorCode::BadRequest, "unknown sort (see docs/PLEX.md section 4.7)"));
  }
  // Without a dir the sort's natural direction applies: titles run upwards, other sorts such as
  // dates run from the largest down. An explicit dir overrides this.
  bool descending = !ascending_by_default(*sort);
  if (query.dir) {
    if (*query.dir == "asc") {
      descending = false;
    } else if (*query.dir == "desc") {
      descending = true;
    } else {
      return tl::make_unexpected(ApiError(ErrorCode::BadRequest, "dir is asc or desc"));
    }
  }
  const std::uint32_t start = query.start.value_or(0);
  // A size of 0 becomes 1 and an oversized one is cut to the maximum, without an error. The start
  // has no upper limit here.
  const std::uint32_t size = std::clamp(query.size.value_or(kDefaultPageSize), 1u, kMaxPageSize);
  auto filter = query.filter.plex();
  if (!filter) return tl::make_unexpected(std::move(filter.error()));
  return "/library/sections/" + checked->text() +
         "/all?sort=" + SectionSort::plex_in(*sort, descending) +
         "&X-Plex-Container-Start=" + std::to_string(start) +
         "&X-Plex-Container-Size=" + std::to_string(size) + *filter;
}

asio::awaitable<http::Response> home(const ApiState& state, http::Request&) {
  if (!state.plex) co_return no_hub();
  auto& hub = *state.plex;
  auto deck = hub.container("/library/onDeck?X-Plex-Container-Start=0&X-Plex-Container-Size=" +
                            std::to_string(kHomeTitles));
  auto sections = hub.container("/library/sections");
  // The two requests are awaited together, and the screen needs both: if either fails, the whole
  // answer is that error, the deck's first.
  auto [a, b] = co_await core::all_of(std::move(deck), std::move(sections));
  if (!a) co_return plex_error(a.error()).into_response();
  if (!b) co_return plex_error(b.error()).into_response();
  std::vector<Metadata>& titles = a->metadata;
  // Sorting has to come before the cut below, or the cut could drop a more recent title.
  server::plex::order::most_recent_first(titles);
  PlexHomeScreen screen;
  // The count is limited here as well, so the screen stays within its size even if the reply holds
  // more titles than the request asked for.
  const std::size_t kept = std::min<std::size_t>(titles.size(), kHomeTitles);
  screen.continue_cards.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    screen.continue_cards.push_back(server::plex::map::card(titles[i], false));
  }
  for (auto& s : server::plex::video_sections(b->directories)) {
    screen.sections.push_back({std::move(s.key), std::move(s.title), std::move(s.type)});
  }
  co_return json_answer(to_json(screen));
}

asio::awaitable<http::Response> section_items(const ApiState& state, http::Request& req) {
  auto fields = extract::query_fields(req, kSectionKeys);
  if (!fields) co_return extract::bad_query(fields.error());
  Fields& f = *fields;
  SectionQuery query;
  auto start = extract::u32_field("start", f[0]);
  if (!start) co_return extract::bad_query(start.error());
  auto size = extract::u32_field("size", f[1]);
  if (!size) co_return extract::bad_query(size.error());
  auto filter = read_filter(f[4], f[5]);
  if (!filter) co_return std::move(filter.error());
  query.start = *start;
  query.size = *size;
  query.sort = std::move(f[2]);
  query.dir = std::move(f[3]);
  query.filter = std::move(*filter);

  // An absent key becomes an empty string and goes through the same key check as any other.
  auto path = section_path(req.param("key").value_or(""), query);
  if (!path) co_return std::move(path.error()).into_response();
  if (!state.plex) co_return no_hub();
  auto listing = co_await state.plex->container(std::move(*path));
  if (!listing) co_return plex_error(listing.error()).into_response();
  // The total for the whole section is preferred; next comes the size the reply states, and last
  // the number of titles actually received.
  const std::uint64_t total =
      listing->total_size.value_or(listing->size.value_or(listing->metadata.size()));
  co_return page_answer(listing->metadata, total, true);
}

asio::awaitable<http::Response> section_filters(const ApiState& state, http::Request& req) {
  auto fields = extract::query_fields(req, kFilterKeys);
  if (!fields) co_return extract::bad_query(fields.error());
  auto filter = read_filter((*fields)[0], (*fields)[1]);
  if (!filter) co_return std::move(filter.error());
  auto key = valid_key(req.param("key").value_or(""));
  if (!key) co_return std::move(key.error()).into_response();
  auto text = filter->plex();
  if (!text) co_return std::move(text.error()).into_response();
  // The filter text starts with "&", but here it follows the "?" directly, so "&unwatched=1" has
  // to become "unwatched=1".
  std::string_view query = *text;
  while (query.starts_with('&')) query.remove_prefix(1);
  if (!state.plex) co_return no_hub();
  auto& hub = *state.plex;

  const std::string base = "/library/sections/" + key->text();
  // Only the letters take the filter. The genre list is asked for in full, so choosing one genre
  // does not remove the others from the choice.
  auto genres_call = hub.container(base + "/genre");
  auto letters_call = hub.container(base + "/firstCharacter?" + std::string(query));
  auto [genres, letters] = co_await core::all_of(std::move(genres_call), std::move(letters_call));
  // The genres are required, so their failure ends the request.
  if (!genres) co_return plex_error(genres.error()).into_response();

  json::Value out = json::Value::object();
  json::Value genre_list = json::Value::array();
  for (const auto& d : genres->directories) {
    json::Value g = json::Value::object();
    g["key"] = d.key;
    g["title"] = d.title;
    genre_list.push_back(std::move(g));
  }
  json::Value letter_list = json::Value::array();
  // A failed letters request only leaves the letters out.
  if (letters) {
    for (const auto& d : letters->directories) {
      // A letter with no count or a count of 0 is dropped, since it would lead to no titles.
      if (!d.size || *d.size == 0) continue;
      json::Value l = json::Value::object();
      l["letter"] = d.title;
      l["size"] = *d.size;
      letter_list.push_back(std::move(l));
    }
  }
  out["genres"] = std::move(genre_list);
  out["letters"] = std::move(letter_list);
  co_return json_answer(out);
}

asio::awaitable<http::Response> search(const ApiState& state, http::Request& req) {
  auto fields = extract::query_fields(req, kSearchKeys);
  if (!fields) co_return extract::bad_query(fields.error());
  if (!(*fields)[0]) co_return extract::bad_query("missing field `q`");
  auto limit = extract::u32_field("limit", (*fields)[1]);
  if (!limit) co_return extract::bad_query(limit.error());
  const std::string q = core::text::trim_white_space(*(*fields)[0]);
  // A missing q is an error, but a blank one gives an empty page without a Plex request, even when
  // no Plex hub is present.
  if (q.empty()) co_return json_answer(to_json(PlexPage{}));
  const std::uint32_t n = std::clamp(limit->value_or(kDefaultSearchLimit), 1u, kMaxSearchLimit);
  if (!state.plex) co_return no_hub();
  auto found = co_await state.plex->container(
      "/hubs/search?query=" + server::plex::map::percent_encode(q) + "&limit=" + std::to_string(n));
  if (!found) co_return plex_error(found.error()).into_response();
  std::vector<Metadata> kept;
  for (auto& hub : found->hubs) {
    for (auto& m : hub.metadata) {
      // Search hubs can also hold other kinds of results, such as people or collections, which
      // have no card here.
      if (m.type == "movie" || m.type == "show" || m.type == "episode")
        kept.push_back(std::move(m));
    }
  }
  // The total counts the titles kept after the type filter, not what Plex reported.
  co_return page_answer(kept, kept.size(), false);
}

}  // namespace keel::server::api::plex
