#include "keel/core/library/hub.hpp"

#include <algorithm>

#include "keel/core/library/subtitles.hpp"

namespace keel::core::library {

LibraryHub::LibraryHub(std::unique_ptr<Library> model, std::shared_ptr<const Clock> clock,
                       std::shared_ptr<EventSink> events)
    : clock_(std::move(clock)),
      events_(std::move(events)),
      model_(std::move(model)),
      snapshots_(model_->snapshot()),
      generations_(model_->generations()) {}

void LibraryHub::attach_jobs(const std::shared_ptr<JobControl>& jobs) {
  std::lock_guard lock(jobs_mu_);
  jobs_ = jobs;
}

Result<Applied> LibraryHub::apply(std::optional<Observation> observation) {
  if (!observation) return run({});
  return run(std::span(&*observation, 1));
}

ProgressStore::Items LibraryHub::progress() {
  return with_library([](Library& m) { return m.progress().items(); });
}

UserMarks LibraryHub::marks() {
  return with_library([](Library& m) { return m.marks(); });
}

LibraryConfig LibraryHub::config() {
  return with_library([](Library& m) { return m.config(); });
}

std::vector<FileKey> LibraryHub::tracked_files() {
  return with_library([](Library& m) { return m.tracked_files(); });
}

std::vector<SettleCandidate> LibraryHub::settle_candidates() {
  const std::int64_t now_ms = clock_->now_ms();
  const auto monotonic_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->monotonic_ms(), 0));
  return with_library([&](Library& m) { return m.settle_candidates(now_ms, monotonic_ms); });
}

std::optional<std::vector<ItemFile>> LibraryHub::item_files(const dto::ItemId& item) {
  return with_library([&](Library& m) { return m.item_files(item); });
}

tl::expected<std::vector<ItemFile>, TitleChange> LibraryHub::item_files_seen(
    const dto::ItemId& item, const TitleSeen& seen) {
  return with_library([&](Library& m) -> tl::expected<std::vector<ItemFile>, TitleChange> {
    if (auto change = title_change(*m.snapshot(), item, seen)) return tl::unexpected(*change);
    auto files = m.item_files(item);
    if (!files) return tl::unexpected(TitleChange::Gone);
    return std::move(*files);
  });
}

LibraryHub::SeenApplied LibraryHub::apply_seen(const dto::ItemId& item, const TitleSeen& seen,
                                               Observation observation) {
  Check check{item, seen, std::nullopt};
  SeenApplied out{std::nullopt, run(std::span(&observation, 1), &check)};
  out.refused = check.refused;
  return out;
}

Result<Applied> LibraryHub::forget_files(std::vector<Observation> observations) {
  return run(observations);
}

Result<Applied> LibraryHub::run(std::span<Observation> observations, Check* check) {
  // Read before the lock: two calls may store their times slightly out of order, which the
  // model tolerates; holding the lock while reading the clock would buy nothing.
  const std::int64_t now_ms = clock_->now_ms();
  const std::uint64_t monotonic_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->monotonic_ms(), 0));

  Result<Applied> outcome;
  std::uint64_t ticket = 0;
  {
    // Released on every way out, a throwing model included; the watch channels are only
    // touched after finish succeeded, so a throw publishes nothing.
    std::unique_lock lock(library_mu_);
    if (check != nullptr) {
      check->refused = title_change(*model_->snapshot(), check->item, check->seen);
      if (check->refused) return Applied{};
    }
    model_->set_now(now_ms, monotonic_ms);
    for (Observation& o : observations) model_->handle(std::move(o), now_ms, monotonic_ms);
    // The folders the rebuild reads (sidecar subtitles) are listed without the lock, so a slow
    // disk never holds up readers of the model. A change made meanwhile by another call is
    // finished by whichever call comes first.
    if (auto folders = model_->folders_to_list(); !folders.empty()) {
      lock.unlock();
      FolderListings listings;
      for (std::string& folder : folders) {
        auto names = regular_file_names(folder);
        listings.emplace(std::move(folder), std::move(names));
      }
      lock.lock();
      model_->take_listings(std::move(listings));
    }
    outcome = model_->finish(now_ms);
    if (!outcome) return outcome;
    if (outcome->snapshot) snapshots_.send(outcome->snapshot);
    generations_.send_if_changed(model_->generations());
    // Taken last: a ticket once taken must be emitted, or every later change would wait.
    if (outcome->snapshot) ticket = ++tickets_;
  }

  // The library lock is released from here on: a slow listener or the job system cannot hold
  // up the library, and the job system may call back into apply.
  if (ticket != 0) {
    std::unique_lock lock(emit_mu_);
    emit_turn_.wait(lock, [&] { return emitted_ + 1 == ticket; });
    struct Turn {
      LibraryHub& hub;
      std::uint64_t ticket;
      // Passed on even when emit throws, so later changes are not stuck behind this one.
      ~Turn() {
        hub.emitted_ = ticket;
        hub.emit_turn_.notify_all();
      }
    } turn{*this, ticket};
    events_->emit(BusEvent::Library{outcome->snapshot->revision()});
  }

  std::shared_ptr<JobControl> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    jobs = jobs_.lock();
  }
  if (jobs) {
    for (const JobCancel& c : outcome->cancellations) jobs->cancel(c.key, c.size, c.mtime_ms);
    for (const JobRequest& r : outcome->requests) jobs->enqueue(r);
  }
  return outcome;
}

std::optional<std::pair<std::uint64_t, PersistedState>> LibraryHub::persisted_since(
    std::uint64_t generation) {
  std::lock_guard lock(library_mu_);
  const std::uint64_t now = model_->generations().files_generation;
  if (now == generation) return std::nullopt;
  return std::make_pair(now, model_->persisted());
}

std::optional<std::pair<std::uint64_t, UserState>> LibraryHub::user_state_since(
    std::uint64_t generation) {
  std::lock_guard lock(library_mu_);
  const std::uint64_t now = model_->generations().user_generation;
  if (now == generation) return std::nullopt;
  return std::make_pair(now, model_->user_state());
}

Generations LibraryHub::generations() {
  std::lock_guard lock(library_mu_);
  return model_->generations();
}

}  // namespace keel::core::library
