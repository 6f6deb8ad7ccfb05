#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keel::server::jellyfin {

/// The value of a request header by its lower-case name (names match without regard to
/// case), or none when the request has no such header.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

/// Whether a header value is visible ASCII (bytes 32 to 126) or tab throughout.
bool is_visible_ascii(std::string_view value) noexcept;

/// The access token a Jellyfin client sent, first of: Token="..." in "authorization" (or, only
/// without that header, "x-emby-authorization"; percent-decoded), "x-emby-token",
/// "x-mediabrowser-token", and the "api_key" or "ApiKey" query parameter (names without regard
/// to case, value not decoded) when a
/// query (the text after "?") is given. Header values that are not visible ASCII count as
/// absent; an empty token found on the way gives none. The token's form is never checked.
std::optional<std::string> access_token(const HeaderLookup& header,
                                        std::optional<std::string_view> query);

}  // namespace keel::server::jellyfin
