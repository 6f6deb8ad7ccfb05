// Builds the window's whole view model from a backend snapshot of 10,000 titles, as the window
// does every frame, and prints the time per frame beside the 16.7 ms of a 60 Hz frame: the
// usual frame (same library revision, same minute), a frame in a new minute (every row's age
// again), a frame after one title changed, and the first snapshot (every row new). Each frame
// also derives the status line, the notices and the seven page marks. The first snapshot is
// built over several frames; its longest frame is printed. Exits 1 when a frame with a rebuild
// does not fit in 16.7 ms.
//   app_model_bench [titles] [rounds]

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/shared_index.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/gui/model/app_model.hpp"
#include "model/library_fixture.hpp"

namespace {

namespace dto = keel::core::dto;
namespace lib = keel::core::library;
using keel::gui::BackendSnapshot;
using keel::gui::model::AppModel;
using keel::gui::model::testing::id_text;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::shared_ptr<const lib::LibrarySnapshot> make_library(std::size_t count) {
  const char* words[] = {"The",  "Movie",  "Night",    "Ocean",       "Planet", "Journey",
                         "City", "Lights", "Mountain", "Stra\u00DFe", "Island", "Summer"};
  std::vector<dto::ItemRecord> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    dto::ItemRecord it{.id = *dto::ItemId::parse(id_text("i_", i))};
    it.title = std::string(words[i % 12]) + " " + words[(i / 12) % 12] + " " + std::to_string(i);
    it.added_ms = kNow - static_cast<std::int64_t>(i) * 3'600'000;
    it.sort_ms = it.added_ms;
    it.duration_sec = 60.0 + static_cast<double>(i % 7200);
    it.total_bytes = 1'000'000'000ull + i;
    it.short_clip = i % 10 == 0;
    it.stereo.projection = i % 2 ? dto::Projection::Equirect180 : dto::Projection::Flat;
    it.stereo.layout = dto::Layout::SbsHalf;
    it.video = dto::VideoRecord{.codec = "hevc", .width = 3840, .height = 1920};
    for (std::size_t k = 0; k < 1 + i % 3; ++k) {
      dto::PartRecord p{.id = *dto::PartId::parse(id_text("p_", i * 4 + k))};
      p.index = static_cast<std::uint32_t>(k);
      p.file_name = it.title + " part" + std::to_string(k + 1) + ".mp4";
      p.playable.mode = dto::ServingMode::Direct;
      it.parts.push_back(std::move(p));
    }
    items.push_back(std::move(it));
  }
  return keel::gui::model::testing::with_every_second_thumb(kNow, std::move(items));
}

// A busy running host: clients streaming, jobs queued, a folder problem, a pending Plex code.
BackendSnapshot make_snapshot(std::shared_ptr<const lib::LibrarySnapshot> library) {
  BackendSnapshot s;
  s.server.state = keel::server::ServerState{keel::server::ServerState::Kind::Running, {}};
  s.server.address = {boost::asio::ip::make_address("127.0.0.1"), 47800};
  s.server.folders = {{"/media/films", std::nullopt}, {"/media/usb", "not found"}};
  for (int c = 0; c < 8; ++c) {
    keel::transport::ClientEntry client;
    client.address = boost::asio::ip::make_address("192.168.1." + std::to_string(10 + c));
    client.connections.resize(3);
    for (auto& conn : client.connections) conn.goodput_bps = 4e7;
    s.connections.push_back(std::move(client));
  }
  lib::JobView job{.part_id = *dto::PartId::parse(id_text("p_", 0)),
                   .item_id = *dto::ItemId::parse(id_text("i_", 0))};
  s.jobs.running.assign(2, job);
  s.jobs.queued.assign(50, job);
  s.jobs.queued_total = 700;
  s.notices = {{"Rescan started.", keel::gui::NoticeKind::Info}};
  keel::jobs::tools::LocatedTools tools;
  tools.ffmpeg.path = "/usr/bin/ffmpeg";
  tools.ffprobe.path = "/usr/bin/ffprobe";
  s.diagnostics.tools = tools;
  s.sources.plex = keel::gui::SourceStatus{
      keel::core::json::Value::parse(R"({"linked":false,"linking":{"code":"AB12"}})"), "AB12"};
  s.library = std::move(library);
  s.settings = std::make_shared<const keel::core::Settings>();
  s.log = std::make_shared<const std::vector<std::string>>(200, std::string(120, 'x'));
  return s;
}

