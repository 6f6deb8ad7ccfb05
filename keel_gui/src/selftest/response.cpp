/*
 * Parses the complete bytes of an HTTP/1.x answer into a status and a body. The head is split from
 * the body at the first blank line, the status is read from the first line, and the other lines
 * are searched for a chunked transfer encoding. A chunked body is joined by dechunk; otherwise the
 * rest is taken as it is. Each failure returns one of the fixed texts below.
 */
#include "keel/gui/selftest/response.hpp"

#include <optional>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"

namespace keel::gui::selftest {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kNotHttp = "the answer is not an HTTP response";
constexpr std::string_view kNoTextHead = "the answer has no text head";
constexpr std::string_view kNoStatus = "the answer has no HTTP status";
constexpr std::string_view kDamaged = "the chunked body is damaged";

tl::unexpected<std::string> failure(std::string_view text) {
  return tl::unexpected(std::string(text));
}

using core::ascii::is_space;

// The second whitespace-separated field of `s`.
std::optional<std::string_view> second_field(std::string_view s) {
  int field = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    const auto start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (++field == 2) return s.substr(start, i - start);
  }
  return std::nullopt;
}

// "HTTP/1.1 200 OK" without its first seven characters is "1 200 OK", whose second field is the
// status. The reason phrase may be missing.
std::optional<std::uint16_t> status_of(std::string_view first_line) {
  if (first_line.size() < 7 || !first_line.starts_with("HTTP/1.")) return std::nullopt;
  const auto field = second_field(first_line.substr(7));
  if (!field) return std::nullopt;
  const auto status = core::num::parse_u16(*field);
  if (!status) return std::nullopt;
  return *status;
}

// Hexadecimal, an optional "+", at most 16 digits: always fits 64 bits.
std::optional<std::uint64_t> chunk_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int digit = core::ascii::hex_value(c);
    if (digit < 0) return std::nullopt;
    // Each digit shifts the value by four bits: "1a" gives 1, then 16 + 10 = 26.
    v = v << 4 | static_cast<unsigned>(digit);
  }
  return v;
}

// Joins the chunks: "4", "Wiki", "0" on lines of their own give "Wiki". The zero size ends the
// body, and what follows it is not read. Input that stops before that yields nullopt, so a cut-off
// answer is not taken for a complete one.
std::optional<std::string> dechunk(std::string_view rest) {
  std::string body;
  for (;;) {
    const auto eol = rest.find(kCrlf);
    if (eol == std::string_view::npos) return std::nullopt;
    const auto line = rest.substr(0, eol);
    if (!core::text::is_valid_utf8(line)) return std::nullopt;
    // Anything after a semicolon is a chunk extension and is ignored. Without one, find gives npos
    // and substr keeps the whole line.
    const auto size = chunk_size(core::text::trim_white_space(line.substr(0, line.find(';'))));
    if (!size) return std::nullopt;
    if (*size == 0) return body;
    rest.remove_prefix(eol + kCrlf.size());
    // Compared with what is left, never added to a position: a size near 2^64 cannot wrap.
    if (rest.size() < 2 || *size > rest.size() - 2) return std::nullopt;
    const auto n = static_cast<std::size_t>(*size);
    body.append(rest.substr(0, n));
    // Steps over the data and the two bytes of its line ending, which the length test above has
    // shown to be present.
    rest.remove_prefix(n + 2);
  }
}

}  // namespace

tl::expected<ParsedResponse, std::string> parse_response(std::string_view bytes) {
  const auto end_of_head = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || end_of_head == std::string_view::npos) return failure(kNotHttp);
  const auto head = bytes.substr(0, end_of_head);
  const auto body = bytes.substr(end_of_head + 4);
  if (!core::text::is_valid_utf8(head)) return failure(kNoTextHead);

  std::string_view lines = head;
  auto next_line = [&lines]() {
    const auto eol = lines.find(kCrlf);
    const auto line = lines.substr(0, eol);
    // The last line of the head has no line ending; `lines` then becomes empty, which ends the
    // loop below.
    lines = eol == std::string_view::npos ? std::string_view{} : lines.substr(eol + 2);
    return line;
  };
  const auto status = status_of(next_line());
  if (!status) return failure(kNoStatus);

  bool chunked = false;
  while (!lines.empty() && !chunked) {
    // Lowered because header names and coding names ignore case. The search stops at the first
    // match.
    const auto line = core::ascii::lowered(next_line());
    chunked = line.size() > 17 && line.starts_with("transfer-encoding:") &&
              line.find("chunked") != std::string::npos;
  }
  // Content-Length is not consulted: the bytes were read until the connection closed, so all that
  // follows the head is body.
  if (!chunked) return ParsedResponse{*status, std::string(body)};
  auto decoded = dechunk(body);
  if (!decoded) return failure(kDamaged);
  return ParsedResponse{*status, std::move(*decoded)};
}

}  // namespace keel::gui::selftest
