// Reading Plex titles and sending commands; upstream Jellyfin titles ("jf_" keys, "jf:"
// paths) go to the Jellyfin source so that callers treat both alike.
#include <charconv>
#include <cmath>

#include "keel/server/jellyfin_source/items.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/requests.hpp"

namespace keel::server::plex {
namespace {

using jellyfin_source::HttpRequest;
using jellyfin_source::HttpResponse;

// A list read at 0 ms is served up to 59,999 ms and read anew from 60,000 ms.
constexpr std::int64_t kHomeUsersMaxAgeMs = 60'000;
// Begins with "&", so it can only follow a first parameter, as it does after "?key=" in rate and
// set_watched.
constexpr std::string_view kLibrary = "&identifier=com.plexapp.plugins.library";

}  // namespace

// NaN is caught first because the comparisons in clamp are false for it and would let it through.
// Other values are held to 0..10: 12.5 gives "10" and 7.5 gives "7.5".
std::string rating_text(std::optional<double> rating) {
  if (!rating || std::isnan(*rating)) return "-1";
  const double v = std::clamp(*rating, 0.0, 10.0);
  char buf[64];
  // to_chars ignores the locale, so the decimal sign is a point everywhere. It writes no
  // terminator, hence the string ends at r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Sends the request and unwraps the envelope, so callers see only the container. Failing to send
// and failing to read the body both come back as a PlexError; metadata relies on a 404 arriving as
// status_of(404).
boost::asio::awaitable<tl::expected<Container, PlexError>> PlexHub::get(std::string method,
                                                                        std::string path) {
  auto answer = co_await pms_send(std::move(method), std::move(path));
  if (!answer) co_return tl::make_unexpected(answer.error());
  HttpResponse a = std::move(*answer);
  auto envelope = co_await read_json<Envelope>(std::move(a), timeouts_.body);
  if (!envelope) co_return tl::make_unexpected(envelope.error());
  co_return std::move(envelope->media_container);
}

boost::asio::awaitable<tl::expected<Container, PlexError>> PlexHub::container(std::string path) {
  co_return co_await get("GET", std::move(path));
}

// An empty optional means there is no such title, while an error means the question could not be
// answered. Callers must keep the two apart.
boost::asio::awaitable<tl::expected<std::optional<Metadata>, PlexError>> PlexHub::metadata(
    RemoteKey key) {
  using Result = tl::expected<std::optional<Metadata>, PlexError>;
  if (key.is_upstream()) {
    auto user = jellyfin_->user_id();
    if (!user) {
      // With no Jellyfin linked, an upstream key names nothing, so it reads as a missing title and
      // not as a failure.
      if (user.error().kind == PlexErrorKind::NotLinked) co_return Result{std::nullopt};
      co_return tl::make_unexpected(user.error());
    }
    auto body = co_await jellyfin_->get_body("/Users/" + jellyfin_source::encode_component(*user) +
                                             "/Items/" + std::string(key.upstream_id()));
    if (!body) {
      const auto& e = body.error();
      // Both statuses count as an unknown id; any other failure is passed on.
      if (e.kind == PlexErrorKind::Status && (e.status == 400 || e.status == 404)) {
        co_return Result{std::nullopt};
      }
      co_return tl::make_unexpected(e);
    }
    auto title = jellyfin_source::map::metadata(*body);
    // The flag tells facts_ which source the title came from: true here, false for a Plex title
    // below.
    if (title) facts_.remember_loaded(*title, true);
    co_return Result{std::move(title)};
  }
  auto listing = co_await container("/library/metadata/" + key.text() + "?includeMarkers=1");
  // A key may also name a playlist, which is looked up at its own path. Only a 404 leads there;
  // another error, such as a timeout, must not pass for a missing title.
  if (!listing && listing.error() == PlexError::status_of(404)) {
    listing = co_await container("/playlists/" + key.text());
    if (!listing && listing.error() == PlexError::status_of(404)) co_return Result{std::nullopt};
  }
  if (!listing) co_return tl::make_unexpected(listing.error());
  // A successful answer can still list nothing, and front() on an empty vector would be undefined.
  if (listing->metadata.empty()) co_return Result{std::nullopt};
  Metadata title = std::move(listing->metadata.front());
  facts_.remember_loaded(title, false);
  co_return Result{std::move(title)};
}

boost::asio::awaitable<tl::expected<HttpResponse, PlexError>> PlexHub::fetch(
    std::string method, std::string path, std::optional<std::string> range) {
  // The prefix is cut off before sending: "jf:/Items/5" asks Jellyfin for "/Items/5". Other paths
  // go to Plex as they are, and the range is passed along either way.
  if (path.size() > 2 && path.starts_with("jf:")) {
    co_return co_await jellyfin_->send(std::move(method), path.substr(3), std::nullopt,
                                       std::move(range));
  }
  co_return co_await pms_send(std::move(method), std::move(path), std::move(range));
}

// For requests where only success matters. pms_send hands back an answer whatever its status, so
// the 2xx check has to be made here.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::command(std::string method,
                                                                       std::string path) {
  auto answer = co_await pms_send(std::move(method), std::move(path));
  if (!answer) co_return tl::make_unexpected(answer.error());
  // The body is dropped unread along with the answer.
  if (answer->status < 200 || answer->status > 299) {
    co_return tl::make_unexpected(PlexError::status_of(answer->status));
  }
  co_return tl::expected<void, PlexError>{};
}

// Plex stores the number, while Jellyfin is given only a like, a dislike or nothing, so the number
// is reduced to one of these three.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::rate(RemoteKey key,
                                                                    std::optional<double> rating) {
  if (key.is_upstream()) {
    auto user = jellyfin_->user_id();
    if (!user) co_return tl::make_unexpected(user.error());
    const std::string base = "/Users/" + jellyfin_source::encode_component(*user) + "/Items/" +
                             std::string(key.upstream_id()) + "/Rating";
    if (rating && *rating >= 7)
      co_return co_await jellyfin_->send_json("POST", base + "?likes=true");
    // From 7 up is a like, above 0 up to 3 a dislike. No rating, 0 and the values between 3 and 7
    // fall through to the DELETE, which clears the mark: 8 likes, 2 dislikes, 5 clears.
    if (rating && *rating > 0 && *rating <= 3) {
      co_return co_await jellyfin_->send_json("POST", base + "?likes=false");
    }
    co_return co_await jellyfin_->send_json("DELETE", base);
  }
  // Key 12 rated 7.5 ends in "?key=12&identifier=com.plexapp.plugins.library&rating=7.5"; without
  // a rating the last value is -1.
  co_return co_await command("PUT", "/:/rate?key=" + key.text() + std::string(kLibrary) +
                                        "&rating=" + rating_text(rating));
}

