// Portwick's frame reader over bytes a peer sends. The mode byte's low two bits pick the limit:
// the frame format's own, the hello limit (256 KiB), or 4 KiB, where inputs hold many whole
// frames without the fuzzer paying for 16 MiB buffers; its upper bits pick the size of the
// pieces the bytes arrive in. Reading in pieces, at once and through room/commit must give the
// same frames, each within the limit, and the frames written again must be the bytes they came
// from.
#include <algorithm>
#include <string>

#include "harness.hpp"
#include "portwick/frame.hpp"
#include "portwick/testing/decode.hpp"

namespace {

using portwick::FrameDecoder;
using portwick::testing::decode_in_pieces;
using portwick::testing::Decoded;

Decoded by_commit(std::string_view bytes, std::size_t piece, std::uint32_t limit) {
  FrameDecoder d(limit);
  Decoded out;
  while (!bytes.empty()) {
    auto room = d.room();
    FUZZ_CHECK(!room.empty());
    const std::size_t n = std::min({room.size(), piece, bytes.size()});
    std::copy_n(bytes.data(), n, room.data());
    bytes.remove_prefix(n);
    auto r = d.commit(n);
    if (!r) {
      out.error = r.error();
      out.mid_frame = d.mid_frame();
      return out;
    }
    if (*r) out.frames.push_back(std::move(**r));
  }
  out.mid_frame = d.mid_frame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = keel::fuzz::split_mode(data, size);
  constexpr std::uint32_t kLimits[] = {portwick::kMaxFrameLength, 256 * 1024, 4096, 4096};
  const std::uint32_t limit = kLimits[in.mode & 3];
  const std::size_t piece = (in.mode >> 2) + 1u;
  const std::string_view bytes = keel::fuzz::as_text(in.data, in.size);

  const Decoded split = decode_in_pieces(bytes, piece, limit);
  FUZZ_CHECK(split == decode_in_pieces(bytes, bytes.size() + 1, limit));
  FUZZ_CHECK(split == by_commit(bytes, piece, limit));

  std::string again;
  for (const auto& f : split.frames) {
    FUZZ_CHECK(f.payload.size() + 1 <= limit);
    again += portwick::encode_frame(f.type, f.payload);
  }
  FUZZ_CHECK(bytes.substr(0, again.size()) == again);
  if (split.error) {
    FUZZ_CHECK(split.error->code == portwick::FrameErrc::ImpossibleSize);
    FUZZ_CHECK(bytes.size() >= again.size() + portwick::kFrameHeaderSize);
    FUZZ_CHECK(split.mid_frame);
  } else if (!split.mid_frame) {
    FUZZ_CHECK(again.size() == bytes.size());
  }
  return 0;
}
