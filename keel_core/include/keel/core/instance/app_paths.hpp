#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/error.hpp"

namespace keel::core {

/// Where the home folder comes from: the process environment in production, a fake in tests.
class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  /// The value of the environment variable `name`, or none when unset.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
  /// The current user's home folder from the password database, or none.
  virtual std::optional<std::string> account_home() const = 0;
};

/// The real process environment and password database.
class ProcessEnvironment final : public EnvironmentSource {
 public:
  std::optional<std::string> var(std::string_view name) const override;
  std::optional<std::string> account_home() const override;
};

/// The folders of the program's state, caches and logs. Computed once at start-up, before
/// logging exists; nothing is created here.
struct AppPaths {
  /// home/Library/Application Support/Vorelan Server: settings.json.
  std::filesystem::path config_dir;
  /// The same folder: instance.lock, show.request, library.json, user.json, markers.
  std::filesystem::path data_dir;
  /// home/Library/Caches/Vorelan Server: thumbnails, converted sound.
  std::filesystem::path cache_dir;
  /// home/Library/Logs/Vorelan Server: the daily log files.
  std::filesystem::path logs_dir;

  /// The four folders below `home`.
  static AppPaths below_home(const std::filesystem::path& home);

  /// The home folder is `VORELAN_HOME` when it is a non-empty absolute path, else `HOME` when
  /// that is absolute, else the password database's home folder. With none of them usable it
  /// fails with `Io` (not-found) "the environment variable HOME is not set".
  static Result<AppPaths> platform_default_from(const EnvironmentSource& env);

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

}  // namespace keel::core
