/*
 * Builds the HTTP service in two stages: a route table that pairs a method and path pattern with a
 * handler, and a stack of layers wrapped around that table. The functions without extras pass
 * empty ones to their `_with` forms, so there is one place where routes are added and one where
 * layers are stacked. A request enters through the JSON error layer, then passes the same-origin
 * filter, the local-network filter, the client name layer and the optional inner layers before the
 * table picks a handler. Two of the layers also ask the table about its routes, so they share
 * ownership of it.
 */
#include "keel/server/api/routes.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "keel/core/error.hpp"
#include "keel/core/log.hpp"
#include "keel/server/api/audio.hpp"
#include "keel/server/api/enhanced.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/events.hpp"
#include "keel/server/api/hello.hpp"
#include "keel/server/api/jellyfin_source.hpp"
#include "keel/server/api/layers.hpp"
#include "keel/server/api/library.hpp"
#include "keel/server/api/media.hpp"
#include "keel/server/api/overrides.hpp"
#include "keel/server/api/play.hpp"
#include "keel/server/api/plex/browse.hpp"
#include "keel/server/api/plex/link.hpp"
#include "keel/server/api/plex/parts.hpp"
#include "keel/server/api/plex/pictures.hpp"
#include "keel/server/api/processor.hpp"
#include "keel/server/api/progress.hpp"
#include "keel/server/api/speedtest.hpp"
#include "keel/server/api/subtitle_hls.hpp"
#include "keel/server/api/subtitles.hpp"
#include "keel/server/api/thumb.hpp"
#include "keel/server/filter.hpp"

// The Plex title endpoints and the item records.
#include "keel/server/api/plex/detail.hpp"
#include "keel/server/api/plex/item_record.hpp"
#include "keel/server/api/plex/reports.hpp"
#include "keel/server/api/plex/subtitles.hpp"

