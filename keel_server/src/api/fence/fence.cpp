/*
 * Wraps a byte source so that a read succeeds only while the file still has the length, and if
 * asked the modification time, it was opened with. A detected change also drops the path's cached
 * plan. check_held is the cheaper test between reads: it looks at the open descriptor each time
 * and at the path only when the last good path check is old enough.
 */
#include "keel/server/api/fence.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "keel/core/fsview/file_source.hpp"
#include "keel/core/mp4/patch_plan.hpp"

namespace keel::server::api::fence {

FencedSource::FencedSource(core::RangeSourcePtr inner,
                           std::shared_ptr<const core::FileSystemView> fs,
                           std::shared_ptr<core::mp4::PlanCache> plans, std::filesystem::path path,
                           bool check_modified, std::int64_t modified_ms)
    : check_modified_(check_modified),
      modified_ms_(modified_ms),
      path_(std::move(path)),
      inner_(std::move(inner)),
      fs_(std::move(fs)),
      plans_(std::move(plans)),
      len_(inner_->len()),
      path_checked_ms_(std::numeric_limits<std::int64_t>::min()) {}

void FencedSource::forget() const {
  if (plans_) plans_->invalidate(path_);
}

tl::expected<void, core::IoError> FencedSource::read_exact_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buf) const {
  // The check follows the read, so a change made before or during it is caught. The buffer may
  // already be filled when an error comes back.
  auto read = inner_->read_exact_at(offset, buf);
  if (!read) {
    if (read.error().payload<core::mp4::PatchMismatch>() != nullptr) forget();
    return read;
  }
  return check_unchanged();
}

tl::expected<void, core::IoError> FencedSource::changed() const {
  forget();
  return tl::unexpected(core::mp4::FileChanged{}.to_io_error());
}

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

tl::expected<void, core::IoError> FencedSource::check_unchanged() const {
  // Taken before the metadata call, so a slow lookup cannot make the check seem newer than it is.
  const std::int64_t now = steady_ms();
  auto meta = fs_->metadata(path_);
  if (!meta) {
    forget();
    return tl::unexpected(meta.error());
  }
  if (meta->size != len_ || (check_modified_ && meta->mtime_ms != modified_ms_)) return changed();
  // Relaxed order is enough, as the time stands alone and publishes no other data.
  path_checked_ms_.store(now, std::memory_order_relaxed);
  return {};
}

// The descriptor keeps pointing at the file it opened, so a new file renamed onto the path goes
// unseen here; the path check covers that. Sources that are not plain files pass.
tl::expected<void, core::IoError> FencedSource::check_descriptor() const {
  const core::FileSource* file = plain_file();
  if (file == nullptr) return {};
  // A metadata call on the path walks every folder of it (and on network storage asks the
  // server); fstat of the held descriptor walks nothing.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) {
    forget();
    return tl::unexpected(core::IoError::from_errno(errno));
  }
  if (static_cast<std::uint64_t>(st.st_size) != len_ ||
      (check_modified_ &&
       core::ms_from_os_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != modified_ms_)) {
    return changed();
  }
  return {};
}

bool FencedSource::path_check_due() const {
  if (plain_file() == nullptr) return true;
  const std::int64_t now = steady_ms();
  const std::int64_t last = path_checked_ms_.load(std::memory_order_relaxed);
  // The sentinel is tested first because subtracting it would overflow.
  return last == std::numeric_limits<std::int64_t>::min() || now < last ||
         now - last >= kPathCheckMs;
}

tl::expected<void, core::IoError> FencedSource::check_held() const {
  if (auto held = check_descriptor(); !held) return held;
  if (!path_check_due()) return {};
  return check_unchanged();
}

const core::FileSource* FencedSource::plain_file() const noexcept {
  return dynamic_cast<const core::FileSource*>(inner_.get());
}

}  // namespace keel::server::api::fence
