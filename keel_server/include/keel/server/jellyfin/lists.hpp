#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/plex/model/account.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/plex/order/order.hpp"

/// The list steps every item list shares. Lists are filtered, ordered and paged as title
/// records and become item records only at the end. Each step keeps the order of its input
/// and keeps no state.
namespace keel::server::jellyfin {

using TitleList = std::vector<plex::Metadata>;

/// One page of a list as a query result: the titles from `start` on, at most `limit` of them,
/// as item records, with the whole list's count and `start`. A limit of 0 or a start at or
/// beyond the end gives no records.
dto::Record numbered_list(const dto::ItemContext& context, TitleList titles, std::uint64_t start,
                          std::uint64_t limit);

/// The same page written straight to JSON text, one record at a time, without holding the
/// page's records: what a list route sends (the same bytes as writing `numbered_list`).
std::string numbered_list_text(const dto::ItemContext& context, const TitleList& titles,
                               std::uint64_t start, std::uint64_t limit);

/// Drops the titles before the first whose key equals `start_key` (nothing when none has it),
/// then cuts the list to `limit` titles.
void from_item(TitleList& titles, const std::optional<std::string>& start_key,
               std::optional<std::uint64_t> limit);

/// Every title as an item record, in order.
std::vector<dto::Record> items_json(const dto::ItemContext& context, const TitleList& titles);

/// The titles of `first` with a position above 0, then every title of `second`.
TitleList in_progress_then_more(TitleList first, TitleList second);

/// The played titles (`dto::played`), and the others: together they are the whole list.
TitleList played_only(TitleList titles);
TitleList unplayed_only(TitleList titles);

/// The titles whose title, lower-cased, contains `lower_text` (an empty text keeps all).
TitleList title_contains(TitleList titles, std::string_view lower_text);

/// The first `n` titles.
TitleList cut_to_length(TitleList titles, std::size_t n);

/// The episodes with no position, and with `show_key` only those of that show.
TitleList episodes_not_started(TitleList titles, const std::optional<std::string>& show_key);

/// The sections whose key is `key`.
std::vector<plex::VideoSection> one_section(std::vector<plex::VideoSection> sections,
                                            std::string_view key);

/// The sections whose library id (dashes removed, lower-cased) is not in `excluded` (already
/// in that form, as the view preferences keep them).
std::vector<plex::VideoSection> sections_not_excluded(std::vector<plex::VideoSection> sections,
                                                      const std::vector<std::string>& excluded);

/// Every section as a library view.
std::vector<dto::Record> library_views(std::string_view server_id,
                                       const std::vector<plex::VideoSection>& sections);

/// Every Plex Home user as a profile user record.
std::vector<dto::Record> profile_users(std::string_view server_id,
                                       const std::vector<plex::HomeUser>& users,
                                       const prefs::ViewPrefs& views);

/// The first Plex Home user whose user id equals `user_id` once its dashes are removed and
/// its letters lowered.
std::optional<plex::HomeUser> profile_by_user_id(const std::vector<plex::HomeUser>& users,
                                                 std::string_view user_id);

}  // namespace keel::server::jellyfin
