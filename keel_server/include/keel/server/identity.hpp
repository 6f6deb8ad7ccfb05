#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/fsview/file_system_view.hpp"

namespace keel::server {

/// The server's lasting id (kept in server_id in the data folder) and its default name.
struct ServerIdentity {
  /// Eight characters, each 0-9 or a-f.
  std::string id;
  /// The machine name given to `load_or_create`, unchanged.
  std::string name;
  /// Set only when a new id could not be saved.
  std::optional<std::string> warning;

  /// Reads the id from `path` (surrounding white space allowed) or makes a new one and saves it
  /// without a line end. Never fails: an unreadable or foreign file is replaced by a new id,
  /// and a failed save is reported in `warning`. Blocks on file I/O.
  static ServerIdentity load_or_create(const core::FileSystemView& fs,
                                       const std::filesystem::path& path, std::string name);

  friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;
};

/// Whether `text` is exactly eight characters of 0-9 and a-f.
bool is_server_id(std::string_view text) noexcept;

/// A fresh id: 32 random bits as eight lowercase hexadecimal digits.
std::string new_server_id();

/// The id of 32 bits `bits` as text (leading zeros kept).
std::string server_id_text(std::uint32_t bits);

}  // namespace keel::server
