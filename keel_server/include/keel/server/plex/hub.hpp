#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/jellyfin/settings_sync.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/error.hpp"
#include "keel/server/plex/model/account.hpp"

namespace keel::server::plex {

/// The chosen Plex Media Server. `access_token` is a secret.
struct SavedServer {
  std::string machine_id;
  std::string name;
  /// Scheme, host and port at which the server last answered.
  std::string base_url;
  std::string access_token;
  std::optional<std::string> version;

  friend bool operator==(const SavedServer&, const SavedServer&) = default;
};

/// A Plex Home user signed in through the Jellyfin-compatible API. `server_token` is a secret.
struct Profile {
  std::uint64_t user_id = 0;
  std::string title;
  std::string server_token;

  friend bool operator==(const Profile&, const Profile&) = default;
};

/// The saved link, the content of plex.json. Profiles are keyed by the access token handed to
/// the TV app (a secret too).
struct Saved {
  std::optional<std::string> token;
  std::optional<std::string> account;
  std::optional<SavedServer> server;
  std::map<std::string, Profile> profiles;

  friend bool operator==(const Saved&, const Saved&) = default;
};

/// plex.json's bytes: two-space indent, keys in order, absent values null, no final line feed.
std::string saved_file_text(const Saved& saved);
/// Reads plex.json strictly (no key twice in a record, required keys of servers and profiles,
/// array forms accepted). Messages never quote a value.
tl::expected<Saved, std::string> read_saved(std::string_view bytes);

/// One of the account's servers as last listed.
struct ServerCandidate {
  std::string machine_id;
  std::string name;
  std::optional<std::string> version;
  std::string access_token;
  std::vector<std::string> connections;
  bool owned = false;
};

/// A PIN link in progress.
struct PendingLink {
  std::uint64_t pin_id = 0;
  std::string code;
  /// On the hub clock's monotonic scale.
  std::int64_t deadline_ms = 0;
};

/// The hub's guarded state; only token, account, server and profiles are saved.
struct HubState {
  std::vector<ServerCandidate> servers;
  std::optional<std::string> token;
  std::optional<std::string> account;
  std::optional<SavedServer> server;
  std::map<std::string, Profile> profiles;
  std::optional<PendingLink> linking;
  std::optional<std::string> message;
};

/// The seams of the hub; empty members get the real thing.
struct HubSeams {
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  jellyfin_source::ClientOptions client;
  /// The Jellyfin source's own settings; its clock defaults to the hub's.
  jellyfin_source::SourceOptions jellyfin;
};

/// The one shared handle of the Plex source, built once at server start and shared by
/// reference. Each field that changes sits behind its own lock, held only to test, copy,
/// insert or replace; file writes run after the lock is released, one at a time.
class PlexHub {
 public:
  /// Reads plex.json at `path` (none: nothing is read or written) and builds the sibling
  /// stores (jellyfin_user.json, radazar_settings.json, jellyfin_source.json). Only a missing
  /// file means "not linked" quietly; a damaged or unreadable one is set aside with a warning
  /// and, if it cannot be moved, never written over. Never fails.
  PlexHub(std::optional<std::filesystem::path> path, std::string_view server_id,
          std::string_view device_name, HubSeams seams = {});

  const jellyfin_source::HttpClient& client() const noexcept { return client_; }
  /// "vorelan-server-" + the server id; sent as X-Plex-Client-Identifier.
  const std::string& client_id() const noexcept { return client_id_; }
  const std::string& device_name() const noexcept { return device_name_; }
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  jellyfin::prefs::UserPrefs& prefs() noexcept { return prefs_; }
  jellyfin::settings_sync::SettingsSync& settings_sync() noexcept { return settings_sync_; }
  const std::shared_ptr<jellyfin_source::JellyfinSource>& jellyfin() const noexcept {
    return jellyfin_;
  }
  const core::Clock& clock() const noexcept { return *clock_; }

  /// Runs `f(HubState&)` under the state lock. `f` must not wait, send or touch files.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return std::forward<F>(f)(state_);
  }

