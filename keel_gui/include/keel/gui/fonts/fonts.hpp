#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The window's typeface and the East Asian fallback. Pure: the GUI context is reached through
/// `FontTarget`, which the window's toolkit layer implements (`ImGuiFonts`).
namespace keel::gui::fonts {

inline constexpr std::string_view kInstrumentSans = "instrument-sans";
inline constexpr std::string_view kInstrumentSansSemiBold = "instrument-sans-semibold";
/// The toolkit's own built-in font.
inline constexpr std::string_view kToolkitDefault = "toolkit-default";

inline constexpr std::string_view kProportional = "proportional";
inline constexpr std::string_view kMonospace = "monospace";
inline constexpr std::string_view kHeading = "heading";

/// How a font is rasterised; every font of the window uses the same one.
struct FontTweak {
  float scale = 1.0f;
  friend bool operator==(const FontTweak&, const FontTweak&) = default;
};

/// Which characters the toolkit takes from a font.
enum class GlyphSet : std::uint8_t {
  Latin,      ///< what the latin subset of Instrument Sans covers
  Scripts,    ///< Latin Extended, Greek, Cyrillic, punctuation, arrows, math and symbols
  EastAsian,  ///< kana, the common kanji and simplified Chinese
};

/// Where a font's glyphs come from.
enum class FontSource : std::uint8_t {
  Builtin,   ///< the toolkit's default font; no bytes
  Embedded,  ///< the program's own read-only bytes, borrowed for the program's life
  File,      ///< bytes read from a font file, kept alive by `owned`
};

/// One font file as the toolkit is given it.
struct FontData {
  FontSource source = FontSource::Builtin;
  std::span<const unsigned char> bytes;
  std::shared_ptr<const std::vector<unsigned char>> owned;
  /// Face index inside a font collection.
  std::uint32_t index = 0;
  FontTweak tweak;
  GlyphSet glyphs = GlyphSet::Latin;
};

/// Named font data and the families that list them, highest priority first. Families and data
/// keep their insertion order.
struct FontDefinitions {
  std::vector<std::pair<std::string, FontData>> font_data;
  std::vector<std::pair<std::string, std::vector<std::string>>> families;

  const FontData* data(std::string_view name) const;
  const std::vector<std::string>* family(std::string_view name) const;
  /// The family `name`, made empty at the end when missing.
  std::vector<std::string>& family_mut(std::string_view name);
  /// Adds or replaces the data `name`.
  void set_data(std::string name, FontData data);

  /// The toolkit's defaults: its built-in font alone in the proportional and monospace families.
  static FontDefinitions toolkit_defaults();
};

/// A font file that may cover East Asian scripts.
struct FontCandidate {
  std::filesystem::path path;
  std::uint32_t index = 0;
  friend bool operator==(const FontCandidate&, const FontCandidate&) = default;
};

/// A system typeface that fills in the characters Instrument Sans lacks (Latin Extended, Greek,
/// Cyrillic, arrows, math signs): its regular file and the one for strong text.
struct ScriptFallbackCandidate {
  FontCandidate regular;
  FontCandidate bold;
};

/// The script fallback as read: both weights' fonts, named, with glyph set `Scripts`.
struct ScriptFallback {
  std::pair<std::string, FontData> regular;
  std::pair<std::string, FontData> bold;
};

/// Debian's sans-serif faces, the one the setup script installs (fonts-dejavu-core) first.
std::vector<ScriptFallbackCandidate> script_fallback_candidates();

/// The first candidate whose regular file can be read; its bold file stands in by the regular
/// one when it cannot be read. None when no regular file can be read.
std::optional<ScriptFallback> read_script_fallback(
    const std::vector<ScriptFallbackCandidate>& candidates);

/// The toolkit's defaults with Instrument Sans first in the proportional family and the
/// family "heading" (SemiBold, then the proportional family's default fonts). With a script
/// fallback, its regular font follows Instrument Sans and its bold font follows SemiBold, so
/// that they fill in what the embedded fonts lack before the toolkit's own font does.
FontDefinitions ui_font_definitions(const std::optional<ScriptFallback>& fallback = std::nullopt);

/// The Debian font packages' files for Japanese, Chinese and Korean, most complete first.
std::vector<FontCandidate> east_asian_candidates();

/// The first candidate whose path names an existing regular file (symbolic links followed).
std::optional<FontCandidate> first_existing(const std::vector<FontCandidate>& candidates);

/// "system-" followed by the file name without its last extension, or "system-east-asian" when
/// the path has no usable file name.
std::string fallback_font_name(const std::filesystem::path& path);

/// The GUI context as the fonts see it. Changes take effect from the next frame on.
class FontTarget {
 public:
  virtual ~FontTarget() = default;
  /// Whether the fonts in use (not those still waiting for the next frame) have `family`.
  virtual bool has_family(std::string_view family) const = 0;
  /// Replaces all fonts.
  virtual void set_fonts(FontDefinitions definitions) = 0;
  /// Adds `data` as `name`, the lowest-priority font of `family` only.
  virtual void add_font(std::string name, FontData data, std::string_view family) = 0;
};

/// Whether the fonts in use already contain the family "heading".
bool ui_fonts_live(const FontTarget& target);

/// Reads the candidate's file and adds it as the last font of the proportional family. False
/// when the file cannot be read (or is larger than any font file); nothing is logged here.
bool install_fallback(FontTarget& target, const FontCandidate& candidate);

/// The window's per-run font steps, called once per frame on the event-loop thread: the UI fonts
/// (with the script fallback, read once) until they are in use, and one attempt at the East
/// Asian fallback the first time the library needs it.
class WindowFonts {
 public:
  explicit WindowFonts(std::vector<FontCandidate> candidates = east_asian_candidates(),
                       std::vector<ScriptFallbackCandidate> scripts = script_fallback_candidates())
      : candidates_(std::move(candidates)), scripts_(std::move(scripts)) {}

  void frame(FontTarget& target, bool needs_east_asian_font);

  bool ui_live() const noexcept { return ui_live_; }
  bool fallback_tried() const noexcept { return fallback_tried_; }

 private:
  std::vector<FontCandidate> candidates_;
  std::vector<ScriptFallbackCandidate> scripts_;
  std::optional<ScriptFallback> script_fallback_;
  bool scripts_read_ = false;
  bool ui_live_ = false;
  bool fallback_tried_ = false;
};

}  // namespace keel::gui::fonts
