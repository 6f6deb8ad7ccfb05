// The title and part rebuild of the library model: regroups the folders whose files changed,
// rebuilds the titles something touched, plans their jobs and publishes a snapshot that shares
// every untouched title with the previous one.
#include <algorithm>
#include <cmath>
#include <limits>

#include "keel/core/ascii.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/library/serving.hpp"
#include "keel/core/library/subtitles.hpp"
#include "keel/core/rules/natural_order.hpp"
#include "keel/core/stereo/stereo_info.hpp"
#include "keel/core/text.hpp"

namespace keel::core::library {

namespace {

using rules::group::GroupedItem;
using rules::group::GroupedPart;

std::optional<double> finite_duration(const TrackedFile& f) {
  if (!f.probe || !f.probe->duration_sec) return std::nullopt;
  const double d = *f.probe->duration_sec;
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// What a running or finished conversion counts against the cache: max(duration, 0) x 100,000
// bytes while it runs, 300,000,000 when the duration is unknown.
std::uint64_t audio_estimate(const TrackedFile& f) {
  const auto d = finite_duration(f);
  if (!d) return 300'000'000ULL;
  const double bytes = std::max(*d, 0.0) * 100'000.0;
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::int64_t start_pts_us(double start_sec) {
  if (!std::isfinite(start_sec)) return 0;
  const double us = std::round(start_sec * 1'000'000.0);  // halves away from zero
  if (us >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

std::optional<std::string> folder_name(std::string_view dir) {
  std::string_view rest = dir;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  const auto slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// 2:1, 1:1, 1:2 or 4:1, in integers.
bool vr_frame_shape(std::uint64_t w, std::uint64_t h) {
  return (10 * w >= 19 * h && 21 * h >= 10 * w) || (100 * w >= 95 * h && 105 * h >= 100 * w) ||
         (1000 * w >= 475 * h && 525 * h >= 1000 * w) || (10 * w >= 38 * h && 42 * h >= 10 * w);
}

bool record_order(const dto::ItemRecord& a, const dto::ItemRecord& b) {
  if (a.sort_ms != b.sort_ms) return a.sort_ms > b.sort_ms;
  if (auto c = rules::order::natural_cmp(a.title, b.title); c != 0) return c < 0;
  return a.id < b.id;
}

struct RecordLess {
  bool operator()(const dto::ItemRecord& a, const dto::ItemRecord& b) const {
    return record_order(a, b);
  }
};

dto::StereoRecord stereo_record(const rules::StereoInfo& s,
                                const dto::SharedValue<dto::ContentRect>& rect) {
  dto::StereoRecord r;
  r.projection = s.projection;
  r.fov_deg = s.fov_deg;
  r.layout = s.layout;
  r.swap_eyes = s.swap_eyes;
  r.source = s.source;
  r.projection_source = s.projection_source;
  r.eye_width = s.eye_width;
  r.eye_height = s.eye_height;
  r.needs_choice = s.needs_choice;
  r.unsupported = s.unsupported;
  r.content_rect = rect;
  return r;
}

// A folder's regular files, listed once per rebuild however many of its parts are rebuilt;
// mostly listed beforehand by the hub, outside its lock.
class ListingCache {
 public:
  explicit ListingCache(FolderListings& given) : cache_(given) {}
  const std::vector<std::string>& of(const std::filesystem::path& folder) {
    auto [it, inserted] = cache_.try_emplace(folder.native());
    if (inserted) it->second = regular_file_names(folder);
    return it->second;
  }

  /// The names in `folder` that can be sidecar subtitles of `video_name`: a superset of what
  /// `sidecars_among` keeps. Found by a binary search among the folder's subtitle files, so a
  /// folder of many videos is not walked once per video.
  std::vector<std::string> sidecar_names(const std::filesystem::path& folder,
                                         std::string_view video_name) {
    auto [it, inserted] = subtitles_.try_emplace(folder.native());
    std::vector<std::string>& sorted = it->second;
    if (inserted) {
      for (const std::string& name : of(folder)) {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string ext = ascii::lowered(std::string_view(name).substr(dot + 1));
        if (ext == "srt" || ext == "vtt") sorted.push_back(name);
      }
      std::sort(sorted.begin(), sorted.end());
    }
    // A sidecar's name starts with the video's name up to its last dot.
    const auto dot = video_name.rfind('.');
    const std::string_view stem =
        dot == std::string_view::npos || dot == 0 ? video_name : video_name.substr(0, dot);
    auto first = std::lower_bound(sorted.begin(), sorted.end(), stem,
                                  [](const std::string& a, std::string_view b) { return a < b; });
    auto last = first;
    while (last != sorted.end() && std::string_view(*last).starts_with(stem)) ++last;
    return std::vector<std::string>(first, last);
  }

 private:
  FolderListings& cache_;
  std::unordered_map<std::string, std::vector<std::string>> subtitles_;
};

}  // namespace

struct LibraryModel::ItemContext {
  dto::ItemId id;
  // In `item_groups_`, which the rebuild leaves alone once the folders are regrouped.
  const TitleGroup* group = nullptr;
  const TrackedFile* first = nullptr;
  rules::StereoInfo stereo;
  dto::SharedValue<dto::ContentRect> content_rect;
  const dto::Overrides* overrides = nullptr;
  std::optional<bool> split;
  rules::StereoGeometry thumb_geometry;
  bool awaits_detection = false;
  // The title's place in the list: its added time, or for a piece of a split title the time of
  // the title it came from.
  std::int64_t sort_ms = 0;
};

std::uint64_t LibraryModel::budget_used() const noexcept {
  constexpr WideSum kMax = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::min(budget_sum_, kMax));
}

void LibraryModel::refresh_budget(TrackedFile& f) {
  std::uint64_t bytes = 0;
  if (f.thumb) bytes = saturating_add(bytes, f.thumb->bytes);
  if (f.audio) bytes = saturating_add(bytes, f.audio->asset.bytes);
  if (f.in_flight.contains(JobKind::Audio)) bytes = saturating_add(bytes, audio_estimate(f));
  budget_sum_ -= f.budget_bytes;
  f.budget_bytes = bytes;
  budget_sum_ += bytes;
}

// What the kept group's equality compares, without building a second group to compare.
bool LibraryModel::same_group(const TitleGroup& group, const rules::group::GroupedItem& g,
                              const std::vector<const FileKey*>& keys) {
  if (group.title.view() != g.title || group.added_ms != g.added_ms ||
      group.has_duration != g.duration_sec.has_value() ||
      (g.duration_sec && group.duration != *g.duration_sec) || group.short_clip != g.short_clip ||
      group.missing_parts.view() != g.missing_parts || group.parts.size() != g.parts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < g.parts.size(); ++i) {
    const GroupPart& a = group.parts[i];
    const rules::group::GroupedPart& b = g.parts[i];
    if (a.id != b.id || a.index != b.index || a.key != keys[i] ||
        a.duration_sec != b.duration_sec || a.number != b.number || a.size != b.size ||
        a.added_ms != b.added_ms) {
      return false;
    }
  }
  return true;
}

void LibraryModel::regroup(const std::string& folder_key, std::vector<dto::ItemId>& visit) {
  auto it = folders_.find(folder_key);
  if (it == folders_.end()) return;
  FolderRecord& record = it->second;
  const std::string* stored_key = &it->first;
  // An old group goes, with its part references; its title is looked at again.
  const auto drop = [&](const dto::ItemId& id) {
    visit.push_back(id);
    auto g = item_groups_.find(id);
    // An id another folder's grouping took over stays with that folder.
    if (g == item_groups_.end() || g->second.folder_key != stored_key) return;
    for (const GroupPart& p : g->second.parts) part_refs_.erase(p.id, *g);
    item_groups_.erase(g);
  };
  if (record.files.empty()) {
    for (const dto::ItemId& id : record.groups) drop(id);
    folders_.erase(it);
    return;
  }
  std::vector<rules::group::GroupInput> inputs;
  inputs.reserve(record.files.size());
  for (const TrackedFile* f : record.files) {
    std::optional<double> duration;
    if (f->probe) duration = f->probe->duration_sec;
    inputs.push_back({duration, f->key.dir, f->key.name, f->added_size, f->added_ms, f->hidden});
  }
  const double threshold = static_cast<double>(config_.hide_short_clips_under_sec);
  auto grouped =
      rules::group::build_library_with_threshold(inputs, config_.strip_site_prefix, threshold);
  auto split = rules::group::apply_split_sets(
      std::move(grouped), split_sets_,
      rules::group::RulesOptions{config_.hide_short_clips_under_sec, config_.strip_site_prefix});
  record.split_origins = std::move(split.split_origins);
  // A split title's added time is the newest of its files'; every piece keeps that place.
  std::map<std::vector<std::string>, std::int64_t> origin_ms;
  for (const GroupedItem& g : split.items) {
    auto origin = record.split_origins.find(g.id);
    if (origin == record.split_origins.end()) continue;
    auto [at, fresh] = origin_ms.try_emplace(origin->second, g.added_ms);
    if (!fresh) at->second = std::max(at->second, g.added_ms);
  }
  std::map<dto::ItemId, std::int64_t> sort_ms;
  for (const auto& [id, origin] : record.split_origins) sort_ms.emplace(id, origin_ms.at(origin));
  // A piece whose place moved with a sibling's file is built again though its own group stays.
  const auto same_place = [&](const dto::ItemId& id) {
    const auto was = record.split_sort_ms.find(id);
    const auto now = sort_ms.find(id);
    const bool had = was != record.split_sort_ms.end();
    return had == (now != sort_ms.end()) && (!had || was->second == now->second);
  };

  // A group the same as before stays as it is, and its title is not looked at for it: one
  // probe result regroups its whole folder, and building every title of the folder again for
  // each result made a large folder's results slow. It is recognised before anything is made
  // for it, so that a result leaves no short-lived copies of the folder's other groups behind.
  std::vector<dto::ItemId> ids;
  ids.reserve(split.items.size());
  std::vector<dto::ItemId> same;
  std::vector<std::pair<dto::ItemId, TitleGroup>> made;
  std::vector<const FileKey*> keys;
  for (GroupedItem& g : split.items) {
    ids.push_back(g.id);
    keys.clear();
    for (const GroupedPart& p : g.parts) {
      auto found = files_.find(FileKeyView{p.dir, p.file_name});
      if (found == files_.end()) {
        keys.push_back(nullptr);
        continue;
      }
      edit(*found).part_id = p.id;
      keys.push_back(&found->key);
    }
    auto old = item_groups_.find(g.id);
    if (old != item_groups_.end() && old->second.folder_key == stored_key &&
        same_group(old->second, g, keys) && same_place(g.id)) {
      same.push_back(g.id);
      continue;
    }
    TitleGroup group{std::move(g.title),         stored_key,  {},
                     std::move(g.missing_parts), g.added_ms,  g.duration_sec.value_or(0.0),
                     g.duration_sec.has_value(), g.short_clip};
    group.parts.reserve(g.parts.size());
    for (std::size_t i = 0; i < g.parts.size(); ++i) {
      const GroupedPart& p = g.parts[i];
      group.parts.push_back(
          GroupPart{p.id, p.index, keys[i], p.duration_sec, p.number, p.size, p.added_ms});
    }
    made.emplace_back(g.id, std::move(group));
  }
  std::sort(same.begin(), same.end());
  const auto is_same = [&](const dto::ItemId& id) {
    return std::binary_search(same.begin(), same.end(), id);
  };
  // Every old group goes before any new one comes: a part may move between groups.
  for (const dto::ItemId& id : record.groups) {
    if (!is_same(id)) drop(id);
  }
  record.groups = std::move(ids);
  record.split_sort_ms = std::move(sort_ms);
  for (auto& [id, group] : made) {
    visit.push_back(id);
    // Still there only when another folder's grouping made a title of the same id: its parts
    // are no longer grouped.
    if (auto other = item_groups_.find(id); other != item_groups_.end()) {
      for (const GroupPart& p : other->second.parts) part_refs_.erase(p.id, *other);
    }
    auto& entry = *item_groups_.insert_or_assign(id, std::move(group)).first;
    for (GroupPart& part : entry.second.parts) part_refs_.insert(part, entry);
  }
}

void LibraryModel::apply_remap(std::vector<TitleParts> before) {
  std::vector<TitleParts> after;
  for (const auto& [id, group] : item_groups_) {
    TitleParts t{id, {}};
    for (const GroupPart& p : group.parts) t.second.insert(p.id);
    after.push_back(std::move(t));
  }
  const RemapResult remap = remap_item_keys(before, after);
  if (remap.moved.empty() && remap.gone.empty()) return;
  bool changed = false;
  std::map<dto::ItemId, dto::Overrides> kept;
  std::vector<std::pair<dto::ItemId, dto::Overrides>> aside;
  for (auto& [id, o] : overrides_) {
    if (remap.gone.contains(id)) {
      changed = true;
    } else if (auto m = remap.moved.find(id); m != remap.moved.end()) {
      aside.emplace_back(m->second, std::move(o));
      changed = true;
    } else {
      kept.emplace(id, std::move(o));
    }
  }
  for (auto& [id, o] : aside) kept.try_emplace(id, std::move(o));
  overrides_ = std::move(kept);
  for (const auto& [old_id, new_id] : remap.moved) changed |= progress_.drop_item(old_id);
  for (const dto::ItemId& id : remap.gone) changed |= progress_.drop_item(id);
  if (changed) ++user_generation_;
}

std::optional<LibraryModel::ItemContext> LibraryModel::item_context(const dto::ItemId& id,
                                                                    const TitleGroup& g) const {
  if (g.parts.empty() || g.parts.front().key == nullptr) return std::nullopt;
  const TrackedFile* first = file(*g.parts.front().key);
  if (first == nullptr) return std::nullopt;
  ItemContext ctx{id, &g, first, {}, {}, nullptr, std::nullopt, {}, false, g.added_ms};
  if (auto o = overrides_.find(id); o != overrides_.end()) ctx.overrides = &o->second;

  const auto folder = folders_.find(*g.folder_key);
  if (folder != folders_.end() && folder->second.split_origins.contains(id)) {
    ctx.split = true;
    if (auto at = folder->second.split_sort_ms.find(id); at != folder->second.split_sort_ms.end()) {
      ctx.sort_ms = at->second;
    }
  } else if (!split_sets_.empty()) {
    std::vector<std::string> ids;
    for (const GroupPart& p : g.parts) ids.push_back(p.id.text());
    std::sort(ids.begin(), ids.end());
    if (split_sets_.contains(ids)) ctx.split = true;
  }

  if (first->probe && first->probe->video) {
    const probe::VideoInfo& v = *first->probe->video;
    // A title's parts share one folder.
    const auto dir_name = folder_name(first->key.dir);
    rules::StereoInput in;
    in.width = v.width;
    in.height = v.height;
    in.file_name = first->key.name;
    if (dir_name) in.folder_name = *dir_name;
    in.container = first->probe->container_metadata;
    in.overrides = ctx.overrides;
    in.detection = first->detect.get();
    ctx.stereo = rules::stereo::detect_stereo(in, {config_.strip_site_prefix});
    ctx.content_rect = first->probe->content_rect;
    const auto d = finite_duration(*first);
    ctx.awaits_detection = config_.detect_vr_content && !first->detect &&
                           !first->failures.contains(JobKind::Detect) && d && *d > 0.0 &&
                           ctx.stereo.needs_choice && v.width > 0 && v.height > 0 &&
                           vr_frame_shape(v.width, v.height);
  }
  ctx.thumb_geometry = ctx.stereo.geometry();
  return ctx;
}

namespace {

struct PartPlan {
  std::optional<ServingDecision> decision;
  std::vector<JobRequest> requests;
  bool budget_refused = false;
};

struct Budget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
};

JobRequest request(JobParams params, const dto::ItemId& item, const TrackedFile& f,
                   std::uint8_t priority) {
  return JobRequest{std::move(params), item,   *f.part_id, f.path,
                    f.key.name,        f.size, f.mtime_ms, priority};
}

PartPlan plan_part(const LibraryConfig& config, const dto::ItemId& item,
                   const dto::StereoRecord& stereo, bool awaits_detection, const TrackedFile& f,
                   bool first, Budget& budget, bool jobs) {
  PartPlan out;
  if (!f.ready()) return out;
  const std::string ext = f.extension();
  if (!jobs) {
    out.decision = decide_serving(ext, f.probe.get(), f.plan.get(), config.patched_serving);
    return out;
  }
  const auto can = [&](JobKind k) { return !f.failures.contains(k) && !f.in_flight.contains(k); };
  const bool mp4 = is_mp4_family(ext);
  const bool bluray = is_bluray_extension(ext);
  if (!f.probe && can(JobKind::Probe)) out.requests.push_back(request(ProbeJob{}, item, f, 1));
  if (mp4 && !f.plan && can(JobKind::Plan)) out.requests.push_back(request(PlanJob{}, item, f, 1));
  out.decision = decide_serving(ext, f.probe.get(), f.plan.get(), config.patched_serving);
  const auto duration = finite_duration(f);
  if (first && f.probe && f.probe->video) {
    if (awaits_detection && !bluray && duration && *duration > 0.0 && can(JobKind::Detect)) {
      out.requests.push_back(request(DetectJob{*f.probe->video, *duration}, item, f, 1));
    }
    if (config.thumbnails && !awaits_detection && !f.thumb && can(JobKind::Thumb)) {
      out.requests.push_back(
          request(ThumbJob{stereo, *f.probe->video, duration, config.thumb_width}, item, f, 2));
    }
  }
  if (out.decision->kind == ServingDecision::Kind::Play && !mp4 && !bluray &&
      sound_needs_conversion(f) && config.transcode_audio && !f.audio && can(JobKind::Audio)) {
    const std::uint64_t sum = saturating_add(budget.used, audio_estimate(f));
    if (sum <= budget.limit) {
      budget.used = sum;
      const bool few = f.probe->audio.front().channels < 3;
      out.requests.push_back(request(AudioJob{duration, few}, item, f, 2));
    } else {
      out.budget_refused = true;
    }
  }
  return out;
}

struct BuiltPart {
  dto::PartRecord record;
  std::optional<PartEntry> entry;
};

constexpr const char* kCouldNotRead = "The file could not be read";

// The details a part shows while it waits or failed to be read, one shared block each: a first
// start shows them for every title at once, twice while a rebuild replaces the records.
struct Details {
  OptText released{"Waiting for the file to be released"};
  OptText copying{"Waiting for the file to finish copying"};
  OptText could_not_read{kCouldNotRead};
  OptText detecting{"Detecting the VR layout"};
  OptText checking{"Checking the file"};
  OptText reading{"Reading file details"};
};

const Details& details() {
  static const Details shared;
  return shared;
}

// The state, detail, serving record and media source of one part.
void part_state(BuiltPart& out, const TrackedFile& f, const std::optional<ServingDecision>& d,
                bool first, bool awaits_detection, std::optional<MediaSource>& media) {
  using K = ServingDecision::Kind;
  dto::PartRecord& r = out.record;
  const Details& texts = details();
  const auto set = [&](dto::ItemState state, OptText detail, dto::ServingRecord playable) {
    r.state = state;
    r.state_detail = std::move(detail);
    r.playable = std::move(playable);
  };
  if (!f.ready()) {
    set(dto::ItemState::Settling, f.held_open ? texts.released : texts.copying,
        pending_serving(f.extension()));
    return;
  }
  for (JobKind k : {JobKind::Probe, JobKind::Plan}) {
    if (auto fail = f.failures.find(k); fail != f.failures.end()) {
      set(dto::ItemState::Error, texts.could_not_read, unsupported_serving(fail->second));
      return;
    }
  }
  const K kind = d ? d->kind : K::Wait;
  if ((kind == K::Play || kind == K::PlayPatched || kind == K::Wait) && first && awaits_detection) {
    set(dto::ItemState::Processing, texts.detecting, pending_serving(f.extension()));
    return;
  }
  if (kind == K::Play || kind == K::PlayPatched) {
    if (auto ready = ready_serving(*f.part_id, f, kind == K::PlayPatched)) {
      set(dto::ItemState::Ready, std::nullopt, std::move(ready->record));
      media = std::move(ready->media);
    } else {
      set(dto::ItemState::Error, texts.could_not_read,
          unsupported_serving("the file could not be prepared for playback"));
    }
    return;
  }
  if (kind == K::Wait) {
    set(dto::ItemState::Processing, f.probe ? texts.checking : texts.reading,
        pending_serving(f.extension()));
    return;
  }
  if (kind == K::Unsupported) {
    const bool broken = f.plan && f.plan->kind == mp4::PlanKind::Unsupported &&
                        f.plan->reason != mp4::PlanReason::EncryptedVideo;
    set(broken ? dto::ItemState::Error : dto::ItemState::Unsupported,
        broken ? texts.could_not_read : OptText(d->reason), unsupported_serving(d->reason));
    return;
  }
  // Needs a decoder: unsupported here, but the bytes stay reachable for devices that have one.
  set(dto::ItemState::Unsupported, d->reason, unsupported_serving(d->reason));
  if (!awaits_detection) {
    if (auto ready = ready_serving(*f.part_id, f, false)) {
      r.playable.if_decoder = decoder_option(ready->media);
      media = std::move(ready->media);
    }
  }
}

}  // namespace

std::vector<std::string> LibraryModel::folders_to_list() const {
  if (!files_changed_ && !retry_requested_) return {};
  // A superset of the folders of the parts the rebuild will look at.
  std::set<std::string> out;
  const auto add = [&](const TrackedFile& f) {
    out.insert(std::filesystem::path(f.path.view()).parent_path().native());
  };
  if (rebuild_all_) {
    for (const TrackedFile& f : files_) add(f);
  } else {
    for (const std::string& folder_key : dirty_folders_) {
      auto folder = folders_.find(folder_key);
      if (folder == folders_.end()) continue;
      for (const TrackedFile* f : folder->second.files) add(*f);
    }
    for (const FileKey& key : touched_files_) {
      if (const TrackedFile* f = file(key)) add(*f);
    }
    const auto add_item = [&](const dto::ItemId& id) {
      auto ref = item_groups_.find(id);
      if (ref == item_groups_.end()) return;
      for (const GroupPart& p : ref->second.parts) {
        if (p.key == nullptr) continue;
        if (const TrackedFile* f = file(*p.key)) add(*f);
      }
    };
    for (const dto::ItemId& id : touched_items_) add_item(id);
    for (const dto::ItemId& id : budget_waiting_) add_item(id);
  }
  for (const auto& [folder, names] : listings_) out.erase(folder);
  return std::vector<std::string>(out.begin(), out.end());
}

// One rebuild: the titles it looks at, what it built for them and the jobs it asks for. A member
// type, so that its steps reach the model's state without a longer model header.
struct LibraryModel::Rebuilt {
  // What one title came out as, before it is compared with the published one. Kept in one
  // vector with its entries in another: a rebuild of every title (as after a restore) would
  // otherwise hold a node and a small vector a title until it ends, between the records it
  // keeps, and leave them behind as holes the size of a library.
  struct NewItem {
    dto::ItemId id;
    std::shared_ptr<const dto::ItemRecord> record;
    // Its parts' index entries, in part order: a range of `entries`.
    std::uint32_t first_entry = 0;
    std::uint32_t entry_count = 0;
    // None when the title has none, or has the published one (`thumb_kept`).
    std::optional<ThumbEntry> thumb;
    bool thumb_kept = false;
  };
  using EntryOf = std::pair<dto::PartId, std::shared_ptr<const PartEntry>>;

  LibraryModel& model;
  const std::uint64_t next_revision;
  // Sorted and unique once collected.
  std::vector<dto::ItemId> visit;
  std::vector<ItemContext> contexts;
  // Sorted by id once built.
  std::vector<NewItem> built;
  std::vector<EntryOf> entries;
  // Restoring: nothing is handed out, so no job is planned.
  bool plan_jobs = true;
  std::vector<JobRequest> requests;

  void collect_titles();
  void read_contexts();
  void drop_stale_thumb(const ItemContext& ctx);
  void build_titles();
  NewItem build_title(const ItemContext& ctx, Budget& budget, ListingCache& listings);
  void build_part(const ItemContext& ctx, const GroupPart& gp, const TrackedFile& f, bool is_first,
                  const dto::StereoRecord& stereo, Budget& budget, ListingCache& listings,
                  dto::ItemRecord& item, NewItem& out);
  void describe_title(const ItemContext& ctx, const dto::StereoRecord& stereo,
                      dto::ItemRecord& item, NewItem& out) const;
  void keep_revision(dto::ItemRecord&& item, NewItem& out) const;
  // The title's place in `built`, or its size.
  std::size_t built_at(const dto::ItemId& id) const;
  bool same_as_published(const dto::ItemId& id) const;
  void publish(std::int64_t now_ms);
  void drop_unfit_progress();
  std::vector<JobRequest> hand_out();
};

namespace {

// The title order after a rebuild: sorted again from scratch when much changed, else edited.
// `differing` is sorted.
ItemList reordered_list(const LibrarySnapshot& old, const std::vector<dto::ItemId>& differing,
                        const std::vector<std::shared_ptr<const dto::ItemRecord>>& removed,
                        std::vector<ItemList::ItemPtr>& added) {
  const std::size_t total = old.items().size();
  if (removed.size() + added.size() > total / 8 + 64) {
    std::vector<ItemList::ItemPtr> all;
    all.reserve(total + added.size());
    old.items().for_each_ptr([&](const ItemList::ItemPtr& p) {
      if (!std::binary_search(differing.begin(), differing.end(), p->id)) all.push_back(p);
    });
    for (auto& p : added) all.push_back(p);
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return record_order(*a, *b); });
    return ItemList::from_ptrs(std::move(all));
  }
  ItemListEditor<RecordLess> edit(old.items(), RecordLess{});
  for (const auto& gone : removed) edit.erase(*gone);
  for (auto& p : added) edit.insert(std::move(p));
  return std::move(edit).done();
}

// The record fields of a part that come from its group and its file.
template <class Part>  // the model's private GroupPart
void describe_part(dto::PartRecord& r, const dto::ItemId& item, const Part& gp,
                   const TrackedFile& f, const std::vector<Sidecar>& sidecars) {
  r.index = gp.index;
  r.number = gp.number;
  r.file_name = f.key.name;
  r.added_ms = gp.added_ms;
  r.duration_sec = gp.duration_sec;
  r.original_bytes = gp.size;
  if (f.probe && f.probe->video) {
    // Read where the probe result holds it; a copy only for a value whose held record is stale.
    const probe::VideoInfo& v = *f.probe->video;
    r.video = v.wire_is_current() ? dto::SharedFacts<dto::VideoRecord>(
                                        f.probe, static_cast<const dto::VideoRecord&>(v))
                                  : dto::SharedFacts<dto::VideoRecord>(v.to_wire());
    r.start_pts_us = start_pts_us(f.probe->video->start_time_sec);
  }
  for (std::uint32_t i = 0; i < sidecars.size(); ++i) {
    r.subtitles.push_back(dto::SubtitleRecord{i, sidecars[i].language, sidecars[i].format,
                                              dto::subtitle_path(item, gp.id, i)});
  }
  if (is_bluray_extension(f.extension()) && f.probe && f.probe->format_name == "bluray") {
    r.picture_subtitles = f.probe->subtitle_languages;
    r.subtitles_over_picture = f.probe->subtitles_over_picture;
  }
}

}  // namespace

std::vector<JobRequest> LibraryModel::rebuild(std::int64_t now_ms, bool restoring) {
  Rebuilt pass{*this, snapshot_->revision() + (restoring ? 0 : 1)};
  pass.plan_jobs = !restoring;
  pass.collect_titles();
  pass.read_contexts();
  pass.build_titles();
  pass.publish(now_ms);
  pass.drop_unfit_progress();
  if (restoring) {
    budget_waiting_.clear();
    return {};
  }
  return pass.hand_out();
}

// Titles to look at: those of regrouped folders, of touched files and titles, and those still
// waiting for room in the sound budget.
void LibraryModel::Rebuilt::collect_titles() {
  LibraryModel& m = model;
  for (const std::string& folder_key : m.dirty_folders_) m.regroup(folder_key, visit);
  m.dirty_folders_.clear();
  if (m.remap_) {
    auto before = std::move(*m.remap_);
    m.remap_.reset();
    m.apply_remap(std::move(before));
  }
  if (m.rebuild_all_) {
    visit.reserve(visit.size() + m.item_groups_.size());
    for (const auto& [id, ref] : m.item_groups_) visit.push_back(id);
  }
  for (const FileKey& key : m.touched_files_) {
    TrackedFile* f = m.find_file(key);
    if (f == nullptr) continue;
    m.refresh_budget(*f);
    if (!f->part_id) continue;
    if (const auto* entry = m.part_refs_.find(*f->part_id)) visit.push_back(entry->title->first);
  }
  visit.insert(visit.end(), m.touched_items_.begin(), m.touched_items_.end());
  visit.insert(visit.end(), m.budget_waiting_.begin(), m.budget_waiting_.end());
  std::sort(visit.begin(), visit.end());
  visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
  // Its room goes too: a big batch would leave it large.
  m.touched_files_ = {};
  m.touched_items_.clear();
  m.budget_waiting_.clear();
  m.rebuild_all_ = false;
}

// The visited titles' contexts, newest first: this order also hands out the sound budget and
// orders the requests.
void LibraryModel::Rebuilt::read_contexts() {
  contexts.reserve(visit.size());
  for (const dto::ItemId& id : visit) {
    auto ref = model.item_groups_.find(id);
    if (ref == model.item_groups_.end()) continue;
    auto ctx = model.item_context(ref->first, ref->second);
    if (!ctx) continue;
    drop_stale_thumb(*ctx);
    contexts.push_back(std::move(*ctx));
  }
  std::sort(contexts.begin(), contexts.end(), [](const ItemContext& a, const ItemContext& b) {
    if (a.group->added_ms != b.group->added_ms) return a.group->added_ms > b.group->added_ms;
    return a.id < b.id;
  });
}

// A thumbnail, made or asked for, that no longer matches its title's geometry.
void LibraryModel::Rebuilt::drop_stale_thumb(const ItemContext& ctx) {
  TrackedFile& first = *model.find_file(ctx.first->key);
  if (first.thumb && first.thumb_geometry && *first.thumb_geometry != ctx.thumb_geometry) {
    first.thumb.reset();
    first.thumb_geometry.reset();
    ++model.files_generation_;
    model.refresh_budget(first);
  }
  if (auto t = first.in_flight.find(JobKind::Thumb); t != first.in_flight.end()) {
    const InFlight& asked = t->second;
    if (!asked.projection || *asked.projection != ctx.thumb_geometry.projection ||
        asked.layout != ctx.thumb_geometry.layout) {
      first.in_flight.erase(t);
      if (first.part_id) {
        model.cancellations_.push_back(
            {JobKey{*first.part_id, JobKind::Thumb}, first.size, first.mtime_ms});
      }
    }
  }
}

void LibraryModel::Rebuilt::build_titles() {
  Budget budget{model.budget_used(), 0};
  {
    const WideSum limit = static_cast<WideSum>(model.config_.cache_cap_bytes) * 90 / 100;
    budget.limit = static_cast<std::uint64_t>(limit);
  }
  FolderListings given = std::move(model.listings_);
  model.listings_ = {};
  ListingCache listings(given);
  built.reserve(contexts.size());
  entries.reserve(contexts.size());
  if (plan_jobs) requests.reserve(contexts.size());
  for (const ItemContext& ctx : contexts) built.push_back(build_title(ctx, budget, listings));
  std::sort(built.begin(), built.end(),
            [](const NewItem& a, const NewItem& b) { return a.id < b.id; });
}

std::size_t LibraryModel::Rebuilt::built_at(const dto::ItemId& id) const {
  auto it = std::lower_bound(built.begin(), built.end(), id,
                             [](const NewItem& n, const dto::ItemId& k) { return n.id < k; });
  return it != built.end() && it->id == id ? static_cast<std::size_t>(it - built.begin())
                                           : built.size();
}

LibraryModel::Rebuilt::NewItem LibraryModel::Rebuilt::build_title(const ItemContext& ctx,
                                                                  Budget& budget,
                                                                  ListingCache& listings) {
  const TitleGroup& g = *ctx.group;
  const dto::StereoRecord stereo = stereo_record(ctx.stereo, ctx.content_rect);
  dto::ItemRecord item{ctx.id};
  // Exactly: a part record is large, and a growing vector leaves room for as many again.
  item.parts.reserve(g.parts.size());
  NewItem out{ctx.id};
  out.first_entry = static_cast<std::uint32_t>(entries.size());
  bool first_part = true;
  for (const GroupPart& gp : g.parts) {
    const TrackedFile* f = gp.key == nullptr ? nullptr : model.file(*gp.key);
    if (f == nullptr || !f->part_id) {
      first_part = false;
      continue;
    }
    const bool is_first = first_part && f == ctx.first;
    first_part = false;
    build_part(ctx, gp, *f, is_first, stereo, budget, listings, item, out);
  }
  describe_title(ctx, stereo, item, out);
  keep_revision(std::move(item), out);
  return out;
}

// One part: its jobs, its state and record, and what serving it needs.
void LibraryModel::Rebuilt::build_part(const ItemContext& ctx, const GroupPart& gp,
                                       const TrackedFile& f, bool is_first,
                                       const dto::StereoRecord& stereo, Budget& budget,
                                       ListingCache& listings, dto::ItemRecord& item,
                                       NewItem& out) {
  const dto::ItemId& id = ctx.id;
  PartPlan plan =
      plan_part(model.config_, id, stereo, ctx.awaits_detection, f, is_first, budget, plan_jobs);
  if (plan.budget_refused) model.budget_waiting_.insert(id);
  for (JobRequest& r : plan.requests) requests.push_back(std::move(r));

  BuiltPart part{dto::PartRecord{gp.id}, std::nullopt};
  std::optional<MediaSource> media;
  part_state(part, f, plan.decision, is_first, ctx.awaits_detection, media);
  dto::PartRecord& r = part.record;
  const std::filesystem::path file_path(f.path.view());
  const std::filesystem::path folder = file_path.parent_path();
  const std::string name = file_path.filename().native();
  const auto sidecars = sidecars_among(folder, name, listings.sidecar_names(folder, name));
  describe_part(r, id, gp, f, sidecars);
  PartEntry entry;
  auto sound = sound_entry(f, media ? &*media : nullptr, model.config_.transcode_audio);
  if (auto* s = std::get_if<SoundSource>(&sound)) entry.sound = SoundEntry(std::move(*s));
  if (auto* s = std::get_if<std::string>(&sound)) entry.sound = SoundEntry(std::move(*s));
  entry.media = std::move(media);
  for (const Sidecar& s : sidecars) entry.subtitles.push_back(s.path.native());
  if (entry.media || entry.sound || !entry.subtitles.empty()) {
    // An unchanged entry stays shared with the published snapshot. The new copy is let go at
    // once, so the next part's copy takes its place: a rebuild of every title (as after a
    // restore) would otherwise hold a second set until it ends and leave it behind in holes.
    auto kept = model.snapshot_->part_entry_ptr(gp.id);
    if (!kept || *kept != entry) kept = std::make_shared<const PartEntry>(std::move(entry));
    entries.emplace_back(gp.id, std::move(kept));
    ++out.entry_count;
  }
  item.total_bytes += r.playable.bytes.value_or(r.original_bytes);
  item.parts.push_back(std::move(r));
}

// The title's own fields, once its parts are in.
void LibraryModel::Rebuilt::describe_title(const ItemContext& ctx, const dto::StereoRecord& stereo,
                                           dto::ItemRecord& item, NewItem& out) const {
  const TitleGroup& g = *ctx.group;
  const TrackedFile& first = *ctx.first;
  if (first.thumb) {
    ThumbEntry thumb{first.thumb->path, thumb_etag(*first.thumb, first.thumb_geometry),
                     first.thumb->bytes};
    // The published one stays; a copy held to the end of the rebuild would leave a hole.
    const ThumbEntry* was = model.snapshot_->thumb(ctx.id);
    if (was != nullptr && *was == thumb) {
      out.thumb_kept = true;
    } else {
      out.thumb = std::move(thumb);
    }
    item.thumb_path = std::string();  // the usual path, built when asked
  }
  // Shared with the grouping unless the user renamed the title.
  item.title = ctx.overrides && ctx.overrides->title ? SharedText(*ctx.overrides->title) : g.title;
  item.sort_ms = ctx.sort_ms;
  item.added_ms = g.added_ms;
  const auto state = dto::aggregate_item_state(item.parts);
  item.state = state.state;
  item.state_detail = state.detail;
  item.duration_sec = g.duration_sec();
  item.missing_parts = g.missing_parts;
  if (!item.parts.empty()) item.video = item.parts.front().video;
  if (first.probe) {
    item.audio.reserve(first.probe->audio.size());
    for (const probe::AudioInfo& a : first.probe->audio) {
      item.audio.push_back({a.codec, a.channels, a.language});
    }
  }
  item.stereo = stereo;
  item.short_clip = g.short_clip;
  const dto::Overrides* o = ctx.overrides;
  if ((o &&
       (o->title || o->fov_deg || o->swap_eyes || o->force_remux || o->projection || o->layout)) ||
      ctx.split) {
    dto::Overrides shown;
    if (o) shown = *o;
    shown.split = ctx.split;
    item.overrides = std::move(shown);
  }
}

// A title keeps its revision, and its published record, while its record stays the same.
void LibraryModel::Rebuilt::keep_revision(dto::ItemRecord&& item, NewItem& out) const {
  item.revision = next_revision;
  if (auto old = model.snapshot_->item_ptr(item.id)) {
    item.revision = old->revision;
    if (item == *old) {
      out.record = std::move(old);
    } else {
      item.revision = next_revision;
    }
  }
  if (!out.record) out.record = std::make_shared<const dto::ItemRecord>(std::move(item));
}

bool LibraryModel::Rebuilt::same_as_published(const dto::ItemId& id) const {
  const LibrarySnapshot& snapshot = *model.snapshot_;
  const auto old = snapshot.item_ptr(id);
  const std::size_t at = built_at(id);
  if (!old || at == built.size()) return !old && at == built.size();
  const NewItem& n = built[at];
  if (old != n.record) return false;
  // A kept thumbnail is the published one; else both are absent or equal.
  if (!n.thumb_kept) {
    const ThumbEntry* old_thumb = snapshot.thumb(id);
    if ((old_thumb == nullptr) != !n.thumb || (old_thumb && *old_thumb != *n.thumb)) return false;
  }
  std::size_t old_entries = 0;
  for (const dto::PartRecord& p : old->parts) old_entries += snapshot.part_entry(p.id) ? 1 : 0;
  if (old_entries != n.entry_count) return false;
  for (std::uint32_t i = 0; i < n.entry_count; ++i) {
    const auto& [pid, entry] = entries[n.first_entry + i];
    const PartEntry* was = snapshot.part_entry(pid);
    // An entry the rebuild kept is the published one itself.
    if (was == nullptr || (was != entry.get() && *was != *entry)) return false;
  }
  return true;
}

// A new snapshot when a title changed; titles that came out the same stay shared.
void LibraryModel::Rebuilt::publish(std::int64_t now_ms) {
  std::vector<dto::ItemId> differing;
  for (const dto::ItemId& id : visit) {
    if (!same_as_published(id)) differing.push_back(id);
  }
  if (differing.empty()) return;

  const LibrarySnapshot& old = *model.snapshot_;
  ItemIndex::Editor items(old.item_index());
  PartIndex::Editor parts(old.part_index());
  ThumbIndex::Editor thumbs(old.thumb_index());
  SnapshotCounts counts = old.counts();
  std::vector<std::shared_ptr<const dto::ItemRecord>> removed;
  for (const dto::ItemId& id : differing) {
    if (auto was = old.item_ptr(id)) {
      counts.count(*was, -1);
      for (const dto::PartRecord& p : was->parts) parts.erase(p.id);
      items.erase(id);
      thumbs.erase(id);
      removed.push_back(std::move(was));
    }
  }
  std::vector<ItemList::ItemPtr> added;
  for (const dto::ItemId& id : differing) {
    const std::size_t at = built_at(id);
    if (at == built.size()) continue;
    NewItem& n = built[at];
    added.push_back(n.record);
    counts.count(*n.record);
    items.put(id, n.record);
    if (n.thumb) {
      thumbs.put(id, std::move(*n.thumb));
    } else if (const ThumbEntry* kept = n.thumb_kept ? old.thumb(id) : nullptr) {
      thumbs.put(id, *kept);
    }
    // The entries were made in part order, for some of the parts: one walk pairs them.
    auto e = entries.begin() + n.first_entry;
    const auto e_end = e + n.entry_count;
    for (std::uint32_t i = 0; i < n.record->parts.size(); ++i) {
      const dto::PartId& pid = n.record->parts[i].id;
      std::shared_ptr<const PartEntry> entry;
      if (e != e_end && e->first == pid) entry = (e++)->second;
      parts.put(pid, PartSlot{n.record, i, std::move(entry)});
    }
  }
  ItemList list = reordered_list(old, differing, removed, added);
  model.snapshot_ = std::make_shared<const LibrarySnapshot>(
      next_revision, now_ms, std::move(list), std::move(items).done(), std::move(parts).done(),
      std::move(thumbs).done(), counts);
}

// Positions of titles that vanished or whose parts no longer fit them.
void LibraryModel::Rebuilt::drop_unfit_progress() {
  LibraryModel& m = model;
  bool dropped = false;
  for (const dto::ItemId& id : visit) {
    auto stored = m.progress_.items().find(id);
    if (stored == m.progress_.items().end()) continue;
    const dto::ItemRecord* now = m.snapshot_->item(id);
    if (now == nullptr || !progress_fits(stored->second, m.progress_parts(*now))) {
      dropped |= m.progress_.drop_item(id);
    }
  }
  if (dropped) ++m.user_generation_;
}

// Every request handed out is in flight on its file until its result or a change.
std::vector<JobRequest> LibraryModel::Rebuilt::hand_out() {
  LibraryModel& m = model;
  // Kept in place: a first rebuild of a large library asks for two jobs a title, and a second
  // vector of them would double that at once.
  std::size_t kept = 0;
  for (JobRequest& r : requests) {
    const FileKey* key = m.part_file(r.part_id);
    TrackedFile* f = key == nullptr ? nullptr : m.find_file(*key);
    if (f == nullptr) continue;
    InFlight flight{std::nullopt, dto::Layout::Unknown};
    if (const auto* thumb = job_params<ThumbJob>(r.params)) {
      flight.projection = thumb->stereo.projection;
      flight.layout = thumb->stereo.layout;
    } else if (auto ig = m.item_groups_.find(r.item_id); ig != m.item_groups_.end()) {
      if (const dto::ItemRecord* rec = m.snapshot_->item(r.item_id))
        flight.layout = rec->stereo.layout;
    }
    f->in_flight.insert_or_assign(r.kind(), flight);
    if (r.kind() == JobKind::Audio) m.refresh_budget(*f);
    if (&r != &requests[kept]) requests[kept] = std::move(r);
    ++kept;
  }
  requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(kept), requests.end());
  return std::move(requests);
}

}  // namespace keel::core::library
