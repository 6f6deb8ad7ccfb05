// Item records of a library of N made-up folder titles, as the TV apps' item list sends them
// (each title as a Plex-shaped record with one file of a video and two sound tracks, planned
// for an unknown screen and written as one query result), beside the /v1/library answer of the
// same catalogue (its compact JSON written and gzip-compressed once per revision). Interleaved
// pairs; prints titles per second for both sides and the median ratio (ours / /v1/library).
//   jellyfin_records_bench [titles] [pairs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/server/api/library.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/jellyfin/lists.hpp"
#include "keel/server/platform/title.hpp"
#include "folder_ids.hpp"
#include "pairs.hpp"

namespace kc = keel::core;
namespace jf = keel::server::jellyfin;
namespace plex = keel::server::plex;
using Clock = std::chrono::steady_clock;

namespace {

using bench::hash16;

// Items that are the same on every run, since each value comes from the index alone. Each one has
// a video, two sound tracks and exactly one part, which as_title() depends on.
std::vector<kc::dto::ItemRecord> make_items(std::size_t titles) {
  std::vector<kc::dto::ItemRecord> items;
  items.reserve(titles);
  for (std::size_t i = 0; i < titles; ++i) {
    kc::dto::ItemRecord item{.id = *kc::dto::ItemId::from_hash16(hash16(i))};
    item.title = "Title number " + std::to_string(i);
    item.duration_sec = 600.0 + static_cast<double>(i);
    item.total_bytes = 1'000'000'000ULL + i;
    item.added_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    kc::dto::VideoRecord video;
    // Every third title is hevc, starting with title 0, so the records have to deal with two
    // codecs.
    video.codec = i % 3 == 0 ? "hevc" : "h264";
    video.width = 1920;
    video.height = 1080;
    video.fps = 23.976;
    item.video = video;
    item.audio.push_back({"ac3", 6, "eng"});
    // No language on the second track, so that the path for an unknown language is measured too.
    item.audio.push_back({"aac", 2, std::nullopt});
    kc::dto::PartRecord part{.id = *kc::dto::PartId::from_hash16(hash16(i))};
    part.file_name = item.title + " 180 SBS.mkv";
    part.media_path = kc::dto::media_path(item.id, part.id);
    part.video = video;
    item.parts.push_back(std::move(part));
    item.thumb_path = kc::dto::thumb_path(item.id);
    items.push_back(std::move(item));
  }
  return items;
}

// The title as the folder catalogue hands it to the records: the Plex-shaped record.
plex::Metadata as_title(const kc::dto::ItemRecord& item) {
  // Needs an item with at least one part and a video, because both are read without a check. The
  // ids inside are local to the title: the part is 1 and the streams count up from 1.
  plex::Metadata m;
  m.rating_key = item.id.text();
  m.type = "movie";
  m.title = item.title;
  // Milliseconds become whole seconds here, while the duration on the next line goes the other
  // way, from seconds to milliseconds. Title 1 gets 1'700'000'001 as its date and 601000 as its
  // duration.
  m.added_at = item.added_ms / 1000;
  m.duration = static_cast<std::uint64_t>(item.duration_sec.value_or(0) * 1000);
  m.thumb = "/thumb/r1";
  plex::Part part;
  part.id = 1;
  part.key = kc::dto::media_path_of(item, item.parts.front());
  part.size = item.total_bytes;
  part.duration = m.duration;
  part.container = "mkv";
  plex::Stream v;
  v.id = 1;
  v.stream_type = plex::Stream::kVideo;
  v.codec = item.video->codec;
  v.width = item.video->width;
  v.height = item.video->height;
  v.frame_rate = item.video->fps;
  part.streams.push_back(v);
  // Stream 1 is the video, so sound tracks are numbered from 2 in the order of the item: ac3 is 2
  // and aac is 3.
  std::uint64_t id = 2;
  for (const auto& a : item.audio) {
    plex::Stream s;
    s.id = id++;
    s.stream_type = plex::Stream::kAudio;
    s.codec = a.codec;
    s.channels = a.channels;
    s.language_code = std::optional<std::string>(a.language);
    part.streams.push_back(s);
  }
  plex::Media media;
  // The part is moved only after all of its streams are in, and the media only after it has its
  // part.
  media.parts.push_back(std::move(part));
  m.media.push_back(std::move(media));
  return m;
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t titles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;

  auto items = make_items(titles);
  std::vector<plex::Metadata> records;
  records.reserve(items.size());
  // Has to run before the snapshot is made, because the next line moves the items away and leaves
  // nothing to convert.
  for (const auto& item : items) records.push_back(as_title(item));
  const kc::library::LibrarySnapshot snapshot(7, 1'700'000'000'000, std::move(items));
  const jf::dto::ItemContext context{jf::dto::server_id("9f1e4c2a77b04d1e"),
                                     keel::server::enhancer::EnhanceLevel::off()};

  std::size_t our_bytes = 0;
  std::size_t their_bytes = 0;
  keel::bench::PairFigures rates;
  const bool ok = keel::bench::interleave(
      pairs,
      [&] {
        return seconds([&] {
          // The list as an item query answers it: all titles, one page, written as it is made.
          our_bytes = jf::numbered_list_text(context, records, 0, titles).size();
        });
      },
      [&] {
        return seconds(
            [&] { their_bytes = keel::server::api::library::encode_answer(snapshot).text_size; });
      },
      [&](int pair, bool ours_first, double s, double f) {
        const double n = static_cast<double>(titles);
        // Rates, not times, go into the figures, so a ratio above 1 means the records are faster.
        // For 10,000 titles in 0.05 s the rate is 200,000 titles/s.
        rates.add(n / s, n / f);
        std::printf("pair %d (%s first): item records %.0f titles/s, /v1/library %.0f titles/s\n",
                    pair, ours_first ? "records" : "library", n / s, n / f);
      });
  if (!ok) return 1;
  std::printf("titles: %zu; item records %.1f MB of JSON, /v1/library %.1f MB before gzip\n",
              titles, static_cast<double>(our_bytes) / 1e6, static_cast<double>(their_bytes) / 1e6);
  // Turns the median rate back into a time for the whole library: 10,000 titles at 200,000
  // titles/s are 50 ms.
  std::printf("item records: median %.0f titles/s (%.1f ms for the library)\n", rates.median_ours(),
              1000.0 * static_cast<double>(titles) / rates.median_ours());
  std::printf("/v1/library answer: median %.0f titles/s (%.1f ms for the library)\n",
              rates.median_theirs(), 1000.0 * static_cast<double>(titles) / rates.median_theirs());
  std::printf("item records / library answer: %s\n", rates.ratio_text().c_str());

  // Where the records' time goes: building the records, then writing them.
  std::vector<jf::dto::Record> built;
  // The list is kept for the two steps after it, writing and freeing, so the order of these three
  // timings is fixed. Each runs once, without pairs, and so is rougher than the medians above.
  const double build_s = seconds([&] { built = jf::items_json(context, records); });
  std::size_t written = 0;
  const double write_s = seconds([&] {
    for (const auto& r : built) written += jf::dto::write_record(r).size();
  });
  // Swapping with an empty temporary destroys the records and gives back the list's own memory
  // inside the timed call; clear() would keep that memory.
  const double free_s = seconds([&] { std::vector<jf::dto::Record>().swap(built); });
  std::printf("records alone: build %.1f ms, write %.1f ms (%zu bytes), free %.1f ms\n",
              build_s * 1000, write_s * 1000, written, free_s * 1000);
  // The last argument turns the media sources off, and the next timing makes only those. Together
  // they show how the build time divides.
  const double plain_s = seconds([&] {
    for (const auto& t : records) built.push_back(jf::dto::item(context, t, false));
  });
  // Emptied outside the timing, so that destroying the old records is not counted. The capacity
  // stays, so the next loop can add one entry per title without growing the list.
  built.clear();
  const double sources_s = seconds([&] {
    for (const auto& t : records) {
      // Dereferenced without a check, which relies on each title having its one file from
      // as_title().
      built.push_back(*jf::dto::media_source(context, t, jf::dto::MediaSourceOptions{}));
    }
  });
  built.clear();
  const auto facts = [&] {
    std::size_t n = 0;
    for (const auto& t : records) {
      // Counting the titles with a file makes use of each set of facts; the count itself is
      // dropped by seconds().
      n += keel::server::platform::TitleFacts::from_plex(t, {}).has_file ? 1 : 0;
    }
    return n;
  };
  const double facts_s = seconds(facts);
  // Only one record is alive at a time here, and all are appended to one growing text. Compare its
  // time with build plus write above, where the whole list is held first.
  std::string streamed;
  const double stream_s = seconds([&] {
    for (const auto& t : records) jf::dto::append_record(streamed, jf::dto::item(context, t));
  });
  std::printf("built and written one at a time: %.1f ms\n", stream_s * 1000);
  std::printf(
      "of which: records without sources %.1f ms, media sources %.1f ms (title facts "
      "%.1f ms)\n",
      plain_s * 1000, sources_s * 1000, facts_s * 1000);
  return 0;
}
