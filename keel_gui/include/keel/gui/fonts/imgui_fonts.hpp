#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/fonts/fonts.hpp"

struct ImFont;
struct ImGuiContext;

namespace keel::gui::fonts {

/// Further sizes of one family, each built as a toolkit font of its own.
struct FamilySizes {
  std::string family;
  std::vector<float> sizes;
};

/// Makes a toolkit context current for the scope, and the previous one again after it.
class ScopedContext {
 public:
  explicit ScopedContext(ImGuiContext* context);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  ImGuiContext* previous_;
};

/// The window's text sizes in pixels (points at scale 1).
inline constexpr float kBodyPx = 14.0f;
inline constexpr float kSmallPx = 12.0f;
inline constexpr float kHeadingPx = 22.0f;
inline constexpr float kMonospacePx = 13.0f;

/// The sizes the pages draw beyond the body size: small text, the strong sizes of card and
/// section titles (SemiBold, the family "heading") and the page headings.
std::vector<FamilySizes> window_font_sizes();

/// `FontTarget` over a Dear ImGui context: each family becomes one merged toolkit font per size,
/// its first font primary and the others filling in the glyphs it lacks, in family order. The
/// proportional family at the base size is the default font. Changes wait in a pending set until
/// `before_frame`, because the toolkit's atlas may only be rebuilt between frames. Event-loop
/// thread only.
class ImGuiFonts final : public FontTarget {
 public:
  /// `upload` replaces the renderer's font texture after a rebuild (for the OpenGL 3 back end:
  /// destroy and create its fonts texture); it may be empty before the renderer exists.
  /// Every family is built at `size_px`, and the families of `extra` at their further sizes.
  ImGuiFonts(ImGuiContext* context, std::function<void()> upload, float size_px = 16.0f,
             std::vector<FamilySizes> extra = {});

  bool has_family(std::string_view family) const override;
  void set_fonts(FontDefinitions definitions) override;
  void add_font(std::string name, FontData data, std::string_view family) override;

  /// Applies what waits and rebuilds the atlas; call before the toolkit's NewFrame. A set that
  /// the toolkit cannot build (a file that is not a font) is dropped with a warning and the fonts
  /// in use stay. Returns whether the atlas was rebuilt.
  bool before_frame();

  /// The toolkit font of `family` at the base size, or null when the fonts in use lack it.
  ImFont* font(std::string_view family) const;
  /// The toolkit font of `family` built nearest to `size_px`, or null when the family is missing.
  ImFont* font(std::string_view family, float size_px) const;
  const FontDefinitions& in_use() const noexcept { return in_use_; }

 private:
  bool build(const FontDefinitions& defs);

  ImGuiContext* context_;
  std::function<void()> upload_;
  struct Built {
    std::string family;
    float size_px;
    ImFont* font;
  };

  float size_px_;
  std::vector<FamilySizes> extra_;
  FontDefinitions in_use_;
  std::optional<FontDefinitions> pending_;
  std::vector<Built> fonts_;
  // Glyph ranges must outlive the atlas's build inputs.
  std::vector<unsigned short> east_asian_ranges_;
};

}  // namespace keel::gui::fonts
