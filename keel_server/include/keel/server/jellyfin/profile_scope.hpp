#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "keel/server/jellyfin/access_token.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/profile_token.hpp"

namespace keel::server::jellyfin {

/// The Plex Home profile saved under the client's access token (from `header` or `query`), if
/// any.
inline std::optional<plex::Profile> token_profile(const plex::PlexHub& hub,
                                                  const HeaderLookup& header,
                                                  std::optional<std::string_view> query) {
  const auto token = access_token(header, query);
  if (!token) return std::nullopt;
  return hub.profile(*token);
}

/// The request step around every routed request: when the client's access token is one under
/// which a Plex Home profile is saved, the rest of the request (`rest`) runs with that
/// profile's server token for its Plex Media Server requests; otherwise plainly. Never
/// refuses a request.
template <class T>
boost::asio::awaitable<T> profile_token_scope(const plex::PlexHub& hub, const HeaderLookup& header,
                                              std::optional<std::string_view> query,
                                              boost::asio::awaitable<T> rest) {
  auto profile = token_profile(hub, header, query);
  if (!profile) co_return co_await std::move(rest);
  co_return co_await plex::with_profile_token(std::move(profile->server_token), std::move(rest));
}

}  // namespace keel::server::jellyfin
