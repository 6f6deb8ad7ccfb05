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

/// `FontTarget` over a Dear ImGui context: each family becomes one merged toolkit font, its first
/// font primary and the others filling in the glyphs it lacks, in family order. The proportional
/// family is the default font. Changes wait in a pending set until `before_frame`, because the
/// toolkit's atlas may only be rebuilt between frames. Event-loop thread only.
class ImGuiFonts final : public FontTarget {
 public:
  /// `upload` replaces the renderer's font texture after a rebuild (for the OpenGL 3 back end:
  /// destroy and create its fonts texture); it may be empty before the renderer exists.
  ImGuiFonts(ImGuiContext* context, std::function<void()> upload, float size_px = 16.0f);

  bool has_family(std::string_view family) const override;
  void set_fonts(FontDefinitions definitions) override;
  void add_font(std::string name, FontData data, std::string_view family) override;

  /// Applies what waits and rebuilds the atlas; call before the toolkit's NewFrame. A set that
  /// the toolkit cannot build (a file that is not a font) is dropped with a warning and the fonts
  /// in use stay. Returns whether the atlas was rebuilt.
  bool before_frame();

  /// The toolkit font of `family`, or null when the fonts in use lack it.
  ImFont* font(std::string_view family) const;
  const FontDefinitions& in_use() const noexcept { return in_use_; }

 private:
  bool build(const FontDefinitions& defs);

  ImGuiContext* context_;
  std::function<void()> upload_;
  float size_px_;
  FontDefinitions in_use_;
  std::optional<FontDefinitions> pending_;
  std::vector<std::pair<std::string, ImFont*>> fonts_;
  // Glyph ranges must outlive the atlas's build inputs.
  std::vector<unsigned short> east_asian_ranges_;
};

}  // namespace keel::gui::fonts
