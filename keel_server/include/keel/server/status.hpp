#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/events/bus_event.hpp"

namespace keel::server {

using core::ServerState;

/// One library folder as the library runtime reports it.
struct FolderProblem {
  std::filesystem::path path;
  std::optional<std::string> problem;
  friend bool operator==(const FolderProblem&, const FolderProblem&) = default;
};

/// The library runtime's published state: its folders and the last failed save.
struct LibraryRuntimeState {
  std::vector<FolderProblem> folders;
  std::optional<std::string> save_error;
  friend bool operator==(const LibraryRuntimeState&, const LibraryRuntimeState&) = default;
};

/// The summary counts of a library snapshot.
struct LibrarySummary {
  std::uint64_t titles = 0;
  std::uint64_t parts = 0;
  std::uint64_t settling = 0;
  std::uint64_t processing = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t error = 0;
  std::uint64_t short_clips = 0;
  friend bool operator==(const LibrarySummary&, const LibrarySummary&) = default;
};

/// What the window and the hello answer read about the running server.
struct ServerStatus {
  /// Set the first time the state became Running (ms since the Unix epoch); never cleared.
  std::optional<std::uint64_t> running_since;
  /// Listener, mDNS, folder-resolution, start-up warning and settings problems, in that order.
  std::vector<std::string> listener_problems;
  /// The main listening address; absent while no listener is bound.
  std::optional<boost::asio::ip::tcp::endpoint> address;
  bool advertising = false;
  std::vector<FolderProblem> folders;
  std::optional<std::string> library_save_error;
  ServerState state{ServerState::Kind::Starting, {}};
  LibrarySummary library_summary;
  std::uint64_t streams_open = 0;
  std::uint64_t streams_total = 0;
  std::uint64_t streams_failed = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t connections = 0;
  std::uint64_t refused = 0;

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

}  // namespace keel::server
