#pragma once

#include <compare>
#include <optional>
#include <string_view>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// The orders this server puts its Jellyfin lists in. Every sort is stable: records that
/// compare equal keep the order they came in. The order of library views is
/// `prefs::ViewPrefs::arrange_views`.
namespace keel::server::jellyfin {

/// Natural order of the titles without a leading article, then of the whole titles.
/// `titleSort` is not read.
std::weak_ordering title_order(const plex::Metadata& a, const plex::Metadata& b);

/// Ascending title order.
void sort_by_title(TitleList& titles);

/// Whether the folder order for `sort_by` reads user data (last played, the user's rating), so
/// that a playback report or a mark can change it.
bool folder_order_reads_user_data(std::optional<std::string_view> sort_by);

/// The order a client asks of a folder list: the first value of `sort_by` (compared exactly)
/// picks the key, descending when `sort_order` begins with "Desc". "Runtime" is the duration,
/// "DatePlayed" the last viewing, "DateCreated", "PremiereDate", "ProductionYear" and
/// "DateLastContentAdded" the date added, "CriticRating" and "CommunityRating" the user's
/// rating (none counts as 0); anything else the title order. Titles without a date or
/// duration come first ascending and last descending; equal keys go by ascending title order.
void folder_order(TitleList& titles, std::optional<std::string_view> sort_by,
                  std::optional<std::string_view> sort_order);

/// Item records by "DateCreated" text, latest first; records without one last.
void newest_created_first(std::vector<dto::Record>& items);
void newest_created_first(std::vector<core::json::Value>& items);

/// Item records by "UserData"."LastPlayedDate" text, latest first; never played last.
void last_played_first(std::vector<dto::Record>& items);
void last_played_first(std::vector<core::json::Value>& items);

}  // namespace keel::server::jellyfin
