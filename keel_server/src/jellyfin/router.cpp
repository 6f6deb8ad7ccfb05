#include "keel/server/jellyfin/router.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "keel/core/log.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/display_prefs.hpp"
#include "keel/server/jellyfin/profile_scope.hpp"
#include "keel/server/jellyfin/sign_in.hpp"
#include "keel/server/jellyfin/system.hpp"
#include "keel/server/jellyfin/user_images.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using http::Method;

// Owners of the routes whose handlers land later.
constexpr const char* kItems = "jellyfin items";
constexpr const char* kViews = "jellyfin home views";
constexpr const char* kExtras = "jellyfin extras";
constexpr const char* kPlayback = "jellyfin playback";
constexpr const char* kImages = "jellyfin images";
constexpr const char* kShows = "jellyfin shows";
constexpr const char* kMarks = "jellyfin marks";
constexpr const char* kDownload = "jellyfin downloads";
constexpr const char* kSubtitles = "media serving";
constexpr const char* kRadazar = "jellyfin settings sync";

class ProfileLayer final : public http::Layer {
 public:
  ProfileLayer(std::shared_ptr<const api::ApiState> state, http::ServicePtr inner)
      : Layer(std::move(inner)), state_(std::move(state)) {}

  asio::awaitable<http::Response> call(http::Request& req) const override {
    if (!state_->plex) co_return co_await inner_->call(req);
    const HeaderLookup header = headers_of(req);
    auto rest = inner_->call(req);
    co_return co_await profile_token_scope(*state_->plex, header, req.query(), std::move(rest));
  }

 private:
  std::shared_ptr<const api::ApiState> state_;
};

}  // namespace

void note_unknown(std::string_view method, std::string_view path) {
  if (path.empty() || !path.starts_with('/') || path.starts_with("/v1/")) return;
  // Clients without a web socket ask for it again and again.
  if (path == "/socket") return;
  KEEL_INFO("jellyfin route not answered method={} path={}", method, path);
}

