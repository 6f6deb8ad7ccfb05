/*
 * Holds the light and dark colour sets and derives from them the tone and notice colours, the
 * frame styles and the whole ImGui style. palette returns a reference to one of two constants, so
 * callers may keep it for the life of the program. The choice of theme is passed in as a flag and
 * not stored here, so one frame's calls must all be given the same value to match.
 */
#include "keel/gui/pages/palette.hpp"

#include <imgui.h>

namespace keel::gui::panels {

namespace {

// The colours are given by position and must follow the order in which Palette declares them. The
// last value is the theme flag, false here and true in kDark.
constexpr Palette kLight{
    {246, 244, 238}, {235, 232, 223}, {255, 255, 255}, {214, 210, 198}, {27, 29, 40},
    {85, 90, 112},   {149, 87, 0},    {245, 227, 196}, {18, 106, 66},   {35, 88, 184},
    {138, 82, 0},    {176, 36, 46},   false,
};
constexpr Palette kDark{
    {20, 22, 31},    {14, 16, 24},    {27, 30, 43}, {44, 48, 66},   {232, 234, 242},
    {154, 161, 184}, {242, 169, 59},  {58, 47, 28}, {76, 195, 138}, {122, 174, 255},
    {240, 185, 77},  {255, 123, 132}, true,
};

// Scales the 0 to 255 channels to the 0 to 1 range ImGui uses; alpha is already in that range and
// passes through.
ImVec4 v4(Rgb c, float alpha = 1.0f) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha}; }

// A colour between two, for the few toolkit states the palette has no entry for.
Rgb mix(Rgb a, Rgb b, float t) {
  // t = 0 gives the first colour and t = 1 the second; outside that range the result may not fit a
  // byte. The arithmetic is in float so that a falling channel works, and the added 0.5 rounds,
  // since the cast truncates: 0 to 255 at t = 0.5 gives 128.
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    return static_cast<std::uint8_t>(static_cast<float>(x) +
                                     (static_cast<float>(y) - static_cast<float>(x)) * t + 0.5f);
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

}  // namespace

// Returns copies of the colours without the theme flag. A new colour has to be added here by hand,
// and the array size raised with it.
std::array<Rgb, 12> Palette::entries() const noexcept {
  return {background, panel,       card_fill, card_stroke, text_strong, text_muted,
          accent,     accent_soft, good,      info,        warning,     bad};
}

const Palette& palette(bool dark) noexcept { return dark ? kDark : kLight; }

Rgb tone_colour(const Palette& p, model::Tone tone) noexcept {
  switch (tone) {
    case model::Tone::Ok:
      return p.good;
    case model::Tone::Info:
      return p.info;
    case model::Tone::Warning:
      return p.warning;
    case model::Tone::Error:
      return p.bad;
    case model::Tone::Muted:
      break;
  }
  // Muted arrives here, as does a value outside the enum.
  return p.text_muted;
}

// Accepts any number: 0 to 3 pick a tone, and 4 or more give Muted.
model::Tone tone_by_number(unsigned n) noexcept {
  switch (n) {
    case 0:
      return model::Tone::Ok;
    case 1:
      return model::Tone::Info;
    case 2:
      return model::Tone::Warning;
    case 3:
      return model::Tone::Error;
    default:
      return model::Tone::Muted;
  }
}

Rgb notice_colour(const Palette& p, NoticeKind kind) noexcept {
  switch (kind) {
    case NoticeKind::Info:
      return p.info;
    case NoticeKind::Warning:
      return p.warning;
    case NoticeKind::Error:
      break;
  }
  // Error and unlisted kinds share the strongest colour, so an unknown notice is not played down.
  return p.bad;
}

Rgba tinted(Rgb colour, bool dark) noexcept {
  // Alpha out of 255: 51 is 20 percent and 36 about 14 percent, so the dark theme gets the
  // stronger tint.
  return {colour, dark ? std::uint8_t{51} : std::uint8_t{36}};
}

FrameStyle card_frame(bool dark) noexcept {
  const Palette& p = palette(dark);
  return {Rgba{p.card_fill}, p.card_stroke, 1.0f, 12.0f, 12.0f, 8.0f};
}

FrameStyle notice_frame(NoticeKind kind, bool dark) noexcept {
  // One colour serves twice, opaque for the border and tinted for the fill, so the two cannot
  // drift apart.
  const Rgb colour = notice_colour(palette(dark), kind);
  return {tinted(colour, dark), colour, 1.0f, 10.0f, 6.0f, 6.0f};
}

Rgb primary_text(bool dark) noexcept { return dark ? Rgb{26, 18, 0} : Rgb{255, 255, 255}; }

