// Blu-ray inputs. Mode byte % 3: 0 a disc image (UDF volume, the main playlist, the film put
// together from its clips, its shifted bytes, the disc probe); 1 one playlist file; 2 transport
// packets, whose timestamps shifted forth and back must come back unchanged.
#include <algorithm>
#include <array>
#include <cstring>

#include "harness.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/image_reader.hpp"
#include "keel/core/disc/playlist.hpp"
#include "keel/core/disc/probe.hpp"
#include "keel/core/disc/udf.hpp"
#include "keel/core/testing/memory_source.hpp"
#include "keel/core/testing/memory_view.hpp"

namespace core = keel::core;
namespace disc = keel::core::disc;
using core::testing::MemorySource;

namespace {

// The single path all stages share: the reader is given it, film extents must name it, and the
// probe looks up the same bytes under it.
const std::filesystem::path kImage = "/media/disc.iso";

// Each stage runs only when the one before it gave something, and a refusal at any stage is a
// valid outcome. The probe at the end runs whatever happened above it.
void image(const std::vector<std::uint8_t>& bytes) {
  auto volume = disc::udf::open(std::make_unique<MemorySource>(bytes));
  if (volume) {
    disc::ImageReader reader(std::move(*volume), kImage);
    auto title = disc::inspect(reader);
    if (title && title->playlist) {
      auto film = disc::assemble_film(reader, *title->playlist);
      // Two tests: the outer one is whether assembling succeeded, the inner one whether it gave a
      // film at all.
      if (film && *film) {
        std::uint64_t sum = 0;
        for (const auto& e : (*film)->extents) {
          FUZZ_CHECK(e.path == kImage);
          // The offset is tested first so that the subtraction cannot wrap; adding offset and len
          // could. With 100 bytes and offset 90, a len of 10 passes and 11 fails.
          FUZZ_CHECK(e.offset <= bytes.size() && e.len <= bytes.size() - e.offset);
          sum += e.len;
        }
        FUZZ_CHECK(sum == (*film)->len);
        // The path can be ignored because the loop above has checked that each extent names
        // kImage. The lambda holds bytes by reference, so source must not outlive this call.
        auto open = std::make_shared<const disc::OpenFn>(
            [&](const std::filesystem::path&) -> tl::expected<core::RangeSourcePtr, core::IoError> {
              return std::make_unique<MemorySource>(bytes);
            });
        disc::FilmSource source(std::make_shared<const disc::Film>(**film), open);
        // Read at most 1 MiB in packet-sized pieces; shifting never changes the length.
        std::array<std::uint8_t, 4096> buf{};
        const std::uint64_t end = std::min<std::uint64_t>(source.len(), 1 << 20);
        for (std::uint64_t at = 0; at < end; at += buf.size()) {
          // The last piece is cut to what is left: a film of 10000 bytes is read as 4096, 4096 and
          // 1808.
          auto n = std::min<std::uint64_t>(buf.size(), end - at);
          FUZZ_CHECK(source.read_exact_at(at, std::span(buf.data(), n)).has_value());
          FUZZ_CHECK(source.read_unshifted(at, std::span(buf.data(), n)).has_value());
        }
        std::uint8_t past = 0;
        // One byte at the very end must be an error, not a short or empty success.
        FUZZ_CHECK(!source.read_exact_at(source.len(), std::span(&past, 1)).has_value());
      }
    }
  }
  core::testing::MemoryFileSystemView view;
  view.put(kImage, bytes);
  (void)disc::probe(view, kImage);
}

void packets(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  std::int64_t offset;
  std::memcpy(&offset, data, 8);
  // The remainder keeps the sign and stays below 2^33 in size, the span of a 33-bit timestamp. It
  // also makes -offset below well defined, which it would not be for the smallest 64-bit value.
  offset %= std::int64_t{1} << 33;
  std::vector<std::uint8_t> bytes(data + 8, data + size);
  const auto before = disc::min_pts(bytes);
  // Only whole packets are shifted; a shorter tail is left to min_pts alone.
  for (std::size_t at = 0; at + disc::kPacketSize <= bytes.size(); at += disc::kPacketSize) {
    std::array<std::uint8_t, disc::kPacketSize> packet;
    std::copy_n(bytes.begin() + at, disc::kPacketSize, packet.begin());
    const auto original = packet;
    disc::shift_packet_timestamps(packet, offset);
    disc::shift_packet_timestamps(packet, -offset);
    FUZZ_CHECK(packet == original);
  }
  // The loop shifts copies, so bytes is as it was and the second call has to agree with the first.
  FUZZ_CHECK(disc::min_pts(bytes) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = keel::fuzz::split_mode(data, size);
  switch (in.mode % 3) {
    case 0:
      image(std::vector<std::uint8_t>(in.data, in.data + in.size));
      break;
    case 1:
      if (auto p = disc::parse_playlist(std::span(in.data, in.size))) {
        // Names and times are parallel lists, one time entry for each clip.
        FUZZ_CHECK(p->clip_names.size() == p->clip_times.size());
        FUZZ_CHECK(p->duration_sec >= 0);
      }
      break;
    default:
      packets(in.data, in.size);
  }
  return 0;
}
