#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

/// The data channel establishment protocol on SCTP streams: payload protocol identifiers, the
/// browser's DATA_CHANNEL_OPEN and our ACK, and messages rebuilt from partial deliveries.
namespace portwick::dcep {

inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
/// Empty messages travel as one byte under these, since SCTP cannot carry none.
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr unsigned char kOpen = 0x03;
inline constexpr unsigned char kAck = 0x02;

/// A DATA_CHANNEL_OPEN message.
struct Open {
  std::uint8_t channel_type = 0;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  /// The high bit of the channel type asks for unordered delivery.
  bool unordered() const noexcept { return (channel_type & 0x80) != 0; }
  bool operator==(const Open&) const = default;
};

/// Reads a DATA_CHANNEL_OPEN; nothing when it is cut short or not one.
std::optional<Open> read_open(std::string_view message);
/// The bytes of a DATA_CHANNEL_OPEN (tests, and a channel this side would open).
std::string write_open(const Open& open);
/// The DATA_CHANNEL_ACK message.
inline std::string ack() { return std::string(1, static_cast<char>(kAck)); }

/// The payload of a user message as the application sees it: empty for the empty kinds.
inline std::string_view user_payload(std::uint32_t ppid, std::string_view data) {
  return ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty ? std::string_view{} : data;
}
/// Whether `ppid` carries a user message.
inline bool is_user_ppid(std::uint32_t ppid) {
  return ppid == kPpidString || ppid == kPpidBinary || ppid == kPpidStringEmpty ||
         ppid == kPpidBinaryEmpty;
}

/// Rebuilds messages that SCTP hands over in pieces (partial delivery), per stream, holding at
/// most `max_message` bytes for each message and in all: a larger message is refused whole,
/// never passed on cut or run together with the next.
class Assembler {
 public:
  explicit Assembler(std::size_t max_message) : max_(max_message) {}

  enum class Status { Partial, Whole, TooLarge };
  struct Piece {
    Status status = Status::Partial;
    /// The whole message when `status` is Whole.
    std::string message;
  };

  /// A piece of the message on `stream`; `end` marks its last piece. After TooLarge the rest
  /// of that message is dropped up to its end.
  Piece take(std::uint16_t stream, std::string_view data, bool end);

 private:
  struct Pending {
    std::string bytes;
    bool refused = false;
  };
  std::size_t max_;
  std::size_t held_ = 0;
  std::map<std::uint16_t, Pending> pending_;
};

}  // namespace portwick::dcep
