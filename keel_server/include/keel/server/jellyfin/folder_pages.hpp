#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keel/server/jellyfin/dto/media_source.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/jellyfin/query.hpp"

/// Pages of the folder libraries without rebuilding the whole list per request: the title
/// records of each list and its orders are kept while the library, the folder art and TVmaze
/// facts stay the same, so a page costs its own records (plus one pass when it filters), not
/// the whole library's. A playback report or a mark changes the user data of a few titles: only
/// their records are made again (a show's for its episodes), and only the orders that read user
/// data are sorted again. Answers exactly what `folder_list` answers for the same titles.
namespace keel::server::jellyfin {

/// Which folder list.
enum class FolderListKind { Movies, Episodes, Shows };

/// Owned by the router for the server's life. Thread-safe: one mutex, held while a list or an
/// order is looked up or built (concurrent requests share one build).
class FolderPages {
 public:
  /// The page of `kind` for the request's filters, search, order and paging.
  dto::Record page(const dto::ItemContext& context, const folders::Door& door, FolderListKind kind,
                   const QueryMap& query, std::uint64_t start, std::uint64_t limit);

  /// How many times a list's records were all built (for tests).
  std::uint64_t builds() const;

 private:
  /// Shared with the pages being written; a changed record is replaced, never changed.
  using Records = std::vector<std::shared_ptr<const plex::Metadata>>;
  struct Order {
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
    std::vector<std::uint32_t> positions;
  };
  struct List {
    std::shared_ptr<const folders::Library> library;
    /// The door's facts generation (folder art, TVmaze) when the titles were built.
    std::uint64_t facts = 0;
    ProgressMap progress;
    core::library::UserMarks marks;
    std::shared_ptr<const Records> titles;
    /// A record's key to its position in `titles`.
    std::unordered_map<std::string, std::uint32_t> at;
    /// The most recent orders asked, newest last.
    std::vector<std::shared_ptr<const Order>> orders;
  };

  /// Brings the records of the titles whose positions or marks differ from the door's up to
  /// date; false when that is no cheaper than building the list again.
  static bool patch(List& list, const folders::Door& door, FolderListKind kind);

  std::pair<std::shared_ptr<const Records>, std::shared_ptr<const Order>> lookup(
      const folders::Door& door, FolderListKind kind, std::optional<std::string_view> sort_by,
      std::optional<std::string_view> sort_order);

  mutable std::mutex mu_;
  std::map<FolderListKind, List> lists_;
  std::uint64_t builds_ = 0;
};

/// Whether a folder title passes the request's "Filters", favourites and search (the filter
/// steps of `folder_list`); `lower_search` is the lower-cased search text, if any.
bool passes_folder_filters(const plex::Metadata& title, const std::vector<std::string>& filters,
                           bool favourites, const std::optional<std::string>& lower_search);

}  // namespace keel::server::jellyfin