std::size_t derive(const AppModel& m) {
  std::size_t n = m.status_line().size() + m.all_notices().size();
  for (auto p : keel::gui::model::kPanels) n += m.attention(p).has_value();
  return n;
}

// The median time of `frame(snapshot)` over fresh copies of `make()` (copied before timing, as
// the backend hands each frame its own snapshot).
template <class Make, class Frame>
double median_ms(int rounds, Make&& make, Frame&& frame) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    BackendSnapshot s = make(r);
    const auto start = std::chrono::steady_clock::now();
    frame(std::move(s));
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 31;
  const auto library = make_library(count);
  const BackendSnapshot proto = make_snapshot(library);
  std::size_t sink = 0;

  // The first snapshot: a fresh model makes every row, over as many frames as it takes (the
  // window shows the previous table meanwhile). Each frame is timed alone; the longest counts.
  std::vector<double> cold_frames;
  std::vector<double> cold_totals;
  std::size_t cold_count = 0;
  for (int r = 0; r < rounds; ++r) {
    AppModel m;
    double longest = 0;
    double total = 0;
    std::size_t frames = 0;
    do {
      BackendSnapshot s = proto;
      const auto start = std::chrono::steady_clock::now();
      m.apply(std::move(s));
      sink += derive(m);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      longest = std::max(longest, ms);
      total += ms;
      ++frames;
    } while (m.library.rebuilding());
    if (m.library.rows().size() != count) std::abort();
    cold_frames.push_back(longest);
    cold_totals.push_back(total);
    cold_count = frames;
  }
  std::sort(cold_frames.begin(), cold_frames.end());
  std::sort(cold_totals.begin(), cold_totals.end());
  const double cold = cold_frames[cold_frames.size() / 2];
  const double cold_total = cold_totals[cold_totals.size() / 2];

  AppModel model;
  auto at = [&](std::int64_t ms) {
    BackendSnapshot s = proto;
    s.taken_ms = ms;
    return s;
  };
  model.apply(at(kNow));
  auto frame = [&](BackendSnapshot s) {
    model.apply(std::move(s));
    sink += derive(model);
  };
  // Frames within one minute and revision (a few ms apart): no rebuild.
  std::int64_t t = kNow;
  const double usual = median_ms(
      rounds, [&](int) { return at(t += 16); }, frame);
  // Each frame in a new minute: every age again.
  const double minute = median_ms(
      rounds, [&](int) { return at(t += 60'000); }, frame);

  // One title changed: the next revision shares every other record.
  std::vector<lib::ItemList::ItemPtr> shared;
  library->items().for_each_ptr([&](const lib::ItemList::ItemPtr& p) { shared.push_back(p); });
  auto changed = std::make_shared<dto::ItemRecord>(*shared[count / 3]);
  changed->title = changed->title + " (renamed)";
  shared[count / 3] = changed;
  lib::ItemIndex::Editor editor{library->item_index()};
  editor.put(changed->id, changed);
  const lib::ItemIndex index = std::move(editor).done();
  const lib::ItemList changed_items = lib::ItemList::from_ptrs(shared);
  std::uint64_t revision = 1;
  const double one = median_ms(
      rounds,
      [&](int r) {
        BackendSnapshot s = at(t += 16);
        // Alternate between the two libraries so every frame has a new revision.
        s.library = std::make_shared<const lib::LibrarySnapshot>(
            ++revision, kNow, r % 2 ? library->items() : changed_items,
            r % 2 ? library->item_index() : index, library->part_index(), library->thumb_index(),
            library->counts());
        return s;
      },
      frame);

  const double limit = 1000.0 / 60.0;
  std::printf("window view model, %zu titles, median of %d rounds (%zu)\n", count, rounds,
              sink % 10);
  std::printf("  frame, same revision and minute:  %8.3f ms = %5.1f %% of a 60 Hz frame\n", usual,
              100.0 * usual / limit);
  std::printf("  frame, a new minute (every age):  %8.3f ms = %5.1f %% of a 60 Hz frame\n", minute,
              100.0 * minute / limit);
  std::printf("  frame, one title changed:         %8.3f ms = %5.1f %% of a 60 Hz frame\n", one,
              100.0 * one / limit);
  std::printf(
      "  first snapshot (every row new):   %8.3f ms = %5.1f %% of a 60 Hz frame, longest "
      "of %zu frames (%.3f ms in all)\n",
      cold, 100.0 * cold / limit, cold_count, cold_total);
  return std::max({usual, minute, one, cold}) < limit ? 0 : 1;
}
