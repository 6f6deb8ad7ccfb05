// Linking a Plex account by PIN: the start, the poll task, and finishing with the token.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/profile_token.hpp"
#include "keel/server/plex/requests.hpp"

namespace keel::server::plex {
namespace {

using jellyfin_source::HttpRequest;

constexpr std::uint64_t kDefaultExpiresSec = 900;
// A longer promise is not believed: the poll would otherwise ask the service for ever.
constexpr std::uint64_t kMaxExpiresSec = 3600;
constexpr std::chrono::milliseconds kPollPause{2000};

// now + seconds on the monotonic scale, saturating instead of wrapping.
std::int64_t deadline(std::int64_t now_ms, std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > static_cast<std::uint64_t>(kMax / 1000)) return kMax;
  std::int64_t out = 0;
  if (__builtin_add_overflow(now_ms, static_cast<std::int64_t>(seconds) * 1000, &out)) return kMax;
  return out;
}

}  // namespace

boost::asio::awaitable<tl::expected<PlexLinkCode, PlexError>> PlexHub::start_link() {
  auto request = plex_tv("POST", endpoints_.account + "/api/v2/pins");
  if (!request) co_return tl::make_unexpected(request.error());
  HttpRequest r = std::move(*request);
  auto pin = co_await json<Pin>(*this, std::move(r), timeouts_.account);
  if (!pin) co_return tl::make_unexpected(pin.error());
  const std::uint64_t expires_sec =
      std::min(pin->expires_in.value_or(kDefaultExpiresSec), kMaxExpiresSec);
  const std::int64_t expires_at = deadline(clock_->monotonic_ms(), expires_sec);
  with_state([&](HubState& s) {
    s.linking = PendingLink{pin->code, expires_at, pin->id};
    s.message.reset();
  });
  // The poll speaks only with the account token it is given, never with a profile's token of
  // the request that started it.
  const auto ex = without_profile_token(co_await boost::asio::this_coro::executor);
  boost::asio::co_spawn(ex, poll_link(shared_from_this(), pin->id), boost::asio::detached);
  co_return PlexLinkCode{std::move(pin->code), endpoints_.link_page, expires_sec};
}

boost::asio::awaitable<void> poll_link(std::shared_ptr<PlexHub> hub, std::uint64_t pin_id) {
  while (true) {
    co_await hub->sleep(kPollPause);
    const auto now = hub->clock().monotonic_ms();
    enum class Next { Stop, Poll };
    const Next next = hub->with_state([&](HubState& s) {
      if (!s.linking || s.linking->pin_id != pin_id) return Next::Stop;
      if (now >= s.linking->expires_at) {
        s.linking.reset();
        s.message = "The Plex code expired. Start linking again.";
        return Next::Stop;
      }
      return Next::Poll;
    });
    if (next == Next::Stop) co_return;
    auto request =
        hub->plex_tv("GET", hub->endpoints().account + "/api/v2/pins/" + std::to_string(pin_id));
    if (!request) continue;
    HttpRequest r = std::move(*request);
    auto pin = co_await json<Pin>(*hub, std::move(r), hub->timeouts().account);
    if (!pin || !pin->auth_token || pin->auth_token->empty()) continue;
    co_await hub->finish_link(pin_id, std::move(*pin->auth_token));
    co_return;
  }
}

boost::asio::awaitable<void> PlexHub::finish_link(std::uint64_t pin_id, std::string token) {
  std::optional<std::string> account;
  if (auto request = plex_tv("GET", endpoints_.account + "/api/v2/user", token)) {
    HttpRequest r = std::move(*request);
    if (auto user = co_await json<User>(*this, std::move(r), timeouts_.account)) {
      account = user->username ? std::move(user->username) : std::move(user->title);
    }
  }
  const bool ours = with_state([&](HubState& s) {
    if (!s.linking || s.linking->pin_id != pin_id) return false;
    s.linking.reset();
    s.token = token;
    s.account = std::move(account);
    s.server.reset();
    s.profiles.clear();
    // The servers and Home users listed so far may be another account's: none of them may
    // be chosen or shown for this one.
    s.servers.clear();
    return true;
  });
  if (!ours) co_return;
  {
    std::lock_guard lock(home_users_mu_);
    home_users_.reset();
  }
  auto listed = co_await servers(token);
  if (!listed) {
    with_state([&](HubState& s) {
      s.message = "Linked, but Plex's server list failed: " + listed.error().text();
    });
  }
  auto pick = with_state([](HubState& s) -> std::optional<ServerCandidate> {
    for (const auto& c : s.servers) {
      if (c.owned) return c;
    }
    if (s.servers.empty()) return std::nullopt;
    return s.servers.front();
  });
  if (!pick) {
    // After a failed listing the list is empty for want of an answer; say that, not that the
    // account has no server.
    if (listed) {
      with_state([](HubState& s) { s.message = "This Plex account has no Plex Media Server."; });
    }
    persist();
    co_return;
  }
  if (auto connected = co_await try_connections(std::move(*pick)); !connected) {
    with_state([&](HubState& s) { s.message = connected.error().text(); });
  }
  persist();
}

}  // namespace keel::server::plex
