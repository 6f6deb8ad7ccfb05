// Builds the library table's rows from a snapshot of 10,000 titles and filters them, as the
// window does, and prints the time of each step and of a whole frame beside the 16.7 ms of a
// 60 Hz frame. The rows are rebuilt once per library revision and once a minute (from
// scratch for the first snapshot, reusing unchanged titles after that); the filter and the
// display lines run every frame. Then it draws the whole Library page (toolbar, table and
// details) in a toolkit context without a GPU, as the window's frame does before rendering.
// Exits 1 when a frame with a rebuild, or a drawn page, does not fit in 16.7 ms.
//   library_view_bench [titles] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keel/core/dto/catalogue.hpp"
#include "keel/core/library/shared_index.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/model/library_view.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "model/library_fixture.hpp"

namespace {

namespace dto = keel::core::dto;
namespace lib = keel::core::library;
using keel::gui::model::LibraryView;

using keel::gui::model::testing::id_text;

std::shared_ptr<const lib::LibrarySnapshot> make_snapshot(std::size_t count) {
  const std::vector<std::string> words = {
      "The",           "Movie",       "Night",  "Ocean",    "Planet",  "Journey",
      "Dragon",        "City",        "Lights", "Mountain", "Deep",    "Blue",
      "\u00C9t\u00E9", "Stra\u00DFe", "Return", "Island",   "Station", "Summer"};
  std::mt19937 rng(42);
  auto pick = [&](const auto& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> parts(1, 3);
  std::uniform_int_distribution<int> kind(0, 9);
  const std::int64_t now = 1'700'000'000'000;

  std::vector<dto::ItemRecord> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    dto::ItemRecord it{.id = *dto::ItemId::parse(id_text("i_", i))};
    it.title = pick(words) + " " + pick(words) + " " + std::to_string(i);
    it.added_ms = now - static_cast<std::int64_t>(i) * 3'600'000;
    it.sort_ms = it.added_ms;
    it.duration_sec = 60.0 + static_cast<double>(i % 7200);
    it.total_bytes = 1'000'000'000ull + i;
    it.short_clip = kind(rng) == 0;
    it.stereo.projection = kind(rng) < 5 ? dto::Projection::Equirect180 : dto::Projection::Flat;
    it.stereo.layout = dto::Layout::SbsHalf;
    it.stereo.source = dto::StereoSource::Filename;
    it.video = dto::VideoRecord{.codec = "hevc", .width = 3840, .height = 1920};
    if (kind(rng) == 1) it.overrides = dto::Overrides{.swap_eyes = true};
    const int n = parts(rng);
    for (int k = 0; k < n; ++k) {
      dto::PartRecord p{.id = *dto::PartId::parse(id_text("p_", i * 4 + k))};
      p.index = static_cast<std::uint32_t>(k);
      p.number = static_cast<std::uint32_t>(k + 1);
      p.file_name = it.title + " part" + std::to_string(k + 1) + ".mp4";
      p.playable.mode = k == 0 ? dto::ServingMode::Direct : dto::ServingMode::Pending;
      it.parts.push_back(std::move(p));
    }
    items.push_back(std::move(it));
  }

  return keel::gui::model::testing::with_every_second_thumb(now, std::move(items));
}

template <class F>
double median_ms(int rounds, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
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
  const auto snap = make_snapshot(count);
  const std::int64_t now = snap->generated_ms() + 60'000;

  // The first snapshot: every row is made anew (the empty view has nothing to free).
  std::vector<double> cold_times;
  for (int r = 0; r < rounds; ++r) {
    LibraryView fresh;
    cold_times.push_back(median_ms(1, [&] { fresh.rebuild(*snap, now); }));
  }
  std::sort(cold_times.begin(), cold_times.end());
  const double cold = cold_times[cold_times.size() / 2];

  LibraryView view;
  view.select(dto::ItemId::parse(id_text("i_", count / 2)));
  view.rebuild(*snap, now);
  // A new minute without a library change: every age again.
  std::int64_t minute = now;
  const double tick = median_ms(rounds, [&] { view.rebuild(*snap, minute += 60'000); });

  // One title changed: the next revision shares every other record.
  std::vector<lib::ItemList::ItemPtr> shared;
  snap->items().for_each_ptr([&](const lib::ItemList::ItemPtr& p) { shared.push_back(p); });
  auto changed = std::make_shared<dto::ItemRecord>(*shared[count / 3]);
  changed->title = changed->title + " (renamed)";
  shared[count / 3] = changed;
  lib::ItemIndex::Editor index{snap->item_index()};
  index.put(changed->id, changed);
  const lib::LibrarySnapshot next(2, now, lib::ItemList::from_ptrs(shared), std::move(index).done(),
                                  snap->part_index(), snap->thumb_index(), snap->counts());
  bool flip = false;
  const double one =
      median_ms(rounds, [&] { view.rebuild((flip = !flip) ? next : *snap, minute); });

  std::size_t lines = 0;
  auto frame = [&](const char* filter, bool short_clips) {
    view.filter = filter;
    view.show_short_clips = short_clips;
    return median_ms(rounds, [&] { lines = view.display_rows().size(); });
  };
  const double all = frame("", false);
  const std::size_t all_lines = lines;
  const double filtered = frame("  Mountain ", true);
  const std::size_t filtered_lines = lines;
  const double accented = frame("\u00C9T\u00C9 OCEAN", false);
  for (std::size_t i = 0; i < view.rows().size(); i += 3) view.expanded.insert(view.rows()[i].id);
  const double expanded = frame("", true);
  const std::size_t expanded_lines = lines;

  const double frame_limit = 1000.0 / 60.0;
  std::printf("library view, %zu titles, median of %d rounds\n", count, rounds);
  std::printf("  rows, every title new (first snapshot):            %8.3f ms\n", cold);
  std::printf("  rows, a new minute (every age again):               %8.3f ms\n", tick);
  std::printf("  rows, one title changed:                            %8.3f ms\n", one);
  std::printf("  display lines, no filter (%zu lines):               %8.3f ms\n", all_lines, all);
  std::printf("  display lines, filter \"Mountain\" (%zu lines):        %8.3f ms\n", filtered_lines,
              filtered);
  std::printf("  display lines, accented capitals:                    %8.3f ms\n", accented);
  std::printf("  display lines, a third expanded (%zu lines):        %8.3f ms\n", expanded_lines,
              expanded);
  const double lines_worst = std::max({all, filtered, accented, expanded});
  const double worst = cold + lines_worst;
  const double usual = std::max(tick, one) + lines_worst;
  std::printf("  frame with a rebuild (minute or one title): %.3f ms = %.1f %% of a 60 Hz frame\n",
              usual, 100.0 * usual / frame_limit);
  std::printf("  worst frame (every row new + lines):        %.3f ms = %.1f %% of a 60 Hz frame\n",
              worst, 100.0 * worst / frame_limit);

  // The page itself, drawn as the window draws it each frame.
  keel::gui::model::AppModel model;
  model.library.rebuild(*snap, now);
  keel::gui::testing::PageHarness harness;
  std::size_t built = 0;
  auto draw = [&](keel::gui::panels::Ui& ui) {
    keel::gui::panels::library_page(ui, model);
    built = 0;
    for (const auto& w : ui.log()->widgets) built += w.kind == "row";
  };
  auto page = [&](auto&& before) {
    harness.frames(3, draw);  // column widths and scroll settle
    return median_ms(rounds, [&] {
      before();
      harness.frame(draw);
    });
  };
  const double top = page([] {});
  const std::size_t top_rows = built;
  // A wheel turn over the table every frame.
  const ImVec2 over_table{600.0f, 300.0f};
  const double scrolled = median_ms(rounds, [&] { harness.scroll_at(over_table, -3.0f, draw); });
  std::string first_shown;
  for (const auto& w : harness.log().widgets) {
    if (w.kind == "row" && first_shown.empty()) first_shown = w.label;
  }
  model.library.select(keel::core::dto::ItemId::parse(id_text("i_", count / 2)));
  const double details = page([] {});
  for (std::size_t i = 0; i < model.library.rows().size(); i += 3)
    model.library.expanded.insert(model.library.rows()[i].id);
  const double opened = page([] {});
  const std::size_t opened_rows = built;
  std::printf("library page drawn, %zu titles (toolkit frame without a GPU)\n", count);
  std::printf("  top of the table (%zu title rows built):          %8.3f ms\n", top_rows, top);
  std::printf("  scrolling through the table (down to \"%s\"):   %8.3f ms\n", first_shown.c_str(),
              scrolled);
  std::printf("  with the details panel:                              %8.3f ms\n", details);
  std::printf("  a third expanded (%zu title rows built):           %8.3f ms\n", opened_rows,
              opened);
  const double page_worst = std::max({top, scrolled, details, opened});
  std::printf("  worst drawn page: %.3f ms = %.1f %% of a 60 Hz frame\n", page_worst,
              100.0 * page_worst / frame_limit);

  // The goal is every frame the window draws; the first build happens once, at start.
  return usual < frame_limit && page_worst < frame_limit ? 0 : 1;
}
