#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/dto/record.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/transport/http/message.hpp"

/// Sign-in of TV apps: as the one API user, or, when the linked Plex account is a Home of two
/// or more users, as one Home profile whose PIN the Plex account service checks. A token
/// selects a profile; it is not an access check (the boundary is the listener and the paired
/// remote door).
namespace keel::server::jellyfin {

/// Profiles filed at most; the oldest sign-ins go first beyond it.
inline constexpr std::size_t kMaxProfiles = 64;
/// Failed PINs of one Home user before sign-in backs off.
inline constexpr unsigned kFreePinFailures = 5;
inline constexpr std::chrono::seconds kFirstBackOff{30};
inline constexpr std::chrono::seconds kLongestBackOff{15 * 60};

/// 128 random bits from the system's source as 32 lower-case hex digits.
std::string make_access_token();

/// What the sign-in route remembers between requests: the device each profile token was filed
/// for (a new sign-in of the same Home user on the same device replaces the old entry) and the
/// failed PINs per Home user. Shared by the route's requests; every member takes its lock.
class SignIns {
 public:
  /// Files `profile` under `token` in the hub's profile map: drops the earlier entries of the
  /// same user and device and, beyond `kMaxProfiles`, first the entries of an earlier run
  /// (their age is not known), then the oldest. The caller persists.
  void file(plex::PlexHub& hub, const std::string& token, plex::Profile profile,
            std::string device);
  /// Forgets the profile entry of `token`; true when there was one.
  bool forget(plex::PlexHub& hub, const std::string& token);

  /// Seconds left before the Home user may try a PIN again; none when it may now.
  std::optional<std::int64_t> backing_off(std::uint64_t user_id, std::int64_t now_ms) const;
  /// A PIN the account service refused; from the fifth on the next try waits, twice as long
  /// each time up to `kLongestBackOff`.
  void failed(std::uint64_t user_id, std::int64_t now_ms);
  void succeeded(std::uint64_t user_id);

 private:
  struct Filed {
    std::string token;
    std::uint64_t user_id = 0;
    std::string device;
  };
  struct Failures {
    unsigned count = 0;
    std::int64_t until_ms = 0;
  };
  mutable std::mutex mu_;
  std::deque<Filed> filed_;
  std::map<std::uint64_t, Failures> failures_;
};

/// The one API user's record: named after the upstream Jellyfin user when only that is
/// linked, else after the Plex account ("Plex" without one). Never fails.
boost::asio::awaitable<dto::Record> main_user(const api::ApiState& state);

/// POST /Users/AuthenticateByName.
boost::asio::awaitable<transport::http::Response> sign_in(const api::ApiState& state,
                                                          transport::http::Request& req,
                                                          SignIns& sign_ins);

/// POST /Sessions/Logout: forgets the caller's profile entry; 204.
boost::asio::awaitable<transport::http::Response> logout(const api::ApiState& state,
                                                         transport::http::Request& req,
                                                         SignIns& sign_ins);

}  // namespace keel::server::jellyfin
