// The item query ("/Items") over the PC-folder library: queries per second over a library of
// N films with a sort and a filter, and the cost of one page of 100 at 1,000 titles beside the
// same page at N titles, in interleaved pairs (a page must not cost more for a larger library).
// Then the home row "/Items/Latest" of the folder films (16 newest) beside the page of 100 of
// the same library, at 1,000 and at N titles (the row should cost at most 1.5 pages). Then the
// page of 100 at N titles right after a playback report (one title's position moved) beside the
// same page with nothing changed. Last the episode list ("/Shows/{id}/Episodes") of a folder show
// of 1,000 episodes matched on TVmaze beside the same show without TVmaze facts.
//   jellyfin_items_bench [titles] [pairs]
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "folder_ids.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folder_pages.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/next_up.hpp"
#include "keel/server/jellyfin/views.hpp"
#include "keel/server/library_port.hpp"
#include "keel/server/tvmaze/cache.hpp"
#include "pairs.hpp"

namespace kc = keel::core;
namespace jf = keel::server::jellyfin;
using Clock = std::chrono::steady_clock;

namespace {

// In-memory stand for the server's library: snap is filled once by films() or long_show() and then
// read by each query, while positions is public so that Server::report() can move a playback
// position without a new snapshot. Observations are refused, so the titles cannot change during a
// run.
class FilmLibrary final : public keel::server::LibraryPort {
 public:
  std::shared_ptr<const kc::library::LibrarySnapshot> snap;
  keel::server::ProgressMap positions;
  std::shared_ptr<const kc::library::LibrarySnapshot> snapshot() const override { return snap; }
  kc::Result<keel::server::ApplyOutcome> apply(kc::library::Observation) override {
    return tl::unexpected(kc::Error::unimplemented("bench"));
  }
  keel::server::ProgressMap progress() const override { return positions; }
};

// `titles` films, every tenth one watched to its end.
std::shared_ptr<FilmLibrary> films(std::size_t titles) {
  // The snapshot gets its items only after the loop has filled the list, and the positions go
  // straight into the library. With 0 titles the loop body does not run, so the modulo by titles
  // never divides by zero.
  auto lib = std::make_shared<FilmLibrary>();
  std::vector<kc::dto::ItemRecord> items;
  items.reserve(titles);
  for (std::size_t i = 0; i < titles; ++i) {
    const std::string hash = bench::hash16(i);
    kc::dto::ItemRecord item{.id = *kc::dto::ItemId::from_hash16(hash)};
    // Multiplying by a prime scatters the numbers, so that a sort by name has real work to do.
    // With 10,000 titles, film 1 is "Film 7919" and film 2 is "Film 5838" (15838 % 10000). Names
    // stay unique unless titles is a multiple of 7919.
    item.title = "Film " + std::to_string((i * 7919) % titles);
    item.duration_sec = 1200.0 + static_cast<double>(i % 97) * 30;
    // A second prime gives the dates an order of their own, apart from the names and the ids. With
    // 10,000 titles, film 1 is added 4,729 seconds after the base time. The factor 1000 keeps the
    // dates whole seconds apart.
    item.added_ms = 1'700'000'000'000 + static_cast<std::int64_t>((i * 104729) % titles) * 1000;
    item.video = kc::dto::VideoRecord{.codec = "h264", .width = 1920, .height = 1080, .fps = 24};
    item.audio = {{"aac", 2, std::nullopt}};
    kc::dto::PartRecord part{.id = *kc::dto::PartId::from_hash16(hash)};
    part.file_name = item.title + ".mkv";
    part.media_path = kc::dto::media_path(item.id, part.id);
    item.parts.push_back(std::move(part));
    if (i % 10 == 0) {
      kc::dto::ProgressRecord p;
      // The position equals the full length, which was set above, so the dereference has a value.
      // Film 0 is finished at 1200 s and film 10 at 1500 s.
      p.position_sec = *item.duration_sec;
      p.finished = true;
      p.updated_ms = 1'700'000'000'000;
      // Must come before the item is moved into the list below, since the key is read from
      // item.id.
      lib->positions.emplace(item.id, p);
    }
    items.push_back(std::move(item));
  }
  lib->snap = std::make_shared<const kc::library::LibrarySnapshot>(1, 0, items);
  return lib;
}

// Shared by long_show(), which puts its files below this path, and by the Server constructor,
// which names it as a settings folder. The two must agree for the episodes to lie inside a
// configured folder.
constexpr const char* kShowRoot = "/bench/shows";

// One show of `episodes` episodes in seasons of 100, as a folder of season folders.
std::shared_ptr<FilmLibrary> long_show(std::size_t episodes) {
  auto lib = std::make_shared<FilmLibrary>();
  std::vector<kc::dto::ItemRecord> items;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < episodes; ++i) {
    const std::string hash = bench::hash16(i);
    kc::dto::ItemRecord item{.id = *kc::dto::ItemId::from_hash16(hash)};
    char marker[24];
    // Seasons and episodes both count from 1: i = 0 gives S01E001, i = 250 gives S03E051 and i =
    // 999 gives S10E100. The widths are minimums, so larger numbers grow the text, and snprintf
    // keeps it within the 24 bytes.
    std::snprintf(marker, sizeof marker, "S%02zuE%03zu", i / 100 + 1, i % 100 + 1);
    item.title = std::string("Long Show ") + marker;
    item.duration_sec = 2700.0;
    item.added_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    item.video = kc::dto::VideoRecord{.codec = "h264", .width = 1920, .height = 1080, .fps = 24};
    item.audio = {{"aac", 2, std::nullopt}};
    kc::dto::PartRecord part{.id = *kc::dto::PartId::from_hash16(hash)};
    part.file_name = item.title + ".mkv";
    part.media_path = kc::dto::media_path(item.id, part.id);
    item.parts.push_back(std::move(part));
    // Added in step with items, so that paths[i] is the file of items[i]. For i = 250 it is
    // "/bench/shows/Long Show/Season 3/Long Show S03E051.mkv". The title is read here, so this has
    // to stay above the move of the item.
    paths.push_back(std::string(kShowRoot) + "/Long Show/Season " + std::to_string(i / 100 + 1) +
                    "/" + item.title + ".mkv");
    items.push_back(std::move(item));
  }
  lib->snap = bench::with_paths(items, paths, 1);
  return lib;
}

