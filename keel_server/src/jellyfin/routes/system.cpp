/*
 * Answers a Jellyfin client's questions about the server and its users, several of them with fixed
 * replies for features that have nothing to report. The user answers draw on the hub's home users:
 * public_users lists them when there are at least two, and me looks for the one whose profile is
 * filed under the request's token. Both fall back to main_user from the sign-in code, so a client
 * sees the same user there as after signing in.
 */
#include "keel/server/jellyfin/system.hpp"

#include <utility>

#include "keel/server/jellyfin/access_token.hpp"
#include "keel/server/jellyfin/context.hpp"
#include "keel/server/jellyfin/dto/item.hpp"
#include "keel/server/jellyfin/dto/user.hpp"
#include "keel/server/jellyfin/sign_in.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin {

namespace http = transport::http;

namespace {

// Default preferences stand in when there is no hub, so callers need no test of their own.
prefs::ViewPrefs view_prefs(const api::ApiState& state) {
  return state.plex ? state.plex->prefs().get() : prefs::ViewPrefs{};
}

}  // namespace

Answer system_info(const api::ApiState& state, http::Request& req) {
  std::string host = "127.0.0.1";
  // The Host the client reached us by, also through the remote door: the filter in front has
  // already refused the Hosts this listener must not serve.
  if (const auto h = req.headers.get("host"); h && is_visible_ascii(*h)) host = std::string(*h);
  dto::Record r = dto::Record::object();
  r["Id"] = server_id_of(state);
  r["LocalAddress"] = "http://" + host;
  r["OperatingSystem"] = "macos";
  r["ProductName"] = "Jellyfin Server";
  r["ServerName"] = display_name(state);
  r["StartupWizardCompleted"] = true;
  r["Version"] = "10.11.0";
  co_return json_answer(r);
}

Answer ping(const api::ApiState&, http::Request&) {
  co_return http::Response::with_body(200, "text/plain; charset=utf-8", "Jellyfin Server");
}

Answer branding(const api::ApiState&, http::Request&) {
  co_return http::Response::json(
      R"({"CustomCss":"","LoginDisclaimer":"","SplashscreenEnabled":false})");
}

Answer quick_connect_enabled(const api::ApiState&, http::Request&) {
  co_return http::Response::json("false");
}

Answer public_users(const api::ApiState& state, http::Request&) {
  const auto views = view_prefs(state);
  if (state.plex) {
    auto users = co_await state.plex->home_users();
    // The same limit of two as in sign_in, and the two must agree: names are listed exactly where
    // sign_in goes on to match one.
    if (users && users->size() >= 2) {
      const auto id = server_id_of(state);
      dto::Record list = dto::Record::array();
      for (const auto& u : *users) list.push_back(dto::profile_user(id, u, views));
      co_return json_answer(list);
    }
  }
  dto::Record list = dto::Record::array();
  list.push_back(co_await main_user(state));
  co_return json_answer(list);
}

Answer me(const api::ApiState& state, http::Request& req) {
  if (state.plex) {
    std::optional<plex::Profile> profile;
    if (const auto token = request_token(req, false)) profile = state.plex->profile(*token);
    // A sign-in as the main user files no profile, so its token finds none here and goes on to
    // main_user.
    if (profile) {
      auto users = co_await state.plex->home_users();
      if (users) {
        for (const auto& u : *users) {
          // The filed profile supplies only the user id; the answer is built from the current
          // list, so it follows a changed title.
          if (u.id == profile->user_id) {
            co_return json_answer(dto::profile_user(server_id_of(state), u, view_prefs(state)));
          }
        }
      }
    }
  }
  co_return json_answer(co_await main_user(state));
}

Answer save_configuration(const api::ApiState& state, http::Request& req) {
  if (state.plex) state.plex->prefs().update(body_json(req));
  co_return no_content_answer();
}

Answer no_content(const api::ApiState&, http::Request&) { co_return no_content_answer(); }

Answer empty_list(const api::ApiState&, http::Request&) { co_return http::Response::json("[]"); }

// An empty page in the query result shape, for clients that expect a record; empty_list is the
// bare array.
Answer empty_result(const api::ApiState&, http::Request&) {
  co_return json_answer(dto::query_result({}, 0, 0));
}

}  // namespace keel::server::jellyfin
