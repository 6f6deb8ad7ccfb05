/*
 * Holds looked-up show details by key in memory, persists them in one JSON file and serves show
 * pictures from a disk cache that is filled over HTTPS. make loads the file; look_up drops the
 * requests that are not due, claims the single running slot and spawns run_lookups, which reports
 * back through insert, save and end_run. The mutex guards the entries, and shows are held as
 * shared pointers to const, so a reader can go on using one after the lock is gone or the entry
 * replaced. An entry without a show records that a lookup found nothing.
 */
#include "keel/server/tvmaze/cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <limits>

#include "keel/core/fsview/state_file.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/server/tvmaze/lookup.hpp"

namespace keel::server::jellyfin::tvmaze {

namespace {

namespace json = core::json;
using Reader = json::Reader;

// Far above any real cache (a show with its episode list is a few tens of KiB).
constexpr std::uint64_t kFileCap = 256ull << 20;

// The waiting times used by due. A key that matched nothing is tried again sooner than a known
// show is refreshed. The 30-day value does not fit a signed 32-bit integer, so the arithmetic has
// to stay in 64 bits.
constexpr std::int64_t kShowPeriodMs = 2'592'000'000;  // 30 days
constexpr std::int64_t kNoShowPeriodMs = 604'800'000;  // 7 days

// A value or null (none) into `out`, the value read by `read`.
template <class T, class Read>
bool read_nullable(Reader& r, std::optional<T>& out, Read read) {
  // Tells null from a value before either is read. The value goes into a local first, so `out` is
  // not left half written when `read` fails.
  const auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Reader::Kind::Null) {
    out.reset();
    return r.read_null();
  }
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

// A non-negative whole number of at most `max`.
bool read_unsigned(Reader& r, std::uint64_t max, std::uint64_t& out) {
  Reader::Number n;
  if (!r.read_number(n)) return false;
  // The form is tested before n.u is used, so a number of another form is refused whatever n.u
  // holds.
  if (n.form != Reader::Number::Form::Unsigned || n.u > max) {
    r.fail_value("invalid value: expected a non-negative integer");
    return false;
  }
  out = n.u;
  return true;
}

bool read_optional_string(Reader& r, std::optional<std::string>& out) {
  return read_nullable(r, out, [&](std::string& s) { return r.read_string(s); });
}

// The largest value of T is the limit, so the cast cannot truncate: for a 32-bit T, 4294967296 is
// refused instead of becoming 0.
template <class T>
bool read_optional_unsigned(Reader& r, std::optional<T>& out) {
  return read_nullable(r, out, [&](T& v) {
    std::uint64_t u = 0;
    if (!read_unsigned(r, std::numeric_limits<T>::max(), u)) return false;
    v = static_cast<T>(u);
    return true;
  });
}

// Takes integer forms as well as fractions, so a rating stored as 8 reads like one stored as 8.5.
bool read_optional_double(Reader& r, std::optional<double>& out) {
  return read_nullable(r, out, [&](double& d) {
    Reader::Number n;
    if (!r.read_number(n)) return false;
    using Form = Reader::Number::Form;
    d = n.form == Form::Float    ? n.d
        : n.form == Form::Signed ? static_cast<double>(n.i)
                                 : static_cast<double>(n.u);
    return true;
  });
}

// The case numbers are positions in kKeys, so the two must change together. The season is a plain
// number; the other five members may be null.
bool read_episode(Reader& r, OnlineEpisode& e) {
  static constexpr std::array<std::string_view, 6> kKeys = {"season",  "number",  "name",
                                                            "summary", "airdate", "image"};
  return json::read_record(r, "OnlineEpisode", kKeys, 1, 1, [&](std::size_t k) {
    switch (k) {
      case 0: {
        std::uint64_t v = 0;
        if (!read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), v)) return false;
        e.season = static_cast<std::uint32_t>(v);
        return true;
      }
      case 1:
        return read_optional_unsigned(r, e.number);
      case 2:
        return read_optional_string(r, e.name);
      case 3:
        return read_optional_string(r, e.summary);
      case 4:
        return read_optional_string(r, e.airdate);
      default:
        return read_optional_string(r, e.image);
    }
  });
}

