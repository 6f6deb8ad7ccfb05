#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/// Folder titles grouped into shows, seasons and episodes by their file and folder names.
/// Pure: the same titles and library folders always give the same keys, ids and order.
namespace keel::server::jellyfin::shows {

/// One folder title as the grouping reads it.
struct ShowTitle {
  /// The title's `ItemId` text.
  std::string id;
  std::optional<double> duration_sec;
  /// The file path of the title's first part; empty when it has none.
  std::string first_path;
};

/// One show.
struct FolderShow {
  /// "fs_" + 16 lower-case hex digits.
  std::string key;
  std::string name;
  /// The show folder of the first kept episode that has one.
  std::optional<std::string> folder;
  std::optional<std::uint32_t> year;
  /// Season number (0: specials) to its episode ids in episode order.
  std::map<std::uint32_t, std::vector<std::string>> seasons;
  /// A kept episode's file name begins with "[".
  bool bracketed = false;
};

/// One episode title.
struct EpisodeInfo {
  /// "Episode " + the number when the file name gives no title.
  std::string title;
  /// Position of its show in `Shows::shows`.
  std::size_t show = 0;
  std::uint32_t season = 0;
  std::uint32_t episode = 0;
};

/// A cleaned name and the year it carried.
struct CleanName {
  std::string text;
  std::optional<std::uint32_t> year;
  friend bool operator==(const CleanName&, const CleanName&) = default;
};

/// Where a season word stands in a text, and its number.
struct SeasonWord {
  std::size_t start = 0;
  std::uint32_t number = 0;
  friend bool operator==(const SeasonWord&, const SeasonWord&) = default;
};

/// How a file name gave its episode number.
enum class MarkerKind {
  Marked,  ///< S01E02, 1x02 or an episode word
  Dashed,  ///< " - " and a number
  Bare,    ///< a lone number
};

/// The episode marker of a pre-cleaned stem: byte range, season when it gives one, episode.
struct Marker {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::uint32_t> season;
  std::uint32_t episode = 0;
  MarkerKind kind = MarkerKind::Marked;
  friend bool operator==(const Marker&, const Marker&) = default;
};

/// The shows of one build of the folder library; immutable once built.
class Shows {
 public:
  /// Groups `titles` (in library order); `library_folders` are every library folder of the
  /// settings, enabled or not. Never fails: titles that give no episode are left out.
  static Shows of(std::span<const ShowTitle> titles,
                  std::span<const std::filesystem::path> library_folders);

  /// The show of a "fs_" key; null when there is none.
  const FolderShow* show(std::string_view key) const;
  /// The show and number of a "fn_" key whose show has that season.
  std::optional<std::pair<const FolderShow*, std::uint32_t>> season(std::string_view key) const;
  /// The episode facts of a title id; null for a title that is no episode.
  const EpisodeInfo* episode(std::string_view item_id) const;

  /// In ascending byte order of their grouping keys.
  std::vector<FolderShow> shows;
  std::unordered_map<std::string, EpisodeInfo> episodes;
  std::unordered_map<std::string, std::size_t> index;
};

/// "fn_" + the show key's digits + "_" + the season in decimal.
std::string season_key_of(std::string_view show_key, std::uint32_t season);

/// Brackets removed, "_" made spaces, "." made spaces when the text has no space.
std::string pre_clean(std::string_view text);
/// The episode marker of a pre-cleaned stem; none when it holds no episode number.
std::optional<Marker> find_marker(std::string_view pre_cleaned);
/// A show name, episode title or folder name cleaned of markers, release words and years.
CleanName clean_name(std::string_view text);
/// The season a text names ("Season 2", "2nd Season", "S2"); none when it names none.
std::optional<SeasonWord> season_word(std::string_view text);
/// The letters and digits of a text, lower-cased in full Unicode: the grouping key.
std::string name_key(std::string_view text);
/// The comparison form of a folder path: "\" made "/", no trailing "/", lower-cased.
std::string folder_key(std::string_view path);

}  // namespace keel::server::jellyfin::shows
