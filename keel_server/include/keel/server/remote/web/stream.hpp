#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/transport/http/message.hpp"

/// The web door's stream format: every data-channel message is a frame of a stream id, a kind
/// and a payload, and each browser fetch is a stream of head, body and end frames.
namespace keel::server::remote::web_door {

enum class Kind : std::uint8_t { Head = 0, Body = 1, End = 2, Error = 3, Cancel = 4, Credit = 5 };

/// Stream id, kind, and the rest.
inline constexpr std::size_t kFrameHeader = 5;
/// A request body may reach exactly this size.
inline constexpr std::size_t kRequestBodyLimit = 4'194'304;
/// The credit a response starts with, and the most one grant adds.
inline constexpr std::uint64_t kFirstCredit = 16'777'216;
inline constexpr std::uint64_t kMaxCreditGrant = 16'777'216;
/// Response body pieces are at most this long.
inline constexpr std::size_t kBodyPiece = 61'440;

/// One message: the stream id big-endian, the kind, the payload.
std::string frame(std::uint32_t stream, std::uint8_t kind, std::string_view payload);
inline std::string frame(std::uint32_t stream, Kind kind, std::string_view payload) {
  return frame(stream, static_cast<std::uint8_t>(kind), payload);
}

/// A message read as a frame; the payload points into the message.
struct FrameView {
  std::uint32_t stream = 0;
  std::uint8_t kind = 0;
  std::string_view payload;
};
/// None for a message shorter than 5 bytes.
std::optional<FrameView> read_frame(std::string_view message) noexcept;

/// A browser's request head.
struct RequestHead {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

/// Strict: one value and only white space after it, other keys skipped, no key twice,
/// "method" and "url" required, the array form [method, url, headers] accepted.
std::optional<RequestHead> read_request_head(std::string_view text);

/// The HTTP request of a head and its collected body, or why it cannot be one ("not a path",
/// "invalid HTTP method", "not a method a browser's fetch sends", "bad target").
tl::expected<transport::http::Request, std::string> build_request(const RequestHead& head,
                                                                  std::string body);

/// {"status":N,"headers":[[name,value],...]}: names in lower case, fields whose value holds
/// anything but tab and 0x20-0x7E left out.
std::string response_head_text(unsigned status, const transport::http::Headers& headers);

}  // namespace keel::server::remote::web_door
