/*
 * Builds and parses length-prefixed frames: a big-endian 32-bit length, a type byte, then the
 * payload. The decoder does no I/O: a caller fills the span from room() and reports the count to
 * commit(), or lets take() and take_all() do both from bytes it already holds. After a bad length
 * the decoder stays spent and later commits fail.
 */
#include "portwick/frame.hpp"

#include <algorithm>
#include <cstring>

#include "keel/core/bytes.hpp"

namespace portwick {

std::string FrameError::text() const {
  std::string out(keel::core::to_text(code));
  if (os_error != 0) {
    out += ": ";
    out += std::strerror(os_error);
  }
  return out;
}

std::array<std::uint8_t, kFrameHeaderSize> frame_header(FrameType type,
                                                        std::size_t payload_size) noexcept {
  std::array<std::uint8_t, kFrameHeaderSize> h{};
  // The length counts the type byte too: a 3-byte payload is written as 4, an empty one as 1.
  keel::core::bytes::put_be32(h.data(), static_cast<std::uint32_t>(payload_size + 1));
  h[4] = static_cast<std::uint8_t>(type);
  return h;
}

std::string encode_frame(FrameType type, std::string_view payload) {
  const auto h = frame_header(type, payload.size());
  std::string out(h.begin(), h.end());
  out += payload;
  return out;
}

FrameDecoder::FrameDecoder(std::uint32_t max_length) noexcept
    : max_length_(std::min(max_length, kMaxFrameLength)) {}

std::span<char> FrameDecoder::room() noexcept {
  if (spent_) return {};
  if (!in_payload_) return std::span<char>(header_).subspan(got_);
  // got_ counts header and payload bytes together, so the header is taken off to find the place in
  // the payload.
  return std::span<char>(frame_.payload).subspan(got_ - kFrameHeaderSize);
}

tl::expected<std::optional<Frame>, FrameError> FrameDecoder::commit(std::size_t n) {
  if (spent_) return tl::unexpected(FrameError{FrameErrc::ImpossibleSize});
  // The clamp keeps got_ within the span room() offered, whatever the caller reports.
  got_ += std::min(n, room().size());
  if (!in_payload_) {
    if (got_ < kFrameHeaderSize) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header_.data());
    const std::uint32_t length = *keel::core::bytes::be32({bytes, kFrameHeaderSize}, 0);
    // A length of 0 leaves no place for the type byte, and length - 1 below would wrap around.
    if (length == 0 || length > max_length_) {
      spent_ = true;
      return tl::unexpected(FrameError{FrameErrc::ImpossibleSize});
    }
    frame_.type = static_cast<FrameType>(bytes[4]);
    // Allocated only now that the length is known to be within the limit.
    frame_.payload.assign(length - 1, '\0');
    in_payload_ = true;
  }
  if (got_ < kFrameHeaderSize + frame_.payload.size()) return std::nullopt;
  Frame done = std::move(frame_);
  // Back to the starting state, so the same decoder can take the next frame.
  frame_ = Frame{};
  got_ = 0;
  in_payload_ = false;
  return done;
}

tl::expected<std::optional<Frame>, FrameError> FrameDecoder::take(std::string_view& bytes) {
  for (;;) {
    auto dest = room();
    const std::size_t n = std::min(dest.size(), bytes.size());
    if (n > 0) std::memcpy(dest.data(), bytes.data(), n);
    // Trims the caller's view: given a whole header, 3 payload bytes and 2 bytes of the next
    // frame, it ends with those 2 left.
    bytes.remove_prefix(n);
    auto r = commit(n);
    // A header of length 1 completes its frame without payload bytes; an empty input with a
    // header still short of bytes has nothing more to give.
    if (!r || *r || bytes.empty()) return r;
  }
}

tl::expected<void, FrameError> FrameDecoder::take_all(std::string_view bytes,
                                                      std::vector<Frame>& out) {
  while (!bytes.empty()) {
    auto r = take(bytes);
    // Frames finished before the error stay in `out`.
    if (!r) return tl::unexpected(r.error());
    if (*r) out.push_back(std::move(**r));
  }
  return {};
}

}  // namespace portwick
