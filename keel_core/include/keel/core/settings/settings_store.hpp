#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/settings/settings.hpp"

namespace keel::core {

/// Settings read from disk and the repairs made on the way, one line each, in order. An empty
/// report means the file was read unchanged (or did not exist).
struct LoadedSettings {
  Settings settings;
  std::vector<std::string> report;
};

/// Reads and writes settings.json through a `FileSystemView`. Holds only the path; blocking.
/// Loading never fails because of what the file holds: a missing file gives the defaults, a
/// damaged or oversized one is set aside (settings.json.bad, .bad.1, ...) and gives the
/// defaults, a partly wrong one is repaired section by section. Only an OS read failure or a
/// file of a newer schema (left untouched) fails.
class SettingsStore {
 public:
  /// Files larger than this are not read.
  static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

  explicit SettingsStore(std::filesystem::path path) : path_(std::move(path)) {}
  /// The store of settings.json in `data_dir`.
  static SettingsStore in_folder(const std::filesystem::path& data_dir) {
    return SettingsStore(data_dir / "settings.json");
  }

  const std::filesystem::path& path() const noexcept { return path_; }

  /// The settings and the repair report; every report line is also logged as a warning
  /// "settings.json: " + line. A repaired record is not written back. Fails with `Io` when the
  /// file cannot be read for a reason other than its absence or size, and with
  /// `InvalidSettings` when a newer version wrote it.
  Result<LoadedSettings> load_with_report(const FileSystemView& view) const;

  /// Validates and writes the record pretty-printed, atomically. Refuses an invalid record
  /// (before touching the disk) and a file on disk of a newer schema (`InvalidSettings`); a path
  /// that is not UTF-8 gives `Json`; I/O failures give `Io`. A file on disk that is damaged,
  /// oversized or needs repairs to load is first set aside under the same ".bad" names as at
  /// load; when that fails the save fails with `Io` and nothing is written.
  Result<void> save(const FileSystemView& view, const Settings& settings) const;

 private:
  std::filesystem::path path_;
};

/// The file text of a record: pretty-printed JSON (two-space indent) with a line feed at the
/// end. Fails with `Json` when a path is not valid UTF-8.
Result<std::string> settings_file_text(const Settings& settings);

}  // namespace keel::core
