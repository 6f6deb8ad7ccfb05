#pragma once

// The Jellyfin-compatible API over loopback: the real listener and application
// (jellyfin::server_router), a Plex hub linked to a fake account service (Home users, the
// profile switch, resources) and a fake Plex Media Server, its plex.json in a temp folder.

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/core/testing/waiting.hpp"
#include "keel/server/api_state_parts.hpp"
#include "keel/server/jellyfin/router.hpp"
#include "keel/server/paths_keeper.hpp"
#include "keel/server/plex/hub.hpp"
#include "keel/server/plex/map/paths.hpp"
#include "keel/server/tvmaze/cache.hpp"
#include "plex/fake_plex.hpp"
#include "support/fake_tvmaze.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace keel::server::jellyfin::testing {

using plex::testing::answer;
using plex::testing::ok_json;
using server::testing::FakePeer;
using server::testing::PeerRequest;
using server::testing::WireResponse;

/// One Home user of the fake account: its switch answers `switch_token` for `pin` (empty: no
/// PIN) and the resources of that token list this server with `server_token` (none: without).
struct FakeHomeUser {
  std::uint64_t id;
  std::string uuid;
  std::string title;
  std::optional<std::string> thumb;
  std::string pin;
  std::string switch_token;
  std::optional<std::string> server_token;
};

inline std::vector<FakeHomeUser> two_profiles() {
  return {{1, "uuid-anna", "Anna", std::nullopt, "", "anna-tok", "anna-srv"},
          {2, "uuid ben/2", "Ben", std::nullopt, "12 34", "ben-tok", "ben-srv"},
          {3, "uuid-cleo", "Cleo", std::nullopt, "", "cleo-tok", std::nullopt}};
}

/// The Plex account service (plex.tv and clients.plex.tv at one address).
class FakeAccount {
 public:
  explicit FakeAccount(std::vector<FakeHomeUser> users) : users_(std::move(users)) {}

  void set_users(std::vector<FakeHomeUser> users) {
    std::lock_guard lock(mu_);
    users_ = std::move(users);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string base() const { return peer_.base(); }

 private:
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  std::optional<std::string> handle(const PeerRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.target == "/api/v2/home/users") {
      if (r.header("x-plex-token") != "acct") return answer(401, "Unauthorized", "");
      std::string body = R"({"users":[)";
      for (std::size_t i = 0; i < users_.size(); ++i) {
        const auto& u = users_[i];
        if (i > 0) body += ",";
        body += R"({"id":)" + std::to_string(u.id) + R"(,"uuid":)" + quoted(u.uuid) +
                R"(,"title":)" + quoted(u.title) + R"(,"admin":)" + (i == 0 ? "true" : "false") +
                R"(,"protected":)" + (u.pin.empty() ? "false" : "true");
        if (u.thumb) body += R"(,"thumb":)" + quoted(*u.thumb);
        body += "}";
      }
      return ok_json(body + "]}");
    }
    if (r.method == "POST" && r.header("x-plex-token") == "acct") {
      for (const auto& u : users_) {
        const std::string path =
            "/api/v2/home/users/" + plex::map::percent_encode(u.uuid) + "/switch";
        const std::string with_pin =
            u.pin.empty() ? path : path + "?pin=" + plex::map::percent_encode(u.pin);
        if (r.target == with_pin) return ok_json(R"({"authToken":)" + quoted(u.switch_token) + "}");
        if (r.target.starts_with(path)) return answer(403, "Forbidden", "wrong pin");
      }
    }
    if (r.method == "GET" && r.target == "/api/v2/resources?includeHttps=1&includeRelay=0") {
      for (const auto& u : users_) {
        if (r.header("x-plex-token") != u.switch_token) continue;
        std::string body = R"([{"name":"Other","clientIdentifier":"m2","provides":"server",)"
                           R"("accessToken":"other-srv","connections":[]})";
        if (u.server_token) {
          body += R"(,{"name":"Den","clientIdentifier":"m1","provides":"server",)"
                  R"("accessToken":)" +
                  quoted(*u.server_token) + R"(,"connections":[]})";
        }
        return ok_json(body + "]");
      }
      return answer(401, "Unauthorized", "");
    }
    return answer(404, "Not Found", "");
  }

  std::mutex mu_;
  std::vector<FakeHomeUser> users_;
  FakePeer peer_{[this](const PeerRequest& r) { return handle(r); }};
};

/// A one-colour picture written by ffmpeg to `out` (its extension picks the format); its bytes.
inline std::string write_picture(const std::filesystem::path& out, const std::string& colour) {
  std::filesystem::create_directories(out.parent_path());
  core::testing::make_fixture(
      {"-f", "lavfi", "-i", "color=c=" + colour + ":s=40x60", "-frames:v", "1", out.string()});
  return core::testing::slurp(out);
}

/// Settings that list `videos` as the one library folder.
inline std::shared_ptr<const core::Settings> folder_settings(const std::filesystem::path& videos) {
  core::Settings settings;
  settings.folders = {{videos, true}};
  return std::make_shared<const core::Settings>(std::move(settings));
}

