#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "keel/core/sync/broadcast_channel.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/server/api/state.hpp"
#include "keel/server/jellyfin/settings_sync.hpp"
#include "keel/transport/http/message.hpp"

/// The endpoints the Radazar client plug-in expects: its feature ping, the one settings
/// document of the API's one user (read, delete), one profile (save, delete, resolve) and the
/// event stream that tells every open client when the settings changed. All of them work on
/// the Plex hub's settings store; their errors carry their own body {"error": message}.
namespace keel::server::jellyfin::settings_sync {

/// Largest settings body read; the stored document has the same cap.
inline constexpr std::size_t kSettingsBodyLimit = kMaxDocumentBytes;
/// An idle event stream says "heartbeat" this often.
inline constexpr std::chrono::milliseconds kHeartbeat{30000};

/// `status` with {"error": message} as compact JSON.
transport::http::Response refuse(unsigned status, std::string_view message);

/// The event-stream body: ": connected", then one {"type":"settingsUpdated"} data event per
/// notice (and per reported lag), ": heartbeat" after every `heartbeat` without an event. Ends
/// when the store's channel closes or the server stops.
std::unique_ptr<transport::http::BodySource> settings_events(core::BroadcastReceiver<Changed> rx,
                                                             core::StopSignal stop,
                                                             std::chrono::milliseconds heartbeat);

boost::asio::awaitable<transport::http::Response> ping(const api::ApiState& state,
                                                       transport::http::Request& req);
/// GET /Radazar/Settings: the whole document; 404 when the store is empty.
boost::asio::awaitable<transport::http::Response> get_settings(const api::ApiState& state,
                                                               transport::http::Request& req);
/// DELETE /Radazar/Settings: every setting; success also when there were none.
boost::asio::awaitable<transport::http::Response> delete_settings(const api::ApiState& state,
                                                                  transport::http::Request& req);
/// GET /Radazar/Settings/Stream: the change notices from this moment on as server-sent events.
boost::asio::awaitable<transport::http::Response> stream(const api::ApiState& state,
                                                         transport::http::Request& req);
/// POST /Radazar/Settings/Profile/{profile}: saves {"profile": {...}, "clientId": "..."}
/// (key case ignored); 413 when the document would grow beyond its cap.
boost::asio::awaitable<transport::http::Response> post_profile(const api::ApiState& state,
                                                               transport::http::Request& req);
/// DELETE /Radazar/Settings/Profile/{profile}: one device profile; never "global".
boost::asio::awaitable<transport::http::Response> delete_profile(const api::ApiState& state,
                                                                 transport::http::Request& req);
/// GET /Radazar/Settings/Resolved/{profile}: global overlaid by the device profile.
boost::asio::awaitable<transport::http::Response> get_resolved(const api::ApiState& state,
                                                               transport::http::Request& req);

}  // namespace keel::server::jellyfin::settings_sync
