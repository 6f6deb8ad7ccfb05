// Groups 100,000 file names across 2,000 folders into titles and prints how long it takes, then
// the same names in a single folder (which must not be slower per file: the grouping never
// compares every file of a folder with every other), then the split step.
//   grouping_bench [count] [folders]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keel/core/rules/grouping.hpp"
#include "keel/core/rules/split_sets.hpp"

namespace {

namespace group = keel::core::rules::group;

// The seed is fixed and `folders` affects only the directory, never the random draws. A call with
// a smaller count therefore yields the first names of a larger one, and the one-folder runs group
// the same names as the spread run. `folders` must not be 0, as it is used as a divisor.
std::vector<group::GroupInput> make_inputs(std::size_t count, std::size_t folders) {
  // The last words are not ASCII: a precomposed accent, a combining one, a sharp s, an umlaut and
  // two CJK characters, so the timing covers such names too.
  const std::vector<std::string> words = {
      "The",         "Movie",        "Night",       "Ocean",    "Planet",        "Journey",
      "Dragon",      "City",         "Lights",      "Mountain", "Deep",          "Blue",
      "Return",      "Island",       "Station",     "Summer",   "\u00C9t\u00E9", "Ca\u0301fe",
      "Stra\u00DFe", "M\u00FCnchen", "\u6771\u4EAC"};
  const std::vector<std::string> tags = {"",         ".1080p", ".2160p.x265",    ".SBS",
                                         ".3D.HSBS", ".VR180", ".WEB-DL.DDP5.1", ".BluRay.x264"};
  const std::vector<std::string> exts = {"mkv", "mp4", "MP4", "mov"};
  std::mt19937 rng(42);
  // The list must not be empty, or size() - 1 would wrap around.
  auto pick = [&](const auto& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> parts(2, 4);
  std::uniform_real_distribution<double> seconds(30.0, 7200.0);

  std::vector<group::GroupInput> in;
  // One draw adds at most 4 files, so the list can end at count + 3; the spare room avoids a
  // reallocation.
  in.reserve(count + 8);
  std::size_t serial = 0;
  while (in.size() < count) {
    const std::string dir = "/media/library/folder" + std::to_string(serial % folders);
    // The serial keeps these titles distinct even when the same two words are drawn. It is raised
    // here, after `dir` used it, so all files of one draw share a folder.
    const std::string title = pick(words) + "." + pick(words) + "." + std::to_string(serial++);
    const std::string tag = pick(tags);
    const std::string ext = pick(exts);
    const auto added = static_cast<std::int64_t>(1'700'000'000'000 + serial * 1000);
    auto add = [&](const std::string& name) {
      in.push_back({seconds(rng), dir, name, 1'000'000 + serial, added, false});
    };
    // Of ten equally likely values, five give a single file, three a title in 2 to 4 parts and two
    // a numbered pair.
    const int k = kind(rng);
    if (k < 5) {
      add(title + tag + "." + ext);
    } else if (k < 8) {
      const int n = parts(rng);
      for (int p = 1; p <= n; ++p) add(title + ".Part" + std::to_string(p) + tag + "." + ext);
    } else {
      // Codes run from 100 to 999 and repeat every 900 draws: serials 5 and 905 both give ABC-105.
      const std::string code = "ABC-" + std::to_string(100 + serial % 900);
      add(code + "-1." + ext);
      add(code + "-2." + ext);
    }
  }
  // Cuts the overshoot, which may leave the last title without some of its parts.
  in.resize(count);
  return in;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The clock stops before the titles are counted and freed, so only the grouping call is timed.
double time_grouping(const std::vector<group::GroupInput>& in, std::size_t& items) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = group::build_library_with_threshold(in, true, 60.0);
  const double s = seconds_since(t0);
  items = out.size();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const std::size_t folders = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2'000;
  // Text that is not a number parses as 0 and ends here as well.
  if (count == 0 || folders == 0) {
    std::fprintf(stderr, "usage: grouping_bench [count > 0] [folders > 0]\n");
    return 2;
  }

  const auto spread = make_inputs(count, folders);
  std::size_t items = 0;
  const double t_spread = time_grouping(spread, items);
  std::printf("grouping %zu files in %zu folders: %.3f s (%zu titles, %.2f us/file)\n", count,
              folders, t_spread, items, t_spread * 1e6 / static_cast<double>(count));

  // One folder of every size: the time per file must stay about flat.
  for (const std::size_t n : {count / 4, count / 2, count}) {
    const auto one = make_inputs(n, 1);
    const double t = time_grouping(one, items);
    std::printf("grouping %zu files in 1 folder: %.3f s (%zu titles, %.2f us/file)\n", n, t, items,
                t * 1e6 / static_cast<double>(n));
  }

  // Split every fourth multi-part title.
  auto grouped = group::build_library_with_threshold(spread, true, 60.0);
  group::SplitSets sets;
  std::size_t multi = 0;
  for (const auto& item : grouped) {
    // `multi` advances only for titles with two or more parts, because the first test
    // short-circuits; the 1st, 5th, 9th and so on of those are taken.
    if (item.parts.size() < 2 || multi++ % 4 != 0) continue;
    std::vector<std::string> ids;
    for (const auto& p : item.parts) ids.push_back(p.id.text());
    // Sorted, so a set does not depend on the order of the title's parts.
    std::sort(ids.begin(), ids.end());
    sets.insert(std::move(ids));
  }
  // Read now because `grouped` is moved from below.
  const std::size_t before = grouped.size();
  const auto t0 = std::chrono::steady_clock::now();
  const auto split = group::apply_split_sets(std::move(grouped), sets, {60, true});
  const double t_split = seconds_since(t0);
  std::printf("split sets: %zu sets over %zu titles: %.3f s (%zu titles after)\n", sets.size(),
              before, t_split, split.items.size());
  return 0;
}
