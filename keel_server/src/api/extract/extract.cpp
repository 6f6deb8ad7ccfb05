/*
 * Decodes form-encoded query strings into optional text, number and flag values. Absence is an
 * empty optional and bad input is an error message, so callers can tell the two apart; bad_query
 * turns such a message into a 400 response. query_fields collects several names in one pass, and
 * its results can be handed to u32_field and bool_field for typing.
 */
#include "keel/server/api/extract.hpp"

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"

namespace keel::server::api::extract {

namespace http = transport::http;

namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";

// Turns plus signs into spaces and %XX into one byte, giving nullopt for a malformed escape. For
// "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
      // 3, so it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = core::ascii::hex_value(s[i + 1]);
      const int lo = core::ascii::hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The first match wins and ends the scan, so later duplicates and bad escapes after it go
// unnoticed. A name without an equals sign yields an empty string, not an absent value.
tl::expected<std::optional<std::string>, std::string> query_value(const http::Request& req,
                                                                  std::string_view name) {
  const auto query = req.query();
  if (!query) return std::optional<std::string>{};
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = form_decode(pair.substr(0, eq));
    if (!key) return tl::unexpected(std::string("invalid percent-encoding in the query"));
    if (*key != name) continue;
    const auto value =
        form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return tl::unexpected(std::string("invalid percent-encoding in the query"));
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>{};
}

// The result lines up with names by index. Unlike query_value it decodes every non-empty pair, so
// a bad escape fails the call even under a name nobody asked for, and a repeated requested name is
// an error.
tl::expected<std::vector<std::optional<std::string>>, std::string> query_fields(
    const http::Request& req, std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> out(names.size());
  const auto query = req.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = form_decode(pair.substr(0, eq));
    const auto value =
        form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return tl::unexpected(std::string("invalid percent-encoding in the query"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (*key != names[i]) continue;
      if (out[i]) return tl::unexpected("duplicate field `" + std::string(names[i]) + "`");
      out[i] = std::move(*value);
      break;
    }
  }
  return out;
}

// Only an absent field skips the parser; an empty value, as in "n=", is still parsed.
tl::expected<std::optional<std::uint32_t>, std::string> u32_field(
    std::string_view name, const std::optional<std::string>& value) {
  if (!value) return std::optional<std::uint32_t>{};
  const auto n = core::num::parse_u32(*value);
  if (!n) return tl::unexpected(std::string(name) + ": " + std::string(core::num::text(n.error())));
  return std::optional<std::uint32_t>(*n);
}

// The match is exact, so "True", "1" and an empty value are errors.
tl::expected<std::optional<bool>, std::string> bool_field(std::string_view name,
                                                          const std::optional<std::string>& value) {
  if (!value) return std::optional<bool>{};
  if (*value == "true") return std::optional<bool>(true);
  if (*value == "false") return std::optional<bool>(false);
  return tl::unexpected(std::string(name) + ": provided string was not `true` or `false`");
}

http::Response bad_query(std::string_view why) {
  return http::Response::with_body(400, kPlain,
                                   "Failed to deserialize query string: " + std::string(why));
}

}  // namespace keel::server::api::extract