// TVmaze's facts for the long show: every episode named, summarised, dated and pictured.
jf::tvmaze::OnlineShow online_long_show(std::size_t episodes) {
  jf::tvmaze::OnlineShow show;
  show.url = "https://www.tvmaze.com/shows/1/long-show";
  show.name = "Long Show";
  show.summary = "<p>A show that runs and runs.</p>";
  show.premiered = "1990-01-01";
  show.image = "https://static.tvmaze.com/uploads/images/original_untouched/1/1.jpg";
  for (std::size_t i = 0; i < episodes; ++i) {
    jf::tvmaze::OnlineEpisode e;
    // The same split as in long_show(), so that entry i carries the season and number found in the
    // name of file i. A change to the 100 per season has to be made in both functions.
    e.season = static_cast<std::uint32_t>(i / 100 + 1);
    e.number = static_cast<std::uint32_t>(i % 100 + 1);
    e.name = "Episode " + std::to_string(i + 1) + " of the long show";
    e.summary = "<p>In episode " + std::to_string(i + 1) +
                ", the people of the long show meet again, talk at length about what happened "
                "before and decide, once more, to carry on until the next one.</p>";
    e.airdate = "1990-01-01";
    e.image =
        "https://static.tvmaze.com/uploads/images/medium_landscape/" + std::to_string(i) + ".jpg";
    show.episodes.push_back(std::move(e));
  }
  return show;
}

