#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::jobs::process {

/// One program to start as a child process: an argument vector, never a shell line.
struct Command {
  /// A path holding a "/" is started as given; a bare name is searched on the PATH of this
  /// process (not on `env`). It is also the child's argv[0].
  std::string program;
  /// The arguments after argv[0], as bytes.
  std::vector<std::string> args;
  /// Bytes written to the child's standard input through a pipe, which is then closed.
  /// Absent: standard input is the null device.
  std::optional<std::string> stdin_bytes;
  /// The child's whole environment as "NAME=value" entries. Absent: this process's own.
  std::optional<std::vector<std::string>> env;
};

/// A tool's command, ready for its arguments: the program itself, or with `low_priority`
/// "nice" "-n" "10" and then the program ("nice" is found on this process's PATH and replaces
/// itself with the tool). Standard input is the null device.
Command command(const std::filesystem::path& program, bool low_priority);

/// The first executable regular file named `name` in the folders of `path_list` (a PATH value,
/// folders separated by ":"), as that folder joined with the name. Empty and relative entries
/// are skipped: they would name the working folder. A name holding a "/" is never found.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list);

}  // namespace keel::jobs::process
