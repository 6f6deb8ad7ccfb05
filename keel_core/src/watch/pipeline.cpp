/*
 * Keeps a library in step with its folders: change notifications and timers decide what to look
 * at, blocking file-system work looks, and the results go to the sink as batches of observations.
 * Run carries this out: start_up adopts the configuration, resolves the roots, drops files of
 * removed folders and starts watchers, then loop alternates between due paths, listings and sleep.
 * Its own state is touched on one strand and needs no lock, while Wake and RescanRequest use a
 * mutex because other threads call them. A second loop, on its own strand and timer, measures
 * files that are still settling.
 */
#include "keel/core/watch/pipeline.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "keel/core/ascii.hpp"
#include "keel/core/disc/folder.hpp"
#include "keel/core/log.hpp"
#include "keel/core/rules/ids.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/text.hpp"
#include "keel/core/watch/hub_sink.hpp"

namespace keel::core::watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using library::Observation;

// Disabled folders are left out, so to the rest of the pipeline switching a folder off looks the
// same as deleting it.
WatchConfig WatchConfig::from_settings(const Settings& settings) {
  WatchConfig c;
  for (const LibraryFolder& f : settings.folders) {
    if (f.enabled) c.roots.push_back(f.path);
  }
  c.poll_every = std::chrono::seconds(settings.library.poll_interval_seconds);
  c.full_rescan_every = std::chrono::minutes(settings.library.full_rescan_minutes);
  c.watch_mode = settings.library.watch_mode;
  return c;
}

// A root counts as removed when no root of the new settings names the same path. With /a/ and /b
// enabled before and only /a after, /a/ matches /a through same_path and stays, while /b lands in
// removed_roots, which later lets ghost_check drop its files.
WatchConfig WatchConfig::after_change(const Settings& before, const Settings& after) {
  WatchConfig c = from_settings(after);
  for (const fs::path& old : from_settings(before).roots) {
    const bool kept = std::any_of(c.roots.begin(), c.roots.end(),
                                  [&](const fs::path& root) { return same_path(old, root); });
    if (!kept) c.removed_roots.push_back(old);
  }
  return c;
}

// The request is recorded before the waker runs, so a loop woken by it finds it. Several calls
// before the next take() merge into one rescan.
void RescanRequest::fire() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    // Copied under the lock and called after its release, so the waker does not run with mu_ held
    // and may itself call into this object.
    wake = wake_;
  }
  if (wake) wake();
}

bool RescanRequest::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void RescanRequest::set_waker(std::uint64_t id, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  waker_id_ = id;
  wake_ = std::move(wake);
}

// The id keeps a finished run from removing the waker of a later run that has registered on the
// same request since.
void RescanRequest::clear_waker(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (waker_id_ == id) wake_ = nullptr;
}

// State, status channel and rescan request are created here, and copies of the returned value
// share them. The notifier may be null: start_up then starts no watchers and changes are found by
// polling.
WatchDeps WatchDeps::make(std::shared_ptr<WatchSink> hub, std::shared_ptr<const FileSystemView> fs,
                          std::shared_ptr<const Clock> clock,
                          std::shared_ptr<NotifyBackend> notifier, asio::any_io_executor blocking) {
  WatchDeps d;
  d.hub = std::move(hub);
  d.fs = std::move(fs);
  d.clock = std::move(clock);
  d.state = std::make_shared<WatchState>();
  d.statuses = std::make_shared<FolderStatusSender>(std::vector<FolderStatus>{});
  d.rescan = std::make_shared<RescanRequest>();
  d.notifier = std::move(notifier);
  d.devices = std::make_shared<OsDeviceProbe>();
  d.blocking = std::move(blocking);
  return d;
}

