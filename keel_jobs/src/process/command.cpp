#include "keel/jobs/process/command.hpp"

namespace keel::jobs::process {

Command command(const std::filesystem::path& program, bool low_priority) {
  if (!low_priority) return Command{program.native(), {}, std::nullopt, std::nullopt};
  return Command{"nice", {"-n", "10", program.native()}, std::nullopt, std::nullopt};
}

}  // namespace keel::jobs::process
