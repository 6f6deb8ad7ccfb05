/*
 * Holds one preferences record in memory behind mu_ and mirrors it to an optional JSON file. The
 * constructor fills it through read_prefs; update and set_display change it under mu_, raise
 * revision_, release the lock and only then call persist, which writes the text from
 * prefs_file_text. ViewPrefs itself does no locking: apply merges a client's configuration and
 * arrange_views filters and sorts with the stored lists. Ids pass through normalize_id on both
 * sides, so spelling differences do not matter when they are compared.
 */
#include "keel/server/jellyfin/prefs.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>

#include "keel/core/ascii.hpp"
#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"

namespace keel::server::jellyfin::prefs {
namespace {

namespace json = core::json;

// 16 << 20 is 16,777,216 bytes, the size bound handed to load_state_file.
constexpr std::uint64_t kMaxFileBytes = 16 << 20;

// Order is kept and the first occurrence wins, because arrange_views uses the position as rank.
// For example ["A-B", 7, "ab", ""] gives ["ab"]: the number is skipped, "ab" repeats the
// normalized first entry, and the empty id is dropped.
std::vector<std::string> id_list(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& member : array) {
    if (!member.is_string()) continue;
    std::string id = normalize_id(member.get_ref<const std::string&>());
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Returns false once the reader has failed. fail_value is called only if peek() has not already
// failed, so the reader's own earlier error is the one reported.
bool read_list(json::Reader& r, std::vector<std::string>& out, std::string_view key) {
  if (r.peek() != json::Reader::Kind::Array) {
    if (!r.failed()) r.fail_value("field `" + std::string(key) + "`: expected a sequence");
    return false;
  }
  r.begin_array();
  out.clear();
  while (r.next_element()) {
    if (r.peek() != json::Reader::Kind::String) {
      if (!r.failed()) r.fail_value("field `" + std::string(key) + "`: expected a string");
      return false;
    }
    if (!r.read_string(out.emplace_back())) return false;
  }
  return !r.failed();
}

}  // namespace

// "AB-12" becomes "ab12", so dashed and undashed, upper and lower case forms compare equal.
std::string normalize_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '-') continue;
    out.push_back(core::ascii::to_lower(c));
  }
  return out;
}

// Returns true only when something changed, which update uses to skip the save. A list that is
// missing or not an array stays as it was, while an empty array clears it.
bool ViewPrefs::apply(const json::Value& configuration) {
  if (!configuration.is_object()) return false;
  const ViewPrefs before = *this;
  const std::array<std::pair<std::string_view, std::vector<std::string>*>, 3> lists = {{
      {"MyMediaExcludes", &my_media_excludes},
      {"LatestItemsExcludes", &latest_items_excludes},
      {"OrderedViews", &ordered_views},
  }};
  for (const auto& [name, list] : lists) {
    const json::Value* v = json::lenient::member(configuration, name);
    if (v != nullptr && v->is_array()) *list = id_list(*v);
  }
  return before != *this;
}

std::vector<json::Value> ViewPrefs::arrange_views(std::vector<json::Value> views,
                                                  bool include_hidden) const {
  // A view without a string Id gets the empty id and stays in the result unless a list holds that
  // same empty text.
  const auto id_of = [](const json::Value& view) {
    const json::Value* id = json::lenient::member(view, "Id");
    return id != nullptr && id->is_string() ? normalize_id(id->get_ref<const std::string&>())
                                            : std::string();
  };
  std::vector<std::pair<std::size_t, json::Value>> ranked;
  for (auto& view : views) {
    const std::string id = id_of(view);
    if (!include_hidden && std::find(my_media_excludes.begin(), my_media_excludes.end(), id) !=
                               my_media_excludes.end()) {
      continue;
    }
    const auto at = std::find(ordered_views.begin(), ordered_views.end(), id);
    // Unlisted views share the highest rank and so go last. With ordered_views ["b", "a"] and
    // views a, c, b the ranks are 1, max, 0 and the result is b, a, c.
    const std::size_t rank = at == ordered_views.end()
                                 ? std::numeric_limits<std::size_t>::max()
                                 : static_cast<std::size_t>(at - ordered_views.begin());
    ranked.emplace_back(rank, std::move(view));
  }
  // Stability matters here: views of equal rank, above all the unlisted ones, keep their incoming
  // order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> out;
  out.reserve(ranked.size());
  for (auto& [rank, view] : ranked) out.push_back(std::move(view));
  return out;
}

// The four names must match kKeys in read_prefs, which reads this text back at the next start.
std::string prefs_file_text(const ViewPrefs& prefs) {
  json::Value v = json::Value::object();
  v["my_media_excludes"] = prefs.my_media_excludes;
  v["latest_items_excludes"] = prefs.latest_items_excludes;
  v["ordered_views"] = prefs.ordered_views;
  json::Value display = json::Value::object();
  for (const auto& [key, value] : prefs.display) display[key] = value;
  v["display"] = std::move(display);
  return json::write_pretty(v);
}

