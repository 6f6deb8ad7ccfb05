#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/core/json_reader.hpp"

/// Answers of the Plex account service: the linking PIN, the account, its devices and their
/// addresses, its Home users and the switch to one of them. Tokens read into these records
/// ("authToken", "accessToken", "authenticationToken") must never reach a log or a screen;
/// nothing here prints them.
namespace keel::server::plex {

/// One linking PIN ("struct Pin").
struct Pin {
  std::uint64_t id = 0;                     ///< "id": to read the PIN back
  std::string code;                         ///< "code": typed on the link page
  std::optional<std::uint64_t> expires_in;  ///< "expiresIn", seconds
  std::optional<std::string> auth_token;    ///< "authToken": present once approved

  friend bool operator==(const Pin&, const Pin&) = default;
};

/// The linked account ("struct User").
struct User {
  std::optional<std::string> username;  ///< "username"
  std::optional<std::string> title;     ///< "title": display name

  friend bool operator==(const User&, const User&) = default;
};

/// One way to reach a device ("struct Connection").
struct Connection {
  std::string uri;     ///< "uri": base address
  bool local = false;  ///< "local": on the local network
  bool relay = false;  ///< "relay": through the account service's relay

  friend bool operator==(const Connection&, const Connection&) = default;
};

/// One device of the account ("struct Resource").
struct Resource {
  std::string name;                            ///< "name"
  std::optional<std::string> product_version;  ///< "productVersion"
  std::string client_identifier;               ///< "clientIdentifier": a server's machine id
  std::string provides;                        ///< "provides": comma-separated roles
  bool owned = false;                          ///< "owned"
  std::optional<std::string> access_token;     ///< "accessToken"
  std::vector<Connection> connections;         ///< "connections"

  friend bool operator==(const Resource&, const Resource&) = default;
};

/// One Home user ("struct HomeUser").
struct HomeUser {
  std::uint64_t id = 0;              ///< "id"
  std::string uuid;                  ///< "uuid"
  std::string title;                 ///< "title"
  std::optional<std::string> thumb;  ///< "thumb": picture address
  bool admin = false;                ///< "admin"
  bool is_protected = false;         ///< "protected"

  friend bool operator==(const HomeUser&, const HomeUser&) = default;
};

/// The account's Home ("struct Home").
struct Home {
  std::vector<HomeUser> users;  ///< "users"

  friend bool operator==(const Home&, const Home&) = default;
};

/// The answer to switching to a Home user ("struct Switched"): the token may come under
/// either name, and both are kept.
struct Switched {
  std::optional<std::string> auth_token;            ///< "authToken"
  std::optional<std::string> authentication_token;  ///< "authenticationToken"

  /// "authToken" when present, else "authenticationToken", else none.
  const std::optional<std::string>& token() const {
    return auth_token ? auth_token : authentication_token;
  }

  friend bool operator==(const Switched&, const Switched&) = default;
};

bool read(core::json::Reader& r, Pin& out, std::string_view field = {});
bool read(core::json::Reader& r, User& out, std::string_view field = {});
bool read(core::json::Reader& r, Connection& out, std::string_view field = {});
bool read(core::json::Reader& r, Resource& out, std::string_view field = {});
bool read(core::json::Reader& r, HomeUser& out, std::string_view field = {});
bool read(core::json::Reader& r, Home& out, std::string_view field = {});
bool read(core::json::Reader& r, Switched& out, std::string_view field = {});

}  // namespace keel::server::plex
