/*
 * Builds the ordered list of library items from scanned files. Entries are sorted and
 * deduplicated, then handled folder by folder: a FolderGrouper turns each candidate into a plain
 * item or a member of a numbered group and appends drafts. Only when the drafts of all folders
 * exist are clashing identifiers resolved, since two folders can share a folder key; the display
 * order comes last because it uses the final ids. The drafts carry the pieces of their identifier
 * so that it can be made again with a disambiguator.
 */
#include "keel/core/rules/grouping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>

#include "keel/core/rules/candidates.hpp"
#include "keel/core/rules/ids.hpp"
#include "keel/core/rules/name_analysis.hpp"
#include "keel/core/rules/natural_order.hpp"
#include "keel/core/rules/title.hpp"
#include "keel/core/rules/unicode.hpp"
#include "rules/group/collisions.hpp"
#include "rules/group/identity.hpp"

namespace keel::core::rules::group {

namespace {

// IEEE 754 total order of two doubles, as a signed integer comparison of their bits.
std::int64_t total_order_key(double d) noexcept {
  auto bits = std::bit_cast<std::int64_t>(d);
  // Negative doubles grow as integers when their magnitude grows, so the lower 63 bits are flipped
  // to reverse them: -2.0 then sorts below -1.0. NaN gets a fixed place too, which keeps the
  // choice between duplicates repeatable.
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

// True when `a` should take the place of `b` as the one entry of a file listed twice.
bool replaces(const GroupInput& a, const GroupInput& b) noexcept {
  // The later added_ms wins, then the larger size, then a known duration over none, then the
  // longer one, then the entry that is not hidden. A full tie returns false, so the entry already
  // chosen stays.
  if (a.added_ms != b.added_ms) return a.added_ms > b.added_ms;
  if (a.size != b.size) return a.size > b.size;
  if (a.duration_sec.has_value() != b.duration_sec.has_value()) return a.duration_sec.has_value();
  if (a.duration_sec && b.duration_sec) {
    const auto x = total_order_key(*a.duration_sec);
    const auto y = total_order_key(*b.duration_sec);
    if (x != y) return x > y;
  }
  return !a.hidden && b.hidden;
}

std::optional<double> valid_duration(std::optional<double> d) noexcept {
  return is_valid_duration(d) ? d : std::nullopt;
}

bool below(std::optional<double> d, double threshold) noexcept {
  // A threshold of zero or less turns the short clip rule off, and an unknown duration is never
  // short.
  return threshold > 0 && d && *d < threshold;
}

// One file of a part group.
struct Member {
  // Points into the caller's inputs, which have to outlive the grouping.
  const GroupInput* in;
  std::string base_title;
  std::string title;
  std::vector<std::string> title_tokens;
  std::uint32_t number;
};

// An item being built, with what its identifier is made of.
struct Draft {
  GroupedItem item;
  std::string folder_key;
  std::string group_key;  // Group and MarkedSingle only
  std::string ext;        // Group and MarkedSingle only
};

GroupedPart make_part(const GroupInput& in, const std::string& folder_key,
                      std::optional<std::uint32_t> number, std::uint32_t index) {
  // Here number is the part number read from the name, absent for plain items, while index is the
  // zero-based position in the item.
  return GroupedPart{valid_duration(in.duration_sec),
                     detail::required(ids::part_id(folder_key, in.name)),
                     in.name,
                     in.dir,
                     number,
                     in.size,
                     in.added_ms,
                     index};
}

void finish_item(GroupedItem& item, double threshold) {
  // Needs at least one part. The total is known only if every part has a duration: 600, unknown,
  // 300 gives no total, because once reset it stays empty and the third part is not added. Such an
  // item is not a short clip either.
  std::optional<double> total = item.parts.front().duration_sec;
  std::int64_t added = item.parts.front().added_ms;
  for (std::size_t i = 1; i < item.parts.size(); ++i) {
    const GroupedPart& p = item.parts[i];
    if (total && p.duration_sec) {
      *total += *p.duration_sec;
    } else {
      total.reset();
    }
    added = std::max(added, p.added_ms);
  }
  item.duration_sec = total;
  item.added_ms = added;
  item.short_clip = below(total, threshold);
  item.marked_single = item.kind == GroupKind::MarkedSingle;
}

Draft plain_item(const GroupInput& in, std::string title, const std::string& folder_key,
                 double threshold) {
  // The zero and the two false values are placeholders; finish_item sets them from the parts.
  Draft d{GroupedItem{std::nullopt,
                      detail::required(ids::item_id_file(folder_key, in.name)),
                      std::move(title),
                      in.dir,
                      {make_part(in, folder_key, std::nullopt, 0)},
                      {},
                      0,
                      false,
                      false,
                      GroupKind::Plain},
          folder_key,
          {},
          {}};
  finish_item(d.item, threshold);
  return d;
}

// One folder's inputs (deduplicated, sorted by name) into drafts.
class FolderGrouper {
 public:
  FolderGrouper(std::string_view dir, bool strip, double threshold)
      : folder_key_(unicode::key(dir)), strip_(strip), threshold_(threshold) {}

  void run(std::span<const GroupInput* const> files, std::vector<Draft>& out) {
    candidates::SiblingSet siblings;
    // All names go in before the first check, because whether a file is a candidate can depend on
    // a name later in the list. Files that are no candidates themselves count as siblings too.
    for (const GroupInput* f : files) siblings.add_name(f->name);
    for (const GroupInput* f : files) {
      if (candidates::is_candidate(f->name, f->size, siblings, f->hidden)) classify(*f, out);
    }
    // Must come before the loop below, since it can add members to part_groups_. Neither map is
    // cleared, so a grouper serves one folder and one run.
    join_suffix_groups(out);
    for (auto& [key, members] : part_groups_) emit_part_group(key, members, out);
  }

 private:
  using PartKey = std::pair<std::string, std::string>;           // group key, ext
  using SuffixKey = std::tuple<std::string, std::string, bool>;  // group key, ext, letter

  void classify(const GroupInput& in, std::vector<Draft>& out) {
    markers::NameAnalysis a = markers::analyze_name(in.name, strip_);
    // A part marker takes precedence over a suffix, and the short clip test below applies to
    // suffixes only: a short file with a part marker is still grouped.
    if (a.part) {
      // The moves take only the key and the extension; member() then takes other fields of the
      // analysis, so nothing is used after it was moved.
      part_groups_[{std::move(a.part->key), std::move(a.ext)}].push_back(
          member(in, a, a.part->number));
    } else if (a.suffix) {
      if (below(valid_duration(in.duration_sec), threshold_)) {
        // A short clip with a release-code suffix is never grouped.
        out.push_back(plain_item(in, std::move(a.title), folder_key_, threshold_));
        return;
      }
      suffix_groups_[{std::move(a.suffix->key), std::move(a.ext), a.suffix->letter}].push_back(
          member(in, a, a.suffix->number));
    } else {
      out.push_back(plain_item(in, std::move(a.title), folder_key_, threshold_));
    }
  }

  static Member member(const GroupInput& in, markers::NameAnalysis& a, std::uint32_t number) {
    // Dereferences base_title, so it may be called only for names where the analysis found a part
    // or a suffix. It empties the title fields of a.
    return Member{&in, std::move(*a.base_title), std::move(a.title), std::move(a.title_tokens),
                  number};
  }

  void join_suffix_groups(std::vector<Draft>& out) {
    for (auto& [key, members] : suffix_groups_) {
      std::vector<std::uint32_t> numbers;
      numbers.reserve(members.size());
      for (const auto& m : members) numbers.push_back(m.number);
      std::sort(numbers.begin(), numbers.end());
      bool consecutive = numbers.size() >= 2;
      for (std::size_t i = 0; consecutive && i < numbers.size(); ++i) {
        // A suffix counts as a part number only if the group is exactly 1 to n: {1, 2, 3} passes,
        // {2, 3} fails at the first number, {1, 3} and {1, 1, 2} at the second. A lone file fails
        // the size test above.
        consecutive = numbers[i] == i + 1;
      }
      if (consecutive) {
        // Joins files with a part marker under the same key and extension, if there are some. The
        // letter flag is dropped here, so a lettered and a numbered run can meet; both hold a 1,
        // and emit_part_group then splits them all into plain items.
        auto& group = part_groups_[{std::get<0>(key), std::get<1>(key)}];
        for (auto& m : members) group.push_back(std::move(m));
      } else {
        for (auto& m : members) {
          out.push_back(plain_item(*m.in, std::move(m.title), folder_key_, threshold_));
        }
      }
    }
  }

  void emit_part_group(const PartKey& key, std::vector<Member>& members, std::vector<Draft>& out) {
    const auto& [group_key, ext] = key;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.number < b.number; });
    // Equal numbers are neighbours after the sort. One repeated number dissolves the whole group,
    // and each file keeps its own full title as a plain item.
    const bool clash =
        std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
          return a.number == b.number;
        }) != members.end();
    if (clash) {
      for (auto& m : members) {
        out.push_back(plain_item(*m.in, std::move(m.title), folder_key_, threshold_));
      }
      return;
    }

