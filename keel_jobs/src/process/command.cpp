/*
 * Builds the command that starts a program, and finds a program by name in a PATH-style list.
 */
#include "keel/jobs/process/command.hpp"

#include <unistd.h>

#include <system_error>

namespace keel::jobs::process {

// With low priority the program is the last argument of `nice`, so arguments a caller appends
// reach the program in both cases.
Command command(const std::filesystem::path& program, bool low_priority) {
  if (!low_priority) return Command{program.native(), {}, std::nullopt, std::nullopt};
  return Command{"nice", {"-n", "10", program.native()}, std::nullopt, std::nullopt};
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = path_list;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // Empty and relative entries are skipped, as they would depend on the current directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Directories can pass the execute check too, hence the test for a regular file.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace keel::jobs::process