void apply_palette(ImGuiStyle& style, bool dark) {
  const Palette& p = palette(dark);
  // Starts again from ImGui's defaults, so switching themes leaves nothing behind. It also
  // discards scaling or other changes made to the style earlier, which have to be applied after
  // this call. Colours not set below keep their default values.
  style = ImGuiStyle();
  style.WindowRounding = 8.0f;
  style.WindowBorderSize = 1.0f;
  style.ChildRounding = 6.0f;
  style.PopupRounding = 8.0f;
  style.PopupBorderSize = 1.0f;
  style.FrameRounding = 6.0f;
  style.FrameBorderSize = 1.0f;
  style.GrabRounding = 6.0f;
  style.TabRounding = 6.0f;
  style.ScrollbarRounding = 6.0f;
  style.ItemSpacing = {8.0f, 6.0f};
  style.FramePadding = {10.0f, 4.0f};
  style.IndentSpacing = 18.0f;
  style.ScrollbarSize = 14.0f;
  style.DisplaySafeAreaPadding = {6.0f, 6.0f};

  // Resting widgets sit a little off the card fill; hovered ones a little further.
  const Rgb resting = mix(p.card_fill, p.card_stroke, 0.5f);
  // The far end of the mix above: a channel with fill 255 and stroke 214 is 235 at rest and 214
  // when hovered.
  const Rgb hovered = p.card_stroke;
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v4(p.text_strong);
  c[ImGuiCol_TextDisabled] = v4(p.text_muted);
  c[ImGuiCol_WindowBg] = v4(p.card_fill);
  // Zero alpha keeps child regions see-through, so whatever lies behind them stays visible.
  c[ImGuiCol_ChildBg] = v4(p.background, 0.0f);
  c[ImGuiCol_PopupBg] = v4(p.card_fill);
  c[ImGuiCol_MenuBarBg] = v4(p.panel);
  c[ImGuiCol_Border] = v4(p.card_stroke);
  c[ImGuiCol_BorderShadow] = v4(p.card_stroke, 0.0f);
  c[ImGuiCol_FrameBg] = v4(resting);
  c[ImGuiCol_FrameBgHovered] = v4(hovered);
  c[ImGuiCol_FrameBgActive] = v4(p.accent_soft);
  c[ImGuiCol_TitleBg] = v4(p.panel);
  c[ImGuiCol_TitleBgActive] = v4(p.panel);
  c[ImGuiCol_TitleBgCollapsed] = v4(p.panel);
  c[ImGuiCol_ScrollbarBg] = v4(p.background, 0.0f);
  c[ImGuiCol_ScrollbarGrab] = v4(p.card_stroke);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(p.text_muted);
  c[ImGuiCol_ScrollbarGrabActive] = v4(p.accent);
  c[ImGuiCol_CheckMark] = v4(p.accent);
  c[ImGuiCol_SliderGrab] = v4(p.accent);
  c[ImGuiCol_SliderGrabActive] = v4(p.accent);
  c[ImGuiCol_Button] = v4(resting);
  c[ImGuiCol_ButtonHovered] = v4(hovered);
  c[ImGuiCol_ButtonActive] = v4(p.accent_soft);
  c[ImGuiCol_Header] = v4(p.accent_soft);
  c[ImGuiCol_HeaderHovered] = v4(hovered);
  c[ImGuiCol_HeaderActive] = v4(p.accent_soft);
  c[ImGuiCol_Separator] = v4(p.card_stroke);
  c[ImGuiCol_SeparatorHovered] = v4(p.accent);
  c[ImGuiCol_SeparatorActive] = v4(p.accent);
  c[ImGuiCol_ResizeGrip] = v4(p.card_stroke);
  c[ImGuiCol_ResizeGripHovered] = v4(p.accent);
  c[ImGuiCol_ResizeGripActive] = v4(p.accent);
  c[ImGuiCol_Tab] = v4(resting);
  c[ImGuiCol_TabHovered] = v4(hovered);
  c[ImGuiCol_TabActive] = v4(p.accent_soft);
  c[ImGuiCol_TabUnfocused] = v4(resting);
  c[ImGuiCol_TabUnfocusedActive] = v4(p.accent_soft);
  c[ImGuiCol_TableHeaderBg] = v4(p.panel);
  c[ImGuiCol_TableBorderStrong] = v4(p.card_stroke);
  c[ImGuiCol_TableBorderLight] = v4(p.card_stroke);
  c[ImGuiCol_TableRowBg] = v4(p.card_fill, 0.0f);
  // Alternate rows get a faint wash of the muted text colour, while plain rows above are fully
  // transparent and show the card.
  c[ImGuiCol_TableRowBgAlt] = v4(p.text_muted, dark ? 0.06f : 0.08f);
  c[ImGuiCol_TextSelectedBg] = v4(p.accent_soft);
  c[ImGuiCol_NavHighlight] = v4(p.accent);
  // Partly transparent, so the windows behind a modal are dimmed but can still be made out.
  c[ImGuiCol_ModalWindowDimBg] = v4(p.panel, 0.6f);
}

}  // namespace keel::gui::panels
