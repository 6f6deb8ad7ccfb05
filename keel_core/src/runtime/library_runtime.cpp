/*
 * Runs the background work around a library hub: a save loop for each state file, the settle loop,
 * a mirror of folder states, a periodic heap return and a folder watcher that can be replaced.
 * Each task is a coroutine on its own strand, while saves and hub changes go to the blocking
 * executor. One stop signal ends the lasting loops, and the watcher has its own so that it can be
 * restarted alone. A settings change swaps the watcher first and the hub's configuration second.
 * Flushing stops everything, waits for it, and then writes what is still unsaved.
 */
#include "keel/core/runtime/library_runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <variant>

#include "keel/core/controller/effects.hpp"
#include "keel/core/events/bus_event.hpp"
#include "keel/core/instance/process_start.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/on_blocking.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/core/watch/hub_sink.hpp"
#include "keel/core/watch/pipeline.hpp"

namespace keel::core::runtime {

namespace asio = boost::asio;
using library::LibraryHub;

namespace {

// A spawned task: `ended` is raised when it has finished, however it finished.
struct Task {
  // The completion handler raises its own copy while others wait on theirs, so copies of the
  // signal must share one state.
  StopSignal ended;
};

// co_spawn keeps the callable, and with it the captures, while the coroutine runs. An exception is
// logged here and goes no further; whoever waits on the task only learns that it ended. `what` is
// copied because the view may be gone by then.
Task spawn(const asio::any_io_executor& ex, std::function<asio::awaitable<void>()> body,
           std::string_view what) {
  Task t;
  asio::co_spawn(ex, std::move(body),
                 [ended = t.ended, what = std::string(what)](const std::exception_ptr& e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       KEEL_ERROR("a task of the library failed task={} error={}", what, x.what());
                     } catch (...) {
                       KEEL_ERROR("a task of the library failed task={}", what);
                     }
                   }
                   // Reached on success and failure alike; without it a flush would wait forever
                   // for a task that threw.
                   ended.stop();
                 });
  return t;
}

std::string_view file_name(StateFile f) {
  return f == StateFile::LibraryFile ? "library.json" : "user.json";
}

std::uint64_t counter(const library::Generations& g, StateFile f) {
  return f == StateFile::LibraryFile ? g.files_generation : g.user_generation;
}

// Waits on a real timer until `clock` reaches the moment; a clock that lags real time is
// looked at again after each wait.
class ClockPause final : public PauseTimer {
 public:
  explicit ClockPause(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<void> sleep_until(std::int64_t monotonic_ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::int64_t now = clock_->monotonic_ms(); now < monotonic_ms;
         now = clock_->monotonic_ms()) {
      // With the clock at 1000 and the moment at 1500 this waits 500 ms; if the clock then shows
      // 1400, it waits another 100.
      timer.expires_after(std::chrono::milliseconds(monotonic_ms - now));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<const Clock> clock_;
};

// Sleeps until the clock reaches `due`; false when `stop` was raised first.
asio::awaitable<bool> pause_until(PauseTimer& pause, std::int64_t due, StopSignal stop) {
  auto race = core::first_of(pause.sleep_until(due), stop.wait());
  auto won = co_await std::move(race);
  // Index 0 is the sleep. The signal is looked at again because it may have been raised just as
  // the sleep ended.
  co_return won.index() == 0 && !stop.is_stopped();
}

// Waits for `ended` at most `limit`; false when the time ran out.
asio::awaitable<bool> wait_ended(StopSignal ended, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = core::first_of(ended.wait(), timer.async_wait(asio::use_awaitable));
  auto won = co_await std::move(race);
  co_return won.index() == 0;
}

// Starts from the current configuration, so fields that no setting controls keep their values and
// an unchanged result compares equal. The cast comes before the multiplication, so the
// milliseconds are computed in 64 bits.
library::LibraryConfig config_from(library::LibraryConfig current, const Settings& s) {
  current.hide_short_clips_under_sec = s.library.hide_short_clips_under_sec;
  current.strip_site_prefix = s.library.strip_site_prefix;
  current.settle_ms = static_cast<std::int64_t>(s.library.settle_seconds) * 1000;
  current.transcode_audio = s.serving.transcode_audio;
  current.patched_serving = s.serving.patched_serving;
  current.thumbnails = s.jobs.thumbnails;
  current.detect_vr_content = s.jobs.detect_vr_content;
  return current;
}

}  // namespace

// State shared by the loops. They hold it through a shared_ptr, so it outlives the LibraryRuntime
// object until the last of them returns.
struct LibraryRuntime::Inner : std::enable_shared_from_this<Inner> {
  asio::any_io_executor runtime;
  LibraryParts parts;
  watch::WatchDeps deps;
  // Ends the loops in `tasks`, but not the watch pipeline, which is stopped through the signal
  // stored beside it.
  StopSignal stop;

