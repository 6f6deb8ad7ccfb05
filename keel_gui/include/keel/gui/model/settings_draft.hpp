#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keel/core/controller/effects.hpp"
#include "keel/core/settings/settings.hpp"

namespace keel::gui::model {

/// A save that waits for the user because titles would get other names.
struct PendingConfirmation {
  /// Titles that would get another name, as the page counted them.
  std::uint32_t titles = 0;
  core::settings::effects::Effects effects;
  friend bool operator==(const PendingConfirmation&, const PendingConfirmation&) = default;
};

/// Whether the last save moved the server to another port, and which.
struct PortNote {
  bool port_changed = false;
  std::uint16_t port = 0;
  friend bool operator==(const PortNote&, const PortNote&) = default;
};

/// What `SettingsDraft::request_save` decided.
struct SaveRequest {
  enum class Kind {
    /// The draft does not validate; the page shows `SettingsDraft::error`.
    Invalid,
    /// The page asks first (`SettingsDraft::confirmation_text`), then calls `confirm` or
    /// `cancel_confirmation`.
    NeedsConfirmation,
    /// Send `settings` to the backend.
    Save,
  };
  Kind kind = Kind::Invalid;
  /// The record to apply (Save only).
  std::unique_ptr<core::Settings> settings;
};

/// The settings page's working copy: follows what the backend reports, keeps the user's
/// unsaved edits, validates them with the settings record's own rules and yields the record to
/// apply. Window thread only.
struct SettingsDraft {
  /// As the backend last reported them.
  core::Settings saved;
  /// The page's working copy.
  core::Settings edited;
  /// The message of the last failed validation.
  std::optional<std::string> error;
  std::optional<PendingConfirmation> pending_confirmation;
  PortNote port_note;

  /// Both copies hold the default settings.
  SettingsDraft() = default;

  /// Validates `edited` as the settings record does; keeps the message in `error` (cleared on
  /// success).
  bool validate();
  /// Invalid, NeedsConfirmation (when `titles` is not 0 and the change alters how names turn
  /// into titles), or Save with a copy of `edited`.
  SaveRequest request_save(std::uint32_t titles);
  /// The user applied the pending save: the record to send (not validated again), or nothing
  /// when no save was pending.
  std::optional<core::Settings> confirm();
  /// The user cancelled the pending save.
  void cancel_confirmation();
  /// The settings the backend reports (every snapshot). With unsaved edits only the folder
  /// list follows the backend; without, the whole working copy does.
  void backend_settings(const core::Settings& settings);

  /// Whether `edited` differs from `saved`; the tool paths compare as paths, so a doubled or
  /// trailing separator is no edit.
  bool has_unsaved_edits() const;
  /// The question of the pending save, when one waits.
  std::optional<std::string> confirmation_text() const;
  /// The note about a new port, once the backend reports the port of the last save.
  std::optional<std::string> port_note_text() const;
};

}  // namespace keel::gui::model
