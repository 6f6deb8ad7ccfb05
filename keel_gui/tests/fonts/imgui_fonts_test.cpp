#include "keel/gui/fonts/imgui_fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"

// The atlas is built on the CPU: no display is needed here.
namespace keel::gui::fonts {
namespace {

using core::testing::CapturedLog;
using core::testing::TempDir;

constexpr ImWchar kKanji = 0x65E5;  // 日

class ImGuiFontsTest : public ::testing::Test {
 protected:
  ImGuiFontsTest() : context_(ImGui::CreateContext()) {}
  ~ImGuiFontsTest() override { ImGui::DestroyContext(context_); }

  ImGuiContext* context_;
};

bool has_glyph(const ImFont* font, ImWchar c) {
  return font != nullptr && font->FindGlyphNoFallback(c) != nullptr;
}

TEST_F(ImGuiFontsTest, ChangesWaitForTheNextFrameAndEachFamilyBecomesOneFont) {
  int uploads = 0;
  ImGuiFonts fonts(context_, [&] { ++uploads; });
  EXPECT_FALSE(fonts.has_family(kHeading));
  EXPECT_FALSE(fonts.before_frame());

  fonts.set_fonts(ui_font_definitions());
  EXPECT_FALSE(fonts.has_family(kHeading));
  EXPECT_TRUE(fonts.before_frame());
  EXPECT_EQ(uploads, 1);
  EXPECT_TRUE(fonts.has_family(kHeading));
  EXPECT_TRUE(ui_fonts_live(fonts));

  ImGui::SetCurrentContext(context_);
  ImFont* proportional = fonts.font(kProportional);
  ImFont* heading = fonts.font(kHeading);
  ASSERT_NE(proportional, nullptr);
  ASSERT_NE(heading, nullptr);
  EXPECT_NE(proportional, heading);
  EXPECT_EQ(ImGui::GetIO().FontDefault, proportional);
  ASSERT_GE(proportional->ConfigDataCount, 2);
  EXPECT_STREQ(proportional->ConfigData[0].Name, "proportional/instrument-sans");
  EXPECT_STREQ(heading->ConfigData[0].Name, "heading/instrument-sans-semibold");
  EXPECT_TRUE(has_glyph(proportional, 'A'));
  EXPECT_TRUE(has_glyph(proportional, 0x20AC));  // € from Instrument Sans
  EXPECT_FALSE(has_glyph(proportional, kKanji));
  // The toolkit reads the program's own bytes and never frees them.
  EXPECT_EQ(proportional->ConfigData[0].FontData,
            ui_font_definitions().data(kInstrumentSans)->bytes.data());
  EXPECT_FALSE(proportional->ConfigData[0].FontDataOwnedByAtlas);
  // A second build (as after adding the fallback) clears the atlas without freeing them.
  fonts.set_fonts(ui_font_definitions());
  EXPECT_TRUE(fonts.before_frame());
  EXPECT_TRUE(has_glyph(fonts.font(kProportional), 'A'));
}

TEST_F(ImGuiFontsTest, FurtherSizesAreFontsOfTheirOwnAndTheNearestIsFound) {
  ImGuiFonts fonts(context_, {}, kBodyPx, window_font_sizes());
  fonts.set_fonts(ui_font_definitions());
  fonts.before_frame();
  ImGui::SetCurrentContext(context_);
  const struct {
    std::string_view family;
    float asked;
    float built;
  } cases[] = {
      {kProportional, 14, 14}, {kProportional, 12, 12}, {kProportional, 13.5f, 14},
      {kHeading, 22, 22},      {kHeading, 17, 17},      {kHeading, 15, 15},
      {kHeading, 40, 22},      {kHeading, 0, 14},       {kMonospace, 13, 13},
  };
  for (const auto& c : cases) {
    const ImFont* font = fonts.font(c.family, c.asked);
    ASSERT_NE(font, nullptr) << c.family << " " << c.asked;
    EXPECT_EQ(font->FontSize, c.built) << c.family << " " << c.asked;
  }
  // The default stays the proportional family at the base size; every size has the glyphs.
  EXPECT_EQ(ImGui::GetIO().FontDefault, fonts.font(kProportional));
  EXPECT_EQ(fonts.font(kProportional)->FontSize, kBodyPx);
  EXPECT_NE(fonts.font(kHeading, 22), fonts.font(kHeading, 17));
  for (ImWchar c : {ImWchar{0x2026}, ImWchar{0x00B7}, ImWchar{0x00B0}, ImWchar{0x2193}}) {
    EXPECT_TRUE(has_glyph(fonts.font(kProportional, 12), c)) << c;
    EXPECT_TRUE(has_glyph(fonts.font(kHeading, 22), c)) << c;
  }
  EXPECT_EQ(fonts.font("no-such-family", 14), nullptr);
}

// The letters of titles in Latin Extended, Greek and Cyrillic and the signs of the pages' texts
// that Instrument Sans lacks come from the script fallback, in every family and size that draws
// text; Instrument Sans keeps what it has.
TEST_F(ImGuiFontsTest, TheScriptFallbackFillsInWhatInstrumentSansLacksAtEverySize) {
  const auto fallback = read_script_fallback(script_fallback_candidates());
  ASSERT_TRUE(fallback) << "scripts/setup.sh installs fonts-dejavu-core";
  const ImWchar lacking[] = {
      0x2192, 0x2190, 0x2264, 0x2265, 0x0159, 0x0141, 0x017A, 0x0107, 0x0151,  // → ← ≤ ≥ ř Ł ź ć ő
      0x0421, 0x0442, 0x043B, 0x0451, 0x0456, 0x0491,                          // С т л ё і ґ
      0x0391, 0x03B8, 0x03AE, 0x03C2, 0x1EDD, 0x01B0,                          // Α θ ή ς ờ ư
      0x00D7, 0x2212, 0x2026, 0x00B7, 0x201C, 0x2013, 0x00B0, 0x00F7, 0x00B3,  // × − … · “ – ° ÷ ³
  };
  const ImWchar own[] = {'A', 'm', 0x00E9, 0x20AC};
  std::vector<float> own_advances;
  {
    // One atlas per context: this build is gone once the next one is made.
    ImGuiFonts bare(context_, {}, kBodyPx, window_font_sizes());
    bare.set_fonts(ui_font_definitions());
    bare.before_frame();
    EXPECT_FALSE(has_glyph(bare.font(kProportional), 0x2192));
    EXPECT_FALSE(has_glyph(bare.font(kHeading), 0x0421));
    for (ImWchar c : own) own_advances.push_back(bare.font(kProportional)->FindGlyph(c)->AdvanceX);
  }
  ImGuiFonts fonts(context_, {}, kBodyPx, window_font_sizes());
  fonts.set_fonts(ui_font_definitions(fallback));
  ASSERT_TRUE(fonts.before_frame());
  ImGui::SetCurrentContext(context_);
  for (const auto& [family, size] : {std::pair{kProportional, kBodyPx},
                                     {kProportional, kSmallPx},
                                     {kHeading, 14.0f},
                                     {kHeading, 16.0f},
                                     {kHeading, kHeadingPx}}) {
    const ImFont* font = fonts.font(family, size);
    ASSERT_NE(font, nullptr) << family << " " << size;
    EXPECT_EQ(font->FontSize, size);
    for (ImWchar c : lacking) EXPECT_TRUE(has_glyph(font, c)) << family << " " << size << " " << c;
    EXPECT_FALSE(has_glyph(font, kKanji)) << family << " " << size;
    ASSERT_GE(font->ConfigDataCount, 2);
    EXPECT_STREQ(font->ConfigData[1].Name,
                 (std::string(family) + "/" +
                  (family == kProportional ? fallback->regular.first : fallback->bold.first))
                     .c_str());
  }
  // Letters Instrument Sans has stay its own: their advance is Instrument Sans's, not the
  // fallback's (DejaVu Sans is wider).
  const ImFont* body = fonts.font(kProportional);
  for (std::size_t i = 0; i < std::size(own); ++i) {
    ASSERT_TRUE(has_glyph(body, own[i]));
    EXPECT_FLOAT_EQ(body->FindGlyphNoFallback(own[i])->AdvanceX, own_advances[i]) << own[i];
  }
}

TEST_F(ImGuiFontsTest, FallbackFillsInEastAsianGlyphsOfTheProportionalFamilyOnly) {
  const auto candidate = first_existing(east_asian_candidates());
  if (!candidate) GTEST_SKIP() << "no East Asian font installed (scripts/setup.sh installs one)";
  ImGuiFonts fonts(context_, {});
  fonts.set_fonts(ui_font_definitions());
  ASSERT_TRUE(install_fallback(fonts, *candidate));
  fonts.before_frame();
  const ImFont* proportional = fonts.font(kProportional);
  EXPECT_TRUE(has_glyph(proportional, kKanji));
  EXPECT_TRUE(has_glyph(proportional, 0x30BF));  // タ
  EXPECT_FALSE(has_glyph(fonts.font(kHeading), kKanji));
  EXPECT_FALSE(has_glyph(fonts.font(kMonospace), kKanji));
  // Instrument Sans keeps its own Latin letters: the fallback comes last.
  const ImFontGlyph* a = proportional->FindGlyphNoFallback('A');
  ASSERT_NE(a, nullptr);
  const auto& last = proportional->ConfigData[proportional->ConfigDataCount - 1];
  EXPECT_EQ(std::strncmp(last.Name, "proportional/system-", 20), 0) << last.Name;
}

TEST_F(ImGuiFontsTest, AFileThatIsNotAFontLeavesTheFontsInUse) {
  TempDir dir;
  const auto junk = dir.write_file("junk.ttc", std::string(4096, 'x'));
  ImGuiFonts fonts(context_, {});
  fonts.set_fonts(ui_font_definitions());
  fonts.before_frame();
  ASSERT_TRUE(install_fallback(fonts, FontCandidate{junk, 0}));
  CapturedLog log;
  EXPECT_TRUE(fonts.before_frame());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "warning the window fonts could not be built; the previous ones stay"});
  EXPECT_TRUE(fonts.has_family(kHeading));
  EXPECT_TRUE(has_glyph(fonts.font(kProportional), 'A'));
  EXPECT_EQ(fonts.in_use().data("system-junk"), nullptr);
}

}  // namespace
}  // namespace keel::gui::fonts