// url, name and episodes must be present, and they are not neighbours in kKeys. `seen` therefore
// notes which keys came, and the loop after the record reports a missing one. The other members
// may be null or absent.
bool read_show(Reader& r, OnlineShow& s) {
  static constexpr std::array<std::string_view, 10> kKeys = {
      "url",    "name", "summary", "premiered", "network",
      "rating", "imdb", "tvdb",    "image",     "episodes"};
  std::bitset<10> seen;
  const bool ok = json::read_record(r, "OnlineShow", kKeys, 0, 10, [&](std::size_t k) {
    seen[k] = true;
    switch (k) {
      case 0:
        return r.read_string(s.url);
      case 1:
        return r.read_string(s.name);
      case 2:
        return read_optional_string(r, s.summary);
      case 3:
        return read_optional_string(r, s.premiered);
      case 4:
        return read_optional_string(r, s.network);
      case 5:
        return read_optional_double(r, s.rating);
      case 6:
        return read_optional_string(r, s.imdb);
      case 7:
        return read_optional_unsigned(r, s.tvdb);
      case 8:
        return read_optional_string(r, s.image);
      default: {
        if (!r.begin_array()) return false;
        while (r.next_element()) {
          OnlineEpisode e;
          if (!read_episode(r, e)) return false;
          s.episodes.push_back(std::move(e));
        }
        // next_element also returns false on an error, so the end of the list has to be told apart
        // from a failure.
        return !r.failed();
      }
    }
  });
  if (!ok) return false;
  // The positions of url, name and episodes in kKeys. Reordering the keys means changing these,
  // the switch and the size of `seen` where needed.
  for (const std::size_t k : {0, 1, 9}) {
    if (!seen[k]) {
      r.fail_here(json::missing_field(kKeys[k]));
      return false;
    }
  }
  return true;
}

// A show that is null or absent leaves e.show unset, which stands for a lookup without a match.
// checked_ms is required, because due cannot judge the entry's age without it.
bool read_entry(Reader& r, Entry& e) {
  static constexpr std::array<std::string_view, 2> kKeys = {"show", "checked_ms"};
  bool checked = false;
  const bool ok = json::read_record(r, "Entry", kKeys, 0, 2, [&](std::size_t k) {
    if (k == 0) {
      const auto kind = r.peek();
      if (!kind) return false;
      if (*kind == Reader::Kind::Null) return r.read_null();
      OnlineShow s;
      if (!read_show(r, s)) return false;
      e.show = std::move(s);
      return true;
    }
    checked = true;
    Reader::Number n;
    if (!r.read_number(n)) return false;
    using Form = Reader::Number::Form;
    // The reader reports a number as signed or unsigned, and both are accepted. An unsigned value
    // above the int64 maximum is refused, since the cast would turn it negative.
    if (n.form == Form::Signed) {
      e.checked_ms = n.i;
    } else if (n.form == Form::Unsigned &&
               n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      e.checked_ms = static_cast<std::int64_t>(n.u);
    } else {
      r.fail_value("invalid value: expected i64");
      return false;
    }
    return true;
  });
  if (!ok) return false;
  if (!checked) {
    r.fail_here(json::missing_field("checked_ms"));
    return false;
  }
  return true;
}

// The member names must stay in step with kKeys in read_episode, because parse reads this text
// back at the next start.
void write_episode(json::Writer& w, const OnlineEpisode& e) {
  w.begin_object();
  w.member("season", e.season);
  w.member("number", e.number);
  w.member("name", e.name);
  w.member("summary", e.summary);
  w.member("airdate", e.airdate);
  w.member("image", e.image);
  w.end_object();
}

// Counterpart of read_show. The episode list is written even when empty, since read_show refuses a
// show without it.
void write_show(json::Writer& w, const OnlineShow& s) {
  w.begin_object();
  w.member("url", s.url);
  w.member("name", s.name);
  w.member("summary", s.summary);
  w.member("premiered", s.premiered);
  w.member("network", s.network);
  w.member("rating", s.rating);
  w.member("imdb", s.imdb);
  w.member("tvdb", s.tvdb);
  w.member("image", s.image);
  w.key("episodes").begin_array();
  for (const auto& e : s.episodes) write_episode(w, e);
  w.end_array();
  w.end_object();
}

}  // namespace

// Tries the exact season and number first. Failing that, a season 1 request is taken as a running
// number over the whole show: with seasons of 12 and 13 episodes, season 1 number 14 finds no
// exact match, the count reaches 12 at the end of season 1, and the second episode of season 2 is
// returned. The result points into `episodes`, so it is valid only while the show lives unchanged.
const OnlineEpisode* OnlineShow::episode(std::uint32_t season, std::uint32_t number) const {
  for (const auto& e : episodes) {
    if (e.season == season && e.number == number) return &e;
  }
  if (season != 1 || number < 1) return nullptr;
  std::uint32_t count = 0;
  for (const auto& e : episodes) {
    // Season 0 and unnumbered episodes do not take part in the running count. The count follows
    // list order, so the list has to be in story order for this to work.
    if (e.season == 0 || !e.number) continue;
    if (++count == number) return &e;
  }
  return nullptr;
}

