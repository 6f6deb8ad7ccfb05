#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keel/gui/updates/update_state.hpp"

namespace keel::gui::updates {

/// An application updater. Made and used on the main thread only.
class Engine {
 public:
  virtual ~Engine() = default;
  /// A copy of the current state.
  virtual UpdateState state() const = 0;
  /// Starts a check now.
  virtual void check_now() = 0;
  /// Installs a ready update and relaunches the program.
  virtual void install_now() = 0;
  /// Switches automatic downloading.
  virtual void set_automatic(bool on) = 0;
  /// The callable run last before an update restart (it shuts the server down); a later
  /// registration replaces the earlier one.
  virtual void before_restart(std::function<void()> hook) = 0;
};

/// The engine of a copy that cannot update itself: always `Unavailable` with its reason, and
/// every other operation does nothing.
class NoEngine final : public Engine {
 public:
  explicit NoEngine(std::string reason) : reason_(std::move(reason)) {}
  UpdateState state() const override { return UpdateState::unavailable(reason_); }
  void check_now() override {}
  void install_now() override {}
  void set_automatic(bool) override {}
  void before_restart(std::function<void()>) override {}

 private:
  std::string reason_;
};

/// Where the reason of a copy built without an updater sends the user.
inline constexpr std::string_view kDownloadPage = "https://vorelan.app/download";

/// What decides whether this copy could update itself.
struct InstallFacts {
  bool on_main_thread = false;
  /// The running executable, or the text of why it could not be found.
  std::optional<std::filesystem::path> executable;
  std::string executable_error;
  /// Whether a file exists (the updater library inside the bundle).
  std::function<bool(const std::filesystem::path&)> file_exists;
};

/// The reason this copy does not update itself, from the first check that fails: the thread,
/// the executable's path, the installed-app layout (<name>.app/Contents/MacOS/<exe>), the
/// updater library inside the bundle, a NUL in the path. This build carries no updater
/// framework, so a copy that passes every check is still reported as built without it.
std::string unavailable_reason(const InstallFacts& facts);

/// The engine for this copy. `waker` asks the window loop for one frame (thread-safe). Never
/// fails: a copy that cannot update itself gets a `NoEngine` with its reason. Call on the main
/// thread.
std::unique_ptr<Engine> platform_engine(std::function<void()> waker, bool automatic);

}  // namespace keel::gui::updates