tl::expected<ViewPrefs, std::string> read_prefs(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "my_media_excludes", "latest_items_excludes", "ordered_views", "display"};
  json::Reader r(text);
  ViewPrefs out;
  // The order must match the first three entries of kKeys, because the callback uses the same
  // index k for both.
  std::vector<std::string>* lists[] = {&out.my_media_excludes, &out.latest_items_excludes,
                                       &out.ordered_views};
  // Object form only: the file is always written as one.
  if (r.peek() == json::Reader::Kind::Array) r.fail_value("expected struct ViewPrefs");
  const bool ok = !r.failed() && json::read_record(r, "ViewPrefs", kKeys, 0, 0, [&](std::size_t k) {
    if (k < 3) return read_list(r, *lists[k], kKeys[k]);
    if (r.peek() != json::Reader::Kind::Object) {
      if (!r.failed()) r.fail_value("field `display`: expected a map");
      return false;
    }
    r.begin_object();
    std::string name;
    while (r.next_key(name)) {
      json::Value v;
      if (!r.read_value(v)) return false;
      // If a name occurs twice, the later value replaces the earlier one.
      out.display[name] = std::move(v);
    }
    return !r.failed();
  });
  // finish() must succeed too before the record counts as read. On failure the partly filled
  // record is discarded and the caller gets only the error text.
  if (ok && r.finish()) return out;
  return tl::make_unexpected(r.failed() ? r.error().text() : std::string("not a ViewPrefs"));
}

UserPrefs::UserPrefs(std::optional<std::filesystem::path> path,
                     std::shared_ptr<const core::FileSystemView> fs)
    : fs_(fs ? std::move(fs) : std::make_shared<core::OsFileSystem>()), path_(std::move(path)) {
  // Without a path the preferences live in memory only, and persist returns at once.
  if (!path_) return;
  const auto loaded =
      core::load_state_file(*fs_, *path_, kMaxFileBytes, [this](std::string_view text) {
        auto read = read_prefs(text);
        // prefs_ is replaced only by a fully parsed record; a failed read leaves the defaults in
        // place.
        if (read) prefs_ = std::move(*read);
        return read.has_value();
      });
  // Remembered so that persist never overwrites a file that could not be loaded.
  keep_file_ = loaded == core::StateFileLoad::Kept;
}

ViewPrefs UserPrefs::get() const {
  std::lock_guard lock(mu_);
  return prefs_;
}

// persist locks mu_ itself, so it has to be called after the inner block has released it.
void UserPrefs::update(const json::Value& configuration) {
  {
    std::lock_guard lock(mu_);
    if (!prefs_.apply(configuration)) return;
    ++revision_;
  }
  persist();
}

// Input is dropped silently when it is not an object, is larger than kMaxDisplayBytes in compact
// form, equals the stored value, or needs a new key in a full map.
void UserPrefs::set_display(std::string_view id, std::string_view client,
                            const json::Value& value) {
  if (!value.is_object()) return;
  if (json::write_compact(value).size() > kMaxDisplayBytes) return;
  std::string key = std::string(id) + ":" + std::string(client);
  {
    std::lock_guard lock(mu_);
    auto at = prefs_.display.find(key);
    if (at != prefs_.display.end()) {
      if (at->second == value) return;
      at->second = value;
    } else {
      // The limit applies to new keys only; an existing key can still be updated when the map is
      // full.
      if (prefs_.display.size() >= kMaxDisplayKeys) return;
      prefs_.display.emplace(std::move(key), value);
    }
    ++revision_;
  }
  persist();
}

std::optional<json::Value> UserPrefs::display(std::string_view id, std::string_view client) const {
  const std::string key = std::string(id) + ":" + std::string(client);
  std::lock_guard lock(mu_);
  auto at = prefs_.display.find(key);
  if (at == prefs_.display.end()) return std::nullopt;
  return at->second;
}

// Locks are taken in the order save_mu_, then mu_. mu_ is released before the file is written, so
// get() and display() do not wait for the disk.
void UserPrefs::persist() {
  if (!path_) return;
  // One save at a time; each copies the record after taking its turn, so an older copy is
  // never written after a newer one.
  std::lock_guard save(save_mu_);
  ViewPrefs copy;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    // An earlier save may already have covered this change. If two updates reach revision 6 before
    // the first save copies, that save stores 6 and the second caller returns here.
    if (revision_ == saved_revision_) return;
    copy = prefs_;
    revision = revision_;
  }
  if (keep_file_) {
    KEEL_WARN("jellyfin_user.json could not be written error={}",
                 "the unreadable file there is kept");
    return;
  }
  const std::string text = prefs_file_text(copy);
  if (auto w = fs_->write_atomic(*path_, core::as_bytes(text)); !w) {
    KEEL_WARN("jellyfin_user.json could not be written error={}", w.error().text());
    return;
  }
  // Set only after a successful write, so a failed one is tried again at the next change. The
  // copied revision is used because revision_ may have moved on during the write.
  saved_revision_ = revision;
}

}  // namespace keel::server::jellyfin::prefs
