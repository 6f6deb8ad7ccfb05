#include "keel/gui/fonts/imgui_fonts.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "keel/core/log.hpp"

namespace keel::gui::fonts {
namespace {

// What the latin subset of Instrument Sans covers.
constexpr ImWchar kLatinRanges[] = {0x0020, 0x00FF, 0x0131, 0x0131, 0x0152, 0x0153, 0x02C6,
                                    0x02C6, 0x02DA, 0x02DA, 0x02DC, 0x02DC, 0x2000, 0x206F,
                                    0x20AC, 0x20AC, 0x2122, 0x2122, 0x2212, 0x2212, 0};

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

class CurrentContext {
 public:
  explicit CurrentContext(ImGuiContext* ctx) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(ctx);
  }
  ~CurrentContext() { ImGui::SetCurrentContext(previous_); }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;

 private:
  ImGuiContext* previous_;
};

}  // namespace

ImGuiFonts::ImGuiFonts(ImGuiContext* context, std::function<void()> upload, float size_px)
    : context_(context),
      upload_(std::move(upload)),
      size_px_(size_px),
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
  CurrentContext current(context_);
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
  for (const auto* fam : order) {
    ImFont* font = nullptr;
    bool first = true;
    for (const auto& member : fam->second) {
      const FontData* data = defs.data(member);
      if (data == nullptr) continue;
      if (data->source != FontSource::Builtin && data->bytes.empty()) continue;
      ImFontConfig cfg;
      cfg.MergeMode = !first;
      cfg.SizePixels = size_px_ * data->tweak.scale;
      cfg.FontNo = static_cast<int>(data->index);
      std::snprintf(cfg.Name, sizeof cfg.Name, "%s/%s", fam->first.c_str(), member.c_str());
      ImFont* added = nullptr;
      if (data->source == FontSource::Builtin) {
        added = atlas.AddFontDefault(&cfg);
      } else {
        // "Owned" keeps the atlas from copying the bytes; the flag is cleared right after so that
        // it never frees them either: they are the program's own or held by the definitions.
        cfg.FontDataOwnedByAtlas = true;
        cfg.GlyphRanges =
            data->source == FontSource::Embedded ? kLatinRanges : east_asian_ranges_.data();
        // The toolkit only reads the bytes; it wants a mutable pointer for its ownership model.
        added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data->bytes.data()),
                                           static_cast<int>(data->bytes.size()), cfg.SizePixels,
                                           &cfg, cfg.GlyphRanges);
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
      }
      if (first) font = added;
      first = false;
    }
    if (font != nullptr) fonts_.emplace_back(fam->first, font);
  }
  if (!atlas.Build()) return false;
  io.FontDefault = fonts_.empty() ? nullptr : fonts_.front().second;
  if (upload_) upload_();
  return true;
}

ImFont* ImGuiFonts::font(std::string_view family) const {
  for (const auto& [name, f] : fonts_) {
    if (name == family) return f;
  }
  return nullptr;
}

}  // namespace keel::gui::fonts
