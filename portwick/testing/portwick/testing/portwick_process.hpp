#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "keel/core/fsview/unique_fd.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace portwick::testing {

/// The server's side of starting Portwick, for tests until the web door's own lands: the real
/// program as a child with `token` in VORELAN_PORTWICK_TOKEN, a pipe on its standard input as
/// its lifeline, and its "listening" line read from standard output. Dropping it kills the
/// child. Not thread-safe.
class PortwickProcess {
 public:
  /// Starts `program` and waits for its listening line. `stun` is its STUN server setting
  /// ("host:port,..."), none by default. The error is what went wrong, with the program's exit
  /// status when it ended first.
  static tl::expected<PortwickProcess, std::string> start(const std::filesystem::path& program,
                                                          const std::string& token,
                                                          const std::string& stun = {});

  PortwickProcess(PortwickProcess&&) noexcept = default;
  PortwickProcess& operator=(PortwickProcess&&) noexcept = default;

  /// The address of the listening line, "127.0.0.1:port".
  const std::string& address() const noexcept { return address_; }
  std::uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return child_.pid(); }

  /// Closes Portwick's standard input, which ends it.
  void close_stdin() noexcept { stdin_.reset(); }
  /// Blocks until the child ends and gives how it ended.
  keel::jobs::process::ExitStatus wait();

 private:
  PortwickProcess(keel::jobs::process::LiveChild child, keel::core::UniqueFd in)
      : child_(std::move(child)), stdin_(std::move(in)) {}

  keel::jobs::process::LiveChild child_;
  keel::core::UniqueFd stdin_;
  std::string address_;
  std::uint16_t port_ = 0;
};

/// Parses "listening 127.0.0.1:port\n" into the port; nothing for any other line.
std::optional<std::uint16_t> listening_port(std::string_view line);

}  // namespace portwick::testing
