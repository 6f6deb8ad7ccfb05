#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/sync/broadcast_channel.hpp"

namespace keel::server::jellyfin::settings_sync {

/// The settings document: objects keep their keys in byte order.
using Document = nlohmann::json;

/// "global", "desktop", "mobile" or "tv" for a text equal to one of them in any ASCII case.
std::optional<std::string> profile_name(std::string_view text);

/// The file form: two-space indent, keys in byte order, no line feed at the end.
std::string document_text(const Document& doc);

/// Merges one profile save (settings already normalised) into the document.
void save_profile(Document& doc, const std::string& profile, const Document& settings,
                  std::string_view client, std::int64_t now_ms);
/// The settings that apply to a profile: global overlaid by the device profile.
Document resolve(const Document& doc, const std::string& profile);
/// Drops empty keys and null values and lowers a leading ASCII capital of each key.
Document normalize_keys(const Document& settings);
/// The home row types of a "homeSections" array, in their order.
Document row_order_of(const Document& sections);

enum class SaveOutcome { Saved, Created, TooLarge };

inline constexpr std::size_t kMaxDocumentBytes = 1048576;

/// An empty notice of a change.
struct Changed {};

/// The client-settings store of radazar_settings.json. Every operation holds the one lock for
/// its whole run, the file write included; notices go out after it is released.
class SettingsSync {
 public:
  explicit SettingsSync(std::optional<std::filesystem::path> path,
                        std::shared_ptr<const core::FileSystemView> fs = nullptr,
                        std::shared_ptr<const core::Clock> clock = nullptr);

  SaveOutcome save_profile(const std::string& profile, const Document& settings,
                           std::string_view client);
  /// One profile, or everything when none is given.
  void remove(const std::optional<std::string>& profile);
  std::optional<Document> envelope() const;
  Document resolved(const std::string& profile);
  core::BroadcastReceiver<Changed> subscribe() const { return changes_.subscribe(); }

 private:
  void persist(const std::string& bytes);

  std::shared_ptr<const core::FileSystemView> fs_;
  std::shared_ptr<const core::Clock> clock_;
  std::optional<std::filesystem::path> path_;
  bool keep_file_ = false;
  core::BroadcastSender<Changed> changes_{16};
  mutable std::mutex mu_;
  Document doc_ = Document::object();
};

}  // namespace keel::server::jellyfin::settings_sync
