#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace keel::gui::selftest {

/// An HTTP answer as the self-test reads it.
struct ParsedResponse {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const ParsedResponse&, const ParsedResponse&) = default;
};

/// Reads the raw bytes of an answer: the status of its first line and its body, decoded when
/// the head names a chunked transfer coding. Errors are the check's texts: "the answer is not
/// an HTTP response", "the answer has no text head", "the answer has no HTTP status", "the
/// chunked body is damaged". Every chunk size is checked against the bytes actually left, so no
/// size, however large, reads past the end.
tl::expected<ParsedResponse, std::string> parse_response(std::string_view bytes);

}  // namespace keel::gui::selftest
