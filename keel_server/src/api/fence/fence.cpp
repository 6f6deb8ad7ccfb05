#include "keel/server/api/fence.hpp"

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
      len_(inner_->len()) {}

void FencedSource::forget() const {
  if (plans_) plans_->invalidate(path_);
}

tl::expected<void, core::IoError> FencedSource::read_exact_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buf) const {
  auto read = inner_->read_exact_at(offset, buf);
  if (!read) {
    if (read.error().payload<core::mp4::PatchMismatch>() != nullptr) forget();
    return read;
  }
  return check_unchanged();
}

tl::expected<void, core::IoError> FencedSource::check_unchanged() const {
  auto meta = fs_->metadata(path_);
  if (!meta) {
    forget();
    return tl::unexpected(meta.error());
  }
  if (meta->size != len_ || (check_modified_ && meta->mtime_ms != modified_ms_)) {
    forget();
    return tl::unexpected(core::mp4::FileChanged{}.to_io_error());
  }
  return {};
}

const core::FileSource* FencedSource::plain_file() const noexcept {
  return dynamic_cast<const core::FileSource*>(inner_.get());
}

}  // namespace keel::server::api::fence
