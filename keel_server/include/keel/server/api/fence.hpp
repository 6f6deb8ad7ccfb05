#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "keel/core/fsview/file_source.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/fsview/range_source.hpp"
#include "keel/core/mp4/plan_cache.hpp"

namespace keel::server::api::fence {

/// An opened served file that notices a change on disk after every read: the read fails and
/// the file's MP4 plan is forgotten, so a changed file is never served as if it were the old.
class FencedSource final : public core::RangeSource {
 public:
  FencedSource(core::RangeSourcePtr inner, std::shared_ptr<const core::FileSystemView> fs,
               std::shared_ptr<core::mp4::PlanCache> plans, std::filesystem::path path,
               bool check_modified, std::int64_t modified_ms);

  std::uint64_t len() const override { return len_; }
  tl::expected<void, core::IoError> read_exact_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const override;

  /// The check every read ends with: fails (and forgets the plan) when the file on disk no
  /// longer has the size and modification time it was opened with. Blocks (a metadata call on
  /// the path).
  tl::expected<void, core::IoError> check_unchanged() const;
  /// The cheaper check of a source whose file is held open: that descriptor's size and
  /// modification time (fstat), which see the file written, grown, truncated or touched in
  /// place at once, and the path's own metadata (the full check, which also sees the file
  /// replaced or removed) when `path_check_due`. Blocks; safe from any thread.
  tl::expected<void, core::IoError> check_held() const;
  /// The descriptor half of `check_held`: one fstat of the held file, which does not wait for
  /// the disk, so a connection's thread may make it. Passes for a source that is not a plain
  /// file (its path check is always due).
  tl::expected<void, core::IoError> check_descriptor() const;
  /// Whether the path half of `check_held` is due: always for a source that is not a plain
  /// file, else when no full check passed in the last `kPathCheckMs`.
  bool path_check_due() const;
  static constexpr std::int64_t kPathCheckMs = 100;

  /// The opened file when the fence is straight over it (no patches, no film), so its bytes
  /// can be sent without reading them here; null otherwise.
  const core::FileSource* plain_file() const noexcept;

 private:
  void forget() const;
  tl::expected<void, core::IoError> changed() const;

  bool check_modified_;
  std::int64_t modified_ms_;
  std::filesystem::path path_;
  core::RangeSourcePtr inner_;
  std::shared_ptr<const core::FileSystemView> fs_;
  std::shared_ptr<core::mp4::PlanCache> plans_;
  std::uint64_t len_;
  // Monotonic ms of the last full check that passed; the lowest value until there is one.
  mutable std::atomic<std::int64_t> path_checked_ms_;
};

}  // namespace keel::server::api::fence
