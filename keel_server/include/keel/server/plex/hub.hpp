#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "keel/core/json.hpp"
#include "keel/server/jellyfin/prefs.hpp"
#include "keel/server/jellyfin/settings_sync.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/error.hpp"
#include "keel/server/plex/link_code.hpp"
#include "keel/server/plex/map/remembered.hpp"
#include "keel/server/plex/model/account.hpp"
#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/model/metadata.hpp"
#include "keel/server/plex/status.hpp"
#include "keel/server/remote_key.hpp"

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

/// One Plex Media Server of the account, as a list entry and as the input of a probe.
struct ServerCandidate {
  /// The resource's "clientIdentifier"; the server proves its identity by answering with it.
  std::string machine_id;
  std::string name;
  /// The resource's "accessToken", else the account token the list was read with. A secret.
  std::string access_token;
  /// The addresses to try, in order.
  std::vector<std::string> uris;
  std::optional<std::string> version;
  bool owned = false;

  friend bool operator==(const ServerCandidate&, const ServerCandidate&) = default;
};

/// A PIN link in progress.
struct PendingLink {
  /// The PIN's code as the account service sent it.
  std::string code;
  /// On the hub clock's monotonic scale (milliseconds): the code is dead from then on.
  std::int64_t expires_at = 0;
  /// The PIN's id; it also names the one poll task that owns the link.
  std::uint64_t pin_id = 0;

  friend bool operator==(const PendingLink&, const PendingLink&) = default;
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

/// Addresses of the Plex services, settings so that tests can point them elsewhere.
struct PlexEndpoints {
  /// The account service: PINs and the account record.
  std::string account = "https://plex.tv";
  /// The account service's clients endpoint: the account's devices and Home users.
  std::string clients = "https://clients.plex.tv";
  /// The page where the user types a PIN's code, shown with it.
  std::string link_page = "https://plex.tv/link";
  /// Plex's default address on this PC, tried first for every server.
  std::string loopback = "http://127.0.0.1:32400";
};

/// The time limits of the Plex client's exchanges, up to the answer's head.
struct PlexTimeouts {
  /// Each attempt at the saved Plex Media Server.
  std::chrono::milliseconds pms{15000};
  /// Each "/identity" probe of a candidate address.
  std::chrono::milliseconds identity{3000};
  /// Each request to the account service.
  std::chrono::milliseconds account{10000};
  /// Reading a whole JSON answer once its head arrived: a peer that trickles or stalls must
  /// not hold a request forever.
  std::chrono::milliseconds body{60000};
};

/// Waits `d` on the calling task's executor.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds d)>;

/// The seams of the hub; empty members get the real thing.
struct HubSeams {
  std::shared_ptr<const core::FileSystemView> fs;
  std::shared_ptr<const core::Clock> clock;
  jellyfin_source::ClientOptions client;
  PlexEndpoints endpoints;
  PlexTimeouts timeouts;
  /// The PIN poll's pause; a timer on the task's executor when empty.
  Sleep sleep;

  /// The Jellyfin source's own settings; its clock defaults to the hub's.
  jellyfin_source::SourceOptions jellyfin;
};

/// The one shared handle of the Plex source, built once at server start and shared by
/// reference. Each field that changes sits behind its own lock, held only to test, copy,
/// insert or replace; file writes run after the lock is released, one at a time. Owned by a
/// shared pointer (the PIN poll task keeps the hub alive).
class PlexHub : public std::enable_shared_from_this<PlexHub> {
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
    const LinkedFollows follows{*this};
    return std::forward<F>(f)(state_);
  }

  /// Writes the saved link to plex.json (owner-only); a failure is logged as a warning
  /// "plex.json could not be written".
  void persist();
  /// Forgets the link and the in-memory linking state, empties the part keys and the home
  /// users, and writes plex.json.
  void unlink();
  /// Without the lock; follows the state under it.
  bool is_linked() const noexcept { return linked_.load(std::memory_order_acquire); }
  tl::expected<SavedServer, PlexError> pms() const;
  tl::expected<std::string, PlexError> machine_id() const;
  /// The profile saved under exactly that key.
  std::optional<Profile> profile(std::string_view key) const;

  /// The remembered facts of titles that passed through the hub.
  RememberedFacts& facts() noexcept { return facts_; }
  const RememberedFacts& facts() const noexcept { return facts_; }
  std::optional<std::string> part_key(std::uint64_t part_id) const {
    return facts_.part_key(part_id);
  }
  /// The home-users cache: when it was filled (monotonic milliseconds) and the list.
  std::optional<std::pair<std::int64_t, std::vector<HomeUser>>> cached_home_users() const;
  std::optional<std::int64_t> last_search() const;
  void set_last_search(std::int64_t monotonic_ms);
  const PlexEndpoints& endpoints() const noexcept { return endpoints_; }
  const PlexTimeouts& timeouts() const noexcept { return timeouts_; }

