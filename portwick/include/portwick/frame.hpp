#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/enum_text.hpp"

/// The frames of the loopback link between the server and Portwick: a 4-byte big-endian length
/// (the type byte plus the payload), the type byte, the payload. Pure bytes, no I/O, so both ends
/// of the link share it.
namespace portwick {

/// Frame types. A peer may send any byte; values outside this list are read and ignored.
enum class FrameType : std::uint8_t {
  Hello = 0,            ///< server to Portwick: token, "\n", the browser's offer as JSON
  Answer = 1,           ///< Portwick to server: the answer as JSON
  Error = 2,            ///< Portwick to server: why the answer failed; the link closes after it
  Data = 3,             ///< both: exactly one data-channel message
  SelectedAddress = 4,  ///< Portwick to server: the browser's "address:port"
  Stats = 5,            ///< Portwick to server: "mbit=… rtt_ms=…"
};

/// Largest length field a reader accepts: the type byte and at most 16,777,215 payload bytes.
inline constexpr std::uint32_t kMaxFrameLength = 0x1000000;
/// The length field and the type byte.
inline constexpr std::size_t kFrameHeaderSize = 5;

/// One frame as read: its type byte and its payload, which may be empty.
struct Frame {
  FrameType type = FrameType::Data;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

/// Why reading or writing a frame failed. Each value has one fixed phrase.
enum class FrameErrc {
  /// A length of 0 or above the reader's limit.
  ImpossibleSize,
  /// The stream ended between frames.
  EndOfStream,
  /// The stream ended inside a frame.
  CutShort,
  /// The link's deadline passed (the connection was closed for it).
  TimedOut,
  ReadFailed,
  WriteFailed,
};

struct FrameError {
  FrameErrc code;
  /// The operating system's error number, or 0.
  int os_error = 0;

  /// The phrase, followed by ": " and the system's description when there is an error number.
  std::string text() const;
  bool operator==(const FrameError&) const = default;
};

/// The header of a frame with `payload_size` payload bytes. The size is not checked against
/// `kMaxFrameLength` (the reader at the other end enforces it); it must be below 2^32 - 1.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(FrameType type,
                                                        std::size_t payload_size) noexcept;

/// Header and payload as one byte string (tests and seeds; the link writes them apart).
std::string encode_frame(FrameType type, std::string_view payload);

/// Reads frames from a byte stream that arrives in pieces of any size. The caller writes bytes
/// into `room()` and reports them with `commit`, or hands buffered bytes to `take`. The payload
/// buffer is allocated at its exact size once the header has been checked, never before.
/// After an error the decoder is spent: every later call gives the same error.
class FrameDecoder {
 public:
  /// Lengths above `max_length` (at most `kMaxFrameLength`) are impossible sizes.
  explicit FrameDecoder(std::uint32_t max_length = kMaxFrameLength) noexcept;

  /// Where the next bytes of the stream belong: the rest of the header or of the payload.
  /// Empty only once the decoder is spent.
  std::span<char> room() noexcept;
  /// `n` bytes (at most `room().size()`) were written into `room()`. Gives the frame when its
  /// last byte came, nothing while it is incomplete, `ImpossibleSize` for a bad length.
  tl::expected<std::optional<Frame>, FrameError> commit(std::size_t n);
  /// Copies bytes from the front of `bytes` (advancing it) up to the end of the current frame;
  /// gives what `commit` gives.
  tl::expected<std::optional<Frame>, FrameError> take(std::string_view& bytes);
  /// Takes all of `bytes`, appending each frame they finish to `out`; an unfinished frame is
  /// kept for the next call. Stops at the first error.
  tl::expected<void, FrameError> take_all(std::string_view bytes, std::vector<Frame>& out);

  /// Part of a frame has been taken in: an end of stream now cuts a frame.
  bool mid_frame() const noexcept { return spent_ || got_ > 0; }
  /// The limit given at construction.
  std::uint32_t max_length() const noexcept { return max_length_; }

 private:
  std::uint32_t max_length_;
  std::array<char, kFrameHeaderSize> header_{};
  // Bytes of the current frame taken in so far, header included.
  std::size_t got_ = 0;
  bool in_payload_ = false;
  bool spent_ = false;
  Frame frame_;
};

}  // namespace portwick

/// The fixed phrases of `FrameErrc` ("a message of an impossible size", ...).
template <>
struct keel::core::EnumTexts<portwick::FrameErrc> {
  static constexpr EnumTable<portwick::FrameErrc, 6> table{
      "FrameErrc",
      {"a message of an impossible size", "end of stream", "the stream ended inside a frame",
       "the link's deadline passed", "reading the link failed", "writing the link failed"},
      {"ImpossibleSize", "EndOfStream", "CutShort", "TimedOut", "ReadFailed", "WriteFailed"}};
};