namespace detail {

// The first deadline is one full period after the start. A period below 1 ms is raised to 1, since
// a zero period would be due at each check and keep the loops from sleeping.
Periodic::Periodic(std::int64_t start_ms, std::chrono::milliseconds period)
    : period_(std::max<std::int64_t>(period.count(), 1)) {
  // A sum that does not fit in 64 bits becomes the largest value, a deadline out of practical
  // reach, instead of a wrapped negative one that would be due at once.
  if (__builtin_add_overflow(start_ms, period_, &next_)) {
    next_ = std::numeric_limits<std::int64_t>::max();
  }
}

// The next deadline counts from now, not from the missed one, so a long delay gives one tick and
// no burst. With a start of 1000 and a period of 500 the first deadline is 1500; take(2700)
// returns true and moves it to 3200.
bool Periodic::take(std::int64_t now_ms) {
  if (now_ms < next_) return false;
  if (__builtin_add_overflow(now_ms, period_, &next_)) {
    next_ = std::numeric_limits<std::int64_t>::max();
  }
  return true;
}

}  // namespace detail

namespace {

// Bounds of one pass: more hints than this collapse into one full listing, and at most this
// many due paths are resolved in one blocking step (the rest wait, already due).
constexpr std::size_t kMaxQueuedHints = 100'000;
constexpr std::size_t kMaxResolvePerStep = 10'000;
// Settling files measured in one pass; the others are measured on the next ones.
constexpr std::size_t kMaxSettlePerPass = 10'000;

// The index file of a disc folder, in the letter case the disc has.
std::optional<fs::path> disc_index(const FileSystemView& view, const fs::path& folder) {
  auto find = [&](const fs::path& dir, std::string_view name,
                  FsKind kind) -> std::optional<fs::path> {
    // Going through the entries finds bdmv as well as BDMV, which a lookup by fixed name would
    // miss on a case-sensitive file system. An unreadable folder gives the same answer as a
    // missing entry.
    auto entries = view.read_dir(dir);
    if (!entries) return std::nullopt;
    for (const FsEntry& e : *entries) {
      if (e.kind == kind && ascii::iequals(e.name, name)) return dir / e.name;
    }
    return std::nullopt;
  };
  auto bdmv = find(folder, "BDMV", FsKind::Dir);
  return bdmv ? find(*bdmv, "index.bdmv", FsKind::File) : std::nullopt;
}

// Runs `f` on the blocking pool; nothing (logged) when it threw. What it throws is read and
// let go on the pool thread: an exception object whose last reference goes on one thread while
// another reads it is ordered only inside the uninstrumented C++ runtime.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(const WatchDeps& deps, F f) {
  using R = std::invoke_result_t<F&>;
  // An awaitable does not start before it is awaited, so the referenced deps must still be alive
  // then. Callers keep them in their object or coroutine frame.
  auto op = on_blocking(deps.blocking, std::move(f));
  tl::expected<R, std::string> done = co_await std::move(op);
  if (!done) {
    KEEL_ERROR("a file-system task of the library failed error={}", done.error());
    co_return std::nullopt;
  }
  co_return std::optional<R>(std::move(*done));
}

asio::awaitable<void> hand_over(const WatchDeps& deps, std::vector<Observation> batch) {
  if (batch.empty()) co_return;
  auto fn = [hub = deps.hub, batch = std::move(batch)]() mutable -> Result<void> {
    return hub->apply_batch(std::move(batch));
  };
  auto op = blocking(deps, std::move(fn));
  auto applied = co_await std::move(op);
  if (applied && !*applied) {
    KEEL_WARN("the library did not take a listing error={}", applied->error().text());
  }
}

std::string roots_text(const std::vector<fs::path>& roots) {
  std::string out;
  for (const auto& r : roots) {
    if (!out.empty()) out += ", ";
    out += r.string();
  }
  return out;
}

// Wakes the pipeline's wait from any thread: hints, rescan requests and the stop signal.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  explicit Wake(const asio::any_io_executor& strand) : timer_(strand) {}

  void push(Hint h) {
    {
      std::lock_guard lock(mu_);
      if (hints_.size() >= kMaxQueuedHints) {
        overflowed_ = true;
      } else {
        hints_.push_back(std::move(h));
      }
    }
    poke();
  }
  // The timer is touched on its strand only, and only while someone still holds the wake.
  void poke() {
    // Posting also closes a gap: the loop does not suspend between its last check and its wait, so
    // a poke sent in that moment runs on the strand once the wait is pending, and cancels it.
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }
  std::deque<Hint> take(bool& overflowed) {
    std::lock_guard lock(mu_);
    overflowed = std::exchange(overflowed_, false);
    return std::exchange(hints_, {});
  }
  bool has_hints() {
    std::lock_guard lock(mu_);
    return !hints_.empty() || overflowed_;
  }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::steady_timer timer_;
  std::mutex mu_;
  std::deque<Hint> hints_;
  bool overflowed_ = false;
};

