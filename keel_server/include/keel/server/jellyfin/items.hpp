#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/query.hpp"
#include "keel/transport/http/message.hpp"

namespace keel::server::api {
struct ApiState;
}

/// The item query ("/Items"): one handler over the Plex titles, the PC's folders and the
/// upstream server's titles, picking its list from `ParentId` and a few parameters. Keeps no
/// state; each request reads the context, the marks and the folder view afresh.
namespace keel::server::jellyfin {

class FolderPages;

/// The default page, and the largest one a client gets.
inline constexpr std::uint64_t kDefaultPage = 100;
inline constexpr std::uint64_t kMaxItemsPage = 500;

/// "StartIndex" (absent: 0) and "Limit" (absent: 100; 0 is 1, above 500 is 500).
struct Paging {
  std::uint64_t start = 0;
  std::uint64_t limit = kDefaultPage;
  static Paging of(const QueryMap& query);
};

/// The Plex sort text for the request's "SortBy" and "SortOrder"; `series` when the listed
/// section holds series.
std::string plex_sort(const QueryMap& query, bool series);

/// The query result of folder titles after the request's filters, favourites, search, order
/// and page. Only the page becomes item records.
dto::Record folder_list(const dto::ItemContext& context, TitleList titles, const QueryMap& query,
                        std::uint64_t start, std::uint64_t limit);

/// Appends upstream item records to a query result and adds their total to its count; nothing
/// changes when there are none.
void merge_into(dto::Record& answer, const std::vector<core::json::Value>& items,
                std::uint64_t total);

/// "Filters" holds "IsFavorite", or "IsFavorite" is "true" in any case.
bool wants_favorites(const QueryMap& query);

/// The UserData record of a folder title, show or season; 404 "no such item" otherwise.
tl::expected<dto::Record, api::ApiError> folder_user_data(const api::ApiState& state,
                                                          std::string_view folder_key);

/// The item query's answer; the folder libraries' pages through `pages` when given (the same
/// answer, without rebuilding the whole list per request).
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> query_items(
    const api::ApiState& state, const QueryMap& query);
boost::asio::awaitable<tl::expected<dto::Record, api::ApiError>> query_items(
    const api::ApiState& state, const QueryMap& query, FolderPages* pages);

/// GET /Items and /Users/{user}/Items.
boost::asio::awaitable<transport::http::Response> items_route(const api::ApiState& state,
                                                              transport::http::Request& req,
                                                              FolderPages& pages);

}  // namespace keel::server::jellyfin