// 64-bit FNV-1a written as 16 lowercase hex digits with leading zeros kept. An empty input skips
// the loop and yields the start value, "cbf29ce484222325". The cast to unsigned char keeps the
// result the same whether char is signed or not.
std::string hash16(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so the highest digit ends up in front.
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return out;
}

// Only works out paths and stores the arguments. Reading the saved entries is left to make.
TvmazeCache::TvmazeCache(const std::filesystem::path& data_dir,
                         const std::filesystem::path& cache_dir, TvmazeSeams seams,
                         TvmazeConfig config)
    : file_(data_dir / "tvmaze.json"),
      image_dir_(cache_dir / "tvmaze"),
      seams_(std::move(seams)),
      config_(std::move(config)) {}

// Returns a shared pointer because a lookup run shares ownership of the cache. The entries are
// filled without the lock: nobody else has the cache yet. Loading does not advance the generation.
// Without a file system the cache starts empty.
std::shared_ptr<TvmazeCache> TvmazeCache::make(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& cache_dir,
                                               TvmazeSeams seams, TvmazeConfig config) {
  auto cache =
      std::make_shared<TvmazeCache>(data_dir, cache_dir, std::move(seams), std::move(config));
  if (cache->seams_.fs) {
    core::load_state_file(*cache->seams_.fs, cache->file_, kFileCap, [&](std::string_view text) {
      auto parsed = parse(text);
      // Returning false tells the loader that the text was unusable; no entry has been stored at
      // that point.
      if (!parsed) return false;
      for (auto& [key, entry] : *parsed) {
        cache->entries_.insert_or_assign(key, stored(std::move(entry)));
      }
      return true;
    });
  }
  return cache;
}

// All or nothing: one bad entry, or text that does not end cleanly after the object, gives none
// instead of a partial map.
std::optional<std::unordered_map<std::string, Entry>> TvmazeCache::parse(std::string_view text) {
  Reader r(text);
  std::unordered_map<std::string, Entry> out;
  if (!r.begin_object()) return std::nullopt;
  std::string key;
  while (r.next_key(key)) {
    Entry e;
    if (!read_entry(r, e)) return std::nullopt;
    // A key given twice: the later entry wins.
    out.insert_or_assign(key, std::move(e));
  }
  if (r.failed() || !r.finish()) return std::nullopt;
  return out;
}

// Holds the lock for the whole walk, so the text is one consistent state and inserts wait
// meanwhile. Callers must not hold the mutex already.
std::string TvmazeCache::to_json() const {
  std::string out;
  json::Writer w(out);
  std::lock_guard lock(mu_);
  w.begin_object();
  for (const auto& [key, entry] : entries_) {
    w.key(key).begin_object();
    w.key("show");
    if (entry.show) {
      write_show(w, *entry.show);
    } else {
      // Written as null so that a lookup without a match is remembered after a restart and not
      // repeated until its period is over.
      w.null();
    }
    w.member("checked_ms", entry.checked_ms);
    w.end_object();
  }
  w.end_object();
  return out;
}

// Moves the show behind a shared pointer to const. Without a show the pointer stays null, which is
// what due tests to choose the shorter period.
TvmazeCache::Stored TvmazeCache::stored(Entry entry) {
  Stored s;
  if (entry.show) s.show = std::make_shared<const OnlineShow>(std::move(*entry.show));
  s.checked_ms = entry.checked_ms;
  return s;
}

// Null means either an unknown key or a known one without a match. The pointer is copied under the
// lock, so a later insert under the same key does not disturb the show already handed out.
std::shared_ptr<const OnlineShow> TvmazeCache::show(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return nullptr;
  return it->second.show;
}

std::size_t TvmazeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// An unknown key is due at once. A found show checked exactly 30 days ago is not yet due, one
// millisecond later it is. A check time ahead of now_ms gives a negative age and is not due.
bool TvmazeCache::due(std::string_view key, std::int64_t now_ms) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return true;
  const std::int64_t period = it->second.show ? kShowPeriodMs : kNoShowPeriodMs;
  std::int64_t age = 0;
  // The stored time comes from a file and may be extreme. With a positive now, the difference can
  // overflow only when checked_ms is far below zero, so the entry counts as very old and is due.
  if (__builtin_sub_overflow(now_ms, it->second.checked_ms, &age)) return now_ms > 0;
  return age > period;
}