  mutable std::mutex status_mu;  // read-modify-write of the status value
  WatchSender<LibraryStatus> status{LibraryStatus{}};

  std::mutex errors_mu;
  // The current save error of each file, indexed by StateFile; empty when there is none.
  std::array<std::optional<std::string>, 2> errors;

  // The generation last written for each file, indexed by StateFile. start_with puts the files
  // generation at 0 and the user generation at 1, so the enum values must keep that order.
  std::array<std::atomic<std::uint64_t>, 2> saved{};

  // Guards `tasks`, `pipeline` and `shut_down`. It is released before each co_await, since a
  // suspended coroutine may resume on another thread.
  std::mutex tasks_mu;
  std::vector<Task> tasks;
  std::optional<std::pair<StopSignal, Task>> pipeline;
  bool shut_down = false;

  // The task gets copies of the configuration, the dependencies and its stop signal, so it does
  // not touch Inner. Whoever takes the returned pair has to stop it.
  std::pair<StopSignal, Task> spawn_pipeline(const watch::WatchConfig& config) {
    StopSignal run_stop;
    Task task = spawn(
        asio::make_strand(runtime),
        [config, deps = deps, run_stop]() -> asio::awaitable<void> {
          auto result = co_await watch::run_watch_pipeline(config, deps, run_stop);
          if (!result) KEEL_ERROR("the folder watcher stopped error={}", result.error().text());
        },
        "watch pipeline");
    return {run_stop, task};
  }

  // Replaces the watcher in three steps: take the old one out under the lock, stop it and wait
  // without the lock, then store the new one under the lock. A flush can run during the wait,
  // which is why `shut_down` is checked at both ends.
  asio::awaitable<Result<void>> restart_pipeline(watch::WatchConfig config) {
    std::optional<std::pair<StopSignal, Task>> old;
    {
      std::lock_guard lock(tasks_mu);
      if (shut_down) {
        co_return tl::unexpected(
            Error::settings_apply("library", "the library has been shut down"));
      }
      old = std::move(pipeline);
      pipeline.reset();
    }
    if (old) {
      old->first.stop();
      // A watcher that takes longer than this is only logged; the new one starts regardless.
      if (!co_await wait_ended(old->second.ended, std::chrono::seconds(10))) {
        KEEL_WARN("the previous folder watcher did not stop in time");
      }
    }
    auto fresh = spawn_pipeline(config);
    std::lock_guard lock(tasks_mu);
    if (shut_down) {
      // The new watcher was not stored yet, so nothing else could stop it.
      fresh.first.stop();
      co_return tl::unexpected(Error::settings_apply("library", "the library has been shut down"));
    }
    // Another restart may have stored its watcher during the wait. That one is stopped, and the
    // last to arrive stays.
    if (pipeline) pipeline->first.stop();
    pipeline = std::move(fresh);
    co_return Result<void>{};
  }

