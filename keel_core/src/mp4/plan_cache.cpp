/*
 * Keeps patch plans in memory, one per path text, and hands a plan out only while the file's size
 * and modification time match those it was computed from. A request resolves the path, opens the
 * file, builds a key from its state and looks for a plan; on a miss one thread computes while
 * others with the same key wait and look again. order_ lists plans with the most recently used
 * first, plans_ maps a path text to its list node, and plans_mutex_ guards both. It is taken while
 * in_flight_mutex_ is held, so the two must not be locked in the reverse order.
 */
#include "keel/core/mp4/plan_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "keel/core/fsview/file_source.hpp"

namespace keel::core::mp4 {
namespace {

struct FileState {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

tl::expected<FileState, IoError> fstat_state(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return FileState{static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size),
                   ms_from_os_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

tl::expected<FileState, IoError> path_state(const FileSystemView& view,
                                            const std::filesystem::path& path) {
  auto meta = view.metadata(path);
  if (!meta) return tl::unexpected(meta.error());
  return FileState{meta->size, meta->mtime_ms};
}

bool same(const FileState& s, const PlanKey& key) {
  return s.size == key.size && s.mtime_ms == key.mtime_ms;
}

// The path's text with each run of separators as one, so that two paths equal component by
// component have one text.
std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string out;
  out.reserve(native.size());
  for (const char c : native) {
    // a//b and a/b both give a/b, while a trailing separator stays, so a/ and a remain two texts.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string FileChanged::text() const { return "the file changed while it was being planned"; }

IoError FileChanged::to_io_error() const {
  return IoError::with_payload(IoErrorKind::Other, *this);
}

std::size_t PlanKeyHash::operator()(const PlanKey& k) const noexcept {
  // hash_value gives equal paths one hash even where they differ in repeated separators, so this
  // hash stays in step with path equality.
  std::size_t h = std::filesystem::hash_value(k.path);
  h ^= std::hash<std::uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::int64_t>{}(k.mtime_ms) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

/// Ends a registered computation however it ends (result, error or exception): removes the
/// key from in_flight and wakes everyone waiting on it.
class PlanCache::InFlightGuard {
 public:
  InFlightGuard(PlanCache& cache, const PlanKey& key, std::shared_ptr<PlanWaiter> waiter)
      : cache_(cache), key_(key), waiter_(std::move(waiter)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    {
      std::lock_guard lock(cache_.in_flight_mutex_);
      // The key goes before done is set: a waiter woken after a failure that still found this
      // entry would return from its wait at once and spin.
      cache_.in_flight_.erase(key_);
    }
    {
      std::lock_guard lock(waiter_->mutex);
      // Set under the waiter's mutex, so that a thread between testing done and going to sleep
      // cannot miss the wake-up.
      waiter_->done = true;
    }
    waiter_->cv.notify_all();
  }

 private:
  PlanCache& cache_;
  // Refers to the caller's key, which must outlive the guard; lookup declares the key in an
  // enclosing scope.
  const PlanKey& key_;
  std::shared_ptr<PlanWaiter> waiter_;
};

PlanCache::PlanCache() : PlanCache(Planner(&mp4::plan)) {}

// A capacity of 0 becomes 1, so when store finds the cache full there is a last node in order_ to
// evict.
PlanCache::PlanCache(Planner planner, std::size_t capacity)
    : planner_(std::move(planner)), capacity_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const PatchPlan> PlanCache::peek(const PlanKey& key) const {
  const std::string text = path_text(key.path);
  std::lock_guard lock(plans_mutex_);
  auto it = plans_.find(std::string_view(text));
  if (it == plans_.end()) return nullptr;
  const Stored& stored = *it->second;
  // A plan for another state of the file counts as a miss but stays in place; the next store for
  // this path overwrites it.
  if (stored.size != key.size || stored.mtime_ms != key.mtime_ms) return nullptr;
  // Splicing relinks the node without moving its contents, so the iterators and text views held in
  // plans_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return stored.plan;
}

void PlanCache::insert(const PlanKey& key, std::shared_ptr<const PatchPlan> plan) {
  store(key, std::move(plan), SharedText());
}

void PlanCache::store(const PlanKey& key, std::shared_ptr<const PatchPlan> plan,
                      const SharedText& known) {
  std::string text = path_text(key.path);
  std::lock_guard lock(plans_mutex_);
  if (auto it = plans_.find(std::string_view(text)); it != plans_.end()) {
    Stored& stored = *it->second;
    stored.size = key.size;
    stored.mtime_ms = key.mtime_ms;
    stored.plan = std::move(plan);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (plans_.size() >= capacity_) {
    // The map entry goes before the list node, because its key is a view into that node's text.
    plans_.erase(order_.back().path.view());
    order_.pop_back();
  }
  // known is reused only when it equals the normalised text, since that is the text searched for
  // later.
  order_.push_front(
      Stored{known == text ? known : SharedText(text), key.size, key.mtime_ms, std::move(plan)});
  // The key must view the text inside the node; a view of the local string would dangle after the
  // return.
  plans_.emplace(order_.front().path.view(), order_.begin());
}

// Only separators are normalised here, so the path has to be the canonical one under which lookup
// stored the plan. A path with no plan is ignored.
void PlanCache::invalidate(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  std::lock_guard lock(plans_mutex_);
  if (auto it = plans_.find(std::string_view(text)); it != plans_.end()) {
    // Copied out first, because erasing the map entry invalidates the iterator that leads to the
    // list node.
    const Order::iterator at = it->second;
    plans_.erase(it);
    order_.erase(at);
  }
}

tl::expected<std::shared_ptr<const PatchPlan>, IoError> PlanCache::get_or_compute(
    const FileSystemView& view, const std::filesystem::path& path) {
  return lookup(view, path, SharedText());
}

tl::expected<std::shared_ptr<const PatchPlan>, IoError> PlanCache::get_or_compute(
    const FileSystemView& view, const SharedText& path) {
  return lookup(view, std::filesystem::path(path.view()), path);
}

tl::expected<std::shared_ptr<const PatchPlan>, IoError> PlanCache::lookup(
    const FileSystemView& view, const std::filesystem::path& path, const SharedText& known) {
  auto canonical = view.canonicalize(path);
  if (!canonical) return tl::unexpected(canonical.error());
  auto source = view.open_read(*canonical);
  if (!source) return tl::unexpected(source.error());

  // The key must describe the file that was opened, not whatever the path names a moment
  // later, so take it from the descriptor when there is one.
  const auto* file = dynamic_cast<const FileSource*>(source->get());
  const int fd = file != nullptr ? file->fd() : -1;
  auto state = fd >= 0 ? fstat_state(fd) : path_state(view, *canonical);
  if (!state) return tl::unexpected(state.error());
  if (state->size != (*source)->len()) return tl::unexpected(FileChanged{}.to_io_error());
  const PlanKey key{*canonical, state->size, state->mtime_ms};

  for (;;) {
    if (auto hit = peek(key)) return hit;
    std::shared_ptr<PlanWaiter> waiter;
    {
      std::unique_lock lock(in_flight_mutex_);
      // Looks again under the lock: another thread may have stored its plan and left in_flight_
      // since the first look, and its work would be repeated.
      if (auto hit = peek(key)) return hit;
      auto it = in_flight_.find(key);
      if (it == in_flight_.end()) {
        waiter = std::make_shared<PlanWaiter>();
        in_flight_.emplace(key, waiter);
        // Released before the guard exists, because the guard's destructor locks this mutex, and
        // holding it would stall requests for other files during planning.
        lock.unlock();
        InFlightGuard guard(*this, key, waiter);
        return compute(view, key, **source, fd, known);
      }
      waiter = it->second;
    }
    // Once woken, the loop starts over: peek finds a stored plan, while after a failure one waiter
    // registers itself and computes anew, so errors are not passed on to waiters.
    std::unique_lock wait_lock(waiter->mutex);
    waiter->cv.wait(wait_lock, [&] { return waiter->done; });
  }
}

tl::expected<std::shared_ptr<const PatchPlan>, IoError> PlanCache::compute(
    const FileSystemView& view, const PlanKey& key, const RangeSource& source, int fd,
    const SharedText& known) {
  auto plan = planner_(source, kLimits);
  if (!plan) return tl::unexpected(plan.error());
  // The plan holds only when the file stood still: the opened file kept its size and time,
  // and the path still names a file in that state.
  if (fd >= 0) {
    auto after = fstat_state(fd);
    if (!after) return tl::unexpected(after.error());
    if (!same(*after, key)) return tl::unexpected(FileChanged{}.to_io_error());
  }
  auto after = path_state(view, key.path);
  if (!after) return tl::unexpected(after.error());
  if (!same(*after, key)) return tl::unexpected(FileChanged{}.to_io_error());
  auto shared = std::make_shared<const PatchPlan>(std::move(*plan));
  // Stored before returning, so the plan can be found by the time the guard in lookup wakes the
  // waiters.
  store(key, shared, known);
  return shared;
}

}  // namespace keel::core::mp4
