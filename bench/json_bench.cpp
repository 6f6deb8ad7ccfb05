// Writes and parses one catalogue-like document (about 39 MB: titles with parts, video and
// stereo facts, paths with non-ASCII names) with the project's JSON writer and reader and with
// nlohmann's ordered dump and parse, side by side on the same value and the same bytes, and
// prints MB/s for each and the ratios (ours / nlohmann; above 1.0 means ours is faster). Then
// a progress map of 40,000 entries, built and written, against reading it back: writing must
// stay in the same range as reading (it once took 30 times longer).
//   json_bench [titles] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/core/json.hpp"

namespace {

namespace dto = keel::core::dto;
namespace json = keel::core::json;
using Clock = std::chrono::steady_clock;

// Sixteen letters from a 32-letter alphabet, one random draw each. As 32 divides the range of the
// generator, every letter is equally likely.
std::string hash16(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(kAlphabet[rng() % 32]);
  return s;
}

// Builds the document from one random generator. The draws depend on each other's order, so adding
// or moving a draw changes every value after it.
dto::LibraryRecord make_library(std::size_t titles) {
  // Some words are not ASCII, so that writing and parsing also go through multi-byte UTF-8 text in
  // titles, file names and paths.
  const std::vector<std::string> words = {
      "The",    "Movie", "Night",         "Ocean",        "Planet",       "Journey", "Blue",
      "Island", "Deep",  "\u00C9t\u00E9", "M\u00FCnchen", "\u6771\u4EAC", "Lights"};
  // A fixed seed gives the same document on each run of the same program, so that figures can be
  // compared between runs.
  std::mt19937_64 rng(42);
  auto word = [&] { return words[rng() % words.size()]; };
  dto::LibraryRecord lib;
  lib.revision = 123456;
  lib.generated_ms = 1760000000000;
  lib.items.reserve(titles);
  for (std::size_t t = 0; t < titles; ++t) {
    dto::ItemRecord item{*dto::ItemId::from_hash16(hash16(rng))};
    item.revision = rng() % 100000;
    item.title = word() + " " + word() + " " + std::to_string(t % 97);
    item.sort_ms = 1700000000000 + static_cast<std::int64_t>(rng() % 100000000000);
    item.added_ms = item.sort_ms - 1000;
    // Drawn in milliseconds and divided, which gives fractions to print and parse: from 0 to
    // 7199.999 seconds.
    item.duration_sec = static_cast<double>(rng() % 7200000) / 1000.0;
    item.total_bytes = rng() % 40000000000;
    // One to three parts per title; the lists inside the document therefore differ in length.
    const std::size_t parts = 1 + rng() % 3;
    dto::VideoRecord video;
    video.codec = t % 3 == 0 ? "hevc" : "h264";
    video.profile = "Main 10";
    video.width = 3840;
    video.height = 2160;
    video.fps = 23.976023976023978;
    video.fps_num = 24000;
    video.fps_den = 1001;
    video.bit_rate_bps = 40000000 + rng() % 1000000;
    video.bit_depth = 10;
    video.pix_fmt = "yuv420p10le";
    for (std::size_t p = 0; p < parts; ++p) {
      dto::PartRecord part{*dto::PartId::from_hash16(hash16(rng))};
      part.index = static_cast<std::uint32_t>(p);
      // Only a title in several parts numbers them, from 1, while index is always set and counts
      // from 0.
      if (parts > 1) part.number = static_cast<std::uint32_t>(p + 1);
      part.file_name = item.title + ".Part" + std::to_string(p + 1) + ".SBS.2160p.mkv";
      part.added_ms = item.added_ms;
      part.duration_sec = *item.duration_sec / static_cast<double>(parts);
      // Integer division drops the rest: 10 bytes in 3 parts would give 3 each. The parts may thus
      // add up to slightly less than the title's total.
      part.original_bytes = item.total_bytes / parts;
      part.video = video;
      part.start_pts_us = 0;
      part.playable.mode = dto::ServingMode::Direct;
      part.playable.bytes = part.original_bytes;
      part.playable.mime = "video/x-matroska";
      // The quotes belong to the value, so the writer has to escape them and the parser has to
      // undo it.
      part.playable.etag = "\"" + hash16(rng) + "\"";
      // Uses the id and file name set above, so it must come after both and before the part is
      // moved into the item.
      part.media_path = "/media/" + part.id.text() + "/" + part.file_name;
      part.subtitles.push_back({0, "eng", "subrip", "/subtitles/" + part.id.text() + "/0.vtt"});
      item.parts.push_back(std::move(part));
    }
    item.video = video;
    item.audio.push_back({"ac3", 6, "eng"});
    item.audio.push_back({"dts", 8, std::nullopt});
    item.stereo.projection = dto::Projection::Equirect180;
    item.stereo.fov_deg = 180;
    item.stereo.layout = dto::Layout::SbsHalf;
    item.stereo.source = dto::StereoSource::Filename;
    item.stereo.eye_width = 1920;
    item.stereo.eye_height = 2160;
    item.thumb_path = "/thumbs/" + item.id.text() + ".jpg";
    lib.items.push_back(std::move(item));
  }
  return lib;
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best time of each of two contenders over `rounds` rounds, taking turns so that both see the
// same state of a busy machine.
template <class A, class B>
std::pair<double, double> best_of_turns(int rounds, A&& a, B&& b) {
  // Starts above any expected time, so that the first round replaces it. The minimum is kept
  // because other work on the machine can only make a round slower.
  double best_a = 1e9, best_b = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, seconds(a));
    best_b = std::min(best_b, seconds(b));
  }
  return {best_a, best_b};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t titles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16800;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const json::Value doc = dto::to_json(make_library(titles));
  const std::string ours_text = json::write_compact(doc);
  const std::string their_text = doc.dump();
  // Both sides are divided into the size of our text, so the ratios are pure ratios of time even
  // where nlohmann's text has another length.
  const double mb = static_cast<double>(ours_text.size()) / 1e6;
  if (const char* dump = std::getenv("JSON_BENCH_DUMP")) {
    FILE* f = std::fopen(dump, "wb");
    std::fwrite(ours_text.data(), 1, ours_text.size(), f);
    std::fclose(f);
  }
  std::printf("document: %zu titles, %.1f MB (nlohmann's text %.1f MB)\n", titles, mb,
              static_cast<double>(their_text.size()) / 1e6);

