// The folder library of N titles (half films, half episodes of shows of 10 episodes in two
// seasons): the door's rebuild after a library change beside the /v1/library answer of the
// same catalogue (both made once per revision), in interleaved pairs; then the cost of one
// request: opening a door on the built library, and the films list answered as JSON (a page of
// 100, and the whole list).
//   folder_library_bench [titles] [pairs]
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "folder_ids.hpp"
#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/server/api/library.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/folders/door.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/library_port.hpp"
#include "pairs.hpp"

namespace kc = keel::core;
namespace jf = keel::server::jellyfin;
using Clock = std::chrono::steady_clock;

namespace {

using bench::hash16;

// Writes n in base 26 with the lowest digit first, so each n gets its own name: 0 gives "a", 25
// gives "z", 26 gives "ab" and 28 gives "cb". The do-while still yields one letter for 0.
std::string letters(std::size_t n) {
  std::string out;
  do {
    out.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n != 0);
  return out;
}

// Library port whose snapshot main swaps between timed turns by assigning `snap`. There is no
// lock, so the swap must not overlap a reader on another thread. Progress stays empty, and changes
// are refused because new revisions come from main alone.
class BenchLibrary final : public keel::server::LibraryPort {
 public:
  std::shared_ptr<const kc::library::LibrarySnapshot> snap;
  std::shared_ptr<const kc::library::LibrarySnapshot> snapshot() const override { return snap; }
  kc::Result<keel::server::ApplyOutcome> apply(kc::library::Observation) override {
    return tl::unexpected(kc::Error::unimplemented("bench"));
  }
  keel::server::ProgressMap progress() const override { return progress_; }
  keel::server::ProgressMap progress_;
};

// Even i become films and odd i become episodes, so 10,000 titles give 5,000 films and 500 shows
// of 10 episodes. `items` and `paths` must grow in step, since with_paths pairs them by index and
// reads the first part of every item.
std::shared_ptr<const kc::library::LibrarySnapshot> make_snapshot(std::size_t titles,
                                                                  std::uint64_t revision) {
  std::vector<kc::dto::ItemRecord> items;
  std::vector<std::string> paths;
  items.reserve(titles);
  for (std::size_t i = 0; i < titles; ++i) {
    // The item and its single part below take their ids from the same hash16(i), so ids are unique
    // per title and the same on every run.
    kc::dto::ItemRecord item{.id = *kc::dto::ItemId::from_hash16(hash16(i))};
    std::string path;
    if (i % 2 == 0) {
      // Letters only: a number in the name would read as an episode marker.
      item.title = "Film " + letters(i);
      path = "/bench/lib/Films/" + item.title + ".mkv";
    } else {
      // Twenty consecutive i hold the ten odd ones of one show. For i = 33: show 1, episode (33 /
      // 2) % 10 = 6, season 2, and 6 % 5 + 1 = 2, so the marker is S02E02 and the file lies in
      // "Show 1/Season 2".
      const std::size_t show = i / 20;
      const std::size_t episode = (i / 2) % 10;
      const std::size_t season = episode < 5 ? 1 : 2;
      const std::string name = "Show " + std::to_string(show);
      char marker[16];
      std::snprintf(marker, sizeof marker, "S%02zuE%02zu", season, episode % 5 + 1);
      item.title = name + " " + marker;
      path = "/bench/lib/" + name + "/Season " + std::to_string(season) + "/" + item.title + ".mkv";
    }
    item.duration_sec = 1500.0;
    // Size and added time both vary with i, so no two titles tie on either.
    item.total_bytes = 1'000'000'000ULL + i;
    item.added_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    item.video = kc::dto::VideoRecord{.codec = "h264", .width = 1920, .height = 1080, .fps = 24};
    item.audio = {{"ac3", 6, "eng"}, {"aac", 2, std::nullopt}};
    kc::dto::PartRecord part{.id = *kc::dto::PartId::from_hash16(hash16(i))};
    part.file_name = std::filesystem::path(path).filename().string();
    // Needs item.id and part.id, so it is set before both records are moved into their lists.
    part.media_path = kc::dto::media_path(item.id, part.id);
    item.parts.push_back(std::move(part));
    items.push_back(std::move(item));
    paths.push_back(std::move(path));
  }
  return bench::with_paths(items, paths, revision);
}

// Wall time of one call on the steady clock; whatever f returns is dropped, so callers keep
// results through captured variables.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls the same f `runs` times, so state that f leaves behind, such as a built library, carries
// over from one run to the next.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(seconds(f) * 1000);
  return keel::bench::median(v);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t titles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;

