/*
 * Translates Jellyfin query parameters into Plex terms: which sections to ask, which filter string
 * to add to a section request, and which titles to keep afterwards. The filter path runs from
 * parsed ids and names, through lookups that turn genre names into tag ids and studio ids into
 * names, to one query string in which ids and names are merged. The remaining helpers work on
 * plain type names and title lists that are already in memory.
 */
#include "keel/server/jellyfin/filters.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/unicode.hpp"
#include "keel/core/text.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/lookups.hpp"
#include "keel/server/jellyfin/tag_lookups.hpp"
#include "keel/server/plex/map/paths.hpp"

namespace keel::server::jellyfin::more {

namespace asio = boost::asio;
using api::ApiError;

namespace {

// Calls take for each id in the list that parses and is of the wanted kind. Malformed ids and ids
// of another kind are skipped silently, so a request holding nothing but those ends up with no
// filter from this parameter.
template <class Kind, class F>
void each_id(const QueryMap& query, std::string_view name, F&& take) {
  for (const auto& piece : query.list(name)) {
    const auto key = dto::parse_id(piece);
    if (!key) continue;
    if (const auto* kind = key->template get<Kind>()) take(*kind);
  }
}

std::string joined(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace

Filters Filters::parse(const QueryMap& query) {
  Filters f;
  each_id<dto::ItemKey::Person>(query, "PersonIds", [&](const dto::ItemKey::Person& p) {
    f.persons.emplace_back(p.tag, p.role);
  });
  each_id<dto::ItemKey::Genre>(query, "GenreIds",
                               [&](const dto::ItemKey::Genre& g) { f.genre_ids.push_back(g.tag); });
  each_id<dto::ItemKey::Studio>(
      query, "StudioIds", [&](const dto::ItemKey::Studio& s) { f.studio_ids.push_back(s.hash); });
  f.genres = name_list(query, "Genres");
  f.studios = name_list(query, "Studios");
  return f;
}

bool Filters::empty() const noexcept {
  return persons.empty() && genre_ids.empty() && genres.empty() && studio_ids.empty() &&
         studios.empty();
}

// Splits at either "|" or ",", trims each piece and drops the empty ones: "Drama| ,Comedy" gives
// "Drama" and "Comedy". A missing parameter gives an empty list.
std::vector<std::string> name_list(const QueryMap& query, std::string_view name) {
  std::vector<std::string> out;
  const auto value = query.param(name);
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    const auto cut = rest.find_first_of("|,");
    auto piece = core::text::trim_white_space(rest.substr(0, cut));
    if (!piece.empty()) out.push_back(std::move(piece));
    // The last piece has no separator after it, so the loop ends only after that piece was
    // handled.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

asio::awaitable<tl::expected<std::vector<plex::VideoSection>, ApiError>> sections_for(
    const api::ApiState& state, const QueryMap& query) {
  auto sections = co_await plex_sections(state);
  if (!sections) co_return tl::unexpected(std::move(sections.error()));
  // A ParentId that names a library wins over the type filter. One that does not parse or names
  // something else falls through to the types.
  if (const auto parent = query.param("ParentId")) {
    if (const auto key = dto::parse_id(*parent)) {
      if (const auto* library = key->get<dto::ItemKey::PlexLibrary>()) {
        co_return one_section(std::move(*sections), library->key);
      }
    }
  }
  const auto types = query.list("IncludeItemTypes");
  const auto any_of_types = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(types.begin(), types.end(), [&](const std::string& t) {
      return std::find(names.begin(), names.end(), t) != names.end();
    });
  };
  // No types, or one type outside these four, selects all sections: "Movie,BoxSet" also returns
  // the show sections, while "Movie" alone returns just the movie ones.
  const bool all = types.empty() || std::any_of(types.begin(), types.end(), [](const auto& t) {
                     return t != "Movie" && t != "Series" && t != "Season" && t != "Episode";
                   });
  const bool movies = any_of_types({"Movie"});
  const bool shows = any_of_types({"Series", "Season", "Episode"});
  std::vector<plex::VideoSection> out;
  for (auto& section : *sections) {
    if (all || (movies && section.type == "movie") || (shows && section.type == "show")) {
      out.push_back(std::move(section));
    }
  }
  co_return out;
}

asio::awaitable<tl::expected<std::string, ApiError>> filtered_items(
    const api::ApiState& state, const Filters& filters, const plex::VideoSection& section) {
  // An empty string means no restriction, and returning here saves the lookups below.
  if (filters.empty()) co_return std::string();
  // Copied because the ids found for genre names are added to those the request gave directly. The
  // two sets are joined, not intersected.
  std::vector<std::uint64_t> genre_ids = filters.genre_ids;
  if (!filters.genres.empty()) {
    auto tags = co_await section_tags(state, section.key, "genre");
    if (!tags) co_return tl::unexpected(std::move(tags.error()));
    for (const auto& entry : *tags) {
      // Names are compared without regard to ASCII case, so "drama" finds "Drama".
      const bool named =
          std::any_of(filters.genres.begin(), filters.genres.end(),
                      [&](const std::string& g) { return core::ascii::iequals(g, entry.title); });
      if (!named) continue;
      if (const auto id = tag_id(entry)) genre_ids.push_back(*id);
    }
    // Names the section does not know must match nothing, not everything.
    if (genre_ids.empty()) genre_ids.push_back(0);
  }
  std::vector<std::string> studio_names = filters.studios;
  // Studios go the other way from genres: the request carries ids, but the query needs names. Each
  // id costs one awaited lookup, and the first failure ends the whole call.
  for (const auto number : filters.studio_ids) {
    auto name = co_await studio(state, number);
    if (!name) co_return tl::unexpected(std::move(name.error()));
    studio_names.push_back(std::move(*name));
  }
  co_return section_query(filters.persons, genre_ids, studio_names);
}

// Writes one parameter per non-empty group, each starting with "&" so the result can be appended
// to an existing query. Genre ids 3 and 8 give "&genre=3,8", and no filters at all give an empty
// string.
std::string section_query(const std::vector<std::pair<std::uint64_t, plex::PersonKind>>& persons,
                          const std::vector<std::uint64_t>& genre_ids,
                          const std::vector<std::string>& studio_names) {
  std::string out;
  for (const auto kind :
       {plex::PersonKind::Cast, plex::PersonKind::Director, plex::PersonKind::Writer}) {
    // People are regrouped by role because each role has its own parameter name. A person whose
    // role is not in the list above adds nothing.
    std::vector<std::uint64_t> ids;
    for (const auto& [tag, k] : persons) {
      if (k == kind) ids.push_back(tag);
    }
    if (!ids.empty()) out += "&" + std::string(plex_list_name(kind)) + "=" + joined(ids);
  }
  if (!genre_ids.empty()) out += "&genre=" + joined(genre_ids);
  if (!studio_names.empty()) {
    out += "&studio=";
    for (std::size_t i = 0; i < studio_names.size(); ++i) {
      if (i > 0) out += ',';
      // Each name is encoded by itself, so the commas between names stay bare as separators.
      out += plex::map::percent_encode(studio_names[i]);
    }
  }
  return out;
}

// SearchTerm wins when both parameters are present.
std::optional<std::string> search_text(const QueryMap& query) {
  if (const auto term = query.param("SearchTerm")) return std::string(*term);
  if (const auto start = query.param("NameStartsWith")) return std::string(*start);
  return std::nullopt;
}

bool matches_search(const QueryMap& query, std::string_view name) {
  const auto text = search_text(query);
  if (!text) return true;
  // Both sides are lower-cased with the Unicode rules before the substring test. An empty text is
  // found in any name and so matches.
  return core::rules::unicode::lower(name).find(core::rules::unicode::lower(*text)) !=
         std::string::npos;
}

}  // namespace keel::server::jellyfin::more

namespace keel::server::jellyfin {

std::vector<std::string> plex_types(const std::vector<std::string>& include_item_types) {
  std::vector<std::string> out;
  out.reserve(include_item_types.size());
  for (const auto& t : include_item_types) {
    if (t == "Episode") {
      out.emplace_back("episode");
    } else if (t == "Series") {
      out.emplace_back("show");
    } else if (t == "Movie") {
      out.emplace_back("movie");
    } else {
      // An unmapped type keeps its place as an empty string. Dropping it would turn ["BoxSet"]
      // into an empty list, which includes_type reads as "everything"; as [""] it matches neither
      // "movie" nor "show".
      out.emplace_back();
    }
  }
  return out;
}

bool includes_type(const std::vector<std::string>& types, std::string_view plex_type) {
  return types.empty() || std::find(types.begin(), types.end(), plex_type) != types.end();
}

// The text must already be lower-cased, since only the title side is lowered here. An empty text
// keeps the list as it is.
void keep_matching_search(TitleList& titles, std::string_view lower_text) {
  if (lower_text.empty()) return;
  const auto contains = [&](std::string_view text) {
    return core::rules::unicode::lower(text).find(lower_text) != std::string::npos;
  };
  std::erase_if(titles, [&](const plex::Metadata& t) {
    if (contains(t.title)) return false;
    // An episode also stays when the name of its show matches, even if its own title does not.
    return !(t.grandparent_title && contains(*t.grandparent_title));
  });
}

std::string_view jellyfin_type(std::string_view plex_type) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {"show", "Series"},
      {"movie", "Movie"},
      {"season", "Season"},
      {"episode", "Episode"},
      {"playlist", "Playlist"},
      {"collection", "BoxSet"},
  }};
  for (const auto& [plex, jellyfin] : kTypes) {
    if (plex == plex_type) return jellyfin;
  }
  // Types outside the table fall back to a generic name. The returned views point at literals, so
  // they outlive the call.
  return "Video";
}

// Compares in Jellyfin names. An empty include list removes every title here, unlike
// includes_type, so callers that mean "no filter" must not call this.
void keep_item_types(TitleList& titles, const std::vector<std::string>& include_item_types) {
  std::erase_if(titles, [&](const plex::Metadata& t) {
    const auto type = jellyfin_type(t.type);
    return std::find(include_item_types.begin(), include_item_types.end(), type) ==
           include_item_types.end();
  });
}

}  // namespace keel::server::jellyfin
