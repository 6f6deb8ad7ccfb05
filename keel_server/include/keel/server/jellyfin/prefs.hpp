#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/json.hpp"

namespace keel::server::jellyfin::prefs {

/// Ids of the API compare after every "-" is removed and ASCII letters are lowered.
std::string normalize_id(std::string_view id);

/// The TV apps' one set of view preferences.
struct ViewPrefs {
  std::vector<std::string> my_media_excludes;
  std::vector<std::string> latest_items_excludes;
  std::vector<std::string> ordered_views;
  /// "<preferences id>:<client>" -> the object a client posted; at most 256 keys.
  std::map<std::string, core::json::Value> display;

  /// Applies a user Configuration ("MyMediaExcludes", "LatestItemsExcludes", "OrderedViews");
  /// true when the record changed. Anything but an object, and members that are not arrays,
  /// change nothing.
  bool apply(const core::json::Value& configuration);
  /// Drops the views hidden by `my_media_excludes` (unless `include_hidden`) and puts the rest
  /// in the chosen order, unlisted views after in their incoming order.
  std::vector<core::json::Value> arrange_views(std::vector<core::json::Value> views,
                                               bool include_hidden) const;

  friend bool operator==(const ViewPrefs&, const ViewPrefs&) = default;
};

inline constexpr std::size_t kMaxDisplayKeys = 256;
inline constexpr std::size_t kMaxDisplayBytes = 32768;

/// jellyfin_user.json's text for a record (two-space indent, no line feed at the end).
std::string prefs_file_text(const ViewPrefs& prefs);
/// Reads jellyfin_user.json strictly: a repeated key, a wrong type or trailing text fails.
tl::expected<ViewPrefs, std::string> read_prefs(std::string_view text);

/// The store: the record behind one lock, saved whole after every accepted change (the file
/// is written on the calling thread after the lock is released, one save at a time, always the
/// newest copy). A damaged file is set aside; a missing one gives empty preferences.
class UserPrefs {
 public:
  explicit UserPrefs(std::optional<std::filesystem::path> path,
                     std::shared_ptr<const core::FileSystemView> fs = nullptr);

  ViewPrefs get() const;
  void update(const core::json::Value& configuration);
  void set_display(std::string_view id, std::string_view client, const core::json::Value& value);
  std::optional<core::json::Value> display(std::string_view id, std::string_view client) const;

 private:
  void persist();

  std::shared_ptr<const core::FileSystemView> fs_;
  std::optional<std::filesystem::path> path_;
  bool keep_file_ = false;
  mutable std::mutex mu_;
  ViewPrefs prefs_;
  std::uint64_t revision_ = 0;
  std::mutex save_mu_;
  std::uint64_t saved_revision_ = 0;
};

}  // namespace keel::server::jellyfin::prefs
