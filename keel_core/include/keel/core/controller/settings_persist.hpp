#pragma once

#include <memory>

#include "keel/core/error.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/settings/settings.hpp"
#include "keel/core/settings/settings_store.hpp"

namespace keel::core {

/// Where the settings controller saves a changed record. `save` blocks its thread until the
/// write is done (the controller runs it on the blocking pool); it may be called from any
/// thread, one call at a time.
class SettingsPersist {
 public:
  virtual ~SettingsPersist() = default;
  virtual Result<void> save(const Settings& settings) = 0;
};

/// Saves through `SettingsStore::save` with the given file-system view; its result is passed
/// on unchanged.
class StoreSink final : public SettingsPersist {
 public:
  StoreSink(SettingsStore store, std::shared_ptr<const FileSystemView> view)
      : store_(std::move(store)), view_(std::move(view)) {}

  Result<void> save(const Settings& settings) override { return store_.save(*view_, settings); }

 private:
  SettingsStore store_;
  std::shared_ptr<const FileSystemView> view_;
};

}  // namespace keel::core