  /// Writes the saved link to plex.json (owner-only); a failure is logged as a warning
  /// "plex.json could not be written".
  void persist();
  /// Forgets the link and the in-memory linking state, empties the part keys and the home
  /// users, and writes plex.json.
  void unlink();
  bool is_linked() const;
  tl::expected<SavedServer, PlexError> pms() const;
  tl::expected<std::string, PlexError> machine_id() const;
  /// The profile saved under exactly that key.
  std::optional<Profile> profile(std::string_view key) const;

  /// Remembered part keys by part id (filled when titles load).
  void remember_part_key(std::string part_id, std::string key);
  std::optional<std::string> part_key(std::string_view part_id) const;
  void set_home_users(std::vector<HomeUser> users);
  std::optional<std::pair<std::int64_t, std::vector<HomeUser>>> home_users() const;
  std::optional<std::int64_t> last_search() const;
  void set_last_search(std::int64_t monotonic_ms);

  // Requests (declared here, reading helpers in plex/requests.hpp). Tokens travel only in
  // "X-Plex-Token", never in a URL, a log line or an error text.

  /// `request` with the identity headers X-Plex-Product, X-Plex-Version,
  /// X-Plex-Client-Identifier, X-Plex-Device-Name, X-Plex-Platform and Accept, in that order.
  jellyfin_source::HttpRequest headers(jellyfin_source::HttpRequest request) const;
  /// A request to the saved Plex Media Server: its base address directly followed by `path`
  /// (which begins with "/" and may hold a query), the saved access token, and Range when
  /// given. `NotLinked` without an account token or server; `Unreadable` for an address that
  /// does not parse or a value a header cannot hold (CR, LF and other control bytes).
  tl::expected<jellyfin_source::HttpRequest, PlexError> pms_request(
      std::string_view method, std::string_view path,
      std::optional<std::string_view> range = std::nullopt) const;
  /// A request to the Plex account service at the complete `url`; "X-Plex-Token" only with a
  /// token.
  tl::expected<jellyfin_source::HttpRequest, PlexError> plex_tv(
      std::string_view method, std::string_view url,
      std::optional<std::string_view> token = std::nullopt) const;
  /// Sends over the hub's client and waits at most `time_out` for the answer's head (any
  /// status). Failures: host + " did not answer." (logged at debug level as "plex request
  /// failed" with the client's error and the host) or host + " did not answer in time.".
  boost::asio::awaitable<tl::expected<jellyfin_source::HttpResponse, PlexError>> send(
      jellyfin_source::HttpRequest request, std::chrono::milliseconds time_out) const;
  /// A 2xx answer's whole body (at most 32 MiB); `Status` otherwise, `Unreadable` when the
  /// body cannot be read to its end.
  static boost::asio::awaitable<tl::expected<std::string, PlexError>> read_body(
      jellyfin_source::HttpResponse answer);
  /// The answer read as a record of the Plex data model (T, or a list of records as
  /// std::vector); defined in plex/requests.hpp.
  template <class T>
  static boost::asio::awaitable<tl::expected<T, PlexError>> read_json(
      jellyfin_source::HttpResponse answer);

 private:
  std::shared_ptr<const core::FileSystemView> fs_;
  std::shared_ptr<const core::Clock> clock_;
  jellyfin_source::HttpClient client_;
  std::string client_id_;
  std::string device_name_;
  std::optional<std::filesystem::path> path_;
  jellyfin::prefs::UserPrefs prefs_;
  jellyfin::settings_sync::SettingsSync settings_sync_;
  std::shared_ptr<jellyfin_source::JellyfinSource> jellyfin_;
  bool keep_file_ = false;

  mutable std::mutex state_mu_;
  HubState state_;
  mutable std::mutex home_users_mu_;
  std::optional<std::pair<std::int64_t, std::vector<HomeUser>>> home_users_;
  mutable std::mutex last_search_mu_;
  std::optional<std::int64_t> last_search_;
  mutable std::mutex part_keys_mu_;
  std::map<std::string, std::string, std::less<>> part_keys_;
  std::mutex file_mu_;
};

}  // namespace keel::server::plex