std::atomic<std::uint64_t> next_run_id{1};

// One run of the watch pipeline. Await start_up once and then loop, both on the strand the wake
// was made with, and keep the object alive until loop has returned.
class Run {
 public:
  Run(WatchConfig config, WatchDeps deps, StopSignal stop, std::shared_ptr<Wake> wake)
      : deps_(std::move(deps)),
        stop_(std::move(stop)),
        wake_(std::move(wake)),
        core_(std::move(config), deps_.state) {
    controls_.stop = [stop = stop_] { return stop.is_stopped(); };
    controls_.devices = deps_.devices.get();
  }

  asio::awaitable<void> start_up() {
    auto adopted = core_.adopt_config();
    deps_.statuses->send(std::move(adopted.statuses));
    auto adopt = hand_over(deps_, std::move(adopted.observations));
    co_await std::move(adopt);

    auto fn = [fs = deps_.fs, roots = core_.config.roots] {
      return Core::resolve_roots_blocking(*fs, roots);
    };
    auto op = blocking(deps_, std::move(fn));
    auto roots = co_await std::move(op);
    if (roots) core_.roots = std::move(*roots);

    auto ghosts = ghost_check();
    co_await std::move(ghosts);
    // Watchers start before loop does its first listing, so a change made during that listing
    // waits in the queue as a hint. In another mode, or without a notifier, polling alone finds
    // changes.
    if (core_.config.watch_mode == WatchMode::Auto && deps_.notifier) {
      auto watchers = start_watchers();
      co_await std::move(watchers);
    }
  }

