#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/https_client.hpp"
#include "keel/server/plex/error.hpp"

namespace keel::server::jellyfin_source {

/// The saved link to the upstream Jellyfin server, as jellyfin_source.json keeps it (the
/// field order is the file's key order). `token` is a secret: never logged or shown.
struct Saved {
  std::string base_url;
  std::string token;
  std::string user_id;
  std::string user_name;
  std::string server_id;
  std::string server_name;
  std::optional<std::string> version;

  friend bool operator==(const Saved&, const Saved&) = default;
};

/// A Quick Connect code waiting for the user's approval; memory only.
struct PendingQuickConnect {
  std::string address;
  std::string secret;
  std::string code;
  /// On the monotonic clock of whoever set it.
  std::int64_t deadline_ms = 0;
};

/// Where discovery asks for Jellyfin servers and how long it listens. The defaults are the
/// product's: a broadcast to the Jellyfin discovery port, and a check of port 8096 on this PC.
struct DiscoveryOptions {
  /// The local address the UDP socket binds to (port 0, chosen by the system).
  std::string bind_address = "0.0.0.0";
  /// Where the question goes; broadcast is allowed on the socket.
  std::string target_address = "255.255.255.255";
  std::uint16_t target_port = 7359;
  /// Counted from the moment the question was sent.
  std::chrono::milliseconds listen_time{1500};
  /// This PC's candidate, checked with the address check.
  std::string this_pc = "http://127.0.0.1:8096";
  std::chrono::milliseconds this_pc_time_limit{1000};
};

/// The seams and settings of the source; empty members get the real thing.
struct SourceOptions {
  /// The monotonic clock that Quick Connect deadlines are kept on.
  std::shared_ptr<const core::Clock> clock;
  /// How long a Quick Connect poll sleeps between two questions to the upstream server.
  std::chrono::milliseconds quick_connect_poll{2000};
  DiscoveryOptions discovery;
};

/// What the link status reads, copied under one hold of the lock.
struct LinkSnapshot {
  std::optional<Saved> saved;
  std::optional<PendingQuickConnect> pending;
  std::optional<std::string> message;
};

/// What a Quick Connect poll does at one wake-up.
enum class QuickConnectTurn {
  /// The pending code is gone or belongs to another start: end quietly.
  Ended,
  /// The deadline has come: the code was dropped and the message set.
  Expired,
  /// Ask the upstream server again.
  Poll,
};

/// jellyfin_source.json's bytes for a link: pretty-printed, the seven keys in order, version
/// null when absent, no line feed at the end.
std::string saved_file_text(const Saved& saved);
/// Reads the file's bytes: one object (any key order, unknown keys skipped, no key twice, the
/// six texts required, version a text or null or missing) or the seven values as an array.
/// The message never quotes a value.
tl::expected<Saved, std::string> read_saved(std::string_view bytes);

/// The base URL for an address a user typed, or none when it is not a usable server address:
/// trimmed, trailing "/" removed, scheme http (default) or https, ":8096" added when neither a
/// scheme nor a port was typed, and it must parse as an absolute URL without user information.
std::optional<std::string> normalize_address(std::string_view text);

/// The one upstream Jellyfin source of the server: the saved link, a pending Quick Connect,
/// the last linking message, this PC's device identity and the source's own HTTP client.
/// Shared by reference; every member is safe from any thread. The lock is held only to copy or
/// replace values; file work runs on the caller's thread after it is released.
class JellyfinSource {
 public:
  /// Reads the link from `state_path` (none: memory only). Only a missing file means "not
  /// linked" quietly; a damaged or unreadable file is kept under a ".bad" name and logged, and
  /// when it cannot be moved away it is never overwritten by this run. A stored link with an
  /// empty token counts as none. Never fails.
  JellyfinSource(std::optional<std::filesystem::path> state_path, std::string_view server_id,
                 std::string_view device_name,
                 std::shared_ptr<const core::FileSystemView> fs = nullptr,
                 ClientOptions client_options = {}, SourceOptions options = {});

  const HttpClient& client() const noexcept { return client_; }
  /// "vorelan-server-" + the server id as given.
  const std::string& device_id() const noexcept { return device_id_; }
  const std::string& device_name() const noexcept { return device_name_; }
  const std::optional<std::filesystem::path>& state_path() const noexcept { return path_; }
  const core::Clock& clock() const noexcept { return *clock_; }
  const SourceOptions& options() const noexcept { return options_; }

