#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/server/plex/model/metadata.hpp"

/// Pictures and .nfo descriptions kept beside the videos of the PC's folders, read once per
/// folder into a shared cache.
namespace keel::server::jellyfin::art {

/// The facts of one .nfo file; each may be absent.
struct NfoDetails {
  std::optional<std::string> title;
  std::optional<std::string> plot;
  std::optional<std::string> premiered;
  std::optional<std::string> tagline;
  std::optional<std::string> studio;
  std::optional<std::string> mpaa;
  std::optional<std::uint32_t> year;
  /// Kept only within 0 to 10.
  std::optional<double> rating;
  friend bool operator==(const NfoDetails&, const NfoDetails&) = default;
};

/// What one folder holds; immutable once read.
struct FolderArt {
  /// Lower-cased file name (extension included) to the picture's path.
  std::map<std::string, std::string> images;
  /// Lower-cased stem to its .nfo facts.
  std::map<std::string, NfoDetails> nfos;
  /// Entries with a video extension.
  std::size_t videos = 0;

  /// The first picture of `names` (in order, each with "jpg", "jpeg", "png", "webp").
  std::optional<std::string> find_image(std::span<const std::string> names) const;
  /// Callers pass lower-case stems.
  std::optional<std::string> title_poster(std::string_view stem) const;
  std::optional<std::string> title_backdrop(std::string_view stem) const;
  std::optional<std::string> season_poster(std::uint32_t season) const;
  std::optional<NfoDetails> title_details(std::string_view stem) const;
  std::optional<NfoDetails> show_details() const;
};

/// Largest .nfo file read; a larger one is skipped.
inline constexpr std::uint64_t kNfoCap = 1u << 20;

/// "image/webp", "image/png", else "image/jpeg", by the path's extension.
std::string_view image_mime(std::string_view path);
/// Lists and reads one folder (blocking). Never fails: an unreadable folder is empty.
FolderArt read_folder(const core::FileSystemView& fs, const std::filesystem::path& folder);
/// The facts of a .nfo text. A plain text search, so no DTD or entity is ever resolved.
NfoDetails parse_nfo(std::string_view text);
/// The trimmed content of the first element `name`, CDATA kept as it is, the five common
/// entities decoded; none when missing or empty.
std::optional<std::string> tag_text(std::string_view text, std::string_view name);
/// The present facts copied into the record; absent ones leave its fields as they are.
void apply_details(plex::Metadata& title, const NfoDetails& details);

/// The folder art of the server, shared by all requests. Thread-safe: one mutex, held only
/// for set and map operations, never while reading the disk.
class ArtCache : public std::enable_shared_from_this<ArtCache> {
 public:
  ArtCache(std::shared_ptr<const core::FileSystemView> fs, boost::asio::any_io_executor blocking)
      : fs_(std::move(fs)), blocking_(std::move(blocking)) {}

  /// The art of a folder already read; never reads.
  std::shared_ptr<const FolderArt> folder(std::string_view path) const;
  /// Starts one blocking task that reads the folders never asked for before, in the order of
  /// their texts; returns at once.
  void request(std::vector<std::string> paths);
  /// Raised after each folder read that found a picture or a description: whatever was built
  /// from the folders' art before is stale.
  std::uint64_t generation() const noexcept { return generation_.load(); }

 private:
  std::shared_ptr<const core::FileSystemView> fs_;
  boost::asio::any_io_executor blocking_;
  mutable std::mutex mu_;
  std::set<std::filesystem::path> asked_;
  std::map<std::string, std::shared_ptr<const FolderArt>, std::less<>> folders_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace keel::server::jellyfin::art