  asio::awaitable<void> loop() {
    // Taken before the first listing: when that listing lasts longer than poll_every, the next
    // poll is due right after it.
    const std::int64_t start = mono();
    detail::Periodic poll(start, core_.config.poll_every);
    detail::Periodic full(start, core_.config.full_rescan_every);
    detail::Periodic retry(start, core_.config.retry_every);
    auto first = listing(false);
    co_await std::move(first);

    while (!stop_.is_stopped()) {
      take_hints();
      const std::int64_t now = mono();

      // next_due gives the remaining wait in milliseconds, zero for a path that is ready. Paths
      // left over by the step limit are still due, so the sleep below is skipped and the next turn
      // takes them.
      if (auto due = core_.debounce.next_due(now); due && *due == 0) {
        auto step = resolve(core_.debounce.take_due(now, kMaxResolvePerStep));
        co_await std::move(step);
      }
      const bool poll_tick = poll.take(now);
      // The single | evaluates all three operands, so each source is consumed even when an earlier
      // one is true. With || a leftover request would cause a second full listing right after this
      // one.
      const bool report_all =
          full.take(now) | deps_.rescan->take() | std::exchange(core_.rescan_due, false);
      if (report_all || poll_tick) {
        auto step = listing(report_all);
        co_await std::move(step);
      }
      if (!core_.unresolved.empty() && retry.take(mono())) {
        auto step = retry_roots();
        co_await std::move(step);
      }
      // Hints seen while busy may ask for a rescan; it runs right away.
      take_hints();
      if (std::exchange(core_.rescan_due, false)) {
        auto step = listing(true);
        co_await std::move(step);
      }

      if (!core_.reachable_again.empty()) {
        KEEL_INFO("library folders are reachable again roots={}",
                  roots_text(std::exchange(core_.reachable_again, {})));
      }
      if (stop_.is_stopped()) break;

      // Sleep until the earliest deadline unless something is waiting already.
      const std::int64_t later = mono();
      // At time 5000, with a poll due at 9000, a full rescan at 60000 and a path due in 300 ms,
      // the deadline is 5300 and the sleep lasts 300 ms.
      std::int64_t deadline = std::min(poll.next_ms(), full.next_ms());
      if (!core_.unresolved.empty()) deadline = std::min(deadline, retry.next_ms());
      if (auto due = core_.debounce.next_due(later)) {
        deadline = std::min(deadline, later + *due);
      }
      if (deadline <= later || wake_->has_hints() || stop_.is_stopped()) continue;
      // A request that came in since the take above may have poked the timer while nothing waited
      // on it. It is picked up here and carried into the next turn as rescan_due.
      if (deps_.rescan->take()) {
        core_.rescan_due = true;
        continue;
      }
      wake_->timer().expires_after(std::chrono::milliseconds(deadline - later));
      // as_tuple makes a cancelled wait a plain result instead of an exception. An early wake-up
      // and a passed deadline are treated alike: the next turn looks at everything again.
      co_await wake_->timer().async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Dropping the watchers ends their notifications before the run returns.
    watchers_.clear();
  }

 private:
  std::int64_t mono() const { return deps_.clock->monotonic_ms(); }

  void take_hints() {
    bool overflowed = false;
    std::deque<Hint> hints = wake_->take(overflowed);
    if (overflowed) core_.rescan_due = true;
    const std::int64_t now = mono();
    for (Hint& h : hints) {
      if (h.kind == HintKind::Rescan) {
        core_.rescan_due = true;
      } else if (!core_.debounce.note(h.path, now)) {
        // More paths than can wait: one full listing finds all of them.
        core_.debounce.clear();
        core_.rescan_due = true;
      }
    }
  }

  // Files outside every root go only when the folder above them was taken out of the
  // settings while the program ran. A folder list that no user chose (the defaults that stand
  // in for a damaged settings file) must not cost the catalogue and the positions of the
  // folders it lacks.
  asio::awaitable<void> ghost_check() {
    if (core_.config.removed_roots.empty()) co_return;
    auto fn = [fs = deps_.fs, hub = deps_.hub, roots = core_.config.roots,
               removed = core_.config.removed_roots]() -> std::optional<std::vector<Observation>> {
      std::vector<std::string> keys;
      for (const auto& root : roots) {
        auto r = resolve_root(*fs, root);
        // An unreachable root (a drive not mounted): its files must stay.
        if (!r) return std::nullopt;
        keys.push_back(std::move(r->folder_key));
      }
      std::vector<std::string> removed_keys;
      for (const auto& root : removed) {
        // Both keys are collected, the resolved one and the one the written path gives, as they
        // differ when the path contains a link. Duplicates do no harm, since one match is enough
        // below.
        if (auto r = resolve_root(*fs, root)) removed_keys.push_back(std::move(r->folder_key));
        // A folder removed while it could not be reached: the key its path names.
        if (!root.is_absolute() || !text::is_valid_utf8(root.native())) continue;
        if (auto key = rules::ids::canonical_folder(root.lexically_normal().native())) {
          removed_keys.push_back(std::move(*key));
        }
      }
      std::vector<FileKey> below_removed;
      for (auto& key : hub->tracked_files()) {
        const bool below =
            std::any_of(removed_keys.begin(), removed_keys.end(),
                        [&](const std::string& k) { return key_at_or_below(key.dir, k); });
        if (below) below_removed.push_back(std::move(key));
      }
      return Core::ghosts(below_removed, keys);
    };
    auto op = blocking(deps_, std::move(fn));
    auto ghosts = co_await std::move(op);
    // The outer optional is empty when the task threw, the inner one when, for instance, a
    // configured root could not be resolved. Either way nothing is removed.
    if (ghosts && *ghosts) {
      auto step = hand_over(deps_, std::move(**ghosts));
      co_await std::move(step);
    }
  }

  asio::awaitable<void> start_watchers() {
    for (const auto& root : core_.config.roots) {
      // The notifier keeps this callback and may call it late, so it holds the wake weakly and
      // does nothing once the wake is gone.
      std::weak_ptr<Wake> weak = wake_;
      auto fn = [notifier = deps_.notifier, root, weak] {
        return notifier->start(root, [weak](Hint h) {
          if (auto w = weak.lock()) w->push(std::move(h));
        });
      };
      auto op = blocking(deps_, std::move(fn));
      auto started = co_await std::move(op);
      if (!started) continue;
      if (!*started) {
        KEEL_WARN("no change notifications for this folder; polling only root={} error={}",
                  root.string(), notify_error_text(started->error()));
        continue;
      }
      // A later watcher for the same root replaces the earlier one.
      watchers_.insert_or_assign(path_key(root), std::move(**started));
    }
  }

  asio::awaitable<void> listing(bool report_all) {
    ListingPlan plan = core_.plan_listing(report_all);
    if (plan.new_roots.empty() && plan.known_roots.empty()) co_return;
    // The task works on a copy of the plan, because absorb_listing needs the same plan afterwards
    // to interpret the result.
    auto fn = [fs = deps_.fs, plan, controls = controls_] {
      return list_blocking(*fs, plan, controls);
    };
    auto op = blocking(deps_, std::move(fn));
    auto result = co_await std::move(op);
    // A stopped listing is incomplete; nothing of it is believed.
    if (!result || result->stopped()) co_return;
    auto out = core_.absorb_listing(std::move(*result), plan, deps_.clock->now_ms());
    deps_.statuses->send(std::move(out.statuses));
    auto step = hand_over(deps_, std::move(out.observations));
    co_await std::move(step);
    if (deps_.after_listing) {
      // The hook runs on the pool once the batch has been handed over, also when the batch was
      // empty or refused. It returns true because blocking() wraps the result in an optional,
      // which cannot hold void.
      auto after = blocking(deps_, [hook = deps_.after_listing] {
        hook();
        return true;
      });
      co_await std::move(after);
    }
  }

  asio::awaitable<void> resolve(std::vector<fs::path> paths) {
    if (paths.empty()) co_return;
    auto fn = [fs = deps_.fs, roots = core_.roots, paths = std::move(paths), controls = controls_] {
      return resolve_blocking(*fs, roots, paths, controls);
    };
    auto op = blocking(deps_, std::move(fn));
    auto resolved = co_await std::move(op);
    if (!resolved) co_return;
    auto step = hand_over(deps_, core_.absorb_resolved(std::move(*resolved)));
    co_await std::move(step);
  }

  asio::awaitable<void> retry_roots() {
    auto fn = [fs = deps_.fs, roots = core_.unresolved] {
      return std::any_of(roots.begin(), roots.end(),
                         [&](const fs::path& r) { return resolve_root(*fs, r).has_value(); });
    };
    auto op = blocking(deps_, std::move(fn));
    auto any = co_await std::move(op);
    if (any && *any) {
      auto step = listing(false);
      co_await std::move(step);
    }
  }

  WatchDeps deps_;
  StopSignal stop_;
  std::shared_ptr<Wake> wake_;
  Core core_;
  ScanControls controls_;
  std::map<std::string, std::unique_ptr<NotifyWatcher>> watchers_;
};

asio::awaitable<Result<void>> run_on_strand(WatchConfig config, WatchDeps deps, StopSignal stop) {
  auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(strand);
  const std::uint64_t id = next_run_id.fetch_add(1);
  // This waker and the stop handler below hold the wake weakly, so either may fire after the run
  // has ended without keeping its timer alive.
  deps.rescan->set_waker(id, [weak = std::weak_ptr<Wake>(wake)] {
    if (auto w = weak.lock()) w->poke();
  });
  stop.async_wait(strand, [weak = std::weak_ptr<Wake>(wake)](boost::system::error_code) {
    if (auto w = weak.lock()) w->poke();
  });
  struct Unregister {
    RescanRequest& rescan;
    std::uint64_t id;
    ~Unregister() { rescan.clear_waker(id); }
  } unregister{*deps.rescan, id};

  Run run(std::move(config), std::move(deps), stop, wake);
  auto up = run.start_up();
  co_await std::move(up);
  auto loop = run.loop();
  co_await std::move(loop);
  co_return Result<void>{};
}

}  // namespace

