/*
 * Pins the light and dark colour sets to exact values, then checks what is derived from them: tone
 * and notice colours, tints, frames and the toolkit's style. The twelve colours are written out
 * here as numbers, so changing one in the palette means changing it here too. The later tests
 * compare colours with the palette's own members, so they check which entry is picked rather than
 * its value.
 */
#include "keel/gui/pages/palette.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace keel::gui::panels {
namespace {

TEST(Palette, TwelveColoursInBothSets) {
  struct Entry {
    Rgb light;
    Rgb dark;
  };
  // Rows are matched to entries() by index alone, so they must keep its order.
  const Entry expected[12] = {
      {{246, 244, 238}, {20, 22, 31}}, {{235, 232, 223}, {14, 16, 24}},
      {{255, 255, 255}, {27, 30, 43}}, {{214, 210, 198}, {44, 48, 66}},
      {{27, 29, 40}, {232, 234, 242}}, {{85, 90, 112}, {154, 161, 184}},
      {{149, 87, 0}, {242, 169, 59}},  {{245, 227, 196}, {58, 47, 28}},
      {{18, 106, 66}, {76, 195, 138}}, {{35, 88, 184}, {122, 174, 255}},
      {{138, 82, 0}, {240, 185, 77}},  {{176, 36, 46}, {255, 123, 132}},
  };
  const auto light = palette(false).entries();
  const auto dark = palette(true).entries();
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(light[i], expected[i].light) << "entry " << i;
    EXPECT_EQ(dark[i], expected[i].dark) << "entry " << i;
  }
  EXPECT_TRUE(palette(true).dark);
  EXPECT_FALSE(palette(false).dark);
}

TEST(Palette, TonesNoticesAndTints) {
  const Palette& p = palette(true);
  EXPECT_EQ(tone_colour(p, model::Tone::Ok), p.good);
  EXPECT_EQ(tone_colour(p, model::Tone::Info), p.info);
  EXPECT_EQ(tone_colour(p, model::Tone::Warning), p.warning);
  EXPECT_EQ(tone_colour(p, model::Tone::Error), p.bad);
  EXPECT_EQ(tone_colour(p, model::Tone::Muted), p.text_muted);
  EXPECT_EQ(tone_by_number(0), model::Tone::Ok);
  EXPECT_EQ(tone_by_number(3), model::Tone::Error);
  EXPECT_EQ(tone_by_number(4), model::Tone::Muted);
  // A number far outside the tones still has to give a tone, and that fallback is Muted.
  EXPECT_EQ(tone_by_number(200), model::Tone::Muted);
  EXPECT_EQ(notice_colour(p, NoticeKind::Info), p.info);
  EXPECT_EQ(notice_colour(p, NoticeKind::Warning), p.warning);
  EXPECT_EQ(notice_colour(p, NoticeKind::Error), p.bad);
  // A kind that is none of the three above takes the error colour.
  EXPECT_EQ(notice_colour(p, static_cast<NoticeKind>(7)), p.bad);
  EXPECT_EQ(tinted(p.info, true), (Rgba{p.info, 51}));
  EXPECT_EQ(tinted(p.info, false), (Rgba{p.info, 36}));

  const FrameStyle card = card_frame(false);
  EXPECT_EQ(card, (FrameStyle{Rgba{palette(false).card_fill}, palette(false).card_stroke, 1.0f,
                              12.0f, 12.0f, 8.0f}));
  const FrameStyle notice = notice_frame(NoticeKind::Warning, true);
  EXPECT_EQ(notice, (FrameStyle{Rgba{p.warning, 51}, p.warning, 1.0f, 10.0f, 6.0f, 6.0f}));
}

TEST(Palette, AppliedToTheToolkitsVisuals) {
  ImGuiContext* ctx = ImGui::CreateContext();
  for (bool dark : {true, false}) {
    // A new style for each pass, so colours set by the dark pass can't satisfy the checks of the
    // light one.
    ImGuiStyle style;
    apply_palette(style, dark);
    const Palette& p = palette(dark);
    // The toolkit keeps channels as floats from 0 to 1. Adding 0.5 before the cast rounds to the
    // nearest step: a channel of 20 that comes back as 19.9999 would otherwise be cut to 19.
    auto rgb = [](const ImVec4& c) {
      return Rgb{static_cast<std::uint8_t>(c.x * 255 + 0.5f),
                 static_cast<std::uint8_t>(c.y * 255 + 0.5f),
                 static_cast<std::uint8_t>(c.z * 255 + 0.5f)};
    };
    EXPECT_EQ(rgb(style.Colors[ImGuiCol_WindowBg]), p.card_fill);
    EXPECT_EQ(rgb(style.Colors[ImGuiCol_Border]), p.card_stroke);
    EXPECT_EQ(style.WindowBorderSize, 1.0f);
    EXPECT_EQ(rgb(style.Colors[ImGuiCol_Text]), p.text_strong);
    EXPECT_EQ(rgb(style.Colors[ImGuiCol_TextDisabled]), p.text_muted);
  }
  // The checks above are EXPECTs, which don't leave the test, so a failed one still gets here and
  // the context is freed.
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace keel::gui::panels