    const Member& first = members.front();
    std::string title =
        title::folder_title(first.in->dir, first.title_tokens, strip_).value_or(first.base_title);
    GroupedItem item{std::nullopt,
                     detail::required(ids::item_id_group(folder_key_, group_key, ext)),
                     std::move(title),
                     first.in->dir,
                     {},
                     {},
                     0,
                     false,
                     false,
                     members.size() == 1 ? GroupKind::MarkedSingle : GroupKind::Group};
    item.parts.reserve(members.size());
    std::uint32_t index = 0;
    for (const auto& m : members) {
      item.parts.push_back(make_part(*m.in, folder_key_, m.number, index));
      // Stops at the largest value instead of wrapping round to 0.
      if (index < std::numeric_limits<std::uint32_t>::max()) ++index;
    }
    if (item.kind == GroupKind::Group) {
      // Numbers are 1 to 99 and sorted, so this walk is short.
      std::uint32_t next = 1;
      // Parts 2 and 4 give 1 and 3 as missing. Gaps after the highest number present cannot be
      // seen, and a marked single reports none.
      for (const auto& m : members) {
        for (; next < m.number; ++next) item.missing_parts.push_back(next);
        next = m.number + 1;
      }
    }
    finish_item(item, threshold_);
    out.push_back(Draft{std::move(item), folder_key_, group_key, ext});
  }

  std::string folder_key_;
  bool strip_;
  double threshold_;
  std::map<PartKey, std::vector<Member>> part_groups_;
  std::map<SuffixKey, std::vector<Member>> suffix_groups_;
};