  // Requests (declared here, reading helpers in plex/requests.hpp). Tokens travel only in
  // "X-Plex-Token", never in a URL, a log line or an error text.

  /// `request` with the identity headers X-Plex-Product, X-Plex-Version,
  /// X-Plex-Client-Identifier, X-Plex-Device-Name, X-Plex-Platform and Accept, in that order.
  jellyfin_source::HttpRequest headers(jellyfin_source::HttpRequest request) const;
  /// A request to the saved Plex Media Server: its base address directly followed by `path`
  /// (which begins with "/" and may hold a query), the saved access token, and Range when
  /// given. Only builds; the request goes out only on a connection that proved the saved
  /// machine id (`HttpRequest::proof`), which `pms_send` sees to.
  /// `NotLinked` without an account token or server; `Unreadable` for an address that does not
  /// parse or a value a header cannot hold (CR, LF and other control bytes).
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
  /// A 2xx answer's whole body (at most 32 MiB, arriving within `time_out`); `Status`
  /// otherwise, `Unreadable` when the body cannot be read to its end in time.
  static boost::asio::awaitable<tl::expected<std::string, PlexError>> read_body(
      jellyfin_source::HttpResponse answer,
      std::chrono::milliseconds time_out = PlexTimeouts{}.body);
  /// The answer read as a record of the Plex data model (T, or a list of records as
  /// std::vector); defined in plex/requests.hpp.
  template <class T>
  static boost::asio::awaitable<tl::expected<T, PlexError>> read_json(
      jellyfin_source::HttpResponse answer,
      std::chrono::milliseconds time_out = PlexTimeouts{}.body);

  /// Sends a request to the saved Plex Media Server (built afresh from the saved server for
  /// each attempt) and gives the answer whatever its status. The token goes only on a
  /// connection that proved the saved machine id: on a new one "/identity" is asked first,
  /// without any token, and another id there (or no answer) counts as the server not
  /// answering. When the server does not answer, looks for it elsewhere (`find_again`) and,
  /// when it was found, sends once more; a request that is not idempotent is sent again only
  /// when the first attempt never connected.
  boost::asio::awaitable<tl::expected<jellyfin_source::HttpResponse, PlexError>> pms_send(
      std::string method, std::string path, std::optional<std::string> range = std::nullopt);
  /// Looks for the saved server (same machine id) at its other addresses: true when it was
  /// found at a new address, saved and written to plex.json. At most one search starts per 60
  /// seconds for the whole hub; a caller that finds one too recent gets false at once.
  boost::asio::awaitable<bool> find_again();

  /// Reads the account's devices with `account_token` and replaces the server list (owned
  /// servers first). A failure leaves the list as it was.
  boost::asio::awaitable<tl::expected<void, PlexError>> servers(std::string account_token);
  /// Probes the candidate's addresses in order on "/identity" (3 seconds each, without any
  /// token) and saves the first one that answers with the candidate's machine id, with the
  /// candidate's token, clearing the message; the connection that answered counts as proven.
  /// The caller writes plex.json.
  boost::asio::awaitable<tl::expected<void, PlexError>> try_connections(ServerCandidate candidate);

  /// Any Plex Media Server listing with `method` as the answer's MediaContainer.
  boost::asio::awaitable<tl::expected<Container, PlexError>> get(std::string method,
                                                                 std::string path);
  /// `get` with GET.
  boost::asio::awaitable<tl::expected<Container, PlexError>> container(std::string path);
  /// One title with everything remembered of it, by its key; none when no such title exists.
  boost::asio::awaitable<tl::expected<std::optional<Metadata>, PlexError>> metadata(RemoteKey key);
  /// Media or picture bytes: a "jf:" path from the upstream Jellyfin source, any other from
  /// the Plex Media Server. The answer whatever its status, its body unread.
  boost::asio::awaitable<tl::expected<jellyfin_source::HttpResponse, PlexError>> fetch(
      std::string method, std::string path, std::optional<std::string> range = std::nullopt);
  /// A request whose answer only has to succeed (2xx); its body is dropped.
  boost::asio::awaitable<tl::expected<void, PlexError>> command(std::string method,
                                                                std::string path);
  /// Sets (or with none clears) a title's rating on Plex's 0 to 10 scale.
  boost::asio::awaitable<tl::expected<void, PlexError>> rate(RemoteKey key,
                                                             std::optional<double> rating);
  /// Marks a title watched or unwatched.
  boost::asio::awaitable<tl::expected<void, PlexError>> set_watched(RemoteKey key, bool watched);
  /// The linked account's Plex Home users, kept for 60 seconds after each successful read.
  boost::asio::awaitable<tl::expected<std::vector<HomeUser>, PlexError>> home_users();

