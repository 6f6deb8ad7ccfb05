/*
 * Sets up the Jellyfin route table and the layers in front of it. A request first passes the
 * profile layer, which may attach a profile's Plex token, then the passthrough layer, and only
 * then reaches a route. The sign-in ledger and the folder pages are created once per route table
 * and shared by the handlers that capture them. Paths without a route are reported through
 * note_unknown.
 */
#include "keel/server/jellyfin/router.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "keel/core/log.hpp"
#include "keel/server/api/routes.hpp"
#include "keel/server/jellyfin/ancestors.hpp"
#include "keel/server/jellyfin/client_settings.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/detail.hpp"
#include "keel/server/jellyfin/display_prefs.hpp"
#include "keel/server/jellyfin/downloads.hpp"
#include "keel/server/jellyfin/folder_pages.hpp"
#include "keel/server/jellyfin/images.hpp"
#include "keel/server/jellyfin/items.hpp"
#include "keel/server/jellyfin/marks.hpp"
#include "keel/server/jellyfin/next_up.hpp"
#include "keel/server/jellyfin/passthrough.hpp"
#include "keel/server/jellyfin/persons.hpp"
#include "keel/server/jellyfin/playback_info.hpp"
#include "keel/server/jellyfin/playlists.hpp"
#include "keel/server/jellyfin/profile_scope.hpp"
#include "keel/server/jellyfin/sessions.hpp"
#include "keel/server/jellyfin/sign_in.hpp"
#include "keel/server/jellyfin/similar.hpp"
#include "keel/server/jellyfin/streams.hpp"
#include "keel/server/jellyfin/subtitles.hpp"
#include "keel/server/jellyfin/system.hpp"
#include "keel/server/jellyfin/theme_media.hpp"
#include "keel/server/jellyfin/user_data.hpp"
#include "keel/server/jellyfin/user_images.hpp"
#include "keel/server/jellyfin/views.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using http::Method;

// Runs the rest of the request under the Plex token of the profile that the request's headers or
// query point to. Without Plex, or without such a profile, the inner service is called directly
// and nothing changes.
class ProfileLayer final : public http::Layer {
 public:
  ProfileLayer(std::shared_ptr<const api::ApiState> state, http::ServicePtr inner)
      : Layer(std::move(inner)), state_(std::move(state)) {}

  // Not a coroutine of its own: a request without a profile's token, nearly every one, costs
  // no coroutine frame here.
  asio::awaitable<http::Response> call(http::Request& req) const override {
    if (!state_->plex) return inner_->call(req);
    auto profile = token_profile(*state_->plex, headers_of(req), req.query());
    if (!profile) return inner_->call(req);
    // An asio awaitable starts only when it is awaited, so creating the inner call here does not
    // yet run its coroutine body; that happens inside with_profile_token, where the token applies.
    return plex::with_profile_token(std::move(profile->server_token), inner_->call(req));
  }

 private:
  std::shared_ptr<const api::ApiState> state_;
};

}  // namespace

void note_unknown(std::string_view method, std::string_view path) {
  // Only rooted paths outside /v1/ are worth a line in the log; /v1/ holds addresses such as the
  // enhanced streams, which are not Jellyfin routes.
  if (path.empty() || !path.starts_with('/') || path.starts_with("/v1/")) return;
  // Clients without a web socket ask for it again and again.
  if (path == "/socket") return;
  KEEL_INFO("jellyfin route not answered method={} path={}", method, path);
}