  // Applies a change in two steps, the watcher and then the hub's configuration. If the first
  // fails, the second is not tried; if the second fails, the watcher is started again from the old
  // settings.
  asio::awaitable<Result<void>> apply_settings(const Settings& old_s, const Settings& new_s) {
    const bool rewatch = settings::effects::diff(old_s, new_s).rewatch_folders;
    if (rewatch) {
      auto restarted = co_await restart_pipeline(watch::WatchConfig::after_change(old_s, new_s));
      if (!restarted) co_return restarted;
    }
    auto hub = parts.hub;
    const library::LibraryConfig current = hub->config();
    const library::LibraryConfig next = config_from(current, new_s);
    // Nothing to tell the hub; a watcher restarted above stays in place.
    if (next == current) co_return Result<void>{};
    auto change = [hub, next]() -> asio::awaitable<Result<library::Applied>> {
      co_return hub->apply(library::Observation{library::ConfigChanged{next}});
    };
    auto op =
        asio::co_spawn(parts.blocking, std::move(change), asio::as_tuple(asio::use_awaitable));
    // as_tuple delivers an exception as a value. That matters for going back below, because
    // co_await is not allowed inside a catch handler.
    auto [failure, applied] = co_await std::move(op);
    std::string reason;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
        reason = "the library task failed";
      }
    } else if (!applied) {
      reason = applied.error().text();
    } else {
      co_return Result<void>{};
    }
    if (rewatch) {
      // Nothing was taken out by going back.
      auto back = co_await restart_pipeline(watch::WatchConfig::from_settings(old_s));
      if (!back) {
        KEEL_ERROR("could not restore the folder watcher error={}", back.error().text());
      }
    }
    co_return tl::unexpected(Error::settings_apply("library", reason));
  }

  // Records a file's error, or clears it when `text` is empty, and publishes the result in the
  // status.
  void set_error(StateFile file, std::optional<std::string> text) {
    const auto i = static_cast<std::size_t>(file);
    std::optional<std::string> combined;
    {
      std::lock_guard lock(errors_mu);
      // A save that keeps failing with the same text warns and notifies once, not on each attempt.
      if (errors[i] == text) return;
      errors[i] = text;
      // The error at index 0 is shown first. Once it clears, one still standing at index 1 takes
      // its place.
      combined = errors[0] ? errors[0] : errors[1];
    }
    if (text) {
      KEEL_WARN("{}", *text);
      if (parts.events) {
        parts.events->emit(BusEvent{BusEvent::Notice{
            *text +
            ". Until it can be saved again, what the app learned since the last save is "
            "lost if it stops."}});
      }
    }
    // Held from get to send, so a folder update by the mirror in between is not overwritten.
    std::lock_guard lock(status_mu);
    LibraryStatus s = status.get();
    s.save_error = std::move(combined);
    status.send(std::move(s));
  }

  // One write of one file; true when written or nothing new was there.
  asio::awaitable<bool> write(StateFile file) {
    const auto i = static_cast<std::size_t>(file);
    const std::uint64_t since = saved[i].load();
    auto hub = parts.hub;
    auto fs = parts.fs;
    using Outcome = Result<std::optional<std::uint64_t>>;
    // Everything is captured by value, so the work on the blocking executor does not depend on
    // Inner.
    auto save = [hub, fs, library_store = parts.library_store, user_store = parts.user_store, file,
                 since]() -> asio::awaitable<Outcome> {
      if (file == StateFile::LibraryFile) {
        auto record = hub->persisted_since(since);
        if (!record) co_return std::optional<std::uint64_t>{};
        auto done = library_store.save(*fs, record->second);
        // Copied first because the record is dropped before the result is returned; dropping it
        // lets the call below give its memory back.
        const std::uint64_t generation = record->first;
        record.reset();
        // The copy and its text were a library's worth, freed at once.
        release_free_memory();
        if (!done) co_return tl::unexpected(std::move(done.error()));
        co_return std::optional<std::uint64_t>(generation);
      }
      auto record = hub->user_state_since(since);
      if (!record) co_return std::optional<std::uint64_t>{};
      auto done = user_store.save(*fs, record->second);
      if (!done) co_return tl::unexpected(std::move(done.error()));
      co_return std::optional<std::uint64_t>(record->first);
    };
    auto op = asio::co_spawn(parts.blocking, std::move(save), asio::as_tuple(asio::use_awaitable));
    auto [failure, outcome] = co_await std::move(op);
    if (failure) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      // A thrown exception is logged and leaves the status as it was; a returned error goes
      // through set_error.
      KEEL_ERROR("writing {} panicked error={}", file_name(file), what);
      co_return false;
    }
    if (!outcome) {
      set_error(file,
                std::string(file_name(file)) + " could not be written: " + outcome.error().text());
      co_return false;
    }
    if (*outcome) {
      // Stored only after a successful write. A failed one leaves the number behind the hub's, so
      // the loop tries again and a flush still sees the data as unsaved.
      saved[i].store(**outcome);
      set_error(file, std::nullopt);
    }
    co_return true;
  }

  // Writes one file whenever the hub's generation differs from the saved one, waiting at least
  // `period` after the end of the previous write. `self` is passed by value so that the coroutine
  // keeps Inner alive.
  static asio::awaitable<void> write_loop(std::shared_ptr<Inner> self, StateFile file,
                                          std::chrono::milliseconds period) {
    auto generations = self->parts.hub->subscribe_generations();
    const auto i = static_cast<std::size_t>(file);
    std::optional<std::int64_t> last_end;
    for (;;) {
      if (self->stop.is_stopped()) co_return;
      // Marks the value as seen, so changed() below waits for a newer one; a change arriving after
      // this line still wakes the loop.
      const std::uint64_t now = counter(generations.get_and_update(), file);
      if (now == self->saved[i].load()) {
        auto race = core::first_of(generations.changed(), self->stop.wait());
        auto woke = co_await std::move(race);
        if (woke.index() == 1 || !std::get<0>(woke)) co_return;
        continue;
      }
      // The first write goes out at once. With a period of 5000 and a write that ended at 20000, a
      // change at 21000 waits until 25000, and changes made meanwhile go into the same write.
      if (last_end) {
        const std::int64_t due = *last_end + period.count();
        if (self->parts.clock->monotonic_ms() < due &&
            !co_await pause_until(*self->parts.pause, due, self->stop)) {
          co_return;
        }
      }
      co_await self->write(file);
      // Set after a failed write too, so retries are spaced by the period instead of following
      // each other at once.
      last_end = self->parts.clock->monotonic_ms();
    }
  }

  // glibc keeps freed heap resident until it is trimmed, and the library's work frees a
  // library's worth at a time in places no single step owns (a rebuild's old records, a
  // listing of every file, job results): without this a 100,000-title server stayed tens of
  // megabytes larger after settling. A trim is a few milliseconds, so a fixed period is cheap.
  static asio::awaitable<void> heap_loop(std::shared_ptr<Inner> self) {
    // At least 1 ms, so a zero or negative period does not make the due time already past on every
    // round.
    const auto period = std::max<std::int64_t>(self->parts.heap_return_period.count(), 1);
    for (;;) {
      const std::int64_t due = self->parts.clock->monotonic_ms() + period;
      if (!co_await pause_until(*self->parts.pause, due, self->stop)) co_return;
      auto returned = on_blocking(self->parts.blocking, self->parts.return_heap);
      auto done = co_await std::move(returned);
      if (!done) KEEL_WARN("returning freed memory failed error={}", done.error());
    }
  }

  // Copies the watcher's folder states into the published status until stopped.
  static asio::awaitable<void> mirror(std::shared_ptr<Inner> self) {
    auto folders = self->deps.statuses->subscribe();
    for (;;) {
      auto race = core::first_of(folders.changed(), self->stop.wait());
      auto woke = co_await std::move(race);
      if (woke.index() == 1 || !std::get<0>(woke)) co_return;
      // Taken after the wait and released at the end of the round. Only `folders` is replaced, so
      // a save error set meanwhile survives.
      std::lock_guard lock(self->status_mu);
      LibraryStatus s = self->status.get();
      s.folders = folders.get();
      self->status.send(std::move(s));
    }
  }
};

