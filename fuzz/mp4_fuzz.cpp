// MP4 inspection over a file in memory: the plan, the patched reads and the audio layout.
// Mode byte bit 0 places the bytes at the start of a sparse virtual file of up to 2^40 bytes
// (zeros after them), so huge declared box sizes meet a file that really is that long.
#include <algorithm>
#include <cstring>
#include <optional>

#include "harness.hpp"
#include "keel/core/mp4/audio.hpp"
#include "keel/core/mp4/patch_plan_json.hpp"
#include "keel/core/mp4/patched_reader.hpp"
#include "keel/core/mp4/plan.hpp"
#include "keel/core/testing/memory_source.hpp"

namespace core = keel::core;
namespace mp4 = keel::core::mp4;

namespace {

class SparseSource final : public core::RangeSource {
 public:
  SparseSource(std::vector<std::uint8_t> head, std::uint64_t len)
      : head_(std::move(head)), len_(std::max<std::uint64_t>(len, head_.size())) {}
  std::uint64_t len() const override { return len_; }
  tl::expected<void, core::IoError> read_exact_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const override {
    if (offset > len_ || buf.size() > len_ - offset)
      return tl::unexpected(core::IoError::message(core::IoErrorKind::UnexpectedEof, "past end"));
    std::fill(buf.begin(), buf.end(), 0);
    if (offset < head_.size()) {
      const auto n = std::min<std::uint64_t>(buf.size(), head_.size() - offset);
      std::memcpy(buf.data(), head_.data() + offset, n);
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> head_;
  std::uint64_t len_;
};

void check_plan(core::RangeSourcePtr source, const std::vector<std::uint8_t>& bytes,
                const mp4::PlanLimits& limits) {
  auto plan = mp4::plan(*source, limits);
  if (!plan) return;
  FUZZ_CHECK(plan->file_size == source->len());
  FUZZ_CHECK((plan->kind == mp4::PlanKind::Patched) == !plan->patches.empty());
  FUZZ_CHECK(plan->patch_id.has_value() == (plan->kind == mp4::PlanKind::Patched));
  std::uint64_t last = 0;
  for (const auto& p : plan->patches) {
    FUZZ_CHECK(p.offset >= last);
    FUZZ_CHECK(p.offset <= source->len() && source->len() - p.offset >= 4);
    FUZZ_CHECK(!p.guard || p.offset >= 4);
    last = p.offset + 4;
  }
  auto back = mp4::patch_plan_from_json(mp4::to_json(*plan));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *plan);

  // Reading the planned file through its patches gives the file with exactly the patched bytes
  // replaced.
  if (bytes.size() != source->len()) return;
  auto shared = std::make_shared<const mp4::PatchPlan>(*plan);
  mp4::PatchedReader reader(std::move(source), shared);
  std::vector<std::uint8_t> out(bytes.size());
  auto read = reader.read_exact_at(0, out);
  FUZZ_CHECK(read.has_value());
  std::vector<std::uint8_t> expected = bytes;
  for (const auto& p : plan->patches) std::copy(p.new_.begin(), p.new_.end(), &expected[p.offset]);
  FUZZ_CHECK(out == expected);
  // The same bytes read in odd pieces.
  for (std::size_t at = 0; at < out.size(); at += 7) {
    std::vector<std::uint8_t> piece(std::min<std::size_t>(7, out.size() - at));
    FUZZ_CHECK(reader.read_exact_at(at, piece).has_value());
    FUZZ_CHECK(std::equal(piece.begin(), piece.end(), expected.begin() + at));
  }
}

void check_audio(const core::RangeSource& src, std::optional<std::uint64_t> max_moov_bytes) {
  const auto* source = &src;
  auto layout = max_moov_bytes ? mp4::audio::audio_layout(*source, *max_moov_bytes)
                               : mp4::audio::audio_layout(*source);
  if (!layout) {
    FUZZ_CHECK(!layout.error().text().empty());
    return;
  }
  FUZZ_CHECK(layout->file_len == source->len());
  std::uint64_t at = layout->header.size();
  for (const auto& run : layout->runs) {
    FUZZ_CHECK(run.dst == at);
    FUZZ_CHECK(run.src <= source->len() && run.len <= source->len() - run.src);
    at = run.dst + run.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = keel::fuzz::split_mode(data, size);
  std::vector<std::uint8_t> bytes(in.data, in.data + in.size);
  auto make = [&]() -> core::RangeSourcePtr {
    if (!(in.mode & 1)) return std::make_unique<core::testing::MemorySource>(bytes);
    // The declared length comes from the last five bytes, up to 2^40.
    std::uint64_t len = 0;
    for (std::size_t i = bytes.size() >= 5 ? bytes.size() - 5 : 0; i < bytes.size(); ++i)
      len = (len << 8) | bytes[i];
    return std::make_unique<SparseSource>(bytes, len & ((std::uint64_t{1} << 40) - 1));
  };
  // A huge sparse file would have every run read a moov of up to 256 MiB of zeros; a smaller
  // limit keeps the runs fast and still meets boxes larger than the limit.
  mp4::PlanLimits limits;
  if (in.mode & 1) limits.max_moov_bytes = 4 << 20;
  check_audio(*make(), in.mode & 1 ? std::optional(limits.max_moov_bytes) : std::nullopt);
  check_plan(make(), bytes, limits);
  return 0;
}
