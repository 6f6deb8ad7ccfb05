#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/error.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/library/job_control.hpp"
#include "keel/core/library/library.hpp"
#include "keel/core/library/library_port.hpp"
#include "keel/core/library/observation.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/library/snapshot.hpp"
#include "keel/core/library/title_seen.hpp"
#include "keel/core/sync/watch_channel.hpp"

namespace keel::core::library {

/// The one shared handle over the library model. Every change goes through one lock (the
/// library lock), is stamped with the clock, publishes the resulting snapshot and the change
/// counters on watch channels, and then, with no lock of the hub held, announces the new
/// revision on the event sink and passes cancellations and job requests to the job system.
/// Readers never take the library lock: they read the published snapshot.
///
/// Shared (`std::shared_ptr`) by all its users. Every member is safe from any thread; `apply`
/// and `forget_files` block on the library lock (run them on the blocking pool from async
/// code). The library lock and the job-control lock are never held together, so a job system
/// may call back into `apply` from `enqueue` or `cancel`.
///
/// Library events leave in the order in which their changes took the library lock, also when
/// several threads apply at once; an event sink must therefore not call back into the hub.
///
/// A model operation that throws leaves the hub usable: the lock is released, nothing of that
/// call is published, emitted or handed to the job system, and the exception reaches the
/// caller. The model stays as the throw left it; what it had already taken in is published by
/// the next call's finish.
class LibraryHub final : public LibraryPort {
 public:
  using SnapshotPtr = std::shared_ptr<const LibrarySnapshot>;

  LibraryHub(std::unique_ptr<Library> model, std::shared_ptr<const Clock> clock,
             std::shared_ptr<EventSink> events);
  static std::shared_ptr<LibraryHub> make(std::unique_ptr<Library> model,
                                          std::shared_ptr<const Clock> clock,
                                          std::shared_ptr<EventSink> events) {
    return std::make_shared<LibraryHub>(std::move(model), std::move(clock), std::move(events));
  }

  /// Keeps a weak reference to the job system, replacing an earlier one. Until then (and after
  /// the job system has gone) requests and cancellations are returned but not passed on.
  void attach_jobs(const std::shared_ptr<JobControl>& jobs);

  /// Applies one observation (none: only finishes, running a pending rebuild and handing out
  /// pending requests and cancellations). Same steps as `forget_files`.
  Result<Applied> apply(std::optional<Observation> observation) override;

  /// Applies the observations, in list order, as one step: one clock reading, one hold of the
  /// library lock (let go only while the folders the rebuild reads are listed), one finish, at most
  /// one published snapshot and one library event. The list is consumed. A failed finish is
  /// returned and nothing is published, emitted or passed on.
  Result<Applied> forget_files(std::vector<Observation> observations);

  /// What `apply_seen` did: nothing when the title had changed (`refused`), else the apply's
  /// result.
  struct SeenApplied {
    std::optional<TitleChange> refused;
    Result<Applied> applied;
  };
  /// `apply` of a change the user confirmed on `item` as `seen` describes it. The title is
  /// checked under the library lock, before the change, so no regroup can come in between;
  /// a changed title applies nothing.
  SeenApplied apply_seen(const dto::ItemId& item, const TitleSeen& seen, Observation observation);

  /// The current snapshot, without the library lock.
  SnapshotPtr snapshot() const override { return snapshots_.get(); }

  /// A copy of the playback positions, under the library lock.
  ProgressStore::Items progress() override;
  /// Favourites, ratings and track choices, copied under the library lock.
  UserMarks marks();
  /// The model's configuration, copied under the library lock.
  LibraryConfig config();
  /// Every tracked key, under the library lock.
  std::vector<FileKey> tracked_files();
  /// Reads the clock, then the model's settle candidates under the library lock.
  std::vector<SettleCandidate> settle_candidates();
  /// A title's files and cache files (to delete a title), under the library lock.
  std::optional<std::vector<ItemFile>> item_files(const dto::ItemId& item);
  /// The same for a deletion the user confirmed on `item` as `seen` describes it; checked
  /// under the same hold of the lock, so the files are those of the parts the user saw.
  tl::expected<std::vector<ItemFile>, TitleChange> item_files_seen(const dto::ItemId& item,
                                                                   const TitleSeen& seen);
  /// The files counter and library.json's record, copied under the library lock; nullopt when
  /// the counter still equals `generation`.
  std::optional<std::pair<std::uint64_t, PersistedState>> persisted_since(std::uint64_t generation);
  /// The same for the user counter and user.json.
  std::optional<std::pair<std::uint64_t, UserState>> user_state_since(std::uint64_t generation);
  Generations generations();
  /// Woken by every published snapshot.
  WatchReceiver<SnapshotPtr> subscribe_snapshots() const { return snapshots_.subscribe(); }
  /// Woken only when the pair of change counters differs from the last one offered.
  WatchReceiver<Generations> subscribe_generations() const { return generations_.subscribe(); }

  /// Runs `f(Library&)` under the library lock and returns its result (for reads of the model
  /// that must be consistent, such as progress or marks). `f` must not call back into the hub.
  template <class F>
  decltype(auto) with_library(F&& f) {
    std::lock_guard lock(library_mu_);
    return std::forward<F>(f)(*model_);
  }

  /// Like `with_library` when the lock is free at once; nullopt (and `f` not run) when another
  /// call holds it. For threads that must not wait, such as the window's.
  template <class F>
  auto try_with_library(F&& f) {
    using R = std::invoke_result_t<F, Library&>;
    std::unique_lock lock(library_mu_, std::try_to_lock);
    if constexpr (std::is_void_v<R>) {
      if (!lock.owns_lock()) return false;
      std::forward<F>(f)(*model_);
      return true;
    } else {
      if (!lock.owns_lock()) return std::optional<R>{};
      return std::optional<R>(std::forward<F>(f)(*model_));
    }
  }

 private:
  // `check`, when given, runs first under the library lock; a refusal applies nothing.
  struct Check {
    const dto::ItemId& item;
    const TitleSeen& seen;
    std::optional<TitleChange> refused;
  };
  Result<Applied> run(std::span<Observation> observations, Check* check = nullptr);

  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<EventSink> events_;

  std::mutex library_mu_;
  std::unique_ptr<Library> model_;

  WatchSender<SnapshotPtr> snapshots_;
  WatchSender<Generations> generations_;

  // Orders the library events by the library lock without holding it while emitting: a change
  // that published takes the next ticket under the library lock and emits when its turn comes.
  std::mutex emit_mu_;
  std::condition_variable emit_turn_;
  std::uint64_t tickets_ = 0;  // guarded by library_mu_
  std::uint64_t emitted_ = 0;  // guarded by emit_mu_

  std::mutex jobs_mu_;
  std::weak_ptr<JobControl> jobs_;
};

}  // namespace keel::core::library
