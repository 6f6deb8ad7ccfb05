#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sheenvale {

/// What an HTTP GET brought back.
struct HTTPReply {
  int status = 0;
  /// The Content-Range header's value, empty when absent.
  std::string content_range;
  std::string body;
};

/// Largest body the client accepts; a longer one counts as a failed request.
inline constexpr std::size_t kMaxReplyBody = std::size_t{512} << 20;

/// A blocking GET of an "http://" URL (host, optional port, path and query) with the headers
/// Host, Connection "close" and, when given, Range. The time-out bounds the whole exchange.
/// Nothing after a transport failure, a time-out, an unreadable answer, or a text that is not
/// such a URL (then without any network traffic).
std::optional<HTTPReply> http_fetch(std::string_view url, std::optional<std::string> range,
                                    double timeout_seconds);

/// GET with a time-out: (body, status) whatever the status, or nothing.
std::optional<std::pair<std::string, int>> http_get(std::string_view url, double timeout_seconds);

}  // namespace sheenvale