  /// Asks the account service for a PIN, records it as the link in progress (replacing any
  /// earlier one, clearing the message), starts its poll task on this task's executor and
  /// gives the code. A failure changes nothing in the hub.
  boost::asio::awaitable<tl::expected<PlexLinkCode, PlexError>> start_link();

  /// The status of the link: copied under the state lock, then one "/identity" check of the
  /// chosen server, without any token (re-finding it when it moved). Never fails; the stored
  /// message is left as it is.
  boost::asio::awaitable<PlexStatus> refresh_status();

 private:
  friend boost::asio::awaitable<void> poll_link(std::shared_ptr<PlexHub> hub, std::uint64_t pin_id);
  /// A failed send, whether the request may have reached the peer, and whether it was held
  /// back for want of a proven connection (then nothing was sent).
  struct SendFailure {
    PlexError error;
    bool maybe_delivered = true;
    bool unproven = false;
  };
  /// `send`, telling a failure before the request could leave from one after.
  boost::asio::awaitable<tl::expected<jellyfin_source::HttpResponse, SendFailure>> exchange(
      jellyfin_source::HttpRequest request, std::chrono::milliseconds time_out) const;
  /// The candidate's addresses probed in order; the first that proves the machine id wins, is
  /// saved, and its connection is vouched for.
  boost::asio::awaitable<tl::expected<void, PlexError>> probe(ServerCandidate candidate);
  /// Asks the server's base address for "/identity" without any token: an answer with its
  /// machine id vouches for the connection it came on; anything else is a `Failed` error
  /// naming the host.
  boost::asio::awaitable<tl::expected<void, PlexError>> prove(const SavedServer& server);
  /// One request to `server` as copied, proving a new connection first: the token never goes
  /// on a connection that has not answered "/identity" with the server's machine id.
  boost::asio::awaitable<tl::expected<jellyfin_source::HttpResponse, SendFailure>> attempt(
      const SavedServer& server, const std::string& method, const std::string& path,
      const std::optional<std::string>& range);
  /// The request of `pms_request` to `server`.
  tl::expected<jellyfin_source::HttpRequest, PlexError> request_to(
      const SavedServer& server, std::string_view method, std::string_view path,
      std::optional<std::string_view> range) const;
  boost::asio::awaitable<void> finish_link(std::uint64_t pin_id, std::string token);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const;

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

  // Sets `linked_` from the state when it ends, still under the state lock.
  struct LinkedFollows {
    PlexHub& hub;
    ~LinkedFollows() {
      hub.linked_.store(hub.state_.token && hub.state_.server, std::memory_order_release);
    }
  };

  mutable std::mutex state_mu_;
  HubState state_;
  // Whether the state holds a token and a server: asked by every /v1/hello from every
  // connection loop, so it is read without the lock, from a line that only changes on a link.
  alignas(64) std::atomic<bool> linked_{false};
  mutable std::mutex home_users_mu_;
  std::optional<std::pair<std::int64_t, std::vector<HomeUser>>> home_users_;
  mutable std::mutex last_search_mu_;
  std::optional<std::int64_t> last_search_;
  RememberedFacts facts_;
  PlexEndpoints endpoints_;
  PlexTimeouts timeouts_;
  Sleep sleep_;
  std::mutex file_mu_;
};

/// The background task of a PIN link: every 2 seconds it checks that the link is still its
/// own and not expired, then asks the account service whether the PIN was approved; on
/// approval it saves the token, chooses a server and writes plex.json. Nobody awaits it.
boost::asio::awaitable<void> poll_link(std::shared_ptr<PlexHub> hub, std::uint64_t pin_id);

/// The account's servers among `resources` in their order: those that provide "server", with
/// the loopback default first and then the connections that are not relayed, local ones
/// before the others; local plain before local https, but https before plain away from the
/// local network, where the plain address is the one a stranger could answer for.
std::vector<ServerCandidate> server_candidates(
    std::vector<Resource> resources, std::string_view account_token,
    std::string_view loopback = PlexEndpoints{}.loopback);

/// The saved server's addresses still to try: those of its list entry (or, without one, the
/// loopback default alone) less the saved base address. None when nothing is left.
std::optional<ServerCandidate> elsewhere(const SavedServer& saved,
                                         std::optional<ServerCandidate> listed,
                                         std::string_view loopback = PlexEndpoints{}.loopback);

/// The rating value of Plex's rate command: "-1" for none, otherwise the rating brought into
/// 0 to 10 in its shortest decimal form ("7", "7.5", "0.1"). NaN counts as none.
std::string rating_text(std::optional<double> rating);

}  // namespace keel::server::plex