void routes(api::Router& r) {
  auto ni = [](const char* owner) { return api::not_implemented(owner); };
  // Handlers that read the body whole take up to 2 MiB.
  const api::RouteOptions body{kBodyLimit, false, false};

  r.route(Method::Get, "/System/Info/Public", system_info);
  r.route(Method::Get, "/System/Info", system_info);
  r.route(Method::Get, "/System/Ping", ping);
  r.route(Method::Post, "/System/Ping", ping);
  r.route(Method::Get, "/Branding/Configuration", branding);
  r.route(Method::Get, "/Users/Public", public_users);
  // The bare 401 of a refused sign-in is what apps expect: the error layer leaves it alone.
  const api::RouteOptions sign_in_body{kBodyLimit, false, true};
  auto ledger = std::make_shared<SignIns>();
  r.route(
      Method::Post, "/Users/AuthenticateByName",
      [ledger](const api::ApiState& s, http::Request& q) { return sign_in(s, q, *ledger); },
      sign_in_body);
  r.route(Method::Get, "/Users/Me", me);
  r.route(Method::Get, "/Users/{user}", me);
  r.route(Method::Get, "/Users/{user}/Images/{kind}", user_image);
  r.route(Method::Post, "/Users/{user}/Configuration", save_configuration, body);
  r.route(Method::Post, "/Users/Configuration", save_configuration, body);
  r.route(Method::Get, "/QuickConnect/Enabled", quick_connect_enabled);
  r.route(Method::Post, "/Sessions/Capabilities", no_content);
  r.route(Method::Post, "/Sessions/Capabilities/Full", no_content);
  r.route(Method::Get, "/Sessions", empty_list);
  r.route(Method::Get, "/DisplayPreferences/{id}", get_display_preferences);
  r.route(Method::Post, "/DisplayPreferences/{id}", post_display_preferences, body);
  r.route(Method::Get, "/UserViews", ni(kViews));
  r.route(Method::Get, "/Users/{user}/Views", ni(kViews));
  r.route(Method::Get, "/Items", ni(kItems));
  r.route(Method::Get, "/Users/{user}/Items", ni(kItems));
  r.route(Method::Get, "/UserItems/Resume", ni(kViews));
  r.route(Method::Get, "/Users/{user}/Items/Resume", ni(kViews));
  r.route(Method::Get, "/Items/Latest", ni(kViews));
  r.route(Method::Get, "/Users/{user}/Items/Latest", ni(kViews));
  r.route(Method::Get, "/Items/{id}", ni(kExtras));
  r.route(Method::Get, "/Users/{user}/Items/{id}", ni(kExtras));
  r.route(Method::Get, "/Items/{id}/Similar", ni(kExtras));
  r.route(Method::Get, "/Items/{id}/Ancestors", ni(kExtras));
  r.route(Method::Post, "/UserItems/{id}/Rating", ni(kExtras));
  r.route(Method::Delete, "/UserItems/{id}/Rating", ni(kExtras));
  r.route(Method::Post, "/Users/{user}/Items/{id}/Rating", ni(kExtras));
  r.route(Method::Delete, "/Users/{user}/Items/{id}/Rating", ni(kExtras));
  r.route(Method::Get, "/UserItems/{id}/UserData", ni(kExtras));
  r.route(Method::Post, "/UserItems/{id}/UserData", ni(kExtras), body);
  r.route(Method::Get, "/Users/{user}/Items/{id}/UserData", ni(kExtras));
  r.route(Method::Get, "/Persons", ni(kExtras));
  r.route(Method::Get, "/Studios", ni(kExtras));
  r.route(Method::Get, "/Playlists", ni(kExtras));
  r.route(Method::Post, "/Playlists", ni(kExtras), body);
  r.route(Method::Get, "/Playlists/{id}/Items", ni(kExtras));
  r.route(Method::Post, "/Playlists/{id}/Items", ni(kExtras), body);
  r.route(Method::Delete, "/Playlists/{id}/Items", ni(kExtras), body);
  r.route(Method::Get, "/Items/{id}/LocalTrailers", empty_list);
  r.route(Method::Get, "/Users/{user}/Items/{id}/LocalTrailers", empty_list);
  r.route(Method::Get, "/Items/{id}/SpecialFeatures", empty_list);
  r.route(Method::Get, "/Users/{user}/Items/{id}/SpecialFeatures", empty_list);
  r.route(Method::Get, "/Items/{id}/Intros", empty_result);
  r.route(Method::Get, "/Users/{user}/Items/{id}/Intros", empty_result);
  r.route(Method::Get, "/Shows/NextUp", ni(kShows));
  r.route(Method::Get, "/Shows/Upcoming", empty_result);
  r.route(Method::Get, "/Shows/{id}/Seasons", ni(kShows));
  r.route(Method::Get, "/Shows/{id}/Episodes", ni(kShows));
  r.route(Method::Get, "/Genres", ni(kExtras));
  r.route(Method::Get, "/Items/{id}/Images/{kind}", ni(kImages));
  r.route(Method::Head, "/Items/{id}/Images/{kind}", ni(kImages));
  r.route(Method::Get, "/Items/{id}/Images/{kind}/{index}", ni(kImages));
  r.route(Method::Head, "/Items/{id}/Images/{kind}/{index}", ni(kImages));
  r.route(Method::Post, "/Items/{id}/PlaybackInfo", ni(kPlayback), body);
  r.route(Method::Get, "/Items/{id}/PlaybackInfo", ni(kPlayback), body);
  r.route(Method::Get, "/Playback/BitrateTest", ni(kViews));
  r.route(Method::Get, "/Videos/{id}/{file}", ni(kPlayback));
  r.route(Method::Head, "/Videos/{id}/{file}", ni(kPlayback));
  r.route(Method::Get, "/Videos/{id}/original/start.m3u8", ni(kPlayback));
  r.route(Method::Get, "/Videos/{id}/original/seg/{file}", ni(kPlayback));
  r.route(Method::Get, "/Videos/{id}/original/session/{session}/base/{file}", ni(kPlayback));
  r.route(Method::Get, "/Items/{id}/Download", ni(kDownload));
  r.route(Method::Head, "/Items/{id}/Download", ni(kDownload));
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{file}", ni(kSubtitles));
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{offset}/{file}", ni(kSubtitles));
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{offset}/Live/events",
          ni(kSubtitles));
  r.route(Method::Delete, "/Videos/ActiveEncodings", no_content);
  r.route(Method::Get, "/MediaSegments/{id}", ni(kPlayback));
  r.route(Method::Get, "/Items/{id}/ThemeMedia", ni(kPlayback));
  r.route(Method::Get, "/Audio/{id}/stream", ni(kPlayback));
  r.route(Method::Head, "/Audio/{id}/stream", ni(kPlayback));
  r.route(Method::Get, "/Audio/{id}/universal", ni(kPlayback));
  r.route(Method::Head, "/Audio/{id}/universal", ni(kPlayback));
  r.route(Method::Get, "/Videos/{id}/Trickplay/{width}/{file}", ni(kImages));
  r.route(Method::Post, "/Sessions/Playing", ni(kPlayback), body);
  r.route(Method::Post, "/Sessions/Playing/{event}", ni(kPlayback), body);
  r.route(Method::Post, "/UserPlayedItems/{id}", ni(kMarks));
  r.route(Method::Delete, "/UserPlayedItems/{id}", ni(kMarks));
  r.route(Method::Post, "/Users/{user}/PlayedItems/{id}", ni(kMarks));
  r.route(Method::Delete, "/Users/{user}/PlayedItems/{id}", ni(kMarks));
  r.route(Method::Post, "/UserFavoriteItems/{id}", ni(kMarks));
  r.route(Method::Delete, "/UserFavoriteItems/{id}", ni(kMarks));
  r.route(Method::Post, "/Users/{user}/FavoriteItems/{id}", ni(kMarks));
  r.route(Method::Delete, "/Users/{user}/FavoriteItems/{id}", ni(kMarks));
  r.route(Method::Post, "/ClientLog/Document", no_content);
  r.route(Method::Get, "/Radazar/Ping", ni(kRadazar));
  r.route(Method::Get, "/Radazar/Settings", ni(kRadazar));
  r.route(Method::Delete, "/Radazar/Settings", ni(kRadazar));
  r.route(Method::Get, "/Radazar/Settings/Stream", ni(kRadazar));
  r.route(Method::Post, "/Radazar/Settings/Profile/{profile}", ni(kRadazar), body);
  r.route(Method::Delete, "/Radazar/Settings/Profile/{profile}", ni(kRadazar), body);
  r.route(Method::Get, "/Radazar/Settings/Resolved/{profile}", ni(kRadazar));
  // Sign-out: the token's profile entry is forgotten.
  r.route(Method::Post, "/Sessions/Logout",
          [ledger](const api::ApiState& s, http::Request& q) { return logout(s, q, *ledger); });
}

http::ServicePtr profile_layer(std::shared_ptr<const api::ApiState> state, http::ServicePtr inner) {
  return std::make_shared<ProfileLayer>(std::move(state), std::move(inner));
}

http::ServicePtr server_router(std::shared_ptr<const api::ApiState> state) {
  api::RouterExtras extras;
  extras.routes = routes;
  extras.inner_layers = [state](http::ServicePtr inner) {
    return profile_layer(state, std::move(inner));
  };
  extras.note_unknown = note_unknown;
  return api::build_router_with(std::move(state), extras);
}

}  // namespace keel::server::jellyfin