  // Collects a size from each run so that the compiler cannot drop the work as unused; it also
  // decides the exit code at the end.
  std::size_t sink = 0;
  const auto [w_ours, w_theirs] = best_of_turns(
      rounds, [&] { sink += json::write_compact(doc).size(); }, [&] { sink += doc.dump().size(); });
  const auto [p_ours, p_theirs] = best_of_turns(
      rounds,
      [&] {
        // Both parsers read ours_text, so they get the same bytes. A failed parse on this side
        // adds 0 instead of a size.
        auto v = json::parse(ours_text);
        sink += v ? v->size() : 0;
      },
      [&] {
        auto v = json::Value::parse(ours_text);
        sink += v.size();
      });

  // The time ratio is theirs over ours, which equals our speed over theirs: 0.1 s against 0.3 s
  // prints 3.00.
  std::printf("writer  ours %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2f\n", mb / w_ours,
              mb / w_theirs, w_theirs / w_ours);
  std::printf("parser  ours %8.1f MB/s   nlohmann %8.1f MB/s   ratio %.2f\n", mb / p_ours,
              mb / p_theirs, p_theirs / p_ours);

  dto::ProgressMap progress;
  // A generator of its own, so the map does not change with the number of titles.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40000; ++i) {
    dto::ProgressRecord r;
    r.position_sec = static_cast<double>(rng() % 7200000) / 1000.0;
    r.duration_sec = 7200.0;
    r.updated_ms = 1760000000000 + i;
    r.part_ids.push_back(*dto::PartId::from_hash16(hash16(rng)));
    // A repeated id would replace the earlier entry, which is why the count printed below comes
    // from the map and not from the loop.
    progress.items.insert_or_assign(*dto::ItemId::from_hash16(hash16(rng)), std::move(r));
  }
  std::string progress_text;
  // Covers building the JSON value as well as writing it. The read below takes the matching two
  // steps, parsing and then turning the value back into a map, from the text stored here.
  const double write_progress =
      seconds([&] { progress_text = json::write_compact(to_json(progress)); });
  const double read_progress = seconds([&] {
    auto v = json::parse(progress_text);
    sink += v && dto::ProgressMap::from_json(*v) ? 1 : 0;
  });
  std::printf("progress map of %zu entries (%.1f MB): write %.1f ms, read %.1f ms\n",
              progress.items.size(), static_cast<double>(progress_text.size()) / 1e6,
              write_progress * 1e3, read_progress * 1e3);
  // With nothing collected in sink, no document was written or parsed, and the run reports
  // failure.
  return sink == 0 ? 1 : 0;
}
