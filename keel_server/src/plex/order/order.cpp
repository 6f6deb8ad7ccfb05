/*
 * Maps sort names to Plex sort fields and orders titles held in memory. SectionSort::parse and
 * plex_in both work from kSortNames, one finding a Key by name, the other the Plex fields by Key.
 * In memory, comparator turns a Plex sort string into a PlexOrder, which sort applies. Sorts that
 * break ties by title build one TitleKey per title first and then compare positions, so keys and
 * titles must keep matching indexes until the comparing is done.
 */
#include "keel/server/plex/order/order.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "keel/core/ascii.hpp"
#include "keel/core/rules/natural_order.hpp"
#include "keel/core/text.hpp"

namespace keel::server::plex {

namespace {

using Key = SectionSort::Key;
using core::rules::order::NaturalKey;

struct SortName {
  std::string_view text;
  Key key;
  /// Plex fields before the tie-break.
  std::array<std::string_view, 2> fields;
};

// Rows are searched from the top and two names may share a Key: "released" gives Key::Year, for
// which plex_in then finds the "year" row.
constexpr std::array<SortName, 17> kSortNames{{
    {"added", Key::Added, {"addedAt", {}}},
    {"title", Key::Title, {"titleSort", {}}},
    {"year", Key::Year, {"year", "originallyAvailableAt"}},
    {"released", Key::Year, {"year", "originallyAvailableAt"}},
    {"critic", Key::Critic, {"rating", {}}},
    {"audience", Key::Audience, {"audienceRating", {}}},
    {"rating", Key::Rating, {"userRating", {}}},
    {"content", Key::Content, {"contentRating", {}}},
    {"duration", Key::Duration, {"duration", {}}},
    {"progress", Key::Progress, {"viewOffset", {}}},
    {"plays", Key::Plays, {"viewCount", {}}},
    {"watched", Key::Watched, {"lastViewedAt", {}}},
    {"unwatched", Key::Unwatched, {"unviewedLeafCount", {}}},
    {"episode", Key::Episode, {"episode.addedAt", {}}},
    {"resolution", Key::Resolution, {"mediaHeight", {}}},
    {"bitrate", Key::Bitrate, {"mediaBitrate", {}}},
    {"random", Key::Random, {"random", {}}},
}};

/// Absent before present; two absent are equal.
template <class T>
std::weak_ordering compare_optional(const std::optional<T>& a, const std::optional<T>& b) {
  // With either side absent only the presence flags are compared, false before true, so an empty
  // optional is never dereferenced.
  if (!a || !b) return static_cast<bool>(a) <=> static_cast<bool>(b);
  return std::weak_order(*a, *b);
}

template <auto Member>
std::weak_ordering by_member(const Metadata& a, const Metadata& b) {
  return compare_optional(a.*Member, b.*Member);
}

/// The sort text of a title: titleSort unless it is missing or blank.
std::string_view sort_text(const Metadata& m) {
  if (m.title_sort && !core::text::is_blank(*m.title_sort)) return *m.title_sort;
  return m.title;
}

// pos moves only past whole white space characters, so the cut never splits a multi-byte one;
// all-blank text gives an empty view.
std::string_view skip_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::text::is_white_space(core::text::decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

/// Title order with the folding done once per title, for sorts.
struct TitleKey {
  // The title without its article decides first; full only separates titles such as "Matrix" and
  // "The Matrix", whose bare keys are equal.
  NaturalKey bare;
  NaturalKey full;

  explicit TitleKey(const Metadata& m)
      : bare(order::without_article(sort_text(m))), full(sort_text(m)) {}

  friend std::weak_ordering compare(const TitleKey& a, const TitleKey& b) {
    if (const auto c = a.bare <=> b.bare; c != 0) return c;
    return a.full <=> b.full;
  }
};

/// Sorts `titles` stably by `less` over their positions, then moves them into that order.
template <class Less>
void sort_by_index(std::vector<Metadata>& titles, Less less) {
  // less gets positions in the unsorted vector. No title moves until the sort is done, or less
  // would read moved-from records.
  std::vector<std::size_t> index(titles.size());
  std::iota(index.begin(), index.end(), std::size_t{0});
  std::stable_sort(index.begin(), index.end(), less);
  std::vector<Metadata> sorted;
  sorted.reserve(titles.size());
  for (std::size_t i : index) sorted.push_back(std::move(titles[i]));
  titles = std::move(sorted);
}

std::vector<TitleKey> title_keys(const std::vector<Metadata>& titles) {
  std::vector<TitleKey> keys;
  keys.reserve(titles.size());
  for (const auto& m : titles) keys.emplace_back(m);
  return keys;
}

}  // namespace

std::optional<SectionSort> SectionSort::parse(std::optional<std::string_view> text) {
  if (!text) return SectionSort{Key::Added};
  for (const auto& n : kSortNames) {
    if (n.text == *text) return SectionSort{n.key};
  }
  return std::nullopt;
}

// Key::Year descending gives "year:desc,originallyAvailableAt:desc,titleSort": the closing
// tie-break stays ascending.
std::string SectionSort::plex_in(SectionSort sort, bool descending) {
  if (sort.key == Key::Random) return "random";
  if (sort.key == Key::Title) return descending ? "titleSort:desc" : "titleSort";
  // The result is dereferenced unchecked, so a Key that reaches this point needs a row in
  // kSortNames.
  const auto it = std::find_if(kSortNames.begin(), kSortNames.end(),
                               [&](const SortName& n) { return n.key == sort.key; });
  std::string out;
  for (std::string_view field : it->fields) {
    if (field.empty()) continue;
    out.append(field);
    if (descending) out.append(":desc");
    out.push_back(',');
  }
  out.append("titleSort");
  return out;
}

std::vector<VideoSection> video_sections(const std::vector<Directory>& sections) {
  std::vector<VideoSection> out;
  for (const auto& d : sections) {
    if (d.type != "movie" && d.type != "show") continue;
    const bool home =
        d.agent.ends_with(".none") || d.agent.find("personalmedia") != std::string::npos;
    out.push_back(VideoSection{d.key, d.title, d.type, home});
  }
  return out;
}

namespace order {

// Only the part before the first comma counts: "year:desc,titleSort" gives year, descending. A
// field without a row in kKeys, such as "rating", gives nullopt.
std::optional<PlexOrder> comparator(std::string_view sort) {
  std::string_view field = sort.substr(0, sort.find(','));
  bool descending = false;
  if (field.size() > 4 && field.ends_with(":desc")) {
    field.remove_suffix(5);
    descending = true;
  }
  struct Entry {
    std::string_view name;
    std::weak_ordering (*compare)(const Metadata&, const Metadata&);
    bool tie_by_title;
  };
  // by_title already compares both forms of the title, so its row asks for no tie-break.
  static constexpr Entry kKeys[] = {
      {"year", &by_member<&Metadata::year>, true},
      {"addedAt", &by_member<&Metadata::added_at>, true},
      {"duration", &by_member<&Metadata::duration>, true},
      {"titleSort", &by_title, false},
      {"viewCount", &by_member<&Metadata::view_count>, true},
      {"lastViewedAt", &by_member<&Metadata::last_viewed_at>, true},
      {"originallyAvailableAt", &by_member<&Metadata::originally_available_at>, true},
  };
  for (const auto& k : kKeys) {
    if (k.name == field) return PlexOrder{k.compare, descending, k.tie_by_title};
  }
  return std::nullopt;
}

void sort(std::vector<Metadata>& titles, const PlexOrder& order) {
  if (!order.compare) return;
  // keys stays empty without a title tie-break, and the end of the comparison checks the flag
  // before indexing it.
  const auto keys = order.tie_by_title ? title_keys(titles) : std::vector<TitleKey>{};
  sort_by_index(titles, [&](std::size_t a, std::size_t b) {
    // Descending swaps the operands, which puts absent values last instead of first. The title
    // tie-break is not swapped: two titles of 1999 still run A to Z under "year:desc".
    const auto c = order.descending ? order.compare(titles[b], titles[a])
                                    : order.compare(titles[a], titles[b]);
    if (c != 0) return c < 0;
    return order.tie_by_title && compare(keys[a], keys[b]) < 0;
  });
}

// "The Matrix" gives "Matrix". At most one article comes off, and it needs a plain space after it,
// so "Another" stays whole. Text that is nothing but an article is returned trimmed, not emptied.
// The result is a view into the caller's text.
std::string_view without_article(std::string_view text) {
  const std::string_view trimmed = skip_white_space(text);
  for (std::string_view article : {"the ", "a ", "an "}) {
    if (trimmed.size() < article.size() ||
        !core::ascii::iequals(trimmed.substr(0, article.size()), article)) {
      continue;
    }
    const std::string_view rest = skip_white_space(trimmed.substr(article.size()));
    if (!rest.empty()) return rest;
  }
  return trimmed;
}

std::weak_ordering by_title(const Metadata& a, const Metadata& b) {
  using core::rules::order::natural_cmp;
  const std::string_view sa = sort_text(a);
  const std::string_view sb = sort_text(b);
  if (const auto c = natural_cmp(without_article(sa), without_article(sb)); c != 0) return c;
  return natural_cmp(sa, sb);
}

// Sorts the watched titles among their own places and leaves the others where they are:
// last_viewed_at of 5, none, 9, 7 becomes 9, none, 7, 5. Equal times keep their order.
void most_recent_first(std::vector<Metadata>& titles) {
  std::vector<std::size_t> places;
  std::vector<Metadata> watched;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (!titles[i].last_viewed_at) continue;
    places.push_back(i);
    watched.push_back(titles[i]);
  }
  std::stable_sort(watched.begin(), watched.end(), [](const Metadata& a, const Metadata& b) {
    return *a.last_viewed_at > *b.last_viewed_at;
  });
  for (std::size_t i = 0; i < places.size(); ++i) titles[places[i]] = std::move(watched[i]);
}

void by_number(std::vector<Metadata>& titles) {
  const auto season = [](const Metadata& m) {
    return m.type == "season" ? m.index : m.parent_index;
  };
  const auto episode = [](const Metadata& m) {
    // A season counts as episode 0 of its own number, so season 2 comes ahead of its episode 1,
    // and season 2 episode 9 ahead of season 3.
    return m.type == "season" ? std::optional<std::uint32_t>(0) : m.index;
  };
  // A present number sorts before an absent one here, unlike the field comparator.
  const auto numbers = [](const std::optional<std::uint32_t>& a,
                          const std::optional<std::uint32_t>& b) {
    if (!a || !b) return static_cast<bool>(b) <=> static_cast<bool>(a);
    return *a <=> *b;
  };
  const auto keys = title_keys(titles);
  sort_by_index(titles, [&](std::size_t a, std::size_t b) {
    const Metadata& ma = titles[a];
    const Metadata& mb = titles[b];
    if (const auto c = numbers(season(ma), season(mb)); c != 0) return c < 0;
    if (const auto c = numbers(episode(ma), episode(mb)); c != 0) return c < 0;
    return compare(keys[a], keys[b]) < 0;
  });
}

}  // namespace order
}  // namespace keel::server::plex
