/*
 * Serves pages of folder lists from a cache that holds, per list kind, the built titles and a few
 * sorted orders of them. A lookup compares the cached state with the door's, then reuses the list,
 * patches the titles whose user data changed, or rebuilds it. Orders are lists of positions into
 * the titles, so titles and orders must stay in step. Page building runs after the lock is
 * released, on shared pointers to records that are replaced rather than edited.
 */
#include "keel/server/jellyfin/folder_pages.hpp"

#include <algorithm>
#include <charconv>

#include "keel/core/rules/unicode.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/filters.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/sort_orders.hpp"

namespace keel::server::jellyfin {

namespace {

// A few orders per list are kept: a TV asks one or two.
constexpr std::size_t kKeptOrders = 4;

TitleList build_titles(const folders::Door& door, FolderListKind kind) {
  switch (kind) {
    case FolderListKind::Movies:
      return door.movies();
    case FolderListKind::Episodes:
      return door.episodes();
    case FolderListKind::Shows:
      return folders::collect_shows(door);
  }
  return {};
}

// The positions of `titles` in the folder order: sorted as skeletons that carry only what the
// order reads, each named by its position.
template <class Records>
std::vector<std::uint32_t> order_of(const Records& titles, std::optional<std::string_view> sort_by,
                                    std::optional<std::string_view> sort_order) {
  TitleList skeletons;
  skeletons.reserve(titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const plex::Metadata& t = *titles[i];
    plex::Metadata s;
    s.rating_key = std::to_string(i);
    // Only the fields set here reach the sort. If the folder order starts to read another field,
    // it has to be copied here too, or the titles will sort as if it were unset.
    s.title = t.title;
    s.duration = t.duration;
    s.last_viewed_at = t.last_viewed_at;
    s.added_at = t.added_at;
    s.user_rating = t.user_rating;
    skeletons.push_back(std::move(s));
  }
  // Sorting moves the skeletons, and their position names move along. If the third title ends up
  // first, the result starts with 2.
  folder_order(skeletons, sort_by, sort_order);
  std::vector<std::uint32_t> positions;
  positions.reserve(skeletons.size());
  for (const auto& s : skeletons) {
    std::uint32_t n = 0;
    std::from_chars(s.rating_key.data(), s.rating_key.data() + s.rating_key.size(), n);
    positions.push_back(n);
  }
  return positions;
}

// The keys whose entries differ between two sorted maps (or sets), in the order of `a`'s keys
// merged with `b`'s.
template <class Map, class Text>
void differing_keys(const Map& a, const Map& b, std::vector<std::string>& out, Text text) {
  // Walks both containers side by side, which works only if text yields the order they are sorted
  // in. With a = {1:x, 2:y} and b = {2:z, 3:w} the result is 1, 2, 3; an equal entry on both sides
  // adds nothing.
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && text(*x) < text(*y))) {
      out.emplace_back(text(*x++));
    } else if (x == a.end() || text(*y) < text(*x)) {
      out.emplace_back(text(*y++));
    } else {
      if (!(*x == *y)) out.emplace_back(text(*x));
      ++x;
      ++y;
    }
  }
}

// The title, show and season keys whose user data differs between the two states.
std::vector<std::string> changed_keys(const ProgressMap& was, const ProgressMap& now,
                                      const core::library::UserMarks& was_marks,
                                      const core::library::UserMarks& now_marks) {
  // The same key may be added more than once, for instance when both its progress and its rating
  // changed.
  std::vector<std::string> out;
  differing_keys(was, now, out, [](const auto& entry) { return entry.first.view(); });
  const auto key = [](const auto& entry) -> std::string_view { return entry.first; };
  differing_keys(was_marks.favorites, now_marks.favorites, out,
                 [](const std::string& k) -> std::string_view { return k; });
  differing_keys(was_marks.ratings, now_marks.ratings, out, key);
  differing_keys(was_marks.tracks, now_marks.tracks, out, key);
  return out;
}

