/*
 * Decides why this copy can't update itself and builds an engine that holds that answer.
 * platform_engine collects facts about the process, unavailable_reason turns them into one
 * sentence for the user, and NoEngine receives it. Every path gives a reason, so the waker and
 * automatic arguments go unused here.
 */
#include "keel/gui/updates/engine.hpp"

#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "keel/core/log.hpp"

namespace keel::gui::updates {

namespace fs = std::filesystem;

namespace {

// The updater library an installed copy would carry in its bundle.
constexpr std::string_view kFrameworkName = "Updater";

// Looks only at the names in the path, not at the disk: /Applications/X.app/Contents/MacOS/x
// passes, /home/me/build/x does not.
bool is_installed_layout(const fs::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
         bundle.extension() == ".app";
}

}  // namespace

// The first failed check picks the message. The executable test must stay ahead of the dereference
// below it.
std::string unavailable_reason(const InstallFacts& facts) {
  if (!facts.on_main_thread) return "The updater must start on the main thread.";
  if (!facts.executable) return "Can't find this app: " + facts.executable_error;
  const auto& exe = *facts.executable;
  if (!is_installed_layout(exe)) {
    return "This copy isn't an installed app (a developer build), so it doesn't update itself.";
  }
  const auto contents = exe.parent_path().parent_path();
  const auto library = contents / "Frameworks" / (std::string(kFrameworkName) + ".framework") /
                       std::string(kFrameworkName);
  const auto built_without =
      "This copy was built without the updater: download the newest "
      "version from " +
      std::string(kDownloadPage) + ".";
  // An empty file_exists counts as a missing library, since calling an empty std::function would
  // throw.
  if (!facts.file_exists || !facts.file_exists(library)) return built_without;
  if (exe.native().find('\0') != std::string::npos) return "The app's path has a NUL in it.";
  return built_without;
}

std::unique_ptr<Engine> platform_engine(std::function<void()> /*waker*/, bool /*automatic*/) {
  InstallFacts facts;
  // On Linux the main thread's id equals the process id, so the two differ on any other thread.
  facts.on_main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    facts.executable_error = ec.message();
  } else {
    facts.executable = std::move(exe);
  }
  facts.file_exists = [](const fs::path& p) {
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    std::error_code e;
    return fs::is_regular_file(p, e);
  };
  auto reason = unavailable_reason(facts);
  KEEL_DEBUG("no self-update for this copy why={}", reason);
  return std::make_unique<NoEngine>(std::move(reason));
}

}  // namespace keel::gui::updates
