// Keys and sorts 100,000 realistic file names and prints how long each step takes.
//   naming_sort_bench [count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keel/core/rules/natural_order.hpp"
#include "keel/core/rules/tokenize.hpp"
#include "keel/core/rules/unicode.hpp"

namespace {

using keel::core::rules::order::natural_cmp;
using keel::core::rules::order::NaturalKey;
namespace unicode = keel::core::rules::unicode;

// The generator is seeded with a constant, so repeated runs of one build sort the same list and
// their times can be compared. Each name is a title, then an optional year, part and episode
// number, up to three tags and an extension.
std::vector<std::string> make_names(std::size_t count) {
  // Eight of the 24 words are not plain ASCII. One spells its accent as a separate combining mark
  // while others use precomposed letters, so the keying step meets both forms.
  const std::vector<std::string> words = {
      "The",           "Movie",       "Night",       "Ocean",
      "Planet",        "Journey",     "Dragon",      "City",
      "Lights",        "Mountain",    "Deep",        "Blue",
      "Return",        "Island",      "Station",     "Summer",
      "\u00C9t\u00E9", "Ca\u0301fe",  "Stra\u00DFe", "M\u00FCnchen",
      "\u6771\u4EAC",  "Z\u00FCrich", "Se\u00F1or",  "\u041C\u043E\u0441\u043A\u0432\u0430"};
  const std::vector<std::string> tags = {"1080p",  "2160p",  "720p",  "x264",    "x265",  "HEVC",
                                         "DTS-HD", "DDP5.1", "SBS",   "3D.HSBS", "VR180", "WEB-DL",
                                         "BluRay", "HDR10",  "Atmos", "REMUX"};
  const std::vector<std::string> exts = {"mkv", "mp4", "MP4", "mov", "m2ts", "avi"};
  std::mt19937 rng(42);
  auto pick = [&](const auto& v) {
    // The distribution includes both ends, hence size() - 1; v must not be empty, or the upper
    // bound would wrap.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> coin(0, 9);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string n;
    // coin yields 0 to 9, so the remainder is uneven: one or two words come up 30% of the time
    // each, three or four 20% each.
    const int title_words = 1 + coin(rng) % 4;
    const char sep = coin(rng) < 5 ? '.' : ' ';
    for (int w = 0; w < title_words; ++w) {
      if (w > 0) n.push_back(sep);
      n += pick(words);
    }
    if (coin(rng) < 6) n += sep + std::to_string(1950 + coin(rng) * 7);
    // std::string(1, sep) makes the left side a string; a bare char plus a literal would be
    // pointer arithmetic. Parts run from 1 to 10, so Part2 and Part10 both occur and digits have
    // to be ordered by value.
    if (coin(rng) < 3) n += std::string(1, sep) + "Part" + std::to_string(1 + coin(rng));
    if (coin(rng) < 2)
      n += std::string(1, sep) + "E" + std::to_string(coin(rng)) + std::to_string(coin(rng) * 11);
    for (int t = coin(rng) % 4; t > 0; --t) n += sep + pick(tags);
    n += "." + pick(exts);
    names.push_back(std::move(n));
  }
  return names;
}

// Times one call on the steady clock, which does not jump when the system time is set.
template <class F>
double millis(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 100000;
  if (argc > 1) count = std::strtoull(argv[1], nullptr, 10);
  const auto names = make_names(count);
  std::size_t ascii = 0;
  for (const auto& n : names) ascii += unicode::is_ascii(n) ? 1 : 0;
  std::printf("names: %zu (%zu pure ASCII)\n", names.size(), ascii);

  // Declared outside the timed lambda, so freeing the keys is not counted, while the reserve
  // inside it is.
  std::vector<std::string> keys;
  const double key_ms = millis([&] {
    keys.reserve(names.size());
    for (const auto& n : names) keys.push_back(unicode::key(n));
  });
  std::printf("key of every name:                 %8.1f ms\n", key_ms);

  std::size_t words = 0;
  const double tok_ms = millis([&] {
    for (const auto& n : names) words += keel::core::rules::tokenize::tokenize(n).size();
  });
  std::printf("tokenize every name (%zu words): %8.1f ms\n", words, tok_ms);

  std::vector<NaturalKey> sort_keys;
  const double fold_ms = millis([&] {
    sort_keys.reserve(names.size());
    for (const auto& n : names) sort_keys.emplace_back(n);
  });
  // The sort moves indexes and leaves names and sort_keys in place, so one index stays valid for
  // both.
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const double sort_ms = millis([&] {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sort_keys[a] < sort_keys[b]; });
  });
  std::printf("natural sort, folded once:         %8.1f ms (fold %.1f + sort %.1f)\n",
              fold_ms + sort_ms, fold_ms, sort_ms);

  // Copied before the timer starts, and needed because names must keep its order for order[i] to
  // refer to it below. This sort moves the strings themselves, so its time covers that as well as
  // the comparisons.
  std::vector<std::string> direct = names;
  const double direct_ms = millis([&] {
    std::stable_sort(direct.begin(), direct.end(), [](const std::string& a, const std::string& b) {
      return natural_cmp(a, b) < 0;
    });
  });
  std::printf("natural sort, natural_cmp per pair:%8.1f ms\n", direct_ms);

  // Both sorts must agree.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Equality is judged by natural_cmp, so two different spellings that rank equal do not count
    // as a mismatch.
    if (natural_cmp(names[order[i]], direct[i]) != 0) {
      std::printf("MISMATCH at %zu\n", i);
      return 1;
    }
  }
  std::printf("first: %s\nlast:  %s\n", names[order.front()].c_str(), names[order.back()].c_str());
  return 0;
}
