#include "keel/gui/fonts/imgui_fonts.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>

#include "keel/core/log.hpp"

namespace keel::gui::fonts {
namespace {

// What the latin subset of Instrument Sans covers.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x0102, 0x0102, 0x0131, 0x0131, 0x0152, 0x0153,
                                    0x02C6, 0x02C6, 0x02DA, 0x02DA, 0x02DC, 0x02DC, 0x0300, 0x0308,
                                    0x2000, 0x206F, 0x20AC, 0x20AC, 0x2122, 0x2122, 0x2191, 0x2191,
                                    0x2193, 0x2193, 0x2212, 0x2212, 0};

// What the script fallback fills in: Latin-1, Latin Extended (A, B and Additional), spacing
// modifiers, combining marks, Greek, Cyrillic with its supplement, general punctuation, super-
// and subscripts, currency signs, letter-like symbols, number forms, arrows, mathematical
// operators up to the comparisons, geometric shapes and the replacement character. Every size bakes
// them all, so the blocks that titles and the pages' texts do not use are left out. Instrument Sans
// keeps the characters it has: it comes first.
constexpr ImWchar kScriptRanges[] = {0x0020, 0x024F, 0x02B0, 0x036F, 0x0370, 0x03FF, 0x0400,
                                     0x052F, 0x1E00, 0x1EFF, 0x2000, 0x218F, 0x2190, 0x21FF,
                                     0x2200, 0x226F, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0};

// The toolkit bakes every glyph of its ranges at build time, so the whole CJK block (some
// 30,000 glyphs) would make a huge atlas: the Japanese set (kana and 2,999 kanji) and the
// common simplified Chinese set cover most titles.
std::vector<ImWchar> make_east_asian_ranges() {
  ImFontAtlas scratch;
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(scratch.GetGlyphRangesJapanese());
  builder.AddRanges(scratch.GetGlyphRangesChineseSimplifiedCommon());
  ImVector<ImWchar> built;
  builder.BuildRanges(&built);
  return std::vector<ImWchar>(built.begin(), built.end());
}

}  // namespace

ScopedContext::ScopedContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
  ImGui::SetCurrentContext(context);
}

ScopedContext::~ScopedContext() { ImGui::SetCurrentContext(previous_); }

std::vector<FamilySizes> window_font_sizes() {
  return {{std::string(kProportional), {kSmallPx}},
          {std::string(kHeading), {14.0f, 15.0f, 16.0f, 17.0f, kHeadingPx}},
          // The link codes of the Sources page are shown large.
          {std::string(kMonospace), {kMonospacePx, 34.0f}}};
}

ImGuiFonts::ImGuiFonts(ImGuiContext* context, std::function<void()> upload, float size_px,
                       std::vector<FamilySizes> extra)
    : context_(context),
      upload_(std::move(upload)),
      size_px_(size_px),
      extra_(std::move(extra)),
      in_use_(FontDefinitions::toolkit_defaults()),
      east_asian_ranges_(make_east_asian_ranges()) {}

bool ImGuiFonts::has_family(std::string_view family) const {
  return in_use_.family(family) != nullptr;
}

void ImGuiFonts::set_fonts(FontDefinitions definitions) { pending_ = std::move(definitions); }

void ImGuiFonts::add_font(std::string name, FontData data, std::string_view family) {
  if (!pending_) pending_ = in_use_;
  auto& members = pending_->family_mut(family);
  std::erase(members, name);
  members.push_back(name);
  pending_->set_data(std::move(name), std::move(data));
}

bool ImGuiFonts::before_frame() {
  if (!pending_) return false;
  FontDefinitions next = std::move(*pending_);
  pending_.reset();
  if (!build(next)) {
    KEEL_WARN("the window fonts could not be built; the previous ones stay");
    if (!build(in_use_)) build(FontDefinitions::toolkit_defaults());
    return true;
  }
  in_use_ = std::move(next);
  return true;
}

bool ImGuiFonts::build(const FontDefinitions& defs) {
  ScopedContext current(context_);
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  // FreeType refuses a file that is not a font with an error; the other builder asserts.
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  fonts_.clear();

  // The proportional family first: the toolkit's first font is its default.
  std::vector<const std::pair<std::string, std::vector<std::string>>*> order;
  for (const auto& fam : defs.families) {
    if (fam.first == kProportional)
      order.insert(order.begin(), &fam);
    else
      order.push_back(&fam);
  }
  // Every family at the base size first (the proportional one leading), then the further sizes.
  std::vector<std::pair<const std::pair<std::string, std::vector<std::string>>*, float>> faces;
  for (const auto* fam : order) faces.emplace_back(fam, size_px_);
  for (const auto& more : extra_) {
    for (const auto* fam : order) {
      if (fam->first != more.family) continue;
      for (float size : more.sizes) {
        if (size != size_px_) faces.emplace_back(fam, size);
      }
    }
  }
  for (const auto& [fam, size] : faces) {
    ImFont* font = nullptr;
    bool first = true;
    for (const auto& member : fam->second) {
      const FontData* data = defs.data(member);
      if (data == nullptr) continue;
      if (data->source != FontSource::Builtin && data->bytes.empty()) continue;
      ImFontConfig cfg;
      cfg.MergeMode = !first;
      cfg.SizePixels = size * data->tweak.scale;
      cfg.FontNo = static_cast<int>(data->index);
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s/%s", fam->first.c_str(), member.c_str());
      ImFont* added = nullptr;
      if (data->source == FontSource::Builtin) {
        added = atlas.AddFontDefault(&cfg);
      } else {
        // "Owned" keeps the atlas from copying the bytes; the flag is cleared right after so that
        // it never frees them either: they are the program's own or held by the definitions.
        cfg.FontDataOwnedByAtlas = true;
        switch (data->glyphs) {
          case GlyphSet::Latin:
            cfg.GlyphRanges = kLatinRanges;
            break;
          case GlyphSet::Scripts:
            cfg.GlyphRanges = kScriptRanges;
            break;
          case GlyphSet::EastAsian:
            cfg.GlyphRanges = east_asian_ranges_.data();
            break;
        }
        // The toolkit only reads the bytes; it wants a mutable pointer for its ownership model.
        added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data->bytes.data()),
                                           static_cast<int>(data->bytes.size()), cfg.SizePixels,
                                           &cfg, cfg.GlyphRanges);
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
      }
      if (first) font = added;
      first = false;
    }
    if (font != nullptr) fonts_.push_back(Built{fam->first, size, font});
  }
  if (!atlas.Build()) return false;
  io.FontDefault = fonts_.empty() ? nullptr : fonts_.front().font;
  if (upload_) upload_();
  return true;
}

ImFont* ImGuiFonts::font(std::string_view family) const { return font(family, size_px_); }

ImFont* ImGuiFonts::font(std::string_view family, float size_px) const {
  const Built* best = nullptr;
  for (const auto& built : fonts_) {
    if (built.family != family) continue;
    if (best == nullptr ||
        std::fabs(built.size_px - size_px) < std::fabs(best->size_px - size_px)) {
      best = &built;
    }
  }
  return best == nullptr ? nullptr : best->font;
}

}  // namespace keel::gui::fonts
