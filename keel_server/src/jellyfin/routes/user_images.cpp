/*
 * Serves the profile picture of a home user by fetching it through the hub. user_image finds the
 * user by the id in the path, lets is_account_picture check the address, then downloads the whole
 * body before answering. Failures on the way become Plex error answers, and a missing user or
 * picture a 404.
 */
#include "keel/server/jellyfin/user_images.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "keel/server/api/plex/error.hpp"
#include "keel/server/jellyfin/dto/user.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/jellyfin_source/requests.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace asio = boost::asio;
namespace http = transport::http;

namespace {

constexpr std::chrono::milliseconds kFetchLimit{10000};

http::Response plex_failure(const plex::PlexError& e) {
  return api::plex::plex_error(e).into_response();
}

}  // namespace

// Accepts an https address whose host is the domain or lies below it. An empty domain refuses
// everything, since every host ends with an empty text. The comparison is by exact bytes, so a
// host in capitals is refused.
bool is_account_picture(std::string_view thumb, std::string_view domain) {
  if (domain.empty() || !thumb.starts_with("https://")) return false;
  const auto url = boost::urls::parse_absolute_uri(thumb);
  if (!url || !url->has_authority() || url->has_userinfo()) return false;
  const std::string_view host = url->encoded_host();
  if (host == domain) return true;
  // The byte before the suffix has to be a dot. With the domain "example.org", "img.example.org"
  // has one at index 3 and passes, while "badexample.org" has a "d" at index 2 and does not.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

asio::awaitable<http::Response> user_image(const api::ApiState& state, http::Request& req) {
  if (!state.plex) co_return plex_failure(plex::PlexError::not_linked());
  auto& hub = *state.plex;
  const auto wanted = prefs::normalize_id(req.param("user").value_or(""));
  auto users = co_await hub.home_users();
  if (!users) co_return plex_failure(users.error());
  const plex::HomeUser* user = nullptr;
  for (const auto& u : *users) {
    // Home users carry a number, so each is turned into its Jellyfin id before comparing; the
    // requested id was normalized once above to the same form.
    if (dto::profile_user_id(u.id) == wanted) {
      user = &u;
      break;
    }
  }
  if (user == nullptr || !user->thumb) {
    co_return api::ApiError::not_found("no such picture").into_response();
  }
  // Only the account service's own picture hosts, over TLS: the address comes from outside.
  const auto domain = jellyfin_source::url_host(hub.endpoints().account).value_or("");
  // An account endpoint without a readable host gives an empty domain here, and then no picture is
  // fetched at all.
  if (!is_account_picture(*user->thumb, domain)) {
    co_return plex_failure(plex::PlexError::status_of(404));
  }
  jellyfin_source::HttpRequest request;
  request.url = *user->thumb;
  request = hub.headers(std::move(request));
  auto answer = co_await hub.send(std::move(request), kFetchLimit);
  if (!answer) co_return plex_failure(answer.error());
  // Told apart before the body is read, so a picture that is gone answers as a 404 of its own.
  if (answer->status == 404) co_return plex_failure(plex::PlexError::status_of(404));
  jellyfin_source::HttpResponse a = std::move(*answer);
  // read_body refuses anything beyond 32 MiB and any status outside 2xx.
  auto bytes = co_await plex::PlexHub::read_body(std::move(a));
  if (!bytes) co_return plex_failure(bytes.error());
  auto res = http::Response::with_body(200, "image/png", std::move(*bytes));
  // Clients may keep the picture for a day (86400 seconds). Only a successful answer gets this
  // header here, so a failure is not given the same lifetime.
  res.headers.set("cache-control", "max-age=86400");
  co_return res;
}

}  // namespace keel::server::jellyfin