// A candidate is measured, reported with an empty stat, or left out when its state could not be
// told. An empty stat covers both a file that is gone and a path that now names something other
// than a file.
std::vector<Observation> settle_inputs(const FileSystemView& fs,
                                       const std::vector<SettleCandidate>& candidates) {
  std::vector<Observation> out;
  for (const SettleCandidate& c : candidates) {
    const bool disc_folder = disc::is_folder_name(std::filesystem::path(c.key.name.view()));
    auto meta = disc_folder ? disc::stat(fs, c.path) : fs.metadata(c.path);
    library::SettleChecked check;
    check.key = c.key;
    if (meta) {
      if (meta->kind == FsKind::File) {
        check.stat = library::SettleChecked::Stat{meta->size, meta->mtime_ms};
        if (c.needs_open_test) {
          // The open test needs a file, so for a disc folder its index file stands for the whole
          // disc. Without an index the disc counts as not released.
          std::optional<fs::path> target = c.path;
          if (disc_folder) target = disc_index(fs, c.path);
          check.released = target && fs.settle_open_test(*target).has_value();
        }
      }
    } else if (meta.error().kind() == IoErrorKind::NotFound) {
      // Gone while its folder is still there; an unreachable folder (a drive or share that
      // went away) tells nothing, and the file stays a candidate.
      if (!c.path.has_parent_path() || c.path.parent_path() == c.path ||
          !fs.metadata(c.path.parent_path())) {
        continue;
      }
    } else {
      continue;
    }
    out.emplace_back(std::move(check));
  }
  return out;
}