// Fills Inner completely before the first spawn, because the tasks may start on other threads
// right away.
Result<std::shared_ptr<LibraryRuntime>> LibraryRuntime::start_with(
    LibraryParts parts, const Settings& settings, asio::any_io_executor runtime,
    std::chrono::milliseconds library_period, std::chrono::milliseconds user_period) {
  const watch::WatchConfig config = watch::WatchConfig::from_settings(settings);
  auto inner = std::make_shared<Inner>();
  inner->runtime = runtime;
  inner->deps = watch::WatchDeps::make(std::make_shared<watch::HubWatchSink>(parts.hub), parts.fs,
                                       parts.clock, parts.notifier, parts.blocking);
  LibraryStatus first;
  // Each configured root shows as scanning until the mirror brings a newer state.
  for (const auto& root : config.roots) {
    first.folders.push_back(
        watch::FolderStatus{std::nullopt, root, watch::FolderState::Scanning, std::string(), 0});
  }
  inner->status.send(std::move(first));
  // What the hub holds now counts as saved, and only later changes are written. The hub must
  // therefore be loaded before this call.
  const library::Generations g = parts.hub->generations();
  inner->saved[0].store(g.files_generation);
  inner->saved[1].store(g.user_generation);
  if (!parts.pause) parts.pause = std::make_shared<ClockPause>(parts.clock);
  if (!parts.return_heap) parts.return_heap = release_free_memory;
  // `parts` is moved from here, so the dependencies, the generations and the default pause are all
  // set up above.
  inner->parts = std::move(parts);
  // Every poll lists the whole library: without this its blocks stay resident until the next
  // period's return.
  inner->deps.after_listing = inner->parts.return_heap;

  std::vector<Task> tasks;
  tasks.push_back(spawn(
      asio::make_strand(runtime),
      [inner, library_period] {
        return Inner::write_loop(inner, StateFile::LibraryFile, library_period);
      },
      "library.json writer"));
  tasks.push_back(spawn(
      asio::make_strand(runtime),
      [inner, user_period] { return Inner::write_loop(inner, StateFile::UserFile, user_period); },
      "user.json writer"));
  // The settle loop copies the dependencies here and the pipeline copies them further down, so
  // `after_listing` has to be set before both.
  tasks.push_back(spawn(
      asio::make_strand(runtime),
      [period = config.settle_every, deps = inner->deps, stop = inner->stop] {
        return watch::run_settle_loop(period, deps, stop);
      },
      "settle loop"));
  tasks.push_back(spawn(
      asio::make_strand(runtime), [inner] { return Inner::mirror(inner); }, "status mirror"));
  tasks.push_back(spawn(
      asio::make_strand(runtime), [inner] { return Inner::heap_loop(inner); }, "heap return"));
  auto pipeline = inner->spawn_pipeline(config);
  {
    std::lock_guard lock(inner->tasks_mu);
    inner->tasks = std::move(tasks);
    inner->pipeline = std::move(pipeline);
  }
  return std::make_shared<LibraryRuntime>(std::move(inner));
}