// The slots point into drafts and the new ids are written through them, so drafts must not grow or
// move meanwhile. owner runs parallel to slots and gives the folder key for remaking an id. For
// a.mkv in both "Films" and "films", the first keeps its id and the second gets one made with k =
// 1.
void resolve_part_ids(std::vector<Draft>& drafts) {
  std::vector<detail::IdSlot<dto::PartId>> slots;
  std::vector<const Draft*> owner;
  for (auto& d : drafts) {
    for (auto& p : d.item.parts) {
      slots.push_back({&p.id, &d.item.dir, &p.file_name});
      owner.push_back(&d);
    }
  }
  detail::resolve_collisions(slots, [&](std::size_t s, std::uint32_t k) {
    return detail::required(ids::part_id(owner[s]->folder_key, *slots[s].name, k));
  });
}

void resolve_item_ids(std::vector<Draft>& drafts) {
  std::vector<detail::IdSlot<dto::ItemId>> slots;
  slots.reserve(drafts.size());
  for (auto& d : drafts)
    slots.push_back({&d.item.id, &d.item.dir, &d.item.parts.front().file_name});
  detail::resolve_collisions(slots, [&](std::size_t s, std::uint32_t k) {
    const Draft& d = drafts[s];
    // Must build the id from the same pieces as the first time: the file name for plain items, the
    // group key and extension for the others.
    if (d.item.kind == GroupKind::Plain) {
      return detail::required(ids::item_id_file(d.folder_key, d.item.parts.front().file_name, k));
    }
    return detail::required(ids::item_id_group(d.folder_key, d.group_key, d.ext, k));
  });
}

}  // namespace