// One server state with its own library, settings and page store, queried by direct calls without
// a network. Members are destroyed in reverse order, so the pool, declared first, outlives the
// state whose art cache holds its executor.
struct Server {
  boost::asio::thread_pool pool{1};
  kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx{
      std::make_shared<const kc::Settings>()};
  keel::server::api::ApiState state;
  boost::asio::io_context io;
  // As the router keeps it for its Items route.
  jf::FolderPages pages;
  std::shared_ptr<FilmLibrary> library;

  explicit Server(std::size_t titles) : Server(films(titles)) {}
  // The film constructor ends up here too, so a film server also has kShowRoot among its folders.
  // The settings naming that folder are sent before the state subscribes to the channel.
  explicit Server(std::shared_ptr<FilmLibrary> lib) : library(std::move(lib)) {
    kc::Settings settings;
    settings.folders = {{kShowRoot, true}};
    settings_tx.send(std::make_shared<const kc::Settings>(std::move(settings)));
    state.library = library;
    state.settings.emplace(settings_tx.subscribe());
    state.folders = std::make_shared<jf::folders::FolderState>(
        std::make_shared<jf::art::ArtCache>(nullptr, pool.get_executor()));
    state.server_id = "9f1e4c2a77b04d1e8a3b0c5d6e7f8091";
  }
  // Waits for work still on the pool while the other members are alive, because the body of a
  // destructor runs before any member is destroyed.
  ~Server() { pool.join(); }

  // Runs one item query to its end and returns the number of records. The query text must parse,
  // as its result is dereferenced unchecked. A failed answer counts as 0 records, the same as an
  // empty page.
  std::size_t ask(const std::string& query) {
    const auto map = *jf::QueryMap::parse(query);
    const auto answer = kc::testing::run_co(io, jf::query_items(state, map, &pages));
    return answer ? (*answer)["Items"].size() : 0;
  }
  // The empty query map sets no start and no limit, so the whole show is asked for. main() relies
  // on this when it compares the count with the number of episodes.
  std::size_t episodes(const std::string& id) {
    const auto answer = kc::testing::run_co(io, jf::episodes(state, id, jf::QueryMap{}));
    return answer ? (*answer)["Items"].size() : 0;
  }
  // A playback report of title `n` (of `films`): its position moves on by a second.
  void report(std::size_t n, std::int64_t at_ms) {
    // Works on the positions map alone; the snapshot keeps its identity. A title without a record
    // gets a fresh one from operator[]. A watched title loses its finished mark: film 0 goes from
    // 1200 s finished to 1201 s unfinished.
    const auto id = *kc::dto::ItemId::from_hash16(bench::hash16(n));
    auto& p = library->positions[id];
    p.position_sec += 1;
    p.finished = false;
    p.updated_ms = at_ms;
  }
  // Here the answer is itself the list of records, without the "Items" wrapper that ask() unpacks.
  // The page store is not passed, so this row is answered without it.
  std::size_t latest(const std::string& query) {
    const auto map = *jf::QueryMap::parse(query);
    const auto answer = kc::testing::run_co(io, jf::latest(state, map));
    return answer ? answer->size() : 0;
  }
};

// Runs f once and returns the elapsed wall time in seconds. Callers loop inside f and divide by
// their own count. The steady clock cannot jump when the system time is set.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string kLibrary = "ParentId=" + std::string(jf::dto::kFolderLibraryId);

}  // namespace