  // Declared before `state`, so it is destroyed after it: the art cache in `state` is given this
  // pool's executor.
  boost::asio::thread_pool pool(2);
  auto library = std::make_shared<BenchLibrary>();
  library->snap = make_snapshot(titles, 1);
  kc::Settings settings;
  // Must be the root that make_snapshot puts in front of its paths.
  settings.folders = {{"/bench/lib", true}};
  kc::WatchSender<std::shared_ptr<const kc::Settings>> settings_tx(
      std::make_shared<const kc::Settings>(settings));
  keel::server::api::ApiState state;
  state.library = library;
  state.settings.emplace(settings_tx.subscribe());
  state.folders = std::make_shared<jf::folders::FolderState>(
      std::make_shared<jf::art::ArtCache>(nullptr, pool.get_executor()));
  // Every pair rebuilds: each turn sees a snapshot of the next revision over the same titles.
  std::vector<std::shared_ptr<const kc::library::LibrarySnapshot>> revisions;
  // Built ahead so that making a snapshot is never part of a timed turn. With 5 pairs this gives
  // 12 snapshots, revisions 2 to 13, and only the rebuild turns take from them. `base` stays valid
  // because library->snap is not replaced inside the loop.
  for (int i = 0; i < 2 * pairs + 2; ++i) {
    const auto& base = *library->snap;
    revisions.push_back(std::make_shared<const kc::library::LibrarySnapshot>(
        static_cast<std::uint64_t>(i + 2), 0, base.items(), base.item_index(), base.part_index(),
        base.thumb_index(), base.counts()));
  }
  std::size_t next = 0;
  (void)jf::folders::Door::of(state);  // warm: the first build also asks the art cache

  std::size_t shows = 0;
  std::size_t v1_bytes = 0;
  keel::bench::PairFigures times;
  const bool ok = keel::bench::interleave(
      pairs,
      [&] {
        // The swap sits outside the timed call. The new revision is what makes cached_library
        // build again; with the old one the turn would time a cache hit.
        library->snap = revisions[next++];
        return seconds([&] { shows = jf::folders::cached_library(state)->shows.shows.size(); });
      },
      [&] {
        // Encodes whichever snapshot the latest rebuild turn installed; the titles are the same in
        // all of them, so the order within a pair does not change the work.
        return seconds([&] {
          v1_bytes = keel::server::api::library::encode_answer(*library->snap).text_size;
        });
      },
      [&](int pair, bool ours_first, double s, double f) {
        // The rebuild goes in first, as "ours", so the printed ratio is rebuild / library answer.
        times.add(s * 1000, f * 1000);
        std::printf("pair %d (%s first): folder rebuild %.1f ms, /v1/library answer %.1f ms\n",
                    pair, ours_first ? "rebuild" : "library", s * 1000, f * 1000);
      });
  if (!ok) return 1;
  std::printf("titles: %zu, shows: %zu, rebuilds: %llu, /v1/library %.1f MB\n", titles, shows,
              static_cast<unsigned long long>(state.folders->rebuilds()),
              static_cast<double>(v1_bytes) / 1e6);
  std::printf("folder rebuild: median %.1f ms; /v1/library answer: median %.1f ms\n",
              times.median_ours(), times.median_theirs());
  std::printf("rebuild / library answer: %s\n", times.ratio_text().c_str());

  const jf::dto::ItemContext context{jf::dto::server_id("9f1e4c2a77b04d1e"), std::nullopt};
  // From here on library->snap stays put, so the count should not move. The last printf compares
  // it again and says "NO" if a rebuild slipped into the per-request figures.
  const auto before = state.folders->rebuilds();
  const double open_ms = median_ms(21, [&] { (void)jf::folders::Door::of(state); });
  std::size_t page_bytes = 0;
  std::size_t all_bytes = 0;
  // The door is opened inside the timed call, as a request would do it, so this figure and the two
  // below include the cost measured as open_ms.
  const double page_ms = median_ms(11, [&] {
    const auto door = jf::folders::Door::of(state);
    page_bytes = jf::numbered_list_text(context, door.movies(), 0, 100).size();
  });
  // `titles` as the limit is more than enough for the whole list, since only every second title is
  // a film.
  const double all_ms = median_ms(5, [&] {
    const auto door = jf::folders::Door::of(state);
    all_bytes = jf::numbered_list_text(context, door.movies(), 0, titles).size();
  });
  const double shows_ms = median_ms(11, [&] {
    const auto door = jf::folders::Door::of(state);
    (void)jf::numbered_list_text(context, jf::folders::collect_shows(door), 0, 100);
  });
  std::printf(
      "per request (no rebuild: %s): door %.2f ms; films page of 100 %.1f ms (%zu bytes); "
      "all films %.1f ms (%.1f MB); shows page %.1f ms\n",
      state.folders->rebuilds() == before ? "yes" : "NO", open_ms, page_ms, page_bytes, all_ms,
      static_cast<double>(all_bytes) / 1e6, shows_ms);
  pool.join();
  return 0;
}
