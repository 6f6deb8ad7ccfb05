// settings.json as a user may have edited it: loading never crashes, the loaded record always
// validates, and a saved record loads back the same with nothing to repair.
#include "harness.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/memory_view.hpp"

using keel::core::SettingsStore;
using keel::core::testing::MemoryFileSystemView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryFileSystemView view;
  const std::filesystem::path dir = "/data";
  view.create_dir_all(dir);
  const auto store = SettingsStore::in_folder(dir);
  view.put(store.path(), std::vector<std::uint8_t>(data, data + size));

  auto loaded = store.load_with_report(view);
  if (!loaded) return 0;  // a newer schema: left untouched
  FUZZ_CHECK(loaded->settings.validate().has_value());

  auto saved = store.save(view, loaded->settings);
  FUZZ_CHECK(saved.has_value());
  auto again = store.load_with_report(view);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->report.empty());
  FUZZ_CHECK(again->settings == loaded->settings);
  return 0;
}