bool is_valid_duration(std::optional<double> d) noexcept {
  // Zero is valid; NaN and infinity fail isfinite.
  return d && std::isfinite(*d) && !(*d < 0);
}

std::vector<GroupedItem> build_library_with_threshold(std::span<const GroupInput> inputs,
                                                      bool strip_site_prefix,
                                                      double threshold_sec) {
  // Sorting by folder and name (input position last) makes everything below independent of
  // the input order, and keeps the work O(n log n).
  std::vector<std::size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int c = inputs[a].dir.compare(inputs[b].dir); c != 0) return c < 0;
    if (const int c = inputs[a].name.compare(inputs[b].name); c != 0) return c < 0;
    return a < b;
  });

  std::vector<const GroupInput*> files;
  files.reserve(order.size());
  for (std::size_t i = 0; i < order.size();) {
    const GroupInput* best = &inputs[order[i]];
    std::size_t j = i + 1;
    // The sort has put entries of the same folder and name side by side, so one pass finds them.
    // best may change on the way, but its folder and name do not, so the comparison stays valid.
    for (; j < order.size(); ++j) {
      const GroupInput& next = inputs[order[j]];
      if (next.dir != best->dir || next.name != best->name) break;
      if (replaces(next, *best)) best = &next;
    }
    files.push_back(best);
    i = j;
  }

  // Room for one a file, made at once: a vector grown step by step leaves its outgrown
  // buffers between the records the library keeps, once for every probe of a large folder.
  std::vector<Draft> drafts;
  drafts.reserve(files.size());
  for (std::size_t i = 0; i < files.size();) {
    std::size_t j = i + 1;
    while (j < files.size() && files[j]->dir == files[i]->dir) ++j;
    // Folders are split by their exact text, not by folder key, so "Films" and "films" are grouped
    // apart and can only meet in the identifiers.
    FolderGrouper(files[i]->dir, strip_site_prefix, threshold_sec)
        .run(std::span<const GroupInput* const>(files).subspan(i, j - i), drafts);
    i = j;
  }

  resolve_part_ids(drafts);
  resolve_item_ids(drafts);

  std::vector<order::NaturalKey> keys;
  keys.reserve(drafts.size());
  // Made once per draft instead of in each comparison; keys[i] must belong to drafts[i].
  for (const auto& d : drafts) keys.emplace_back(d.item.title);
  std::vector<std::size_t> display(drafts.size());
  std::iota(display.begin(), display.end(), std::size_t{0});
  // Newest first, then natural title order, then id. The ids are unique by now, so no two items
  // tie.
  std::stable_sort(display.begin(), display.end(), [&](std::size_t a, std::size_t b) {
    const GroupedItem& x = drafts[a].item;
    const GroupedItem& y = drafts[b].item;
    if (x.added_ms != y.added_ms) return x.added_ms > y.added_ms;
    if (const auto c = keys[a] <=> keys[b]; c != 0) return c < 0;
    return x.id < y.id;
  });

  std::vector<GroupedItem> result;
  result.reserve(drafts.size());
  // Items are moved out only after sorting, because the comparison reads them in place.
  for (const std::size_t i : display) result.push_back(std::move(drafts[i].item));
  return result;
}

}  // namespace keel::core::rules::group