  std::optional<Saved> link() const;
  tl::expected<std::string, plex::PlexError> user_id() const;
  std::optional<std::string> user_name() const;
  /// Without the lock; changes with the link under it.
  bool is_linked() const;

  /// Sign-in's step: replaces the link and clears the pending Quick Connect and the message.
  /// The caller persists afterwards.
  void store_link(Saved saved);
  std::optional<PendingQuickConnect> pending_quick_connect() const;
  void set_pending_quick_connect(std::optional<PendingQuickConnect> pending);
  std::optional<std::string> linking_message() const;
  void set_linking_message(std::optional<std::string> message);
  /// The saved link, the pending Quick Connect and the message as one consistent copy.
  LinkSnapshot snapshot() const;

  /// A Quick Connect starts: `pending` replaces any earlier one and the message is cleared.
  void begin_quick_connect(PendingQuickConnect pending);
  /// One wake-up of the poll that owns `secret`, decided under one hold of the lock: at or
  /// after the deadline (`now_ms` on `clock()`) the code is dropped and `expired_message`
  /// stored. `address` receives the pending address for `Poll`.
  QuickConnectTurn quick_connect_turn(std::string_view secret, std::int64_t now_ms,
                                      std::string_view expired_message, std::string& address);
  /// The poll that owns `secret` failed after approval: its code (if still pending) is dropped
  /// and `message` stored.
  void end_quick_connect(std::string_view secret, std::string message);

  /// Forgets the link, the pending Quick Connect and the message, and removes the file
  /// (a failed removal is ignored).
  void unlink();
  /// Writes the link (owner-only) when one is held; a failure is logged as
  /// "jellyfin_source.json could not be written".
  void persist();

  /// A request with this PC's MediaBrowser authorization (and the token when given), Accept
  /// "application/json", Content-Type "application/json" with a body, and Range when given.
  /// `Unreadable` for a URL that is not an absolute http(s) URL or a Range value with a
  /// control byte.
  tl::expected<HttpRequest, plex::PlexError> request(
      std::string_view method, std::string_view url, std::optional<std::string_view> token,
      std::optional<std::string> body = std::nullopt,
      std::optional<std::string_view> range = std::nullopt) const;
  /// The saved base URL + `path` (unchanged), with the saved token, under the 15 second
  /// deadline; the answer whatever its status. `NotLinked` without a link. The caller checks
  /// ids it puts into `path` and encodes them (`encode_component`).
  boost::asio::awaitable<tl::expected<HttpResponse, plex::PlexError>> send(
      std::string method, std::string path, std::optional<std::string> body = std::nullopt,
      std::optional<std::string> range = std::nullopt) const;
  /// `send` for callers that stream the answer's body on to their own client.
  boost::asio::awaitable<tl::expected<HttpResponse, plex::PlexError>> forward(
      std::string method, std::string path, std::optional<std::string> body = std::nullopt,
      std::optional<std::string> range = std::nullopt) const;
  /// GET `path` and its body as JSON (`read_json`).
  boost::asio::awaitable<tl::expected<core::json::Value, plex::PlexError>> get_body(
      std::string path) const;
  /// Sends `body` as compact JSON; success on a 2xx answer, `Status` otherwise. The answer's
  /// body is never read.
  boost::asio::awaitable<tl::expected<void, plex::PlexError>> send_json(
      std::string method, std::string path,
      std::optional<core::json::Value> body = std::nullopt) const;

 private:
  std::shared_ptr<const core::FileSystemView> fs_;
  std::optional<std::filesystem::path> path_;
  std::string device_id_;
  std::string device_name_;
  HttpClient client_;
  SourceOptions options_;
  std::shared_ptr<const core::Clock> clock_;
  // A file that could not be read and could not be moved away: never written over.
  bool keep_file_ = false;

  mutable std::mutex mu_;
  std::optional<Saved> saved_;
  std::optional<PendingQuickConnect> pending_;
  std::optional<std::string> message_;
  // Whether `saved_` holds a link, changed with it under the lock and read without: every
  // request asks, from every connection loop, and a line only read is never moved between
  // cores.
  alignas(64) std::atomic<bool> linked_{false};

  // One file operation at a time, so the file ends up matching the newest state.
  std::mutex file_mu_;
};

}  // namespace keel::server::jellyfin_source
