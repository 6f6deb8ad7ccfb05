/*
 * Stands in for the library behind the watch. Batches of observations enter through apply_batch,
 * which folds each one into a map of tracked files and then records the batch; the watch reads
 * that map back through tracked_files and settle_candidates. One mutex guards the map, the
 * recorded batches and the two failure switches, since the watch's threads and the test thread
 * meet here. Tests block in wait_for until the state they expect has arrived, instead of sleeping.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "keel/core/clock.hpp"
#include "keel/core/watch/pipeline.hpp"

namespace keel::core::watch::testing {

/// The least of a library model the watch needs to be seen working: tracked files with their
/// last size and time, settling until unchanged for `settle_ms` and released by the open test.
/// Records every batch. Thread-safe.
class FakeLibrary final : public WatchSink {
 public:
  struct File {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    // A reading of the monotonic clock, not a file time: when the size or time last differed from
    // what was tracked.
    std::int64_t unchanged_since = 0;
    bool ready = false;
  };

  FakeLibrary(const Clock& clock, std::int64_t settle_ms) : clock_(clock), settle_ms_(settle_ms) {}

  // A refused batch changes nothing and is not recorded. take() has to run before the move, as it
  // reads the observations that batches_ then owns.
  Result<void> apply_batch(std::vector<library::Observation> batch) override {
    std::lock_guard lock(mu_);
    if (refuse_) return tl::unexpected(Error::state("refused"));
    for (const auto& o : batch) take(o);
    batches_.push_back(std::move(batch));
    cv_.notify_all();
    return {};
  }
  std::vector<FileKey> tracked_files() override {
    std::lock_guard lock(mu_);
    // Thrown, not returned as an error, so that a test can see how the caller copes with an
    // exception.
    if (throw_on_tracked_) throw std::runtime_error("the model broke");
    std::vector<FileKey> out;
    for (const auto& [k, _] : files_) out.push_back(k);
    return out;
  }
  std::vector<SettleCandidate> settle_candidates() override {
    std::lock_guard lock(mu_);
    std::vector<SettleCandidate> out;
    const std::int64_t now = clock_.monotonic_ms();
    for (const auto& [k, f] : files_) {
      // Files that are not due yet are listed too, with the flag false. With settle_ms_ at 1000, a
      // file last changed at 5000 gives false at 5999 and true at 6000.
      if (!f.ready) out.push_back({k, f.path, now - f.unchanged_since >= settle_ms_});
    }
    return out;
  }

  /// Puts a file in as if restored from library.json.
  void restore(FileKey key, std::filesystem::path path) {
    std::lock_guard lock(mu_);
    files_[key] = File{std::move(path), 1, 1, 0, true};
  }
  void throw_on_tracked(bool on) {
    std::lock_guard lock(mu_);
    throw_on_tracked_ = on;
  }
  void refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }

  /// Waits until `pred` holds over (files, batches); false after `limit`.
  bool wait_for(
      const std::function<bool(const std::map<FileKey, File>&,
                               const std::vector<std::vector<library::Observation>>&)>& pred,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // pred runs with mu_ held, so it must not call this object's locking methods; the mutex is not
    // recursive.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(files_, batches_); });
  }
  std::map<FileKey, File> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<std::vector<library::Observation>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  /// Names of files seen (FileSeen) in the batches from `from` on.
  std::vector<std::string> seen_since(std::size_t from) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < batches_.size(); ++i) {
      for (const auto& o : batches_[i]) {
        if (auto* s = std::get_if<library::FileSeen>(&o)) out.push_back(s->key.name);
      }
    }
    return out;
  }
  std::size_t batch_count() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

 private:
  // The caller holds mu_.
  void take(const library::Observation& o) {
    const std::int64_t now = clock_.monotonic_ms();
    if (auto* s = std::get_if<library::FileSeen>(&o)) {
      auto [it, fresh] = files_.try_emplace(s->key);
      File& f = it->second;
      // A new size or time starts the settling over, even for a file that was ready.
      if (fresh || f.size != s->size || f.mtime_ms != s->mtime_ms) {
        f = File{s->path, s->size, s->mtime_ms, now, false};
      }
      f.path = std::filesystem::path(s->path.view());
    } else if (auto* g = std::get_if<library::FileGone>(&o)) {
      files_.erase(g->key);
    } else if (auto* l = std::get_if<library::FolderListed>(&o)) {
      // A listing speaks only for its own root: files at or below it that it does not name are
      // dropped, others stay.
      for (auto it = files_.begin(); it != files_.end();) {
        const bool drop =
            key_at_or_below(it->first.dir, l->root) && !l->present.contains(it->first);
        it = drop ? files_.erase(it) : std::next(it);
      }
    } else if (auto* c = std::get_if<library::SettleChecked>(&o)) {
      auto it = files_.find(c->key);
      if (it == files_.end()) return;
      if (!c->stat) {
        files_.erase(it);
      } else if (c->stat->size != it->second.size || c->stat->mtime_ms != it->second.mtime_ms) {
        it->second.size = c->stat->size;
        it->second.mtime_ms = c->stat->mtime_ms;
        it->second.unchanged_since = now;
      } else if (c->released) {
        it->second.ready = true;
      }
    }
  }

  // Held by reference, so the clock must outlive this object.
  const Clock& clock_;
  const std::int64_t settle_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<FileKey, File> files_;
  std::vector<std::vector<library::Observation>> batches_;
  bool refuse_ = false;
  bool throw_on_tracked_ = false;
};

}  // namespace keel::core::watch::testing