// Only the first sort field is used. The view points into the given vector, which must outlive it.
std::optional<std::string_view> first_sort_by(const std::vector<std::string>& sort_by) {
  if (sort_by.empty()) return std::nullopt;
  return sort_by.front();
}

}  // namespace

// All conditions must hold together, so asking for played and unplayed at once matches nothing.
// Filter names not listed here are ignored, and the search text must already be lower-cased.
bool passes_folder_filters(const plex::Metadata& title, const std::vector<std::string>& filters,
                           bool favourites, const std::optional<std::string>& lower_search) {
  for (const auto& filter : filters) {
    if (filter == "IsUnplayed" && dto::played(title)) return false;
    if (filter == "IsPlayed" && !dto::played(title)) return false;
    if (filter == "IsResumable" && !title.view_offset) return false;
  }
  if (favourites && !title.favorite) return false;
  if (lower_search && !lower_search->empty() &&
      core::rules::unicode::lower(title.title).find(*lower_search) == std::string::npos) {
    return false;
  }
  return true;
}

// Brings a cached list up to date after a change of user data alone, or returns false to ask for a
// full build. It needs built titles, which lookup ensures by testing the facts first. With 100
// titles, 66 changed keys are still patched and 67 are not.
bool FolderPages::patch(List& list, const folders::Door& door, FolderListKind kind) {
  const auto keys = changed_keys(list.progress, door.progress, list.marks, door.marks);
  // A change of most titles (a whole library marked played) costs a build either way.
  if (keys.size() > list.titles->size() / 2 + 16) return false;
  const auto& shows = door.library->shows;
  std::vector<std::uint32_t> redo;
  for (const auto& key : keys) {
    std::string_view record_key = key;
    if (kind == FolderListKind::Shows) {
      // A show's record counts its episodes' plays.
      if (const auto* episode = shows.episode(key);
          episode != nullptr && episode->show < shows.shows.size()) {
        record_key = shows.shows[episode->show].key;
      }
    }
    // A key that is not in this list, such as a movie in the episode list, needs no work here.
    if (const auto it = list.at.find(std::string(record_key)); it != list.at.end()) {
      // Positions can repeat, for example after two episodes of one show. The record is then built
      // twice with the same result.
      redo.push_back(it->second);
    }
  }
  if (!redo.empty()) {
    // Copies the vector of pointers, not the titles. A page that still holds the old vector goes
    // on reading unchanged records.
    auto records = std::make_shared<Records>(*list.titles);
    for (const auto position : redo) {
      const std::string& key = (*records)[position]->rating_key;
      std::optional<plex::Metadata> fresh;
      if (kind == FolderListKind::Shows) {
        if (const auto* show = shows.show(key)) fresh = door.show_meta(*show);
      } else if (const auto* title = door.library->title(key)) {
        fresh = door.meta(*title);
      }
      // The title is gone from the library. Nothing in the list has been touched yet, so the
      // caller can rebuild from scratch.
      if (!fresh) return false;
      (*records)[position] = std::make_shared<const plex::Metadata>(std::move(*fresh));
    }
    list.titles = std::move(records);
    // Positions have not moved, so orders that ignore user data remain valid. Those that sort by
    // it may be stale and are dropped.
    std::erase_if(list.orders, [](const std::shared_ptr<const Order>& o) {
      return folder_order_reads_user_data(o->sort_by);
    });
  }
  // Recorded even when no title was hit, or the same differences would be worked out again on the
  // next lookup.
  list.progress = door.progress;
  list.marks = door.marks;
  return true;
}

