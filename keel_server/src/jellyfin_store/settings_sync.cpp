/*
 * Keeps one settings document with a "global" section and a section per profile, in memory and
 * optionally in a file. A save merges a client's settings into its section, while the two hidden
 * lists are merged into "global" against a per-profile baseline; resolve lays the profile over
 * "global" to build what a client reads. Reading through resolved also records the baseline that
 * the next save compares with, so the two depend on each other. SettingsSync wraps these
 * functions, and its methods hold mu_ while they touch doc_, file writes included.
 */
#include "keel/server/jellyfin/settings_sync.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "keel/core/ascii.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json.hpp"
#include "keel/core/log.hpp"
#include "keel/core/text.hpp"

namespace keel::server::jellyfin::settings_sync {
namespace {

// Twice the size that save_profile accepts, so a document that passed that check is within the
// load limit.
constexpr std::uint64_t kMaxFileBytes = 2 * kMaxDocumentBytes;
// The first name is the key in a section, the second the key under hiddenContentBaselines and the
// profile. The values are strings that themselves hold a JSON object.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kHidden = {{
    {"hiddenContinueWatchingItems", "continueWatching"},
    {"hiddenNextUpSeries", "nextUpSeries"},
}};
constexpr std::string_view kBaselines = "hiddenContentBaselines";

using core::ascii::iequals;