// Replaces whatever the key held, so a new answer without a match also displaces an earlier show.
void TvmazeCache::insert(std::string key, Entry entry) {
  {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), stored(std::move(entry)));
  }
  // After the store, so a reader that sees the new generation finds the entry.
  generation_.fetch_add(1);
}

// Takes the shared pointer so that the spawned run keeps the cache alive. If a run is already
// going, the requests are dropped and not queued; those still due pass the filter when a caller
// asks again.
void TvmazeCache::look_up(const std::shared_ptr<TvmazeCache>& cache,
                          std::vector<LookupRequest> requests, std::int64_t now_ms) {
  if (!cache) return;
  // Entries of shows absent from `requests` stay: a folder that is unmounted for a while comes
  // back with its facts instead of costing fresh lookups.
  std::erase_if(requests, [&](const LookupRequest& r) { return !cache->due(r.key, now_ms); });
  // Tested before the slot is claimed, so a call with nothing due does not block another one.
  if (requests.empty()) return;
  // exchange sets the flag and returns the old value in one step, so two callers at once cannot
  // both start a run.
  if (cache->running_.exchange(true)) return;
  if (!cache->seams_.runtime) {
    // No coroutine starts here to give the slot back, so it has to be released by hand or later
    // calls would all return early.
    cache->end_run();
    return;
  }
  // From here the slot is given back by the RunClaim inside run_lookups.
  boost::asio::co_spawn(cache->seams_.runtime, run_lookups(std::move(requests), cache, now_ms),
                        boost::asio::detached);
}

// to_json takes and releases the lock before the write starts, so a slow disk does not hold up
// readers. A failed write is only logged: the entries stay in memory, and the next save writes the
// full set again.
void TvmazeCache::save() const {
  if (!seams_.fs) return;
  const std::string text = to_json();
  auto written = seams_.fs->write_atomic(file_, core::as_bytes(text));
  if (!written) KEEL_WARN("tvmaze details not saved");
}

// Looks on disk first, then fetches and stores. A url that does not begin with image_origin, or
// consists of nothing more, gives none before any disk or network access; so does a missing file
// system.
boost::asio::awaitable<std::optional<std::string>> TvmazeCache::image_file(std::string url) const {
  if (!url.starts_with(config_.image_origin) || url.size() == config_.image_origin.size() ||
      !seams_.fs) {
    co_return std::nullopt;
  }
  // Uses the same image_hash as online_path, so the last part of a picture's path is also its file
  // name here.
  const auto path = image_dir_ / image_hash(url);
  auto fs = seams_.fs;
  const std::size_t cap = config_.picture_limit;
  // Captures by value, so the read does not depend on the cache object while it runs elsewhere.
  auto read = [fs, path, cap]() -> std::optional<std::string> {
    auto bytes = fs->read_file(path, cap);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  std::optional<std::string> stored;
  // Disk work goes through the blocking seam when there is one and runs in place otherwise. A
  // failed hand-over counts like a missing file and leads to a fetch.
  if (seams_.blocking) {
    auto reading = core::on_blocking(*seams_.blocking, read);
    auto got = co_await std::move(reading);
    if (got) stored = std::move(*got);
  } else {
    stored = read();
  }
  if (stored) co_return stored;

  const auto client = https_client(config_);
  // The size limit is the one used for the disk read, so a picture small enough to be fetched is
  // also small enough to be read back.
  auto fetching = get_bytes(client, config_, url, config_.picture_limit);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::nullopt;

  // Copies the bytes because `fetched` is still needed for the return value. A failed write is
  // only logged; the caller gets the picture, and a later call fetches it again.
  auto store = [fs, path, dir = image_dir_, bytes = *fetched] {
    if (!fs->create_dir_all(dir) || !fs->write_atomic(path, core::as_bytes(bytes))) {
      KEEL_DEBUG("tvmaze image not cached");
    }
  };
  if (seams_.blocking) {
    auto storing = core::on_blocking(*seams_.blocking, std::move(store));
    co_await std::move(storing);
  } else {
    store();
  }
  co_return std::move(*fetched);
}

}  // namespace keel::server::jellyfin::tvmaze