std::pair<std::shared_ptr<const FolderPages::Records>, std::shared_ptr<const FolderPages::Order>>
FolderPages::lookup(const folders::Door& door, FolderListKind kind,
                    std::optional<std::string_view> sort_by,
                    std::optional<std::string_view> sort_order) {
  // Held through patching, building and sorting, so concurrent requests wait for one build instead
  // of each making their own.
  std::lock_guard lock(mu_);
  List& list = lists_[kind];
  // Read before the build. If the number moves on meanwhile, the stored one is old and the next
  // lookup builds again.
  const std::uint64_t facts = door.facts_generation();
  const bool same_facts = list.titles && list.library == door.library && list.facts == facts;
  const bool same_user_data = list.progress == door.progress && list.marks == door.marks;
  // patch runs only when the facts are unchanged and the user data is not; the short-circuit order
  // matters, since patch reads the cached titles.
  if (!same_facts || (!same_user_data && !patch(list, door, kind))) {
    list.library = door.library;
    list.facts = facts;
    list.progress = door.progress;
    list.marks = door.marks;
    auto built = build_titles(door, kind);
    auto records = std::make_shared<Records>();
    records->reserve(built.size());
    list.at.clear();
    list.at.reserve(built.size());
    for (auto& t : built) {
      // The position is the size before the push, so it is the index the record is about to get.
      list.at.emplace(t.rating_key, static_cast<std::uint32_t>(records->size()));
      records->push_back(std::make_shared<const plex::Metadata>(std::move(t)));
    }
    list.titles = std::move(records);
    list.orders.clear();
    ++builds_;
  }
  const auto same = [&](const std::shared_ptr<const Order>& o) {
    // An absent sort parameter equals only an absent one, so it is kept apart from an empty
    // string.
    return o->sort_by == sort_by && o->sort_order == sort_order;
  };
  const auto it = std::find_if(list.orders.begin(), list.orders.end(), same);
  std::shared_ptr<const Order> order;
  if (it != list.orders.end()) {
    order = *it;
    // Taken out here and put back at the end below, which keeps the list in order of last use.
    // From A B C D, asking for B gives A C D B, and a new order E then pushes out A.
    list.orders.erase(it);
  } else {
    auto fresh = std::make_shared<Order>();
    if (sort_by) fresh->sort_by = std::string(*sort_by);
    if (sort_order) fresh->sort_order = std::string(*sort_order);
    fresh->positions = order_of(*list.titles, sort_by, sort_order);
    order = std::move(fresh);
    if (list.orders.size() >= kKeptOrders) list.orders.erase(list.orders.begin());
  }
  list.orders.push_back(order);
  return {list.titles, order};
}

dto::Record FolderPages::page(const dto::ItemContext& context, const folders::Door& door,
                              FolderListKind kind, const QueryMap& query, std::uint64_t start,
                              std::uint64_t limit) {
  const auto sort_by = query.list("SortBy");
  const auto [titles, order] = lookup(door, kind, first_sort_by(sort_by), query.param("SortOrder"));

  const auto filters = query.list("Filters");
  const bool favourites = wants_favorites(query);
  std::optional<std::string> search;
  if (const auto text = more::search_text(query)) search = core::rules::unicode::lower(*text);
  // Other filter names do not count, so they leave the cheaper slice path in use.
  const bool filtered =
      favourites || search || std::any_of(filters.begin(), filters.end(), [](const std::string& f) {
        return f == "IsUnplayed" || f == "IsPlayed" || f == "IsResumable";
      });
  std::vector<dto::Record> records;
  std::uint64_t total = 0;
  if (!filtered) {
    // Without filters the page is a slice of the kept order.
    total = order->positions.size();
    // Comparing i - start with the limit cannot overflow, as start + limit could for a huge limit.
    // With 10 titles, start 8 and limit 5, this sends positions 8 and 9; a start past the end
    // sends none.
    for (std::uint64_t i = start; i < total && i - start < limit; ++i) {
      records.push_back(dto::item(context, *(*titles)[order->positions[i]]));
    }
  } else {
    for (const auto position : order->positions) {
      const auto& title = *(*titles)[position];
      if (!passes_folder_filters(title, filters, favourites, search)) continue;
      // Here total is the index of the current match as well as the running count. The walk goes
      // on past the page because the client is told how many titles match overall.
      if (total >= start && total - start < limit) records.push_back(dto::item(context, title));
      ++total;
    }
  }
  return dto::query_result(std::move(records), total, start);
}

std::uint64_t FolderPages::builds() const {
  std::lock_guard lock(mu_);
  // Counts full builds only; patches and new orders do not raise it.
  return builds_;
}

}  // namespace keel::server::jellyfin