asio::awaitable<Result<void>> run_watch_pipeline(WatchConfig config, WatchDeps deps,
                                                 StopSignal stop) {
  auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  auto run = run_on_strand(std::move(config), std::move(deps), std::move(stop));
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

asio::awaitable<void> run_settle_loop(std::chrono::milliseconds period, WatchDeps deps,
                                      StopSignal stop) {
  auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame. Captures would live in the lambda object instead, and the coroutine would depend on
  // that object staying alive.
  auto body = [](std::chrono::milliseconds period, WatchDeps deps,
                 StopSignal stop) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(ex);
    stop.async_wait(wake->timer().get_executor(),
                    [weak = std::weak_ptr<Wake>(wake)](boost::system::error_code) {
                      if (auto w = weak.lock()) w->poke();
                    });
    detail::Periodic tick(deps.clock->monotonic_ms(), period);
    while (!stop.is_stopped()) {
      const std::int64_t now = deps.clock->monotonic_ms();
      if (tick.take(now)) {
        auto ask = [hub = deps.hub] { return hub->settle_candidates(); };
        auto asking = blocking(deps, std::move(ask));
        auto candidates = co_await std::move(asking);
        if (candidates && !candidates->empty()) {
          if (candidates->size() > kMaxSettlePerPass) candidates->resize(kMaxSettlePerPass);
          auto measure = [fs = deps.fs, c = std::move(*candidates)] {
            return settle_inputs(*fs, c);
          };
          auto measuring = blocking(deps, std::move(measure));
          auto checked = co_await std::move(measuring);
          if (checked) {
            auto step = hand_over(deps, std::move(*checked));
            co_await std::move(step);
          }
        }
        // The pass took time, so the stop signal and the clock are read again before sleeping. A
        // pass longer than the period is followed at once by the next one.
        continue;
      }
      wake->timer().expires_after(std::chrono::milliseconds(tick.next_ms() - now));
      co_await wake->timer().async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  auto run = body(period, std::move(deps), std::move(stop));
  co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace keel::core::watch

namespace keel::core::watch {

HubWatchSink::HubWatchSink(std::shared_ptr<library::LibraryHub> hub) : hub_(std::move(hub)) {}

Result<void> HubWatchSink::apply_batch(std::vector<library::Observation> batch) {
  auto applied = hub_->forget_files(std::move(batch));
  if (!applied) return tl::unexpected(applied.error());
  return {};
}

std::vector<FileKey> HubWatchSink::tracked_files() { return hub_->tracked_files(); }

std::vector<SettleCandidate> HubWatchSink::settle_candidates() { return hub_->settle_candidates(); }

}  // namespace keel::core::watch