namespace keel::server::api {

namespace {

namespace asio = boost::asio;
namespace http = transport::http;
using http::Method;

}  // namespace

// Answers requests that matched no route, with the same 404 whether the path lies under /v1 or
// not; the path affects the log alone.
asio::awaitable<http::Response> fallback(const ApiState&, http::Request& req) {
  // A path outside /v1 that no route of the TV apps' API answered is worth a debug line.
  const std::string_view path = req.path();
  // The bare "/v1" needs its own test because it lacks the closing slash of the prefix. A path
  // such as "/v10/x" fails both matches, so it counts as outside and is logged.
  if (!path.starts_with("/v1/") && path != "/v1") {
    KEEL_DEBUG("unanswered request method={} path={}", req.method_token, path);
  }
  co_return ApiError::not_found("no such endpoint").into_response();
}

// The handler reads nothing from the context; it checks that one is attached to the request.
// Whoever accepts the connection has to put a ConnectionContext into the request's extensions
// first, or the answer is a plain-text 500.
asio::awaitable<http::Response> transport(const ApiState&, http::Request& req) {
  if (req.extensions.get<transport::ConnectionContext>() == nullptr) {
    co_return http::Response::with_body(
        500, "text/plain; charset=utf-8",
        "Missing request extension: Extension of type `ConnectionContext` was not found. "
        "Perhaps you forgot to add it?");
  }
  co_return http::Response::json(R"({"kind":"tcp"})");
}

std::shared_ptr<const Router> route_table(std::shared_ptr<const ApiState> state) {
  return route_table_with(std::move(state), {});
}

// Registers the built-in routes, then the extra ones, then the fallback. The options given with a
// route are what the layers in build_router_with later ask about, so a new route that needs them
// must be added with the matching RouteOptions.
std::shared_ptr<const Router> route_table_with(std::shared_ptr<const ApiState> state,
                                               const RouterExtras& extras) {
  auto r = std::make_shared<Router>(std::move(state));
  // The Plex and upstream Jellyfin routes answer their readers' refusals in plain text.
  const RouteOptions source{http::kDefaultBodyLimit, false, true};
  // Differs from `source` in the second field alone, the one that marks a route as home only. The
  // local-network filter reads it back through is_home_only.
  const RouteOptions source_home_only{http::kDefaultBodyLimit, true, true};

  // One gzip slot and one tag epoch for the life of the table.
  auto library_route = library::LibraryRoute::make();
  // The capture is a shared owner, so the library route's state lives as long as the handler.
  // Making it inside the lambda would start with fresh state on each request.
  auto list = [library_route](const ApiState& s, http::Request& req) {
    return library::get_library(s, req, library_route);
  };

  r->route(Method::Get, "/v1/hello", hello::get_hello);
  r->route(Method::Get, "/v1/library", list);
  r->route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/media", media::get_media);
  r->route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/media", media::head_media);
  r->route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/audio", media::get_audio);
  r->route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/audio", media::head_audio);
  r->route(Method::Get, "/v1/items/{item_id}/parts/{part_id}/subtitles/{index}",
           subtitles::get_subtitle);
  r->route(Method::Head, "/v1/items/{item_id}/parts/{part_id}/subtitles/{index}",
           subtitles::head_subtitle);
  // One picture cache for the router's life; HEAD reaches the GET handler.
  r->route(Method::Get, "/v1/items/{item_id}/thumb",
           [thumbs = std::make_shared<thumb::ThumbCache>()](const ApiState& s, http::Request& q) {
             return thumb::get_thumbnail(s, thumbs, q);
           });
  r->route(Method::Put, "/v1/items/{item_id}/overrides", overrides::put_overrides);
  // The two play routes take their own body limit in place of the default one and are not marked
  // home only.
  const RouteOptions play_body{play::kBodyLimit, false};
  r->route(Method::Post, "/v1/play", play::play, play_body);
  r->route(Method::Post, "/v1/play/stopped", play::stopped, play_body);
  r->route(Method::Get, "/v1/progress", progress::get_progress);
  r->route(Method::Put, "/v1/items/{item_id}/progress", progress::put_progress);
  r->route(Method::Get, "/v1/events", events::get_events);
  r->route(Method::Get, "/v1/ping", hello::get_ping);
  r->route(Method::Get, "/v1/speedtest", speedtest::get_speedtest);
  r->route(Method::Get, "/v1/transport", transport);
  r->route(Method::Get, "/v1/enhanced/status", enhanced::status);
  // GET and HEAD pass the same stream route and the same inner handler, so both methods are dealt
  // with alike. Keep the pairs in step when one of them changes.
  r->route(Method::Get, "/v1/enhanced/{item_id}/index.m3u8",
           enhanced::processor_road(enhanced::StreamRoute::Index, enhanced::playlist));
  r->route(Method::Head, "/v1/enhanced/{item_id}/index.m3u8",
           enhanced::processor_road(enhanced::StreamRoute::Index, enhanced::playlist));
  r->route(Method::Post, "/v1/enhanced/{item_id}/look", enhanced::look);
  // The master playlist refers to "index.m3u8" and "subs/<index>.m3u8" by relative URI, so this
  // route, the index route and the subs routes must stay under the same /v1/enhanced/{item_id}/
  // path.
  r->route(Method::Get, "/v1/enhanced/{item_id}/master.m3u8", subtitle_hls::get_master);
  r->route(Method::Get, "/v1/enhanced/{item_id}/subs/{file}", subtitle_hls::get_track);
  r->route(Method::Get, "/v1/enhanced/{item_id}/subs/{track}/{file}", subtitle_hls::get_segment);
  r->route(Method::Get, "/v1/enhanced/{item_id}/init.mp4",
           enhanced::processor_road(enhanced::StreamRoute::Init, enhanced::init));
  r->route(Method::Head, "/v1/enhanced/{item_id}/init.mp4",
           enhanced::processor_road(enhanced::StreamRoute::Init, enhanced::init));
  r->route(Method::Get, "/v1/enhanced/{item_id}/seg/{segment}",
           enhanced::processor_road(enhanced::StreamRoute::Segment, enhanced::segment));
  r->route(Method::Head, "/v1/enhanced/{item_id}/seg/{segment}",
           enhanced::processor_road(enhanced::StreamRoute::Segment, enhanced::segment));
  // Reading the status is open to clients outside the home network, while linking, unlinking,
  // quick connect and discovery are marked home only.
  r->route(Method::Get, "/v1/jellyfin-source/status", jellyfin_source::status, source);
  r->route(Method::Post, "/v1/jellyfin-source/link", jellyfin_source::link, source_home_only);
  r->route(Method::Delete, "/v1/jellyfin-source/link", jellyfin_source::unlink, source_home_only);
  r->route(Method::Post, "/v1/jellyfin-source/quick-connect", jellyfin_source::quick_connect,
           source_home_only);
  r->route(Method::Get, "/v1/jellyfin-source/discover", jellyfin_source::discover,
           source_home_only);
  // The same split as for the Jellyfin source: browsing and reading use `source`, and the three
  // routes that change the link or the chosen server are home only.
  r->route(Method::Get, "/v1/plex/status", plex::status, source);
  r->route(Method::Post, "/v1/plex/link", plex::link, source_home_only);
  r->route(Method::Delete, "/v1/plex/link", plex::unlink, source_home_only);
  r->route(Method::Put, "/v1/plex/server", plex::pick_server, source_home_only);
  r->route(Method::Get, "/v1/plex/home", plex::home, source);
  r->route(Method::Get, "/v1/plex/sections/{key}/items", plex::section_items, source);
  r->route(Method::Get, "/v1/plex/sections/{key}/filters", plex::section_filters, source);
  r->route(Method::Get, "/v1/plex/search", plex::search, source);
  r->route(Method::Get, "/v1/plex/items/{id}/preview/{file}", plex::preview_image, source);
  r->route(Method::Get, "/v1/plex/image", plex::image, source);
  r->route(Method::Get, "/v1/plex/parts/{part}/{file}", plex::part_file, source);
  r->route(Method::Head, "/v1/plex/parts/{part}/{file}", plex::part_file, source);
  // Library-item records of local, Plex and upstream Jellyfin titles; Plex titles: detail,
  // next title, watched and timeline reports, subtitles.
  r->route(Method::Get, "/v1/items/{item_id}", plex::item_record);
  r->route(Method::Get, "/v1/plex/items/{id}", plex::item_detail, source);
  r->route(Method::Get, "/v1/plex/items/{id}/next", plex::next, source);
  r->route(Method::Post, "/v1/plex/items/{id}/watched", plex::watched, source);
  r->route(Method::Post, "/v1/plex/items/{id}/timeline", plex::timeline, source);
  r->route(Method::Get, "/v1/plex/items/{id}/subtitles/{index}", plex::subtitles, source);
  // Runs after the built-in routes are in place and before the fallback is set. An empty function
  // is skipped.
  if (extras.routes) extras.routes(*r);
  if (extras.note_unknown) {
    // The lambda holds its own copy of the callback, so `extras` need not outlive this call. It is
    // no coroutine itself: it notes the request at once and hands back the awaitable of the shared
    // fallback, which gives the same answer as without a callback.
    r->fallback([note = extras.note_unknown](const ApiState& s, http::Request& req) {
      note(req.method_token, req.path());
      return fallback(s, req);
    });
  } else {
    r->fallback(fallback);
  }
  // The table is handed out as const, so no route can be added through the returned pointer.
  return r;
}

http::ServicePtr build_router(std::shared_ptr<const ApiState> state) {
  return build_router_with(std::move(state), {});
}

// Layers are applied from the inside out: the last one wrapped is the first to see a request and
// the last to see its response. Changing the order of these statements changes which checks run
// first.
http::ServicePtr build_router_with(std::shared_ptr<const ApiState> state,
                                   const RouterExtras& extras) {
  // The state is copied here and not moved, because the local-network filter below needs it too.
  auto table = route_table_with(state, extras);
  http::ServicePtr svc = table;
  // Extra layers sit next to the table, so they see requests that have already passed the filters
  // below.
  if (extras.inner_layers) svc = extras.inner_layers(std::move(svc));
  svc = client_name_layer(std::move(svc));
  // The lambda shares ownership of the table and looks the path up per request, so the filter
  // follows the routes' own options and needs no second list of home-only paths.
  svc = filter::local_network_only(
      state, [table](std::string_view path) { return table->is_home_only(path); }, std::move(svc));
  svc = filter::same_origin_only(std::move(svc));
  // Wrapped last, so refusals made by the two filters pass through it as well as the handlers'
  // errors. The table decides by request and status which answers keep their plain text, as the
  // routes added with `source` ask for.
  svc = json_errors(std::move(svc), [table](const http::Request& req, const http::Response& res) {
    return table->keeps_plain_answer(req, res.status);
  });
  return svc;
}

}  // namespace keel::server::api
