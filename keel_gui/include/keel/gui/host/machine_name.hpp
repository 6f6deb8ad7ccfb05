#pragma once

#include <functional>
#include <optional>
#include <string>

#include "keel/core/instance/app_paths.hpp"

namespace keel::gui {

/// What the "hostname" program printed when it exited with status 0; none otherwise.
using HostnameProgram = std::function<std::optional<std::string>()>;

/// Runs "hostname" without arguments (argument vector, a few seconds at most). Blocking.
std::optional<std::string> run_hostname_program();

/// This computer's name: `COMPUTERNAME`, else `HOSTNAME` (each taken unchanged when it is
/// UTF-8 and not blank), else the trimmed output of `hostname_program` when UTF-8 and not
/// blank; none when all fail (the caller then says "PC").
std::optional<std::string> machine_name(const core::EnvironmentSource& env,
                                        const HostnameProgram& hostname_program);

}  // namespace keel::gui
