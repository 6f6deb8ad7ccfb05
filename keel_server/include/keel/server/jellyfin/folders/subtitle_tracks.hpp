#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"

/// The subtitle tracks inside a folder title's file, listed with ffprobe and kept per file
/// version.
namespace keel::server::jellyfin::folders {

/// One embedded subtitle track.
struct SubtitleTrack {
  /// ffprobe's codec name, with "srt", "vobsub" and "pgs" for subrip, dvd_subtitle and
  /// hdmv_pgs_subtitle; empty when ffprobe names none.
  std::string codec;
  /// Absent for "und".
  std::optional<std::string> language;
  std::optional<std::string> title;
  bool is_default = false;
  bool forced = false;
  friend bool operator==(const SubtitleTrack&, const SubtitleTrack&) = default;
};

using SubtitleList = std::shared_ptr<const std::vector<SubtitleTrack>>;

/// The tracks of ffprobe's JSON ("-show_streams"), in stream order; empty for anything that
/// is not an object with a "streams" array.
std::vector<SubtitleTrack> parse_subtitles(std::string_view ffprobe_json);

/// The arguments after the program: subtitle streams only, as JSON, of "file:" + the path (a
/// name is never read as an option or another protocol).
std::vector<std::string> ffprobe_args(const std::filesystem::path& file);

/// Successful listings by (file path, size, modification time). Thread-safe; the mutex is
/// never held while ffprobe runs.
class SubtitleTracks {
 public:
  SubtitleList find(const std::string& path, std::uint64_t size, std::int64_t mtime_ms) const;
  void store(const std::string& path, std::uint64_t size, std::int64_t mtime_ms,
             SubtitleList tracks);

 private:
  using Key = std::tuple<std::string, std::uint64_t, std::int64_t>;
  mutable std::mutex mu_;
  std::map<Key, SubtitleList> tracks_;
};

/// The embedded subtitle tracks of a one-part folder title whose file the snapshot serves:
/// from the cache, else from `ffprobe` (on the blocking pool, at most 15 seconds). Every
/// failure is logged once and gives the empty list, which is not cached. Never fails.
boost::asio::awaitable<SubtitleList> subtitle_tracks(
    std::shared_ptr<const core::library::LibrarySnapshot> snapshot, SubtitleTracks& cache,
    const core::dto::ItemRecord& title, std::filesystem::path ffprobe);

}  // namespace keel::server::jellyfin::folders
