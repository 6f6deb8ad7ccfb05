/*
 * Holds a light and a dark colour set and writes the chosen one, with fixed sizes and rounding,
 * into an ImGui style. The two fill functions give single colours to code that does not need a
 * whole palette.
 */
#include "keel/gui/app/style.hpp"

#include <imgui.h>

namespace keel::gui::app {

namespace {

// The entries are positional: their order has to follow the fields of Palette, and both tables
// must use the same order.
constexpr Palette kLight{
    {0xf6, 0xf4, 0xee}, {0xeb, 0xe8, 0xdf}, {0xff, 0xff, 0xff}, {0xd6, 0xd2, 0xc6},
    {0x1b, 0x1d, 0x28}, {0x55, 0x5a, 0x70}, {0x95, 0x57, 0x00}, {0xf5, 0xe3, 0xc4},
    {0x12, 0x6a, 0x42}, {0x23, 0x58, 0xb8}, {0x8a, 0x52, 0x00}, {0xb0, 0x24, 0x2e},
    {0xf0, 0xed, 0xe4}, {0xf1, 0xee, 0xe6}, {0xea, 0xe6, 0xda},
};
constexpr Palette kDark{
    {0x14, 0x16, 0x1f}, {0x0e, 0x10, 0x18}, {0x1b, 0x1e, 0x2b}, {0x2c, 0x30, 0x42},
    {0xe8, 0xea, 0xf2}, {0x9a, 0xa1, 0xb8}, {0xf2, 0xa9, 0x3b}, {0x3a, 0x2f, 0x1c},
    {0x4c, 0xc3, 0x8a}, {0x7a, 0xae, 0xff}, {0xf0, 0xb9, 0x4d}, {0xff, 0x7b, 0x84},
    {0x18, 0x1b, 0x27}, {0x23, 0x27, 0x37}, {0x2a, 0x2f, 0x44},
};

// Scales 8-bit channels to the 0 to 1 floats ImGui takes: 0xff gives 1.0 and 0x95 (149) gives
// about 0.584.
ImVec4 v4(Rgb c, float alpha = 1.0f) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha}; }

}  // namespace

const Palette& palette(bool dark) noexcept { return dark ? kDark : kLight; }

// These two repeat the second and first entries of the tables in decimal, for example 0x0e, 0x10,
// 0x18 as 14, 16, 24. A change to either table entry has to be made here too.
Rgb side_fill(bool dark) noexcept { return dark ? Rgb{14, 16, 24} : Rgb{235, 232, 223}; }
Rgb page_fill(bool dark) noexcept { return dark ? Rgb{20, 22, 31} : Rgb{246, 244, 238}; }

void apply_style(ImGuiStyle& style, bool dark) {
  const Palette& p = palette(dark);
  // The reset drops whatever the style held before, including any size scaling, so scaling has to
  // come after this call. Colours not assigned below keep ImGui's defaults in both modes.
  style = ImGuiStyle();
  style.WindowRounding = 10.0f;
  style.WindowBorderSize = 1.0f;
  style.ChildRounding = 6.0f;
  style.PopupRounding = 8.0f;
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

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v4(p.text);
  c[ImGuiCol_TextDisabled] = v4(p.muted_text);
  c[ImGuiCol_WindowBg] = v4(p.surface);
  // With alpha 0 a child region shows the window behind it instead of painting its own fill.
  c[ImGuiCol_ChildBg] = v4(p.surface, 0.0f);
  c[ImGuiCol_PopupBg] = v4(p.surface);
  c[ImGuiCol_MenuBarBg] = v4(p.background);
  c[ImGuiCol_Border] = v4(p.border);
  c[ImGuiCol_BorderShadow] = v4(p.border, 0.0f);
  c[ImGuiCol_FrameBg] = v4(p.widget_resting);
  c[ImGuiCol_FrameBgHovered] = v4(p.widget_hovered);
  c[ImGuiCol_FrameBgActive] = v4(p.accent_tint);
  c[ImGuiCol_TitleBg] = v4(p.panel);
  c[ImGuiCol_TitleBgActive] = v4(p.panel);
  c[ImGuiCol_TitleBgCollapsed] = v4(p.panel);
  c[ImGuiCol_ScrollbarBg] = v4(p.background);
  c[ImGuiCol_ScrollbarGrab] = v4(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(p.muted_text);
  c[ImGuiCol_ScrollbarGrabActive] = v4(p.accent);
  c[ImGuiCol_CheckMark] = v4(p.accent);
  c[ImGuiCol_SliderGrab] = v4(p.accent);
  c[ImGuiCol_SliderGrabActive] = v4(p.accent);
  c[ImGuiCol_Button] = v4(p.widget_resting);
  c[ImGuiCol_ButtonHovered] = v4(p.widget_hovered);
  c[ImGuiCol_ButtonActive] = v4(p.accent_tint);
  c[ImGuiCol_Header] = v4(p.accent_tint);
  c[ImGuiCol_HeaderHovered] = v4(p.widget_hovered);
  c[ImGuiCol_HeaderActive] = v4(p.accent_tint);
  c[ImGuiCol_Separator] = v4(p.border);
  c[ImGuiCol_SeparatorHovered] = v4(p.accent);
  c[ImGuiCol_SeparatorActive] = v4(p.accent);
  c[ImGuiCol_ResizeGrip] = v4(p.border);
  c[ImGuiCol_ResizeGripHovered] = v4(p.accent);
  c[ImGuiCol_ResizeGripActive] = v4(p.accent);
  c[ImGuiCol_Tab] = v4(p.widget_resting);
  c[ImGuiCol_TabHovered] = v4(p.widget_hovered);
  c[ImGuiCol_TabActive] = v4(p.accent_tint);
  c[ImGuiCol_TabUnfocused] = v4(p.widget_resting);
  c[ImGuiCol_TabUnfocusedActive] = v4(p.accent_tint);
  c[ImGuiCol_TableHeaderBg] = v4(p.panel);
  c[ImGuiCol_TableBorderStrong] = v4(p.border);
  c[ImGuiCol_TableBorderLight] = v4(p.border);
  // Plain rows stay transparent, so the stripes come from the alternate rows alone.
  c[ImGuiCol_TableRowBg] = v4(p.surface, 0.0f);
  c[ImGuiCol_TableRowBgAlt] = v4(p.faint_stripes);
  c[ImGuiCol_TextSelectedBg] = v4(p.accent_tint);
  c[ImGuiCol_NavHighlight] = v4(p.accent);
  // At 0.6 alpha the content behind a modal stays partly visible.
  c[ImGuiCol_ModalWindowDimBg] = v4(p.panel, 0.6f);
}

}  // namespace keel::gui::app
