#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keel/core/json.hpp"
#include "keel/server/plex/link_code.hpp"

/// The status of the Plex source as the window and headset apps see it.
namespace keel::server::plex {

/// The chosen Plex Media Server: {"machine_id", "name", "version", "reachable"}.
struct PlexServerView {
  std::string machine_id;
  std::string name;
  std::optional<std::string> version;
  /// The server answered the identity check.
  bool reachable = false;

  friend bool operator==(const PlexServerView&, const PlexServerView&) = default;
};

/// One of the account's servers offered for choosing: {"machine_id", "name", "owned"}.
struct PlexServerChoice {
  std::string machine_id;
  std::string name;
  bool owned = false;

  friend bool operator==(const PlexServerChoice&, const PlexServerChoice&) = default;
};

/// {"linked", "linking", "account", "server", "servers", "message"}; absent values as null.
struct PlexStatus {
  /// An account token is saved and a server chosen.
  bool linked = false;
  std::optional<PlexLinkCode> linking;
  std::optional<std::string> account;
  std::optional<PlexServerView> server;
  std::vector<PlexServerChoice> servers;
  std::optional<std::string> message;

  friend bool operator==(const PlexStatus&, const PlexStatus&) = default;
};

core::json::Value to_json(const PlexServerView& view);
core::json::Value to_json(const PlexServerChoice& choice);
core::json::Value to_json(const PlexStatus& status);

}  // namespace keel::server::plex
