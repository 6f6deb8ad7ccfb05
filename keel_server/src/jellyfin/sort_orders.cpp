/*
 * Orders lists of titles by a requested field and lists of JSON items by date. folder_order builds
 * one key per title up front, sorts entries that hold positions, and then moves the titles into
 * their new places; latest_first does the same for JSON items. Both sorts are stable, so full ties
 * keep their incoming order. TitleKeys decides the title order and also breaks ties on the other
 * fields.
 */
#include "keel/server/jellyfin/sort_orders.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <string>

#include "keel/core/rules/natural_order.hpp"
#include "keel/server/jellyfin/upstream.hpp"
#include "keel/server/plex/order/order.hpp"

namespace keel::server::jellyfin {

namespace {

using core::rules::order::NaturalKey;

// Both title keys folded once per title, not once per comparison.
struct TitleKeys {
  NaturalKey bare;
  NaturalKey full;

  explicit TitleKeys(const plex::Metadata& t)
      : bare(plex::order::without_article(t.title)), full(t.title) {}

  // The form without its article decides first; the full title only separates two titles that
  // share that form.
  std::weak_ordering operator<=>(const TitleKeys& o) const {
    if (const auto c = bare <=> o.bare; c != 0) return c;
    return full <=> o.full;
  }
  bool operator==(const TitleKeys& o) const { return (*this <=> o) == 0; }
};

enum class Key { Duration, Played, Added, Rating, Title };

Key key_of(std::optional<std::string_view> sort_by) {
  if (!sort_by) return Key::Title;
  // Only the first name of a comma list counts: "Runtime,SortName" sorts by duration,
  // "SortName,Runtime" by title. Names match case-sensitively, and unknown ones fall back to
  // title.
  const std::string_view first = sort_by->substr(0, sort_by->find(','));
  if (first == "Runtime") return Key::Duration;
  if (first == "DatePlayed") return Key::Played;
  if (first == "DateCreated" || first == "PremiereDate" || first == "ProductionYear" ||
      first == "DateLastContentAdded") {
    return Key::Added;
  }
  if (first == "CriticRating" || first == "CommunityRating") return Key::Rating;
  return Key::Title;
}

// The bits of a double arranged so that unsigned order is IEEE 754 total order: negative
// values (and negative NaNs) below -0.0, then +0.0, positive values and positive NaNs.
std::uint64_t total_order_bits(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Flipping the bits of negatives reverses them, so a larger magnitude sorts lower: -0.0 becomes
  // 0x7FFFFFFFFFFFFFFF, just under +0.0 at 0x8000000000000000. NaN thus gets a fixed place, where
  // a plain < on doubles would break the ordering rule the sort depends on.
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// One title's sort key: unset optionals order before every value.
struct Entry {
  std::size_t pos;
  TitleKeys title;
  std::optional<std::int64_t> signed_key;
  std::optional<std::uint64_t> unsigned_key;
};

template <class T>
std::strong_ordering optional_cmp(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value())
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a) return std::strong_ordering::equal;
  return *a <=> *b;
}

template <class Json>
std::string text_at(const Json& value, std::string_view outer, std::string_view inner) {
  if (!value.is_object()) return {};
  const auto it = value.find(std::string(outer));
  if (it == value.end()) return {};
  // An empty inner name means the outer field is itself the text. A missing field or a non-string
  // gives empty text, which latest_first puts last.
  if (inner.empty()) return it->is_string() ? it->template get<std::string>() : std::string();
  if (!it->is_object()) return {};
  const auto in = it->find(std::string(inner));
  if (in == it->end() || !in->is_string()) return {};
  return in->template get<std::string>();
}

// Largest text first, by bytes; the empty text (no date) sorts last.
template <class Json, class KeyOf>
void latest_first(std::vector<Json>& items, KeyOf key_of) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key_of(items[i]), i);
  // Byte order matches time order only while the dates share one text format.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  out.reserve(items.size());
  for (auto& [key, i] : keys) out.push_back(std::move(items[i]));
  items = std::move(out);
}

}  // namespace

std::weak_ordering title_order(const plex::Metadata& a, const plex::Metadata& b) {
  return TitleKeys(a) <=> TitleKeys(b);
}

void sort_by_title(TitleList& titles) { folder_order(titles, std::nullopt, std::nullopt); }

// Goes through the same key_of as folder_order, so the answer matches what the sort will read:
// last_viewed_at for Played, user_rating for Rating.
bool folder_order_reads_user_data(std::optional<std::string_view> sort_by) {
  const Key key = key_of(sort_by);
  return key == Key::Played || key == Key::Rating;
}

void folder_order(TitleList& titles, std::optional<std::string_view> sort_by,
                  std::optional<std::string_view> sort_order) {
  const Key key = key_of(sort_by);
  // The match is a case-sensitive prefix: "Descending" reverses the order, "descending" and
  // "Ascending,Descending" do not.
  const bool descending = sort_order && sort_order->starts_with("Desc");
  std::vector<Entry> entries;
  entries.reserve(titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto& t = titles[i];
    Entry e{i, TitleKeys(t), std::nullopt, std::nullopt};
    switch (key) {
      case Key::Duration:
        e.unsigned_key = t.duration;
        break;
      case Key::Played:
        e.signed_key = t.last_viewed_at;
        break;
      case Key::Added:
        e.signed_key = t.added_at;
        break;
      case Key::Rating:
        // A missing rating counts as 0.0, so unrated titles tie with those rated zero and are
        // ordered among them by title.
        e.unsigned_key = total_order_bits(t.user_rating.value_or(0.0));
        break;
      case Key::Title:
        break;
    }
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    // Swapping the operands, rather than negating the result, keeps the comparison strict for
    // equal titles, as std::stable_sort requires.
    if (key == Key::Title) return descending ? b.title < a.title : a.title < b.title;
    auto c = key == Key::Played || key == Key::Added ? optional_cmp(a.signed_key, b.signed_key)
                                                     : optional_cmp(a.unsigned_key, b.unsigned_key);
    // Titles without a date or duration therefore come first when ascending and last when
    // descending.
    if (c != 0) return descending ? c > 0 : c < 0;
    // Equal keys go by title, ascending in both directions.
    return a.title < b.title;
  });
  TitleList out;
  out.reserve(titles.size());
  // Positions refer to the list as it was when the keys were built, so it must not change before
  // this loop.
  for (const auto& e : entries) out.push_back(std::move(titles[e.pos]));
  titles = std::move(out);
}

void newest_created_first(std::vector<dto::Record>& items) {
  latest_first(items, [](const dto::Record& r) { return text_at(r, "DateCreated", {}); });
}

void newest_created_first(std::vector<core::json::Value>& items) {
  latest_first(items, [](const core::json::Value& r) { return text_at(r, "DateCreated", {}); });
}

void last_played_first(std::vector<dto::Record>& items) {
  latest_first(items,
               [](const dto::Record& r) { return text_at(r, "UserData", "LastPlayedDate"); });
}

void last_played_first(std::vector<core::json::Value>& items) {
  latest_first(items, [](const core::json::Value& r) { return upstream::last_played(r); });
}

}  // namespace keel::server::jellyfin
