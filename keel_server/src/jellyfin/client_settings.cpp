/*
 * Serves the settings-sync endpoints: reading, saving and deleting settings profiles, and an event
 * stream that tells clients when something was saved. The handlers take the store from the Plex
 * hub in the state and answer an internal error if there is none. A profile name from the path
 * goes through profile_name first, and the store sees the name that comes back, not the text sent.
 * The stream handler subscribes to the store's notices and hands the receiver to a body that turns
 * them into server-sent events.
 */
#include "keel/server/jellyfin/client_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/sync/race.hpp"
#include "keel/server/api/error.hpp"
#include "keel/server/api/json_body.hpp"
#include "keel/server/jellyfin/dto/ids.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::jellyfin::settings_sync {

namespace asio = boost::asio;
namespace http = transport::http;

namespace {

// In server-sent events a line that starts with a colon is a comment, which clients ignore, and
// the blank line ends the frame. So of these three frames just kUpdated reaches a client's event
// listener; the other two keep bytes flowing.
constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kUpdated = "data: {\"type\":\"settingsUpdated\"}\n\n";
constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";

// The replace handler matters because refusals echo text from the request: by default dump throws
// on invalid UTF-8, while here the bad bytes become U+FFFD.
http::Response json(unsigned status, const Document& body) {
  return http::Response::with_body(
      status, "application/json",
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response success(std::string message) {
  return json(200, Document{{"Message", std::move(message)}, {"Success", true}});
}

// The hub owns the store; a state without one (never the running server) cannot answer.
SettingsSync* store_of(const api::ApiState& state) {
  return state.plex ? &state.plex->settings_sync() : nullptr;
}

http::Response no_store() {
  return api::ApiError(api::ErrorCode::Internal, "internal error").into_response();
}

std::string invalid_profile(std::string_view text) {
  return "Invalid profile: " + std::string(text);
}

// The member of the first key (in byte order) equal to `name` in any ASCII case.
const Document* member_ci(const Document& object, std::string_view name) {
  // Relies on the object being iterated in sorted order. With both "profile" and "Profile"
  // present, "Profile" wins, since 'P' (0x50) sorts before 'p' (0x70).
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (core::ascii::iequals(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// The body of one open event stream. The views it returns point at the constant frames above, so
// they stay valid after next returns; an empty view ends the stream.
class EventBody final : public http::BodySource {
 public:
  EventBody(core::BroadcastReceiver<Changed> rx, core::StopSignal stop,
            std::chrono::milliseconds heartbeat)
      : rx_(std::move(rx)), stop_(std::move(stop)), heartbeat_(heartbeat) {}

  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<tl::expected<std::string_view, core::IoError>> next() override {
    // The greeting goes out without waiting, so the client gets its first bytes at once and not
    // after the first notice or heartbeat.
    if (!connected_) {
      connected_ = true;
      co_return kConnected;
    }
    // Made anew on each call, so the heartbeat is counted from the last frame's successor call: a
    // stream with frequent updates sends no heartbeats in between.
    asio::steady_timer timer(co_await asio::this_coro::executor, heartbeat_);
    for (;;) {
      // The queue is looked at before any waiting, so a notice that came between two calls is
      // delivered at once. It also comes before the stop and heartbeat checks, so a waiting notice
      // wins over both.
      auto got = rx_.try_recv();
      // A lag loses only notices that all say the same thing: one update covers them.
      if (got || got.error().kind == core::BroadcastErrorKind::Lagged) co_return kUpdated;
      if (got.error().kind == core::BroadcastErrorKind::Closed || stop_.is_stopped()) {
        co_return std::string_view();
      }
      if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return kHeartbeatFrame;
      // Which of the three wakes the loop does not matter: the next round checks the queue, the
      // stop and the timer again for itself.
      auto ready = rx_.wait_ready();
      auto fired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto stopped = stop_.wait();
      auto first = core::first_of(std::move(ready), std::move(fired), std::move(stopped));
      co_await std::move(first);
    }
  }

 private:
  core::BroadcastReceiver<Changed> rx_;
  core::StopSignal stop_;
  std::chrono::milliseconds heartbeat_;
  bool connected_ = false;
};

}  // namespace

// Refusals carry a lowercase "error" member, unlike the "Message" and "Success" pair that success
// writes.
http::Response refuse(unsigned status, std::string_view message) {
  return json(status, Document{{"error", std::string(message)}});
}

std::unique_ptr<http::BodySource> settings_events(core::BroadcastReceiver<Changed> rx,
                                                  core::StopSignal stop,
                                                  std::chrono::milliseconds heartbeat) {
  return std::make_unique<EventBody>(std::move(rx), std::move(stop), heartbeat);
}

// A fixed answer that needs no store, so it works even for a state without a hub. Of the feature
// flags, just settings sync is reported as supported.
asio::awaitable<http::Response> ping(const api::ApiState&, http::Request&) {
  co_return json(200, Document{{"installed", true},
                               {"version", "1.0.5"},
                               {"serverName", "Vorelan"},
                               {"settingsSyncEnabled", true},
                               {"seerrEnabled", false},
                               {"mdblistAvailable", false},
                               {"tmdbAvailable", false},
                               {"tmdbThumbsSupported", false},
                               {"tmdbPersonLinksSupported", false},
                               {"tmdbReviewsSupported", false},
                               {"tmdbDetailsSupported", false},
                               {"recommendationsSupported", false},
                               {"messagesSupported", false},
                               {"clientLogSupported", false},
                               {"incompleteRecordingsSupported", false}});
}

asio::awaitable<http::Response> get_settings(const api::ApiState& state, http::Request&) {
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  auto doc = store->envelope();
  if (!doc) co_return refuse(404, "No settings found for user");
  co_return json(200, *doc);
}

asio::awaitable<http::Response> delete_settings(const api::ApiState& state, http::Request&) {
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  // No profile is named here, which stands for all settings; delete_profile passes a name to
  // remove one. Success is answered without checking whether anything was stored.
  store->remove(std::nullopt);
  co_return success("Settings deleted");
}

asio::awaitable<http::Response> stream(const api::ApiState& state, http::Request&) {
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  // Subscribed first: a save made after the request arrived is never missed.
  auto rx = store->subscribe();
  http::Response res;
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  // The body gets the server's stop signal, so open streams end when the server stops; otherwise
  // they would go on sending heartbeats.
  res.body = http::Body::stream(settings_events(std::move(rx), state.stop, kHeartbeat));
  co_return res;
}

// The checks run in a fixed order: body, profile name, settings object, store, size. An unreadable
// body is therefore reported even when the profile name is wrong too.
asio::awaitable<http::Response> post_profile(const api::ApiState& state, http::Request& req) {
  core::json::Value body;
  auto read = api::read_json_body(req, [&body](core::json::Reader& r) {
    // A body that repeats a key is not refused for it.
    return r.read_value(body, /*reject_duplicate_keys=*/false);
  });
  if (!read) co_return std::move(read.error());
  const std::string text(req.param("profile").value_or(""));
  const auto profile = profile_name(text);
  if (!profile) co_return refuse(400, invalid_profile(text));
  // Sorted keys: the first match in byte order decides, as the clients expect.
  const Document doc(body);
  // A body that is not an object, such as an array, leaves this null and gets the same refusal as
  // one without settings.
  const Document* settings = doc.is_object() ? member_ci(doc, "profile") : nullptr;
  if (settings == nullptr || !settings->is_object()) {
    co_return refuse(400, "Profile settings are required");
  }
  std::string client;
  // The client id is optional: if it is missing or not a string, the save goes ahead with an empty
  // one.
  if (const Document* id = member_ci(doc, "clientId"); id != nullptr && id->is_string()) {
    client = id->get<std::string>();
  }
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  const SaveOutcome outcome = store->save_profile(*profile, *settings, client);
  if (outcome == SaveOutcome::TooLarge) co_return refuse(413, "Settings are too large");
  // A new profile and a changed one both answer 200; "Created" tells them apart.
  co_return json(200, Document{{"Created", outcome == SaveOutcome::Created},
                               {"Success", true},
                               {"UserId", std::string(dto::kApiUserId)}});
}

asio::awaitable<http::Response> delete_profile(const api::ApiState& state, http::Request& req) {
  const std::string text(req.param("profile").value_or(""));
  const auto profile = profile_name(text);
  if (!profile) co_return refuse(400, invalid_profile(text));
  // Compares the name that profile_name returned, so the refusal does not depend on how the
  // request spelled it.
  if (*profile == "global") {
    co_return refuse(400,
                     "Can't delete the global profile. Use DELETE /Radazar/Settings to remove all "
                     "settings.");
  }
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  store->remove(*profile);
  co_return success("Profile '" + text + "' deleted");
}

asio::awaitable<http::Response> get_resolved(const api::ApiState& state, http::Request& req) {
  const std::string text(req.param("profile").value_or(""));
  const auto profile = profile_name(text);
  if (!profile) {
    co_return refuse(400, invalid_profile(text) + ". Valid profiles: global, desktop, mobile, tv");
  }
  auto* store = store_of(state);
  if (store == nullptr) co_return no_store();
  // There is no not-found case here: any valid profile name gets a 200 with what the store
  // resolves, unlike get_settings, which answers 404 when nothing is stored.
  co_return json(200, store->resolved(*profile));
}

}  // namespace keel::server::jellyfin::settings_sync