/// A Plex hub (plex.json in `dir`) signed in to `account` and linked to the fake Plex Media
/// Server at `pms`, and to an upstream Jellyfin server when `upstream` names one.
inline std::shared_ptr<plex::PlexHub> linked_hub(
    std::shared_ptr<core::testing::ManualClock> clock, const FakeAccount& account,
    const std::filesystem::path& dir, const std::string& pms,
    std::optional<jellyfin_source::Saved> upstream = std::nullopt, plex::HubSeams extra = {}) {
  auto seams = plex::testing::test_seams(std::move(clock), account.base(), account.base(),
                                         plex::testing::closed_address());
  seams.client = extra.client;
  auto hub = std::make_shared<plex::PlexHub>(dir / "plex.json", "Srv", "pc", seams);
  hub->with_state([&](plex::HubState& s) {
    s.token = "acct";
    s.account = "Den Account";
    s.server = plex::SavedServer{"m1", "Den", pms, "pms-secret", {}};
  });
  if (upstream) hub->jellyfin()->store_link(std::move(*upstream));
  return hub;
}

inline constexpr const char* kRigServerId = "9f1e4c2a77b04d1e8a3b0c5d6e7f8091";

inline boost::asio::awaitable<void> no_tvmaze_pause(std::chrono::milliseconds) { co_return; }

/// What a rig with the PC's folders runs its server on; `rig_state` makes the rest as the
/// server start does.
struct RigStateInputs {
  std::shared_ptr<const core::Clock> clock;
  /// Linked to the rig's fake Plex (and fake upstream Jellyfin server).
  std::shared_ptr<plex::PlexHub> hub;
  std::shared_ptr<LibraryPort> library;
  std::shared_ptr<core::EventBus> events;
  core::WatchReceiver<std::shared_ptr<const core::Settings>> settings;
  /// The library folders; made here and resolved before the first request.
  std::vector<std::filesystem::path> folders;
  /// The data and cache folders lie below it.
  std::filesystem::path dir;
  /// The fake TVmaze the cache asks.
  std::string tvmaze_base;
  boost::asio::any_io_executor blocking;
};

/// The server's state, made by the server's own state builder: only the outside services are
/// fakes, and no enhancer worker is found.
inline std::shared_ptr<api::ApiState> rig_state(
    RigStateInputs in, std::shared_ptr<transport::ConnectionRegistry> registry,
    boost::asio::any_io_executor executor) {
  const auto cache = in.dir / "cache";
  std::filesystem::create_directories(cache);
  std::filesystem::create_directories(in.dir / "data");
  for (const auto& f : in.folders) std::filesystem::create_directories(f);
  auto fs = std::make_shared<core::OsFileSystem>();
  auto paths = std::make_shared<PathsKeeper>(fs, in.folders, cache);
  if (auto problem = core::testing::run_co(paths->resolve(in.blocking))) {
    throw std::runtime_error(*problem);
  }
  tvmaze::TvmazeConfig online;
  online.api_base = in.tvmaze_base;
  online.image_origin = in.tvmaze_base + "/img/";
  online.pause = no_tvmaze_pause;

  ApiStateParts parts;
  parts.clock = in.clock;
  parts.registry = std::move(registry);
  parts.server_id = kRigServerId;
  parts.machine_name = "Studio PC";
  parts.fs = fs;
  parts.events = std::move(in.events);
  parts.library = std::move(in.library);
  parts.settings = std::move(in.settings);
  parts.paths = std::move(paths);
  parts.plex = std::move(in.hub);
  parts.tvmaze = std::make_shared<tvmaze::TvmazeCache>(
      in.dir / "data", cache, tvmaze::TvmazeSeams{fs, executor, in.blocking}, std::move(online));
  parts.enhancer = enhancer::HostConfig{};
  parts.executor = executor;
  parts.blocking = in.blocking;
  return make_api_state(std::move(parts));
}

/// The server under test with its linked hub.
class JellyfinRig {
 public:
  explicit JellyfinRig(std::vector<FakeHomeUser> users = two_profiles(), plex::HubSeams extra = {})
      : account(std::move(users)),
        hub(linked_hub(clock, account, dir.path(), pms.base(), std::nullopt, std::move(extra))) {}
  ~JellyfinRig() { pool.join(); }

  /// One exchange on a fresh connection.
  WireResponse request(std::string method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    server::testing::RawClient c(server.port);
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    text += "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    c.send(text);
    return c.read_response(method == "HEAD");
  }

  /// The MediaBrowser authorization header as the SDK sends it.
  static std::string auth(const std::string& token, const std::string& device = "tv1") {
    return "Authorization: MediaBrowser Client=\"Test%20App\", Device=\"TV\", DeviceId=\"" +
           device + "\", Version=\"1.0.0\"" + (token.empty() ? "" : ", Token=\"" + token + "\"");
  }

  std::map<std::string, plex::Profile> profiles() {
    return hub->with_state([](plex::HubState& s) { return s.profiles; });
  }

  std::shared_ptr<core::testing::ManualClock> clock =
      std::make_shared<core::testing::ManualClock>();
  core::testing::TempDir dir{"keel-jf-"};
  boost::asio::thread_pool pool{2};
  core::WatchSender<std::shared_ptr<const core::Settings>> settings_tx{
      std::make_shared<const core::Settings>()};
  FakeAccount account;
  FakePeer pms{plex::testing::media_server("m1")};
  server::testing::FakeTvmaze tvmaze;
  std::shared_ptr<plex::PlexHub> hub;
  server::testing::TestServer server{jellyfin::server_router, [this](auto registry, auto executor) {
                                       return rig_state({clock,
                                                         hub,
                                                         nullptr,
                                                         nullptr,
                                                         settings_tx.subscribe(),
                                                         {},
                                                         dir.path(),
                                                         tvmaze.base(),
                                                         pool.get_executor()},
                                                        std::move(registry), std::move(executor));
                                     }};
};

}  // namespace keel::server::jellyfin::testing
