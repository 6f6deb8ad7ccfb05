/*
 * Shapes title, section and user lists into the records the Jellyfin routes send back. The title
 * and section filters take a list by value and hand back a list, so callers can chain them by
 * moving, while from_item cuts its argument in place. Filtering keeps the order of what remains,
 * so a list sorted beforehand stays sorted. The record builders come last in the chain and turn
 * what is left into dto records.
 */
#include "keel/server/jellyfin/lists.hpp"

#include <algorithm>
#include <iterator>

#include "keel/core/rules/unicode.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/dto/user.hpp"

namespace keel::server::jellyfin {

namespace {

// The list is taken by value: a caller that moves it in pays for no copy, and one that passes an
// lvalue keeps its own list untouched.
template <class T, class Keep>
std::vector<T> keep_if(std::vector<T> list, Keep keep) {
  std::erase_if(list, [&](const T& t) { return !keep(t); });
  return list;
}

}  // namespace

// Pages a list already in memory. The total counts the whole list, not the page, so a client can
// tell that more remains.
dto::Record numbered_list(const dto::ItemContext& context, TitleList titles, std::uint64_t start,
                          std::uint64_t limit) {
  const auto total = static_cast<std::uint64_t>(titles.size());
  std::vector<dto::Record> records;
  if (start < total) {
    // Taking the minimum against what is left avoids computing start + limit, which could overflow
    // for a huge limit. With 10 titles, start 8 and limit 5, min(5, 2) gives end 10 and two
    // records.
    const std::uint64_t end = start + std::min(limit, total - start);
    records.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) records.push_back(dto::item(context, titles[i]));
  }
  return dto::query_result(std::move(records), total, start);
}

// Builds the same page as numbered_list directly as text, appending one record at a time instead
// of holding a vector of them.
std::string numbered_list_text(const dto::ItemContext& context, const TitleList& titles,
                               std::uint64_t start, std::uint64_t limit) {
  const auto total = static_cast<std::uint64_t>(titles.size());
  // A start at or past the end makes end equal start, so the loop does not run and Items is empty.
  // StartIndex still repeats the start that was asked for.
  const std::uint64_t end = start < total ? start + std::min(limit, total - start) : start;
  // The members in byte order, as the record would write them.
  std::string out = R"({"Items":[)";
  for (std::uint64_t i = start; i < end; ++i) {
    if (i != start) out.push_back(',');
    dto::append_record(out, dto::item(context, titles[i]));
  }
  out += R"(],"StartIndex":)" + std::to_string(start) + R"(,"TotalRecordCount":)" +
         std::to_string(total) + "}";
  return out;
}

// The start title itself stays as the first entry. A key that matches nothing leaves the list
// whole, and the limit is then counted from its beginning.
void from_item(TitleList& titles, const std::optional<std::string>& start_key,
               std::optional<std::uint64_t> limit) {
  if (start_key) {
    const auto it = std::find_if(titles.begin(), titles.end(), [&](const plex::Metadata& t) {
      return t.rating_key == *start_key;
    });
    if (it != titles.end()) titles.erase(titles.begin(), it);
  }
  // The size check makes this a cut and not a growth, since resize would otherwise pad with blank
  // titles. It also means the limit fits in size_t. A limit of 0 empties the list.
  if (limit && titles.size() >= *limit) titles.resize(static_cast<std::size_t>(*limit));
}

std::vector<dto::Record> items_json(const dto::ItemContext& context, const TitleList& titles) {
  std::vector<dto::Record> out;
  out.reserve(titles.size());
  for (const auto& t : titles) out.push_back(dto::item(context, t));
  return out;
}

// The second list is appended unfiltered, and a title present in both appears twice.
TitleList in_progress_then_more(TitleList first, TitleList second) {
  TitleList out = keep_if(std::move(first),
                          [](const plex::Metadata& t) { return t.view_offset.value_or(0) > 0; });
  std::move(second.begin(), second.end(), std::back_inserter(out));
  return out;
}

TitleList played_only(TitleList titles) { return keep_if(std::move(titles), dto::played); }

TitleList unplayed_only(TitleList titles) {
  return keep_if(std::move(titles), [](const plex::Metadata& t) { return !dto::played(t); });
}

// The caller must pass the text already in lower case, because just the title is lowered here.
// Empty text matches everything.
TitleList title_contains(TitleList titles, std::string_view lower_text) {
  if (lower_text.empty()) return titles;
  return keep_if(std::move(titles), [&](const plex::Metadata& t) {
    return core::rules::unicode::lower(t.title).find(lower_text) != std::string::npos;
  });
}

TitleList cut_to_length(TitleList titles, std::size_t n) {
  if (titles.size() > n) titles.resize(n);
  return titles;
}

// A missing view offset counts as zero, so an episode without one passes. Without a show key,
// episodes of any show pass.
TitleList episodes_not_started(TitleList titles, const std::optional<std::string>& show_key) {
  return keep_if(std::move(titles), [&](const plex::Metadata& t) {
    if (t.type != "episode" || t.view_offset.value_or(0) != 0) return false;
    return !show_key || t.grandparent_rating_key == *show_key;
  });
}

std::vector<plex::VideoSection> one_section(std::vector<plex::VideoSection> sections,
                                            std::string_view key) {
  return keep_if(std::move(sections), [&](const plex::VideoSection& s) { return s.key == key; });
}

std::vector<plex::VideoSection> sections_not_excluded(std::vector<plex::VideoSection> sections,
                                                      const std::vector<std::string>& excluded) {
  return keep_if(std::move(sections), [&](const plex::VideoSection& s) {
    // The library id is normalized before the exact comparison, so the excluded ids must already
    // be in that same form.
    const std::string id = prefs::normalize_id(dto::library_id(s.key));
    return std::find(excluded.begin(), excluded.end(), id) == excluded.end();
  });
}

std::vector<dto::Record> library_views(std::string_view server_id,
                                       const std::vector<plex::VideoSection>& sections) {
  std::vector<dto::Record> out;
  out.reserve(sections.size());
  for (const auto& s : sections) {
    out.push_back(dto::library(server_id, s.key, s.title, s.type, s.home_video));
  }
  return out;
}

std::vector<dto::Record> profile_users(std::string_view server_id,
                                       const std::vector<plex::HomeUser>& users,
                                       const prefs::ViewPrefs& views) {
  std::vector<dto::Record> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back(dto::profile_user(server_id, u, views));
  return out;
}

std::optional<plex::HomeUser> profile_by_user_id(const std::vector<plex::HomeUser>& users,
                                                 std::string_view user_id) {
  // The asked id is normalized once, then compared as it stands with the id derived from each
  // user. The first match is returned as a copy, so it does not depend on the vector's lifetime.
  const std::string wanted = prefs::normalize_id(user_id);
  for (const auto& u : users) {
    if (dto::profile_user_id(u.id) == wanted) return u;
  }
  return std::nullopt;
}

}  // namespace keel::server::jellyfin
