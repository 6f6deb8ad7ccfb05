#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"

/// Show facts from the TVmaze web service for the folder shows: the cache of its answers
/// (tvmaze.json in the data folder, pictures in "tvmaze" of the cache folder), the lookup runs
/// that fill it, and the rules that lay its facts over folder records.
namespace keel::server::jellyfin::tvmaze {

/// One TVmaze episode.
struct OnlineEpisode {
  /// 0 for every episode that is not of the type "regular".
  std::uint32_t season = 0;
  std::optional<std::uint32_t> number;
  std::optional<std::string> name;
  std::optional<std::string> summary;
  std::optional<std::string> airdate;
  std::optional<std::string> image;
  friend bool operator==(const OnlineEpisode&, const OnlineEpisode&) = default;
};

/// One TVmaze show with its whole episode list, specials included.
struct OnlineShow {
  std::string url;
  std::string name;
  std::optional<std::string> summary;
  std::optional<std::string> premiered;
  std::optional<std::string> network;
  std::optional<double> rating;
  std::optional<std::string> imdb;
  std::optional<std::uint64_t> tvdb;
  std::optional<std::string> image;
  std::vector<OnlineEpisode> episodes;

  /// The online episode of a folder episode: the exact (season, number), else for season 1
  /// the number-th numbered regular episode across all seasons (shows numbered straight
  /// through); null when there is none.
  const OnlineEpisode* episode(std::uint32_t season, std::uint32_t number) const;

  friend bool operator==(const OnlineShow&, const OnlineShow&) = default;
};

/// What the cache knows of one folder show.
struct Entry {
  /// None: looked up, and nothing fitted.
  std::optional<OnlineShow> show;
  /// The `now_ms` of the lookup that made it.
  std::int64_t checked_ms = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

/// One folder show to look up.
struct LookupRequest {
  /// The show key "fs_" + 16 hex digits; the cache key.
  std::string key;
  /// The cleaned show name that is searched for.
  std::string name;
  /// (season, episode) of every episode file of the show.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> episodes;
  std::optional<std::uint32_t> year;
  bool bracketed = false;
};

/// Where the service is and how it is asked.
struct TvmazeConfig {
  /// The API's base address, without a trailing "/".
  std::string api_base = "https://api.tvmaze.com";
  /// A show's page when the API names none.
  std::string site_home = "https://www.tvmaze.com/";
  /// The beginning of every picture URL the API gives; no other picture is ever fetched.
  std::string image_origin = "https://static.tvmaze.com/";
  /// The roots a TVmaze certificate may chain to.
  std::filesystem::path ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::chrono::milliseconds connect_timeout{5000};
  /// For the answer's status and headers.
  std::chrono::milliseconds head_timeout{20000};
  /// For the whole body after the head: a service that trickles cannot hold a run for ever.
  std::chrono::milliseconds body_timeout{60000};
  /// Largest JSON answer and largest picture read.
  std::size_t answer_limit = 16u << 20;
  std::size_t picture_limit = 16u << 20;
  /// The pause before every request and after a first 429; null: a steady timer. Tests pass
  /// one that returns at once and records the waits.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

/// What the cache runs on.
struct TvmazeSeams {
  std::shared_ptr<const core::FileSystemView> fs;
  /// Where lookup runs and picture fetches run.
  boost::asio::any_io_executor runtime;
  /// Where file reads and writes run; none: on the calling task.
  std::optional<boost::asio::any_io_executor> blocking;
};

/// The one TVmaze cache of the server, shared by the folder door and the images route.
/// Thread-safe: the entries sit behind one mutex that is held only for map operations; at
/// most one lookup run is active at a time.
class TvmazeCache : public std::enable_shared_from_this<TvmazeCache> {
 public:
  /// Reads tvmaze.json of `data_dir` whole (blocking; call it on the blocking pool). A damaged
  /// file is set aside and the cache starts empty; a missing one starts it empty quietly.
  static std::shared_ptr<TvmazeCache> make(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& cache_dir,
                                           TvmazeSeams seams, TvmazeConfig config = {});

  TvmazeCache(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
              TvmazeSeams seams, TvmazeConfig config);

  /// The cached show under `key`, however old; null without one. Shared, never copied: a
  /// show holds its whole episode list, and a record of one episode reads it several times.
  /// A later insert under the key replaces the pointer, never the show it points to.
  std::shared_ptr<const OnlineShow> show(std::string_view key) const;

  /// Keeps the due requests and starts one lookup run with them on the runtime; returns at
  /// once. While a run is active the requests are dropped (the next build asks again).
  /// Entries are never removed, also those of shows that are in none of `requests`.
  static void look_up(const std::shared_ptr<TvmazeCache>& cache,
                      std::vector<LookupRequest> requests, std::int64_t now_ms);

  /// Writes the entries to tvmaze.json; a failure is logged ("tvmaze details not saved") and
  /// the entries stay for the next save. Blocking.
  void save() const;

  /// The bytes of a TVmaze picture: from the picture folder, else fetched and stored there.
  /// None for a URL outside the image origin and for a fetch that failed.
  boost::asio::awaitable<std::optional<std::string>> image_file(std::string url) const;

  /// Whether `now_ms` makes a lookup of `key` due.
  bool due(std::string_view key, std::int64_t now_ms) const;
  /// Puts one result in (the lookup run's step).
  void insert(std::string key, Entry entry);
  /// Raised after each insert: whatever was built from the cached shows before is stale.
  std::uint64_t generation() const noexcept { return generation_.load(); }
  /// A lookup run is active.
  bool running() const noexcept { return running_.load(); }
  /// Ends the active run's claim; the run's last step.
  void end_run() noexcept { running_.store(false); }

  const TvmazeConfig& config() const noexcept { return config_; }
  const TvmazeSeams& seams() const noexcept { return seams_; }
  const std::filesystem::path& file() const noexcept { return file_; }
  const std::filesystem::path& image_dir() const noexcept { return image_dir_; }
  /// The number of entries.
  std::size_t size() const;

  /// The entries as tvmaze.json holds them (compact, every key, nulls written).
  std::string to_json() const;
  /// Reads tvmaze.json's text; none when it is not in that form.
  static std::optional<std::unordered_map<std::string, Entry>> parse(std::string_view text);

 private:
  std::filesystem::path file_;
  std::filesystem::path image_dir_;
  TvmazeSeams seams_;
  TvmazeConfig config_;
  /// An entry as kept: the show shared with every reader.
  struct Stored {
    std::shared_ptr<const OnlineShow> show;
    std::int64_t checked_ms = 0;
  };
  static Stored stored(Entry entry);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Stored> entries_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> generation_{0};
};

/// The 64-bit FNV-1a hash of the bytes as 16 lower-case hex digits.
std::string hash16(std::string_view bytes);
/// The file name of a picture in the picture folder, and the digits after "/online/".
inline std::string image_hash(std::string_view url) { return hash16(url); }

}  // namespace keel::server::jellyfin::tvmaze
