// The naming rules over a list of file names (one per line, an optional "folder/" in front):
// analysis and title cleaning never fail, natural order is antisymmetric, transitive on the
// names given and agrees with the precomputed sort key, and grouping is independent of input
// order with unique ids.
#include <algorithm>
#include <functional>
#include <set>

#include "harness.hpp"
#include "keel/core/rules/grouping.hpp"
#include "keel/core/rules/name_analysis.hpp"
#include "keel/core/rules/natural_order.hpp"
#include "keel/core/rules/title.hpp"
#include "keel/core/rules/tokenize.hpp"

namespace rules = keel::core::rules;
using rules::order::natural_cmp;
using rules::order::NaturalKey;

namespace {

// Gives views into text, which must outlive them. An empty line in the middle is kept but a final
// newline adds none: "a\n\nb" gives three lines, "a\n" one. The cap of 64 bounds the pairwise
// loops below.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < 64) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reduces an ordering to -1, 0 or 1, so that results can be negated and compared as numbers.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Splits at the last slash: "x/y/A.mkv" gives the folder /library/x/y and the name A.mkv. Without
// a slash the whole line is the name and the folder is /library/.
rules::group::GroupInput input_of(std::string_view line) {
  rules::group::GroupInput in;
  auto slash = line.rfind('/');
  in.dir = "/library/" + std::string(slash == std::string_view::npos ? "" : line.substr(0, slash));
  in.name = std::string(slash == std::string_view::npos ? line : line.substr(slash + 1));
  // Everything else follows from the text, so equal lines are equal inputs.
  const auto h = std::hash<std::string_view>{}(line);
  // The ranges are small on purpose for the checks: added_ms has only 8 values, so inputs often
  // tie, and a tie is where a result could come to depend on input order. About a third get no
  // duration and one in eleven is hidden.
  in.size = 1'000'000 + (h % 4096);
  in.added_ms = static_cast<std::int64_t>((h >> 12) % 8);
  if ((h >> 16) % 3 != 0) in.duration_sec = static_cast<double>((h >> 20) % 7200);
  in.hidden = ((h >> 32) % 11) == 0;
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto lines = lines_of(keel::fuzz::as_text(data, size));

  for (auto line : lines) {
    for (bool strip : {false, true}) {
      auto a = rules::markers::analyze_name(line, strip);
      // A base title exists exactly when a part or a suffix was found, and the next check allows
      // only one of the two.
      FUZZ_CHECK(a.base_title.has_value() == (a.part.has_value() || a.suffix.has_value()));
      FUZZ_CHECK(!a.part || !a.suffix);
    }
    for (const auto& t : rules::tokenize::tokenize(line)) FUZZ_CHECK(t.start < t.end);
    (void)rules::title::clean_title(line);
  }

  // keys[i] belongs to lines[i]; the comparison of both orders below relies on the shared index.
  std::vector<NaturalKey> keys(lines.begin(), lines.end());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(natural_cmp(lines[i], lines[i]) == 0);
    for (std::size_t j = 0; j < lines.size(); ++j) {
      const int ij = sign(natural_cmp(lines[i], lines[j]));
      FUZZ_CHECK(ij == -sign(natural_cmp(lines[j], lines[i])));
      FUZZ_CHECK(ij == sign(keys[i] <=> keys[j]));
      // The third loop runs only for up to 16 lines, 4096 triples at most; 64 lines would need
      // 262144.
      for (std::size_t k = 0; k < lines.size() && lines.size() <= 16; ++k) {
        const int jk = sign(natural_cmp(lines[j], lines[k]));
        // With i <= j and j <= k, i must not come after k, and must come strictly before it if
        // either step was strict: 0 and -1 demand -1. Equality needs no check of its own, since
        // the mirrored triple is visited too.
        if (ij <= 0 && jk <= 0)
          FUZZ_CHECK(sign(natural_cmp(lines[i], lines[k])) <= std::min(ij, jk));
      }
    }
  }

  std::vector<rules::group::GroupInput> inputs;
  for (auto line : lines) inputs.push_back(input_of(line));
  for (bool strip : {false, true}) {
    auto items = rules::group::build_library_with_threshold(inputs, strip, 60.0);
    std::vector<rules::group::GroupInput> reversed(inputs.rbegin(), inputs.rend());
    // Compares whole libraries, so the order of items and parts must not follow the input either.
    FUZZ_CHECK(rules::group::build_library_with_threshold(reversed, strip, 60.0) == items);
    // The sets start empty for each strip value: ids must be unique within one library, but the
    // two libraries may share them. Input with the same line twice is held to this as well.
    std::set<std::string> item_ids, part_ids;
    for (const auto& item : items) {
      FUZZ_CHECK(!item.parts.empty());
      FUZZ_CHECK(item_ids.insert(item.id.text()).second);
      for (const auto& part : item.parts) FUZZ_CHECK(part_ids.insert(part.id.text()).second);
    }
  }
  return 0;
}