// Jellyfin uses one path and tells the two cases apart by method; Plex uses GET for both and tells
// them apart by path.
boost::asio::awaitable<tl::expected<void, PlexError>> PlexHub::set_watched(RemoteKey key,
                                                                           bool watched) {
  if (key.is_upstream()) {
    auto user = jellyfin_->user_id();
    if (!user) co_return tl::make_unexpected(user.error());
    co_return co_await jellyfin_->send_json(watched ? "POST" : "DELETE",
                                            "/Users/" + jellyfin_source::encode_component(*user) +
                                                "/PlayedItems/" + std::string(key.upstream_id()));
  }
  co_return co_await command("GET", std::string(watched ? "/:/scrobble" : "/:/unscrobble") +
                                        "?key=" + key.text() + std::string(kLibrary));
}

// Serves a recent list from memory, otherwise reads it from the account service. Failures are not
// kept, so the next call tries again.
boost::asio::awaitable<tl::expected<std::vector<HomeUser>, PlexError>> PlexHub::home_users() {
  {
    const auto now = clock_->monotonic_ms();
    // This block ends before the first co_await: a mutex held across a suspension would block
    // other threads and might be released on the wrong one.
    std::lock_guard lock(home_users_mu_);
    // A clock that seems to run backwards counts as age zero.
    if (home_users_ && std::max<std::int64_t>(0, now - home_users_->first) < kHomeUsersMaxAgeMs) {
      co_return home_users_->second;
    }
  }
  // The token is copied so that it can be compared with the current one once the list has arrived.
  auto token = with_state([](HubState& s) { return s.token; });
  if (!token) co_return tl::make_unexpected(PlexError::not_linked());
  auto request = plex_tv("GET", endpoints_.clients + "/api/v2/home/users", *token);
  if (!request) co_return tl::make_unexpected(request.error());
  HttpRequest r = std::move(*request);
  auto home = co_await json<Home>(*this, std::move(r), timeouts_.account);
  if (!home) co_return tl::make_unexpected(home.error());
  // An unlink or another account's link while the list was read: it is not this account's.
  if (with_state([&](HubState& s) { return s.token != token; })) co_return std::move(home->users);
  {
    // The clock is read again so that the age counts from the arrival of the list and not from the
    // request.
    const auto now = clock_->monotonic_ms();
    std::lock_guard lock(home_users_mu_);
    // Stores a copy, because the list itself is moved out to the caller below.
    home_users_.emplace(now, home->users);
  }
  co_return std::move(home->users);
}

}  // namespace keel::server::plex