// Many handlers are registered twice, once with and once without the /Users/{user} prefix, and a
// change to one form usually belongs in the other too. Options are given per route, so a new
// handler that reads a large body has to be registered with the body options itself.
void routes(api::Router& r) {
  // TV apps write paths in their own letter case ("/users/authenticatebyname").
  r.literals_in_any_case();
  // Handlers that read the body whole take up to 2 MiB.
  const api::RouteOptions body{kBodyLimit, false, false};

  r.route(Method::Get, "/System/Info/Public", system_info);
  r.route(Method::Get, "/System/Info", system_info);
  r.route(Method::Get, "/System/Ping", ping);
  r.route(Method::Post, "/System/Ping", ping);
  r.route(Method::Get, "/Branding/Configuration", branding);
  r.route(Method::Get, "/Users/Public", public_users);
  // The bare 401 of a refused sign-in is what apps expect: the error layer leaves it alone.
  const api::RouteOptions sign_in_body{.body_limit = kBodyLimit, .kept_status = 401};
  // Sign-in and the logout route at the end must work on the same ledger. Both lambdas hold a
  // shared pointer to it, so it lives as long as the routes do and not just for this call.
  auto ledger = std::make_shared<SignIns>();
  r.route(
      Method::Post, "/Users/AuthenticateByName",
      [ledger](const api::ApiState& s, http::Request& q) { return sign_in(s, q, *ledger); },
      sign_in_body);
  // "Me" also fits {user} in the next route. Both lead to the same handler, so it makes no
  // difference which of them matches.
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
  r.route(Method::Get, "/UserViews", user_views_route);
  r.route(Method::Get, "/Users/{user}/Views", user_views_route);
  // The folder libraries' lists and orders, kept between requests while nothing changes.
  auto pages = std::make_shared<FolderPages>();
  // Both item routes get a copy of this lambda, and the copies share one FolderPages, so what one
  // path has stored can serve the other.
  const auto items = [pages](const api::ApiState& s, http::Request& q) {
    return items_route(s, q, *pages);
  };
  r.route(Method::Get, "/Items", items);
  r.route(Method::Get, "/Users/{user}/Items", items);
  // "Resume" and "Latest" also fit the {id} of the detail routes below. These exact paths have to
  // reach their own handlers, because item_detail_route would take the word for an id.
  r.route(Method::Get, "/UserItems/Resume", resume_route);
  r.route(Method::Get, "/Users/{user}/Items/Resume", resume_route);
  r.route(Method::Get, "/Items/Latest", latest_route);
  r.route(Method::Get, "/Users/{user}/Items/Latest", latest_route);
  r.route(Method::Get, "/Items/{id}", item_detail_route);
  r.route(Method::Get, "/Users/{user}/Items/{id}", item_detail_route);
  r.route(Method::Get, "/Items/{id}/Similar", more::similar_route);
  r.route(Method::Get, "/Items/{id}/Ancestors", more::ancestors_route);
  // Post and Delete share one handler in both path forms, so it is the request's method that has
  // to tell setting a rating from removing it.
  r.route(Method::Post, "/UserItems/{id}/Rating", more::rate);
  r.route(Method::Delete, "/UserItems/{id}/Rating", more::rate);
  r.route(Method::Post, "/Users/{user}/Items/{id}/Rating", more::rate);
  r.route(Method::Delete, "/Users/{user}/Items/{id}/Rating", more::rate);
  r.route(Method::Get, "/UserItems/{id}/UserData", more::get_user_data);
  r.route(Method::Post, "/UserItems/{id}/UserData", more::post_user_data, body);
  r.route(Method::Get, "/Users/{user}/Items/{id}/UserData", more::get_user_data);
  r.route(Method::Get, "/Persons", more::persons);
  r.route(Method::Get, "/Studios", more::studios);
  r.route(Method::Get, "/Playlists", more::list_playlists);
  r.route(Method::Post, "/Playlists", more::create_playlist, body);
  // The segment must keep the name {id}: the playlist handlers look the parameter up under exactly
  // that name, and playback_info does the same for its own route.
  r.route(Method::Get, "/Playlists/{id}/Items", more::playlist_items);
  r.route(Method::Post, "/Playlists/{id}/Items", more::add_playlist_items, body);
  r.route(Method::Delete, "/Playlists/{id}/Items", more::remove_playlist_items, body);
  r.route(Method::Get, "/Items/{id}/LocalTrailers", empty_list);
  r.route(Method::Get, "/Users/{user}/Items/{id}/LocalTrailers", empty_list);
  r.route(Method::Get, "/Items/{id}/SpecialFeatures", empty_list);
  r.route(Method::Get, "/Users/{user}/Items/{id}/SpecialFeatures", empty_list);
  r.route(Method::Get, "/Items/{id}/Intros", empty_result);
  r.route(Method::Get, "/Users/{user}/Items/{id}/Intros", empty_result);
  r.route(Method::Get, "/Shows/NextUp", next_up_route);
  r.route(Method::Get, "/Shows/Upcoming", empty_result);
  r.route(Method::Get, "/Shows/{id}/Seasons", seasons_route);
  r.route(Method::Get, "/Shows/{id}/Episodes", episodes_route);
  r.route(Method::Get, "/Genres", more::genres);
  // Head goes to the same handler as Get, so both find the picture in the same way. The {index}
  // segment is optional and has routes of its own, which means item_image must cope without it.
  r.route(Method::Get, "/Items/{id}/Images/{kind}", item_image);
  r.route(Method::Head, "/Items/{id}/Images/{kind}", item_image);
  r.route(Method::Get, "/Items/{id}/Images/{kind}/{index}", item_image);
  r.route(Method::Head, "/Items/{id}/Images/{kind}/{index}", item_image);
  // One handler serves both methods because it looks for its numbers in the body first and then in
  // the query. A Get with no body can therefore still choose tracks and a start position, for
  // example with AudioStreamIndex=2 in the query.
  r.route(Method::Post, "/Items/{id}/PlaybackInfo", playback_info, body);
  r.route(Method::Get, "/Items/{id}/PlaybackInfo", playback_info, body);
  r.route(Method::Get, "/Playback/BitrateTest", bitrate_test);
  r.route(Method::Get, "/Videos/{id}/{file}", video_file);
  r.route(Method::Head, "/Videos/{id}/{file}", video_file);
  // By URL rules, a relative "seg/x" in a playlist served from original/start.m3u8 resolves to
  // original/seg/x, the route below. Moving one of the two paths without the other would break
  // such a reference.
  r.route(Method::Get, "/Videos/{id}/original/start.m3u8", copy_playlist_route);
  r.route(Method::Get, "/Videos/{id}/original/seg/{file}", copy_segment);
  r.route(Method::Get, "/Videos/{id}/original/session/{session}/base/{file}", transcode_file);
  // Plex's own 416 of a passed-through range reaches the client with its Content-Range.
  const api::RouteOptions download_options{.kept_status = 416};
  r.route(Method::Get, "/Items/{id}/Download", download::item_download, download_options);
  r.route(Method::Head, "/Items/{id}/Download", download::item_download, download_options);
  // The path exists with and without {offset}, and subtitle_file serves both, so it cannot count
  // on that parameter being there.
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{file}", subtitle_file);
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{offset}/{file}", subtitle_file);
  r.route(Method::Get, "/Videos/{id}/{source}/Subtitles/{index}/{offset}/Live/events", live_events);
  r.route(Method::Delete, "/Videos/ActiveEncodings", no_content);
  r.route(Method::Get, "/MediaSegments/{id}", media_segments);
  r.route(Method::Get, "/Items/{id}/ThemeMedia", item_theme_media);
  // Both the "stream" and the "universal" form of an audio address lead to the theme song handler,
  // for Get and Head alike.
  r.route(Method::Get, "/Audio/{id}/stream", theme_song);
  r.route(Method::Head, "/Audio/{id}/stream", theme_song);
  r.route(Method::Get, "/Audio/{id}/universal", theme_song);
  r.route(Method::Head, "/Audio/{id}/universal", theme_song);
  r.route(Method::Get, "/Videos/{id}/Trickplay/{width}/{file}", trickplay);
  // The bare path carries no {event}, so report_playback has to treat a missing event as a case of
  // its own.
  r.route(Method::Post, "/Sessions/Playing", report_playback, body);
  r.route(Method::Post, "/Sessions/Playing/{event}", report_playback, body);
  // By Jellyfin's convention Post marks a title as played and Delete takes the mark away. One
  // handler covers both methods and both path forms, and the favourite routes below follow the
  // same pattern.
  r.route(Method::Post, "/UserPlayedItems/{id}", played_route);
  r.route(Method::Delete, "/UserPlayedItems/{id}", played_route);
  r.route(Method::Post, "/Users/{user}/PlayedItems/{id}", played_route);
  r.route(Method::Delete, "/Users/{user}/PlayedItems/{id}", played_route);
  r.route(Method::Post, "/UserFavoriteItems/{id}", favorite_route);
  r.route(Method::Delete, "/UserFavoriteItems/{id}", favorite_route);
  r.route(Method::Post, "/Users/{user}/FavoriteItems/{id}", favorite_route);
  r.route(Method::Delete, "/Users/{user}/FavoriteItems/{id}", favorite_route);
  r.route(Method::Post, "/ClientLog/Document", no_content);
  // The plug-in's endpoints answer their own error bodies (JSON, so passed as they are), and
  // settings bodies stop at 1 MiB.
  namespace sync = settings_sync;
  // Applies only to the two routes that write or delete a single profile; the other plug-in routes
  // are registered without options.
  const api::RouteOptions radazar_body{.body_limit = sync::kSettingsBodyLimit};
  r.route(Method::Get, "/Radazar/Ping", sync::ping);
  r.route(Method::Get, "/Radazar/Settings", sync::get_settings);
  r.route(Method::Delete, "/Radazar/Settings", sync::delete_settings);
  r.route(Method::Get, "/Radazar/Settings/Stream", sync::stream);
  r.route(Method::Post, "/Radazar/Settings/Profile/{profile}", sync::post_profile, radazar_body);
  r.route(Method::Delete, "/Radazar/Settings/Profile/{profile}", sync::delete_profile,
          radazar_body);
  r.route(Method::Get, "/Radazar/Settings/Resolved/{profile}", sync::get_resolved);
  // Sign-out: the token's profile entry is forgotten.
  r.route(Method::Post, "/Sessions/Logout",
          [ledger](const api::ApiState& s, http::Request& q) { return logout(s, q, *ledger); });
}

// The way to build the layer from outside, since the class itself is local to this file's unnamed
// namespace.
http::ServicePtr profile_layer(std::shared_ptr<const api::ApiState> state, http::ServicePtr inner) {
  return std::make_shared<ProfileLayer>(std::move(state), std::move(inner));
}

// The route table, the layers and the logger for unknown paths are all handed over in one set of
// extras, and build_router_with assembles the service from them.
http::ServicePtr server_router(std::shared_ptr<const api::ApiState> state) {
  api::RouterExtras extras;
  extras.routes = routes;
  // The nesting sets the order: the profile layer is outermost, so passthrough already runs under
  // the profile's token. The lambda holds its own copy of the state pointer, which is why the
  // parameter can be moved away in the last line.
  extras.inner_layers = [state](http::ServicePtr inner) {
    // Requests about upstream titles go upstream before any route sees them.
    return profile_layer(state, passthrough_layer(state, std::move(inner)));
  };
  extras.note_unknown = note_unknown;
  return api::build_router_with(std::move(state), extras);
}

}  // namespace keel::server::jellyfin
