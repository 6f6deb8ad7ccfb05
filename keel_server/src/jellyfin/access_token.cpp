/*
 * Finds a request's token by trying the authorization header, then two plain token headers, then
 * the query string, and returns the first one met. A source that names the token but leaves it
 * empty ends the search without one, while a missing or unreadable source passes it on to the
 * next.
 */
#include "keel/server/jellyfin/access_token.hpp"

#include "keel/core/ascii.hpp"
#include "keel/server/platform/device.hpp"

namespace keel::server::jellyfin {

bool is_visible_ascii(std::string_view v) noexcept {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 || u > 126) && c != '\t') return false;
  }
  return true;
}

namespace {

// What one source says: a token, "none and stop", or nothing (try the next source).
enum class Found { Token, Stop, Next };

Found from_plain_header(const HeaderLookup& header, std::string_view name, std::string& out) {
  const auto v = header(name);
  if (!v) return Found::Next;
  if (v->empty()) return Found::Stop;
  if (!is_visible_ascii(*v)) return Found::Next;
  out = std::string(*v);
  return Found::Token;
}

}  // namespace

std::optional<std::string> access_token(const HeaderLookup& header,
                                        std::optional<std::string_view> query) {
  auto auth = header("authorization");
  // The second header is read only when the first is absent, not when it holds no token.
  if (!auth) auth = header("x-emby-authorization");
  if (auth && is_visible_ascii(*auth)) {
    constexpr std::string_view kKey = "Token=\"";
    if (const auto at = auth->find(kKey); at != std::string_view::npos) {
      const auto start = at + kKey.size();
      // Without a closing quote the field is ignored and the search goes on; an empty pair of
      // quotes ends it.
      if (const auto end = auth->find('"', start); end != std::string_view::npos) {
        if (end == start) return std::nullopt;
        // Read as every other value of this header.
        return platform::device::auth_value(auth->substr(start, end - start));
      }
    }
  }
  std::string token;
  for (std::string_view name : {"x-emby-token", "x-mediabrowser-token"}) {
    switch (from_plain_header(header, name, token)) {
      case Found::Token:
        return token;
      case Found::Stop:
        return std::nullopt;
      case Found::Next:
        break;
    }
  }
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    // "a=1&ApiKey=abc" gives "a=1", then "ApiKey=abc", so the answer is "abc". The value is
    // returned as written, with percent-escapes left in.
    const std::string_view piece = rest.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const auto name = piece.substr(0, eq);
      if (core::ascii::iequals(name, "api_key") || core::ascii::iequals(name, "apikey")) {
        const auto value = piece.substr(eq + 1);
        if (value.empty()) return std::nullopt;
        return std::string(value);
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace keel::server::jellyfin
