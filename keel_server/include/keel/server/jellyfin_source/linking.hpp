#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"
#include "keel/server/jellyfin_source/source.hpp"
#include "keel/server/plex/error.hpp"

/// Linking the upstream Jellyfin server: the address check, sign-in by name and password or by
/// Quick Connect, and the link status. Every operation takes the shared source and holds its
/// lock only to copy or replace values, never across a request. Passwords, tokens and Quick
/// Connect secrets never reach a log line, a message or an answer.
namespace keel::server::jellyfin_source {

/// A Quick Connect code waiting for approval, as clients see it (never its secret).
struct QuickConnectCode {
  std::string code;
  /// The normalized address of the upstream server.
  std::string address;
  /// Whole seconds left; 0 once the deadline has passed.
  std::uint64_t expires_sec = 0;

  friend bool operator==(const QuickConnectCode&, const QuickConnectCode&) = default;
};

/// The linked server as the status shows it.
struct JellyfinServerView {
  std::string name;
  std::string address;
  std::optional<std::string> version;
  bool reachable = false;

  friend bool operator==(const JellyfinServerView&, const JellyfinServerView&) = default;
};

/// The state of the source as clients and the window see it (never the token).
struct JellyfinStatus {
  bool linked = false;
  std::optional<std::string> account;
  std::optional<JellyfinServerView> server;
  std::optional<QuickConnectCode> linking;
  std::optional<std::string> message;

  friend bool operator==(const JellyfinStatus&, const JellyfinStatus&) = default;
};

/// {"code","address","expires_sec"}.
core::json::Value to_json(const QuickConnectCode& code);
/// {"linked","account","server","linking","message"}, absent values as null.
core::json::Value to_json(const JellyfinStatus& status);

/// How long the address probe waits for the answer's head.
inline constexpr std::chrono::milliseconds kProbeTimeout{4000};
/// How long a Quick Connect code lives.
inline constexpr std::chrono::seconds kQuickConnectLifetime{600};

/// The sentences of linking, shown to users unchanged.
inline constexpr std::string_view kNotAnAddress = "That is not a server address.";
inline constexpr std::string_view kIsVorelan =
    "That address is a Vorelan Server, not a Jellyfin server.";
inline constexpr std::string_view kBadPassword = "Jellyfin did not accept that name and password.";
inline constexpr std::string_view kQuickConnectOff =
    "Quick Connect is off on that Jellyfin server; sign in with a name and password.";
inline constexpr std::string_view kQuickConnectExpired =
    "The Quick Connect code expired. Ask for a new one.";
inline constexpr std::string_view kApprovedButFailed =
    "Jellyfin approved the code, but signing in failed: ";

/// The address + " is not a Jellyfin server.".
std::string not_a_server(std::string_view address);

/// Whether a server id carries the tag a Vorelan Server puts in front of its own Jellyfin id
/// ("766f726c", ASCII case ignored).
bool is_vorelan_id(std::string_view id) noexcept;

/// A request without a token to the complete `url` (`method` GET or POST, `body` sent as
/// compact JSON), its answer read as JSON. Failures as `read_json` and `send_timed` give them.
boost::asio::awaitable<tl::expected<core::json::Value, plex::PlexError>> fetch_json(
    const JellyfinSource& source, std::string method, std::string url,
    std::optional<core::json::Value> body, std::chrono::milliseconds time_out);

/// GET address + "/System/Info/Public": the whole record when its Id is a non-empty text that
/// does not carry the Vorelan tag. Otherwise `not_a_server(address)` or `kIsVorelan`; request
/// failures come back unchanged.
boost::asio::awaitable<tl::expected<core::json::Value, plex::PlexError>> check_address(
    const JellyfinSource& source, std::string address, std::chrono::milliseconds time_out);

/// `check_address` within 4 seconds, with `Status` and `Unreadable` answered as
/// `not_a_server(address)`.
boost::asio::awaitable<tl::expected<core::json::Value, plex::PlexError>> probe_address(
    const JellyfinSource& source, std::string address);

/// The link status: copies the state under the lock and, when linked, asks GET /System/Info
/// with the saved token. Never fails; every failure becomes `reachable` false and a sentence.
boost::asio::awaitable<JellyfinStatus> refresh_status(const JellyfinSource& source);

/// The last step of every sign-in: `answer` is an authentication answer (AccessToken and
/// User.Id needed), `address` a normalized address. Checks the server again, saves the link
/// (dropping a pending Quick Connect and the message), writes the state file and returns the
/// fresh status. A failure before the save changes nothing.
boost::asio::awaitable<tl::expected<JellyfinStatus, plex::PlexError>> sign_in(
    JellyfinSource& source, std::string address, core::json::Value answer);

/// Signs in with a typed address, a user name (trimmed) and a password (sent as typed, only in
/// the request body).
boost::asio::awaitable<tl::expected<JellyfinStatus, plex::PlexError>> sign_in_with_password(
    JellyfinSource& source, std::string address, std::string username, std::string password);

/// Asks the server at a typed address for a Quick Connect code, makes it the pending one and
/// starts `poll_quick_connect` on the caller's executor (not awaited). A failure changes
/// nothing.
boost::asio::awaitable<tl::expected<QuickConnectCode, plex::PlexError>> start_quick_connect(
    std::shared_ptr<JellyfinSource> source, std::string address);

/// The background task of one Quick Connect: every poll interval it looks at the pending code
/// and ends once it is gone, belongs to another start, has expired, or was approved and the
/// sign-in ran. Reports only through the source's state.
boost::asio::awaitable<void> poll_quick_connect(std::shared_ptr<JellyfinSource> source,
                                                std::string secret);

/// The text a client sees for a failure: a ready sentence unchanged, another kind as
/// "Jellyfin: " + its text.
std::string client_text(const plex::PlexError& error);

}  // namespace keel::server::jellyfin_source
