#pragma once

// How one title plays on one screen: unchanged, enhanced with a recipe, or not here. Pure
// functions: no file, lock or network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "keel/core/settings/settings.hpp"
#include "keel/server/enhancer/level.hpp"
#include "keel/server/enhancer/recipe.hpp"
#include "keel/server/platform/device.hpp"
#include "keel/server/platform/title.hpp"

namespace keel::server::enhancer {

/// Why a title is not enhanced.
class Why {
 public:
  enum class Kind {
    UnknownPicture,
    AlreadyHdr,
    Format,
    Interlaced,
    ColourUnknown,
    NoRtx,
    HeadsetOnly,
    HdrOnly,
    FullSize,
    GpuBusy,
    TurnedOff,
  };

  Why(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): reads as the variant
  /// The GPU serves the screen named `holder`.
  static Why gpu_busy(std::string holder) {
    Why w(Kind::GpuBusy);
    w.holder_ = std::move(holder);
    return w;
  }

  Kind kind() const noexcept { return kind_; }
  /// The screen the GPU serves; empty unless `GpuBusy`.
  const std::string& holder() const noexcept { return holder_; }

  /// The sentence shown to the user.
  std::string text() const;
  /// "UnknownPicture", "GpuBusy(\"Den TV\")", ... for logs.
  std::string debug() const;

  friend bool operator==(const Why&, const Why&) = default;

 private:
  Kind kind_;
  std::string holder_;
};

/// The decision for one title on one screen.
struct Plan {
  struct Enhanced {
    Recipe recipe;
    friend bool operator==(const Enhanced&, const Enhanced&) = default;
  };
  struct Direct {
    Why why;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  /// A 3D or VR title on a screen that is no headset.
  struct NotOnThisScreen {
    friend bool operator==(const NotOnThisScreen&, const NotOnThisScreen&) = default;
  };
  struct NoFile {
    friend bool operator==(const NoFile&, const NoFile&) = default;
  };

  std::variant<Enhanced, Direct, NotOnThisScreen, NoFile> value;

  /// The recipe of an enhanced plan, else nullptr.
  const Recipe* recipe() const noexcept;
  Recipe* recipe() noexcept;
  /// The reason of a direct plan, else nullptr.
  const Why* why() const noexcept;

  /// "Enhanced(Recipe { ... })", "Direct(FullSize)", "NotOnThisScreen", "NoFile".
  std::string debug() const;

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// A plan and, for an enhanced one, its short label ("1080p → 4K · AI upscale").
struct PlanOutcome {
  std::optional<std::string> label;
  Plan plan;

  friend bool operator==(const PlanOutcome&, const PlanOutcome&) = default;
};

/// Plans one title on one screen. `busy_holder` names the screen that holds the GPU when another
/// screen holds it; `audio` is the chosen audio track. Never fails: every refusal is a `Why`.
PlanOutcome plan(const platform::TitleFacts& facts, const platform::DeviceProfile& profile,
                 const core::EnhanceSettings& settings, const EnhanceLevel& level,
                 const std::optional<std::string>& busy_holder, std::uint64_t audio);

/// Whether the planner accepts this picture. `broadcast` also admits MPEG-2, 10-bit H.264 and
/// interlaced pictures; `av1` admits AV1.
tl::expected<void, Why> takes(const platform::VideoFacts& video, bool broadcast, bool av1);

/// The frame-rate multiplier in tenths (20 to 25) that matches a display rate; 20 when the
/// display rate is unknown or nothing matches.
std::uint8_t interpolation_tenths(bool display_known, double fps, double display_hz);

/// The user's explanation of a plan: none for an enhanced one.
std::optional<std::string> reason(const PlanOutcome& outcome, platform::TitleSource source);

/// Replaces a plan by a bit-rate ladder stream when a measured link (bits per second) cannot
/// carry the title. Plans for other screens and titles without files stay unchanged.
void fit_connection(PlanOutcome& outcome, const platform::TitleFacts& facts, std::uint64_t link_bps,
                    const EnhanceLevel& level, std::optional<std::uint32_t> client_upscale,
                    std::uint64_t audio, bool cpu, bool one_rung);

}  // namespace keel::server::enhancer