int main(int argc, char** argv) {
  const std::size_t titles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;

  Server large(titles);
  Server small(1'000);
  // Combines filter, search and two sort keys in one request, so that the figure covers the costly
  // path. The start index of 40 means matches must be ordered past the first page.
  const std::string sorted = kLibrary + "&SortBy=DateCreated,SortName&SortOrder=Descending" +
                             "&Filters=IsUnplayed&SearchTerm=film%201&StartIndex=40&Limit=100";
  // Asks for records 200 to 299, so a library needs at least 300 titles to fill the page. With
  // fewer, the large side would build a shorter page than the small one and the ratio would
  // compare unequal work.
  const std::string page = kLibrary + "&SortBy=SortName&StartIndex=200&Limit=100";
  (void)large.ask(page);  // warm: the first door builds the library
  (void)small.ask(page);

  std::size_t got = 0;
  const int rounds = 50;
  // got keeps the count of the last round, which stands for all of them since the query is the
  // same each time. If 50 rounds take 0.5 s, the line below shows 100 queries/s and 10 ms each.
  const double s = seconds([&] {
    for (int i = 0; i < rounds; ++i) got = large.ask(sorted);
  });
  std::printf(
      "titles: %zu; sorted, filtered and searched page (%zu items): %.1f queries/s, "
      "%.2f ms each\n",
      titles, got, rounds / s, s / rounds * 1000);

  keel::bench::PairFigures times;
  // One page is short beside timer and scheduler noise, so each turn times 20 of them and the
  // report divides by the same number: 0.1 s for a turn is 5 ms per page.
  const int per_turn = 20;
  const bool ok = keel::bench::interleave(
      pairs,
      [&] {
        return seconds([&] {
          for (int i = 0; i < per_turn; ++i) (void)large.ask(page);
        });
      },
      [&] {
        return seconds([&] {
          for (int i = 0; i < per_turn; ++i) (void)small.ask(page);
        });
      },
      [&](int pair, bool large_first, double l, double m) {
        // The large library is the first figure and the small one the second, whichever ran first
        // in the pair. The ratio printed at the end is therefore large over small, and a value
        // near 1 means the size of the library does not matter.
        times.add(l / per_turn * 1000, m / per_turn * 1000);
        std::printf("pair %d (%s first): page at %zu titles %.2f ms, at 1000 titles %.2f ms\n",
                    pair, large_first ? "large" : "small", titles, l / per_turn * 1000,
                    m / per_turn * 1000);
      });
  if (!ok) return 1;
  std::printf("page of 100: median %.2f ms at %zu titles, %.2f ms at 1000 titles\n",
              times.median_ours(), titles, times.median_theirs());
  std::printf("%zu titles / 1000 titles: %s\n", titles, times.ratio_text().c_str());

  // The home row beside the page of 100 of the same library, in interleaved pairs.
  const std::string row = kLibrary + "&Limit=16";
  for (Server* server : {&small, &large}) {
    const std::size_t size = server == &small ? 1'000 : titles;
    // This untimed call also takes any first-use cost out of the pairs below. A library of fewer
    // than 16 titles ends the run here, so the modulo by titles in the report test never meets 0.
    if (server->latest(row) != 16) {
      std::printf("latest row at %zu titles: not 16 records\n", size);
      return 1;
    }
    // New figures for each library, so that the medians of the two sizes do not mix.
    keel::bench::PairFigures row_times;
    const bool fine = keel::bench::interleave(
        pairs,
        [&] {
          return seconds([&] {
            for (int i = 0; i < per_turn; ++i) (void)server->latest(row);
          });
        },
        [&] {
          return seconds([&] {
            for (int i = 0; i < per_turn; ++i) (void)server->ask(page);
          });
        },
        [&](int, bool, double l, double p) {
          row_times.add(l / per_turn * 1000, p / per_turn * 1000);
        });
    if (!fine) return 1;
    std::printf(
        "latest row of 16 at %zu titles: median %.2f ms, page of 100 %.2f ms; "
        "row / page: %s\n",
        size, row_times.median_ours(), row_times.median_theirs(), row_times.ratio_text().c_str());
  }

  // A page right after a playback report beside the same page with nothing changed.
  {
    keel::bench::PairFigures report_times;
    // Later than the time stamped on the films watched from the start, and raised by one per
    // report, so each report is the newest so far.
    std::int64_t at = 1'800'000'000'000;
    std::size_t reported = 0;
    const int per_report = 5;
    // Earlier queries have already built pages on this server. Only the difference to this count
    // is printed, so the figure covers the reports alone.
    const auto builds_before = large.pages.builds();
    const bool fine = keel::bench::interleave(
        pairs,
        [&] {
          return seconds([&] {
            for (int i = 0; i < per_report; ++i) {
              // Steps through the library by 7, so successive reports hit titles 0, 7, 14 and so
              // on. With 10,000 titles none repeats within 10,000 reports. The report comes before
              // the page, so that each timed page meets a changed position.
              large.report((reported++ * 7) % titles, at++);
              (void)large.ask(page);
            }
          });
        },
        [&] {
          return seconds([&] {
            // The first page of this turn follows either a page already served after the last
            // report or another unchanged page, so no new report falls into this side.
            for (int i = 0; i < per_report; ++i) (void)large.ask(page);
          });
        },
        [&](int pair, bool, double r, double p) {
          report_times.add(r / per_report * 1000, p / per_report * 1000);
          std::printf("pair %d: page after a report %.2f ms, page with no change %.2f ms\n", pair,
                      r / per_report * 1000, p / per_report * 1000);
        });
    if (!fine) return 1;
    std::printf(
        "page of 100 at %zu titles after one playback report: median %.2f ms; with no change "
        "%.2f ms; after / unchanged: %s; whole rebuilds: %llu for %zu reports\n",
        titles, report_times.median_ours(), report_times.median_theirs(),
        report_times.ratio_text().c_str(),
        static_cast<unsigned long long>(large.pages.builds() - builds_before), reported);
  }

  // The episode list of a 1,000-episode show with TVmaze facts beside the same show without.
  {
    const std::size_t episodes = 1'000;
    Server matched(long_show(episodes));
    // Has the same files under the same root as the matched server, but no TVmaze cache, so the
    // facts are the only difference between the two sides.
    Server plain(long_show(episodes));
    const auto door = jf::folders::Door::of(matched.state);
    // The key of the first show is used for both servers below, so the folder must have been read
    // as exactly one show. A split into several would time only a part of the episodes.
    if (door.library->shows.shows.size() != 1) {
      std::printf("long show: %zu shows, not 1\n", door.library->shows.shows.size());
      return 1;
    }
    const std::string show_key = door.library->shows.shows.front().key;
    const std::string show_id = *jf::shows::jellyfin_id(show_key);
    // The process id keeps two runs at the same time from sharing a cache folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("jellyfin-items-bench-" + std::to_string(::getpid()));
    auto cache = jf::tvmaze::TvmazeCache::make(dir, dir / "cache", jf::tvmaze::TvmazeSeams{});
    // Stored under the same key from which show_id is made, so that the show asked for and the
    // facts belong together.
    cache->insert(show_key, jf::tvmaze::Entry{online_long_show(episodes), 0});
    matched.state.tvmaze = cache;
    // Both servers must list the full show before timing starts; otherwise a short or failed list
    // would look fast. These first calls also keep first-use costs out of the pairs.
    if (matched.episodes(show_id) != episodes || plain.episodes(show_id) != episodes) {
      std::printf("long show: not %zu episodes listed\n", episodes);
      return 1;
    }
    keel::bench::PairFigures show_times;
    // A list of 1,000 episodes is long enough to time alone, so each turn is one call and the
    // figures need only the step from seconds to milliseconds.
    const bool fine = keel::bench::interleave(
        pairs, [&] { return seconds([&] { (void)matched.episodes(show_id); }); },
        [&] { return seconds([&] { (void)plain.episodes(show_id); }); },
        [&](int pair, bool, double m, double p) {
          show_times.add(m * 1000, p * 1000);
          std::printf("pair %d: episodes with TVmaze facts %.1f ms, without %.1f ms\n", pair,
                      m * 1000, p * 1000);
        });
    if (!fine) return 1;
    std::printf(
        "episode list of a %zu-episode show: median %.1f ms with TVmaze facts, %.1f ms "
        "without; with / without: %s\n",
        episodes, show_times.median_ours(), show_times.median_theirs(),
        show_times.ratio_text().c_str());
  }
  return 0;
}