// The pointer refers into obj and must not be used after obj is changed. A non-object gives
// nullptr, so lookups can be chained without checking types first.
const Document* member(const Document& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool non_null(const Document* v) { return v != nullptr && !v->is_null(); }

// The object under a key, made (or replacing a non-object) when needed.
Document& object_member(Document& obj, std::string_view key) {
  Document& v = obj[std::string(key)];
  if (!v.is_object()) v = Document::object();
  return v;
}

// A text that should hold one JSON object; anything else reads as an empty object.
Document object_of_text(const std::string* text) {
  if (text == nullptr) return Document::object();
  auto v = core::json::parse(*text);
  if (!v || !v->is_object()) return Document::object();
  return Document(*v);
}

const std::string* text_member(const Document& obj, std::string_view key) {
  const Document* v = member(obj, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string compact(const Document& v) { return core::json::write_compact(core::json::Value(v)); }

}  // namespace

// Matching ignores case and returns the lower-case name used as section key: "TV" gives "tv". Any
// text outside the four names gives none.
std::optional<std::string> profile_name(std::string_view text) {
  for (std::string_view name : {"global", "desktop", "mobile", "tv"}) {
    if (iequals(text, name)) return std::string(name);
  }
  return std::nullopt;
}

std::string document_text(const Document& doc) {
  return core::json::write_pretty(core::json::Value(doc));
}

// Only the first letter is lowered: "HomeSections" becomes "homeSections". Nulls are dropped, so a
// client that sends null does not overwrite a stored value. When two keys become equal, the later
// one wins.
Document normalize_keys(const Document& settings) {
  Document out = Document::object();
  if (!settings.is_object()) return out;
  for (const auto& [key, value] : settings.items()) {
    if (key.empty() || value.is_null()) continue;
    std::string k = key;
    k[0] = core::ascii::to_lower(k[0]);
    out[k] = value;
  }
  return out;
}

// Expects settings to be an object with normalized keys; SettingsSync passes it through
// normalize_keys first. Keys that settings does not mention keep their stored value.
void save_profile(Document& doc, const std::string& profile, const Document& settings,
                  std::string_view client, std::int64_t now_ms) {
  if (!doc.is_object()) doc = Document::object();
  // The old global lists must be copied before the section is written, because for the "global"
  // profile that write replaces them.
  std::array<std::optional<std::string>, 2> previous;
  if (const Document* global = member(doc, "global"); global != nullptr && global->is_object()) {
    for (std::size_t i = 0; i < kHidden.size(); ++i) {
      if (const auto* t = text_member(*global, kHidden[i].first)) previous[i] = *t;
    }
  }
  {
    Document& section = object_member(doc, profile);
    // resolve returns a stored homeSections along with the row order, so sections left from an
    // earlier save would travel beside the new order. They go when only the order is sent.
    if (member(settings, "homeRowOrder") != nullptr &&
        member(settings, "homeSections") == nullptr) {
      section.erase("homeSections");
    }
    for (const auto& [key, value] : settings.items()) {
      if (value.is_string() && key.find("ApiKey") != std::string::npos) {
        const auto& s = value.get_ref<const std::string&>();
        // A blank or "null" key text does not overwrite the stored key.
        if (core::text::is_blank(s) || s == "null") continue;
      }
      section[key] = value;
    }
  }
  for (std::size_t i = 0; i < kHidden.size(); ++i) {
    const auto [list, baseline] = kHidden[i];
    const std::string* cur_p = text_member(doc[profile], list);
    if (cur_p == nullptr) continue;
    // Copied because the writes to doc further down can invalidate cur_p.
    const std::string cur = *cur_p;
    // The global list came back unchanged, so there is nothing to merge.
    if (profile == "global" && previous[i] == cur) continue;
    const Document fresh = object_of_text(&cur);
    // The merge starts from the previous global list, so entries hidden by other profiles survive
    // this save.
    Document merged = object_of_text(previous[i] ? &*previous[i] : nullptr);
    const Document* base_v = nullptr;
    if (const Document* all = member(doc, kBaselines)) {
      if (const Document* mine = member(*all, profile)) base_v = member(*mine, baseline);
    }
    if (base_v != nullptr && base_v->is_string()) {
      const Document base = object_of_text(&base_v->get_ref<const std::string&>());
      // Shown again on this profile since its last save: no longer hidden.
      for (const auto& [key, value] : base.items()) {
        // An entry goes only if this profile had it before and now lacks it. With base {a, b},
        // fresh {a} and global {a, b, c}, b is removed, while c stays because this profile was
        // never shown it.
        if (!fresh.contains(key)) merged.erase(key);
      }
    }
    for (const auto& [key, value] : fresh.items()) {
      const std::string v = value.is_string() ? value.get<std::string>() : std::string();
      const Document* old = member(merged, key);
      // The greater string wins, compared as text, and an equal one keeps the old entry. A
      // non-string value counts as empty here, so it can never replace a stored string.
      if (old != nullptr && old->is_string() && !(v > old->get_ref<const std::string&>())) continue;
      merged[key] = value;
    }
    // The baseline is what this client holds (cur), not the merged list. Storing the merged list
    // would make entries the client has not seen look removed at its next save.
    object_member(object_member(doc, kBaselines), profile)[std::string(baseline)] = cur;
    object_member(doc, "global")[std::string(list)] = compact(merged);
  }
  // The lists live only in "global". A copy left in the profile's section would cover the merged
  // list, because resolve lets the section win.
  if (profile != "global") {
    Document& section = object_member(doc, profile);
    for (const auto& [list, baseline] : kHidden) section.erase(std::string(list));
  }
  doc["syncEnabled"] = true;
  doc["schemaVersion"] = 2;
  doc["lastUpdated"] = now_ms;
  doc["lastUpdatedBy"] = client.empty() ? std::string("unknown") : std::string(client);
}

// Only a literal false in "enabled" drops an entry; a missing flag keeps it. The result holds
// trimmed type names in their original case.
Document row_order_of(const Document& sections) {
  std::vector<std::pair<double, std::string>> kept;
  if (sections.is_array()) {
    for (const auto& entry : sections) {
      if (!entry.is_object()) continue;
      if (const auto* kind = text_member(entry, "kind"); kind && iequals(*kind, "plugindynamic")) {
        continue;
      }
      if (const Document* en = member(entry, "enabled");
          en && en->is_boolean() && !en->get<bool>()) {
        continue;
      }
      const auto* type = text_member(entry, "type");
      if (type == nullptr) continue;
      std::string trimmed = core::text::trim_white_space(*type);
      if (trimmed.empty() || iequals(trimmed, "none")) continue;
      const Document* order = member(entry, "order");
      // An entry without a numeric order gets 4294967295 and so sorts behind small ones: orders 2,
      // none, 0 come out as 0, 2, none.
      const double key =
          order != nullptr && order->is_number() ? order->get<double>() : 4294967295.0;
      kept.emplace_back(key, std::move(trimmed));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // -0.0 and 0.0 compare equal, so the sign bit decides and puts -0.0 first; other ties keep
    // their input order.
    if (a.first == b.first) return std::signbit(a.first) && !std::signbit(b.first);
    return a.first < b.first;
  });
  Document out = Document::array();
  for (auto& [key, type] : kept) out.push_back(std::move(type));
  return out;
}

Document resolve(const Document& doc, const std::string& profile) {
  const Document* g = member(doc, "global");
  if (g != nullptr && !g->is_object()) g = nullptr;
  const Document* d = profile == "global" ? nullptr : member(doc, profile);
  if (d != nullptr && !d->is_object()) d = nullptr;
  Document out = Document::object();
  // Global goes first so that the profile's values overwrite it. Nulls are skipped, so a null in
  // the profile does not hide the global value.
  for (const Document* section : {g, d}) {
    if (section == nullptr) continue;
    for (const auto& [key, value] : section->items()) {
      if (value.is_null() || key == "homeSections" || key == "homeRowOrder") continue;
      out[key] = value;
    }
  }
  const auto has_layout = [](const Document* s) {
    return s != nullptr &&
           (non_null(member(*s, "homeSections")) || non_null(member(*s, "homeRowOrder")));
  };
  // Both layout keys come from one section and are never mixed. If the profile has only
  // homeRowOrder and global has homeSections, the result carries the profile's order and no
  // sections.
  const Document* layout = has_layout(d) ? d : (has_layout(g) ? g : nullptr);
  if (layout != nullptr) {
    const Document* sections = member(*layout, "homeSections");
    const Document* rows = member(*layout, "homeRowOrder");
    if (non_null(sections)) {
      out["homeSections"] = *sections;
      if (non_null(rows)) {
        out["homeRowOrder"] = *rows;
      } else if (sections->is_array()) {
        Document derived = row_order_of(*sections);
        if (!derived.empty()) out["homeRowOrder"] = std::move(derived);
      }
    } else {
      // has_layout has ensured that at least one of the two is non-null, so rows can be
      // dereferenced here.
      out["homeRowOrder"] = *rows;
    }
  }
  return out;
}

SettingsSync::SettingsSync(std::optional<std::filesystem::path> path,
                           std::shared_ptr<const core::FileSystemView> fs,
                           std::shared_ptr<const core::Clock> clock)
    : fs_(fs ? std::move(fs) : std::make_shared<core::OsFileSystem>()),
      clock_(clock ? std::move(clock) : core::SystemClock::make()),
      path_(std::move(path)) {
  if (!path_) return;
  const auto loaded = core::load_state_file(
      *fs_, *path_, kMaxFileBytes,
      [this](std::string_view text) {
        auto v = core::json::parse(text);
        if (!v || !v->is_object()) return false;
        doc_ = Document(*v);
        return true;
      },
      core::kSecretFileMode);
  // Remembered so that persist leaves a file alone that could not be loaded.
  keep_file_ = loaded == core::StateFileLoad::Kept;
}

// Works on a copy, so TooLarge leaves both doc_ and the file untouched. Created means that the
// document was empty before. A failed file write is only logged and does not change the outcome.
SaveOutcome SettingsSync::save_profile(const std::string& profile, const Document& settings,
                                       std::string_view client) {
  SaveOutcome outcome = SaveOutcome::Saved;
  {
    std::lock_guard lock(mu_);
    const bool had_keys = !doc_.empty();
    Document copy = doc_.is_object() ? doc_ : Document::object();
    settings_sync::save_profile(copy, profile, normalize_keys(settings), client, clock_->now_ms());
    std::string bytes = document_text(copy);
    if (bytes.size() > kMaxDocumentBytes) return SaveOutcome::TooLarge;
    doc_ = std::move(copy);
    persist(bytes);
    outcome = had_keys ? SaveOutcome::Saved : SaveOutcome::Created;
  }
  // Sent after mu_ is released and doc_ is replaced, so a receiver that reads the document gets
  // the new state.
  changes_.send(Changed{});
  return outcome;
}

// Without a profile the whole document is cleared and the change announced, even if it was already
// empty. A named profile that does not exist causes neither a write nor a notice.
void SettingsSync::remove(const std::optional<std::string>& profile) {
  {
    std::lock_guard lock(mu_);
    if (profile) {
      if (doc_.erase(*profile) == 0) return;
      doc_["lastUpdated"] = clock_->now_ms();
      persist(document_text(doc_));
    } else {
      doc_ = Document::object();
      persist("{}");
    }
  }
  changes_.send(Changed{});
}

std::optional<Document> SettingsSync::envelope() const {
  std::lock_guard lock(mu_);
  if (doc_.empty()) return std::nullopt;
  return doc_;
}

// Not a pure read: it stores the hidden lists this profile is being given as its baseline. If tv
// is given {x} here and later saves {}, save_profile sees x in the baseline but not in the new
// list and removes it from "global".
Document SettingsSync::resolved(const std::string& profile) {
  std::lock_guard lock(mu_);
  Document out = resolve(doc_, profile);
  // An empty document stays empty, so a read before the first save does not turn that save's
  // outcome from Created into Saved.
  if (doc_.empty()) return out;
  Document seen = Document::object();
  for (const auto& [list, baseline] : kHidden) {
    if (const auto* t = text_member(out, list)) seen[std::string(baseline)] = *t;
  }
  const Document* all = member(doc_, kBaselines);
  const Document* mine = all != nullptr ? member(*all, profile) : nullptr;
  // Repeated reads of an unchanged state end here without writing the file.
  if (mine != nullptr && mine->is_object() && *mine == seen) return out;
  object_member(doc_, kBaselines)[profile] = std::move(seen);
  persist(document_text(doc_));
  return out;
}

// Callers hold mu_, which keeps the file writes in the same order as the changes to doc_.
void SettingsSync::persist(const std::string& bytes) {
  if (!path_) return;
  if (keep_file_) {
    KEEL_WARN("radazar_settings.json could not be written error={}",
                 "the unreadable file there is kept");
    return;
  }
  // Client settings may hold API keys: owner-only.
  if (auto w = fs_->write_atomic(*path_, core::as_bytes(bytes), core::kSecretFileMode); !w) {
    KEEL_WARN("radazar_settings.json could not be written error={}", w.error().text());
  }
}

}  // namespace keel::server::jellyfin::settings_sync
