#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/fsview/range_source.hpp"
#include "keel/core/io_error.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "keel/core/mp4/plan.hpp"
#include "keel/core/shared_text.hpp"

namespace keel::core::mp4 {

/// The file changed while it was being planned (or, raised by the serving side, while it was
/// served). Travels as an `IoError` of kind other with this value as payload.
struct FileChanged {
  /// "the file changed while it was being planned"
  std::string text() const;
  IoError to_io_error() const;

  friend bool operator==(const FileChanged&, const FileChanged&) = default;
};

/// The identity of one state of a file.
struct PlanKey {
  /// The canonical path (`FileSystemView::canonicalize`).
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;

  /// Paths compare component by component.
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

struct PlanKeyHash {
  std::size_t operator()(const PlanKey& k) const noexcept;
};

/// The plans of the MP4 files planned most recently, one per path, bound to the file's size and
/// modification time. Makes sure one file state is planned by one thread at a time: callers
/// that ask for a state being planned block until that computation ends, then look again.
/// Holds at most `capacity` paths: beyond it the least recently used one goes. The library
/// keeps every file's plan with the file's record, so this only spares planning a file again
/// that is asked for twice in a row (a job and a stream); it must not grow with the library.
/// Entries also leave through `invalidate` or a newer `insert` of the same path. All
/// operations are thread-safe and may block; call them on worker threads.
class PlanCache {
 public:
  /// Computes one plan; `mp4::plan` in production, a stand-in in tests.
  using Planner =
      std::function<tl::expected<PatchPlan, IoError>(const RangeSource&, const PlanLimits&)>;

  static constexpr std::size_t kDefaultCapacity = 1024;

  PlanCache();
  /// `capacity` is at least 1.
  explicit PlanCache(Planner planner, std::size_t capacity = kDefaultCapacity);
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  /// The plan of the file at `path` in its current state, computed at most once per state.
  /// The key's size and modification time come from the opened descriptor itself (fstat)
  /// when the view hands out a `FileSource`, so they describe the bytes actually planned.
  /// Errors of `canonicalize`, `open_read` and `metadata` are returned unchanged; a file whose
  /// size or modification time moves during planning gives `FileChanged` and nothing is
  /// stored. When the computation throws, the exception reaches this caller, and waiting
  /// callers are released and try again.
  tl::expected<std::shared_ptr<const PatchPlan>, IoError> get_or_compute(
      const FileSystemView& view, const std::filesystem::path& path);
  /// The same for a path held as shared text: when the path is already canonical, the cache
  /// keeps that text rather than a copy of it.
  tl::expected<std::shared_ptr<const PatchPlan>, IoError> get_or_compute(const FileSystemView& view,
                                                                         const SharedText& path);

  /// The plan stored under exactly this key, or nullptr.
  std::shared_ptr<const PatchPlan> peek(const PlanKey& key) const;
  /// Stores `plan` under `key`, replacing any plan of the same path.
  void insert(const PlanKey& key, std::shared_ptr<const PatchPlan> plan);
  /// Forgets every plan of `path` (pass the canonical path). A path without a plan is fine.
  void invalidate(const std::filesystem::path& path);

  /// The limits every computation runs with.
  static constexpr PlanLimits kLimits{};

 private:
  struct PlanWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  struct Stored {
    // Keyed by the path's text (`path_text`), not a path object: a path keeps a heap list of
    // its components. Shared text, so that it is usually the library's own copy of the path.
    SharedText path;
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::shared_ptr<const PatchPlan> plan;
  };
  // Most recently used first.
  using Order = std::list<Stored>;
  class InFlightGuard;
  // Hashes and compares stored texts and looked-up views alike.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  // `known`: the caller's text of `path`, kept when it is the canonical path's own.
  tl::expected<std::shared_ptr<const PatchPlan>, IoError> lookup(const FileSystemView& view,
                                                                 const std::filesystem::path& path,
                                                                 const SharedText& known);
  tl::expected<std::shared_ptr<const PatchPlan>, IoError> compute(const FileSystemView& view,
                                                                  const PlanKey& key,
                                                                  const RangeSource& source, int fd,
                                                                  const SharedText& known);
  void store(const PlanKey& key, std::shared_ptr<const PatchPlan> plan, const SharedText& known);

  Planner planner_;
  std::size_t capacity_;
  mutable std::mutex plans_mutex_;
  // One entry per path: the state it was planned in and the plan, found by the text its
  // entry in `order_` holds (list nodes never move). A look-up moves the entry to the front.
  mutable Order order_;
  std::unordered_map<std::string_view, Order::iterator, TextHash, TextEqual> plans_;
  std::mutex in_flight_mutex_;
  std::unordered_map<PlanKey, std::shared_ptr<PlanWaiter>, PlanKeyHash> in_flight_;
};

}  // namespace keel::core::mp4