// Only signals; it neither waits nor saves. The tasks hold what they need and end by themselves,
// so changes not yet written are kept only if a flush finished first.
LibraryRuntime::~LibraryRuntime() {
  inner_->stop.stop();
  std::lock_guard lock(inner_->tasks_mu);
  if (inner_->pipeline) inner_->pipeline->first.stop();
  inner_->pipeline.reset();
}

asio::awaitable<Result<void>> LibraryRuntime::apply(const Settings& old_settings,
                                                    const Settings& new_settings) {
  // Keeps Inner alive across the awaits even if this object goes away. The settings are references
  // and must outlive the awaited work.
  auto inner = inner_;
  co_return co_await inner->apply_settings(old_settings, new_settings);
}

// Must be awaited for the final writes to happen. A second call finds no tasks left and just
// writes what is still unsaved.
asio::awaitable<bool> LibraryRuntime::flush() {
  // Stopping happens here, at the call; only the waiting and writing is the returned work.
  std::vector<Task> tasks;
  std::optional<std::pair<StopSignal, Task>> pipeline;
  {
    std::lock_guard lock(inner_->tasks_mu);
    // Set under the same lock that takes the pipeline, so a restart in progress sees it and stops
    // the watcher it has just started.
    inner_->shut_down = true;
    tasks = std::move(inner_->tasks);
    inner_->tasks.clear();
    pipeline = std::move(inner_->pipeline);
    inner_->pipeline.reset();
  }
  inner_->stop.stop();
  if (pipeline) pipeline->first.stop();
  // State is passed as parameters, which the coroutine frame keeps. Captures would die with the
  // temporary lambda at the end of this statement.
  return [](std::shared_ptr<Inner> inner, std::vector<Task> tasks,
            std::optional<std::pair<StopSignal, Task>> pipeline) -> asio::awaitable<bool> {
    // The watcher and the loops end first, so a loop's write cannot overlap the final one for the
    // same file.
    if (pipeline) co_await pipeline->second.ended.wait();
    for (const Task& t : tasks) co_await t.ended.wait();
    // user.json first: a time limit that cuts the flush short never costs the positions.
    const bool user = co_await inner->write(StateFile::UserFile);
    const bool files = co_await inner->write(StateFile::LibraryFile);
    // Both writes have been tried by now, even if the first failed; true means neither file has
    // anything left unsaved from its write.
    co_return user&& files;
  }(inner_, std::move(tasks), std::move(pipeline));
}

void LibraryRuntime::request_rescan() const { inner_->deps.rescan->fire(); }

WatchReceiver<LibraryStatus> LibraryRuntime::subscribe_status() const {
  return inner_->status.subscribe();
}

LibraryStatus LibraryRuntime::status() const { return inner_->status.get(); }

}  // namespace keel::core::runtime
