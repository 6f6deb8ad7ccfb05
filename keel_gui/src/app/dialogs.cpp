/*
 * Runs zenity as a child process to ask for a file or folder, or to show an error. The picker's
 * file and folder calls share one path: build the arguments, hand them to the runner, check the
 * output. A cancelled dialog, a failed start and unusable output all give an empty optional, so
 * callers cannot tell them apart.
 */
#include "keel/gui/app/dialogs.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "keel/core/log.hpp"
#include "keel/jobs/process/capture.hpp"

namespace keel::gui::app {

std::optional<DialogRun> run_dialog_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  jobs::process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto ran = jobs::process::capture(cmd, {}, {std::size_t{64 * 1024}, std::size_t{64 * 1024}});
  if (!ran) return std::nullopt;
  // A child that left no exit code gets -1, which both kinds of dialog treat as failure.
  return DialogRun{ran->status.code.value_or(-1), std::move(ran->stdout_bytes)};
}

std::optional<std::filesystem::path> NativePicker::pick(const std::string& title, bool folder) {
  std::vector<std::string> argv{"zenity", "--file-selection", "--title=" + title};
  if (folder) argv.emplace_back("--directory");
  auto ran = run_(argv);
  if (!ran) {
    KEEL_WARN("no file dialog: zenity could not be started");
    return std::nullopt;
  }
  if (ran->status != 0) return std::nullopt;
  // "/srv/a\n" becomes "/srv/a"; "/srv/a\n/srv/b\n" keeps its inner newline and is refused below.
  std::string out = std::move(ran->output);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // One absolute path and nothing else; a second line would be a second choice.
  if (out.empty() || out.front() != '/' || out.find('\n') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(out);
}

std::optional<std::filesystem::path> NativePicker::pick_folder(const std::string& title) {
  return pick(title, true);
}

std::optional<std::filesystem::path> NativePicker::pick_file(const std::string& title) {
  return pick(title, false);
}

void show_error_dialog(const std::string& title, const std::string& text, const DialogRunner& run) {
  // Without markup, a < or & in the text is shown literally.
  auto ran = run({"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text});
  // Only OK is sure to have been seen; a zenity without a display also ends with 1.
  if (ran && ran->status == 0) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace keel::gui::app
