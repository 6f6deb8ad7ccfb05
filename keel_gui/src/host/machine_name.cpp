/*
 * Finds a name for this machine, asking the environment first and running a program only if
 * neither variable holds usable text. The program comes in as a function, and an empty one skips
 * that step.
 */
#include "keel/gui/host/machine_name.hpp"

#include <chrono>

#include "keel/core/text.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::gui {

namespace {

bool usable(const std::string& text) {
  return core::text::is_valid_utf8(text) && !core::text::trim_white_space(text).empty();
}

}  // namespace

// The output is returned untrimmed, and a run that exits with failure gives nothing.
std::optional<std::string> run_hostname_program() {
  jobs::process::Command cmd;
  cmd.program = "hostname";
  jobs::process::RunOptions options;
  options.time_limit = std::chrono::seconds(5);
  auto out = jobs::process::capture(cmd, options, {std::size_t{4096}, std::size_t{4096}});
  if (!out || !out->status.success()) return std::nullopt;
  return std::move(out->stdout_bytes);
}

std::optional<std::string> machine_name(const core::EnvironmentSource& env,
                                        const HostnameProgram& hostname_program) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = env.var(name); value && usable(*value)) return value;
  }
  if (!hostname_program) return std::nullopt;
  auto printed = hostname_program();
  if (!printed || !usable(*printed)) return std::nullopt;
  // The program ends its output with a newline; environment values are returned untrimmed.
  return core::text::trim_white_space(*printed);
}

}  // namespace keel::gui
