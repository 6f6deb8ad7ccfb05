#include "keel/core/rules/split_sets.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "keel/core/rules/ids.hpp"
#include "keel/core/rules/name_analysis.hpp"
#include "keel/core/rules/unicode.hpp"
#include "rules/group/collisions.hpp"

namespace keel::core::rules::group {

namespace {

// Items always have parts; an empty one from elsewhere must not stop the rebuild.
const SharedText kNoName;

const SharedText& first_name(const GroupedItem& item) {
  return item.parts.empty() ? kNoName : item.parts.front().file_name;
}

std::vector<std::string> sorted_part_ids(const GroupedItem& item) {
  std::vector<std::string> out;
  out.reserve(item.parts.size());
  for (const auto& p : item.parts) out.push_back(p.id.text());
  std::sort(out.begin(), out.end());
  return out;
}

// The items that `item` splits into, or nothing when an identifier cannot be made (a name that
// is not UTF-8, which the grouping never produces).
std::optional<std::vector<GroupedItem>> split(const GroupedItem& item, const RulesOptions& opt) {
  std::vector<GroupedItem> out;
  out.reserve(item.parts.size());
  for (const GroupedPart& p : item.parts) {
    auto id = ids::item_id_file(unicode::key(p.dir), p.file_name);
    if (!id) return std::nullopt;
    GroupedPart part = p;
    part.number.reset();
    part.index = 0;
    const double threshold = opt.hide_short_clips_under_sec;
    const bool short_clip =
        opt.hide_short_clips_under_sec != 0 && p.duration_sec && *p.duration_sec < threshold;
    out.push_back(GroupedItem{p.duration_sec,
                              std::move(*id),
                              markers::analyze_name(p.file_name, opt.strip_site_prefix).title,
                              p.dir,
                              {std::move(part)},
                              {},
                              p.added_ms,
                              false,
                              short_clip,
                              GroupKind::Plain});
  }
  return out;
}

// The identifier `item` would get with disambiguator k, made as the grouping made it.
dto::ItemId remade_id(const GroupedItem& item, std::uint32_t k, bool strip) {
  const std::string folder_key = unicode::key(item.dir);
  const std::string& name = first_name(item);
  if (item.kind != GroupKind::Plain) {
    const markers::NameAnalysis a = markers::analyze_name(name, strip);
    const std::string* group_key = a.part ? &a.part->key : a.suffix ? &a.suffix->key : nullptr;
    if (group_key) {
      if (auto id = ids::item_id_group(folder_key, *group_key, a.ext, k)) return std::move(*id);
    }
  }
  if (auto id = ids::item_id_file(folder_key, name, k)) return std::move(*id);
  // Only for a name that is not UTF-8: its readable form still gives a stable identifier.
  auto id = ids::item_id_file(folder_key, unicode::encode_utf8(unicode::decode_utf8(name)), k);
  if (!id) throw std::logic_error("identifier of a repaired name");
  return std::move(*id);
}

}  // namespace

SplitResult apply_split_sets(std::vector<GroupedItem> items, const SplitSets& split_sets,
                             const RulesOptions& options) {
  SplitResult result;
  if (split_sets.empty()) {
    result.items = std::move(items);
    return result;
  }

  // Position in the result of every new item, with its title's split set.
  std::vector<std::pair<std::size_t, const std::vector<std::string>*>> made;
  result.items.reserve(items.size());
  for (auto& item : items) {
    if (item.parts.size() >= 2) {
      const auto found = split_sets.find(sorted_part_ids(item));
      if (found != split_sets.end()) {
        if (auto pieces = split(item, options)) {
          for (auto& piece : *pieces) {
            made.emplace_back(result.items.size(), &*found);
            result.items.push_back(std::move(piece));
          }
          continue;
        }
      }
    }
    result.items.push_back(std::move(item));
  }
  if (made.empty()) return result;

  // A split-off part takes the identifier of a single file, which another title may hold
  // already (a folder that differs only by case holding a file of the same name). Identifiers
  // already held stay with their holders (users' choices are stored under them); only the new
  // items are disambiguated.
  std::vector<bool> is_new(result.items.size(), false);
  for (const auto& m : made) is_new[m.first] = true;
  std::vector<detail::IdSlot<dto::ItemId>> slots;
  slots.reserve(result.items.size());
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    GroupedItem& item = result.items[i];
    slots.push_back({&item.id, &item.dir, &first_name(item), !is_new[i]});
  }
  detail::resolve_collisions(slots, [&](std::size_t s, std::uint32_t k) {
    return remade_id(result.items[s], k, options.strip_site_prefix);
  });

  for (const auto& [pos, origin] : made) result.split_origins[result.items[pos].id] = *origin;
  return result;
}

}  // namespace keel::core::rules::group
