/*
 * Counts active time and bytes per day and path kind, and keeps the counts in a JSON file.
 * record() adds to today's entry, drops old days and saves when enough time has passed; flush()
 * saves at once. mu_ guards the days and the time of the last save, and the file is loaded once,
 * in the constructor. The file maps a day number to its three paths, and usage_file_text() and
 * read_usage_file() must agree on that form.
 */
#include "keel/server/remote/usage.hpp"

#include <spdlog/spdlog.h>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json.hpp"
#include "keel/core/num.hpp"

namespace keel::server::remote {

namespace json = core::json;

namespace {

// 120 days of six counters stay far below this.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

json::Value path_json(const PathUsage& p) {
  json::Value v = json::Value::object();
  json::append_member(v, "active_ms", p.active_ms);
  json::append_member(v, "bytes", p.bytes);
  return v;
}

// Both counters are required, so an entry that lacks one fails the whole file instead of counting
// as zero.
tl::expected<PathUsage, std::string> read_path(const json::Value& v) {
  PathUsage p;
  auto ok = json::ObjectReader("PathUsage")
                .required("active_ms", json::into(p.active_ms, json::get_u64))
                .required("bytes", json::into(p.bytes, json::get_u64))
                .read(v);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return p;
}

tl::expected<DayUsage, std::string> read_day(const json::Value& v) {
  DayUsage d;
  auto ok = json::ObjectReader("DayUsage")
                .required("local", json::into(d.local, read_path))
                .required("direct", json::into(d.direct, read_path))
                .required("relayed", json::into(d.relayed, read_path))
                .read(v);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return d;
}

// Points into `day`, so the caller can add to the counter in place; null for an unknown kind.
PathUsage* path_of(DayUsage& day, std::string_view kind) {
  if (kind == "local") return &day.local;
  if (kind == "direct") return &day.direct;
  if (kind == "relayed") return &day.relayed;
  return nullptr;
}

}  // namespace

std::string usage_file_text(const UsageDays& days) {
  json::Value root = json::Value::object();
  for (const auto& [n, day] : days) {
    json::Value d = json::Value::object();
    json::append_member(d, "local", path_json(day.local));
    json::append_member(d, "direct", path_json(day.direct));
    json::append_member(d, "relayed", path_json(day.relayed));
    json::append_member(root, std::to_string(n), std::move(d));
  }
  return json::write_pretty(root);
}

// All or nothing: the first bad key or day ends the read with an error, and no partly read days
// are returned.
tl::expected<UsageDays, std::string> read_usage_file(std::string_view text) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed) return tl::make_unexpected(parsed.error().text());
  if (!parsed->is_object()) return tl::make_unexpected(json::invalid_type(*parsed, "a map"));
  UsageDays days;
  for (const auto& [key, value] : parsed->items()) {
    auto n = core::num::parse_i64(key);
    if (!n) return tl::make_unexpected("invalid day number " + json::debug_quote(key));
    auto day = read_day(value);
    if (!day) return tl::make_unexpected(std::move(day.error()));
    // "7" and "07" name one day: the file is not one this program wrote.
    if (!days.emplace(*n, *day).second) return tl::make_unexpected("a day given twice");
  }
  return days;
}

// Without a path the log counts in memory only. No lock is taken, as the object is not yet shared
// while it is being built.
UsageLog::UsageLog(std::optional<std::filesystem::path> path,
                   std::shared_ptr<const core::FileSystemView> fs,
                   boost::asio::any_io_executor blocking) {
  if (!path) return;
  if (!fs) fs = std::make_shared<core::OsFileSystem>();
  const auto loaded = core::load_state_file(*fs, *path, kMaxFileBytes, [this](std::string_view t) {
    auto read = read_usage_file(t);
    // days_ is set only by a read that succeeded; otherwise the log starts empty.
    if (read) days_ = std::move(*read);
    return read.has_value();
  });
  writer_.emplace(std::move(fs), *path, core::kDefaultFileMode,
                  "the remote usage file could not be written", std::move(blocking));
  // From here on the writer leaves the kept file alone, and counting goes on in memory.
  if (loaded == core::StateFileLoad::Kept) writer_->keep_file();
}

void UsageLog::record(std::int64_t now_ms, std::string_view kind, std::uint64_t active_ms,
                      std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  const std::int64_t today = day_number(now_ms);
  PathUsage* path = path_of(days_[today], kind);
  // An unknown kind returns before old days are dropped and before a save.
  if (!path) return;
  // Adding stops at the largest value instead of wrapping round to a small one.
  path->active_ms = core::num::saturating_add(path->active_ms, active_ms);
  path->bytes = core::num::saturating_add(path->bytes, bytes);
  // Days at most today - 120 go; days after today (a clock that went back) stay.
  days_.erase(days_.begin(), days_.upper_bound(today - kKeptDays));
  // Example: if the last save was at 1000, a call at 1000 + kWriteEveryMs saves, and one a
  // millisecond earlier does not. A clock set back a little gives a negative difference, which
  // waits.
  std::int64_t since = 0;
  if (__builtin_sub_overflow(now_ms, last_write_ms_, &since) || since >= kWriteEveryMs) {
    // An overflow means the two times lie far apart, either way; write.
    save_locked(now_ms);
  }
}

// Saves whatever the time since the last save; that time then counts from now_ms.
void UsageLog::flush(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  save_locked(now_ms);
}

// Returns a copy made under the lock, so the caller can read it while record() goes on.
UsageDays UsageLog::days() const {
  std::lock_guard lock(mu_);
  return days_;
}

void UsageLog::save_locked(std::int64_t now_ms) {
  // Set first, so a failing write is tried again only after another minute.
  last_write_ms_ = now_ms;
  // The caller must hold mu_. The number from stage() is not needed, since write_soon() takes the
  // newest one itself.
  if (!writer_) return;
  writer_->stage(usage_file_text(days_));
  writer_->write_soon();
}

}  // namespace keel::server::remote
