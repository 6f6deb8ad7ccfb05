/*
 * Checks how font definitions are put together, how system font files are picked and read, and how
 * `WindowFonts` drives both frame by frame. Nothing is drawn: the font files written here are
 * short texts in a temporary directory, since these paths don't parse them, and `FakeFontTarget`
 * records the calls. Changes asked of that target stay pending until `next_frame`, so the
 * `WindowFonts` tests must call it before new families can be seen.
 */
#include "keel/gui/fonts/fonts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fonts/fake_font_target.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::gui::fonts {
namespace {

using core::testing::CapturedLog;
using core::testing::TempDir;
using testing::FakeFontTarget;
using Family = std::vector<std::string>;

TEST(UiFontDefinitions, PutInstrumentSansFirstAndMakeTheHeadingFamily) {
  const FontDefinitions defs = ui_font_definitions();
  ASSERT_NE(defs.family(kProportional), nullptr);
  ASSERT_NE(defs.family(kHeading), nullptr);
  // Order within a family is lookup order: the toolkit's default comes last so that it only fills
  // in what the font before it lacks.
  EXPECT_EQ(*defs.family(kProportional), (Family{"instrument-sans", std::string(kToolkitDefault)}));
  EXPECT_EQ(*defs.family(kHeading),
            (Family{"instrument-sans-semibold", std::string(kToolkitDefault)}));
  EXPECT_EQ(*defs.family(kMonospace), *FontDefinitions::toolkit_defaults().family(kMonospace));

  for (auto name : {kInstrumentSans, kInstrumentSansSemiBold}) {
    const FontData* data = defs.data(name);
    ASSERT_NE(data, nullptr) << name;
    EXPECT_EQ(data->source, FontSource::Embedded);
    EXPECT_EQ(data->tweak, FontTweak{});
    // Stops the test before four bytes are read from an array that might be shorter.
    ASSERT_GT(data->bytes.size(), 12u);
    // A TrueType file begins with the version 1.0 tag.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->bytes.data()), 4),
              std::string("\0\1\0\0", 4));
    // The program's own bytes, handed out without copying.
    EXPECT_EQ(ui_font_definitions().data(name)->bytes.data(), data->bytes.data());
  }
  // Guards against both names being wired to one embedded array, which the checks in the loop
  // would let through.
  EXPECT_NE(defs.data(kInstrumentSans)->bytes.data(),
            defs.data(kInstrumentSansSemiBold)->bytes.data());
}

TEST(UiFontDefinitions, TheScriptFallbackFollowsEachEmbeddedFontBeforeTheToolkitDefault) {
  TempDir dir;
  const auto regular = dir.write_file("Sans.ttf", "regular bytes");
  const auto bold = dir.write_file("Sans-Bold.ttf", "bold bytes");
  // One candidate pairs a regular with a bold file; the regular serves the proportional family and
  // the bold the heading family.
  const auto fallback = read_script_fallback({{{regular, 0}, {bold, 0}}});
  ASSERT_TRUE(fallback);
  const FontDefinitions defs = ui_font_definitions(fallback);
  EXPECT_EQ(*defs.family(kProportional),
            (Family{"instrument-sans", "system-Sans", std::string(kToolkitDefault)}));
  EXPECT_EQ(*defs.family(kHeading),
            (Family{"instrument-sans-semibold", "system-Sans-Bold", std::string(kToolkitDefault)}));
  EXPECT_EQ(*defs.family(kMonospace), *FontDefinitions::toolkit_defaults().family(kMonospace));
  for (const auto& [name, bytes] :
       {std::pair{"system-Sans", "regular bytes"}, std::pair{"system-Sans-Bold", "bold bytes"}}) {
    const FontData* data = defs.data(name);
    ASSERT_NE(data, nullptr) << name;
    EXPECT_EQ(data->source, FontSource::File);
    EXPECT_EQ(data->glyphs, GlyphSet::Scripts);
    EXPECT_EQ(data->tweak, FontTweak{});
    EXPECT_EQ(std::string(data->bytes.begin(), data->bytes.end()), bytes);
  }
  // The embedded fonts keep their own glyph set.
  EXPECT_EQ(defs.data(kInstrumentSans)->glyphs, GlyphSet::Latin);
}

// A candidate counts only if its regular file can be read. In the first case the leading pair has
// a readable bold but no regular, so it is passed over whole and the second pair gives `system-B`
// and `system-B-Bold`. In the second case `A.ttf` has no bold, and `system-A` is used for both
// weights instead of moving on to the complete pair after it.
TEST(ReadScriptFallback, TakesTheFirstReadableRegularFileAndItStandsInForAMissingBold) {
  TempDir dir;
  const auto a = dir.write_file("A.ttf", "a");
  const auto b = dir.write_file("B.ttf", "b");
  const auto b_bold = dir.write_file("B-Bold.ttf", "b bold");
  const FontCandidate missing{dir / "missing.ttf", 0};
  const struct {
    const char* what;
    std::vector<ScriptFallbackCandidate> candidates;
    const char* regular;  // none: no fallback
    const char* bold;
  } cases[] = {
      {"first readable",
       {{missing, {b_bold, 0}}, {{b, 0}, {b_bold, 0}}},
       "system-B",
       "system-B-Bold"},
      {"bold missing", {{{a, 0}, missing}, {{b, 0}, {b_bold, 0}}}, "system-A", "system-A"},
      {"none readable", {{missing, {b_bold, 0}}}, nullptr, nullptr},
      {"none listed", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto fallback = read_script_fallback(c.candidates);
    ASSERT_EQ(fallback.has_value(), c.regular != nullptr) << c.what;
    // The expected names are null in these cases, so they mustn't reach the comparisons below.
    if (!fallback) continue;
    EXPECT_EQ(fallback->regular.first, c.regular) << c.what;
    EXPECT_EQ(fallback->bold.first, c.bold) << c.what;
    EXPECT_EQ(fallback->bold.second.glyphs, GlyphSet::Scripts) << c.what;
  }
  // The setup script's package is the first choice.
  EXPECT_EQ(script_fallback_candidates().front().regular.path,
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

TEST(FallbackFontName, IsSystemAndTheFileNameWithoutItsLastExtension) {
  // `a.b.ttc` loses just `.ttc`, and `.hidden` is kept whole because a leading dot starts no
  // extension. Paths without a usable file name (`/`, an empty path, `..`) and names that aren't
  // valid UTF-8 get the fixed name `system-east-asian`.
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"/System/Library/Fonts/Hiragino Sans GB.ttc", "system-Hiragino Sans GB"},
      {"/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc", "system-ヒラギノ角ゴシック W3"},
      {"/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf", "system-ipag"},
      {"/fonts/a.b.ttc", "system-a.b"},
      {"/fonts/plain", "system-plain"},
      {"/fonts/.hidden", "system-.hidden"},
      {"/", "system-east-asian"},
      {"", "system-east-asian"},
      {"/fonts/..", "system-east-asian"},
      {"/fonts/\xff\xfe.ttf", "system-east-asian"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_font_name(c.path), c.name) << c.path;
}

TEST(EastAsianCandidates, AreDebianFontFilesWithFaceZero) {
  const auto candidates = east_asian_candidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front().path, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  bool has_ipa = false;
  for (const auto& c : candidates) {
    EXPECT_TRUE(c.path.is_absolute()) << c.path;
    EXPECT_EQ(c.index, 0u);
    // Collected over the loop since the file's place in the list doesn't matter, only that it is
    // there.
    has_ipa |= c.path == "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
  }
  EXPECT_TRUE(has_ipa);
}

// A directory with a font's name exists but isn't taken. A link counts as the file it leads to,
// yet the result is the candidate as listed, with the link's own path.
TEST(FirstExisting, TakesTheFirstRegularFileFollowingLinks) {
  TempDir dir;
  const auto second = dir.write_file("Hiragino Sans GB.ttc", "font");
  dir.make_dir("folder.ttc");
  std::filesystem::create_symlink(second, dir / "link.ttc");
  const FontCandidate missing{dir / "missing.ttc", 0};
  const FontCandidate folder{dir / "folder.ttc", 0};
  // The index 2 shows that the face index comes back together with the path.
  const FontCandidate file{second, 2};
  const FontCandidate link{dir / "link.ttc", 0};

  EXPECT_EQ(first_existing({missing, file, link}), file);
  EXPECT_EQ(first_existing({folder, link, file}), link);
  EXPECT_EQ(first_existing({missing, folder}), std::nullopt);
  EXPECT_EQ(first_existing({}), std::nullopt);
}

TEST(InstallFallback, AddsTheWholeFileAsTheLastProportionalFont) {
  TempDir dir;
  // The length is passed because the data starts with a zero byte, where the constructor from a
  // plain C string would stop and leave nothing.
  const std::string bytes("\0\1\0\0 pretend font bytes", 24);
  const auto path = dir.write_file("Hiragino Sans GB.ttc", bytes);
  FakeFontTarget target;
  ASSERT_TRUE(install_fallback(target, FontCandidate{path, 1}));
  ASSERT_EQ(target.added.size(), 1u);
  const auto& added = target.added.front();
  EXPECT_EQ(added.name, "system-Hiragino Sans GB");
  EXPECT_EQ(added.family, kProportional);
  EXPECT_EQ(added.data.source, FontSource::File);
  EXPECT_EQ(added.data.index, 1u);
  EXPECT_EQ(added.data.tweak, FontTweak{});
  // The file's bytes are held by the font data itself, so `bytes` stays valid after
  // `install_fallback` returns.
  ASSERT_NE(added.data.owned, nullptr);
  EXPECT_EQ(std::string(added.data.bytes.begin(), added.data.bytes.end()), bytes);

  EXPECT_FALSE(install_fallback(target, FontCandidate{dir / "missing.ttc", 0}));
  EXPECT_EQ(target.added.size(), 1u);
}

// A script fallback of any readable bytes, so that no warning depends on the machine's fonts.
std::vector<ScriptFallbackCandidate> scripts(const TempDir& dir) {
  const auto sans = dir.write_file("Sans.ttf", "sans bytes");
  // The same file serves both weights, so the proportional and heading families both get
  // `system-Sans`.
  return {{{sans, 0}, {sans, 0}}};
}

TEST(WindowFonts, SetsTheUiFontsUntilTheyAreInUseThenStopsChecking) {
  TempDir dir;
  FakeFontTarget target;
  WindowFonts fonts(std::vector<FontCandidate>{}, scripts(dir));
  fonts.frame(target, false);
  EXPECT_EQ(target.set_calls, 1);
  EXPECT_FALSE(fonts.ui_live());
  // Not yet applied by the toolkit: asked again.
  fonts.frame(target, false);
  // The check looks at the target's live fonts, not at what was asked for, so each frame before
  // `next_frame` sends the definitions again.
  EXPECT_EQ(target.set_calls, 2);
  target.next_frame();
  fonts.frame(target, false);
  EXPECT_TRUE(fonts.ui_live());
  EXPECT_EQ(target.set_calls, 2);
  ASSERT_NE(target.live.family(kHeading), nullptr);
  EXPECT_EQ(*target.live.family(kProportional),
            (Family{"instrument-sans", "system-Sans", std::string(kToolkitDefault)}));
  EXPECT_EQ(target.live.family(kHeading)->front(), kInstrumentSansSemiBold);
  // Once live, the fonts are not looked at again, even if something replaced them.
  target.live = FontDefinitions::toolkit_defaults();
  fonts.frame(target, false);
  EXPECT_EQ(target.set_calls, 2);
}

TEST(WindowFonts, FallbackIsTriedOnceWhenTheLibraryFirstNeedsIt) {
  TempDir dir;
  const auto second = dir.write_file("Hiragino Sans GB.ttc", "font bytes");
  CapturedLog log;
  FakeFontTarget target;
  WindowFonts fonts({{dir / "ヒラギノ角ゴシック W3.ttc", 0}, {second, 0}, {dir / "third.ttc", 0}},
                    scripts(dir));

  // A library without East Asian titles never reads a font file.
  for (int i = 0; i < 3; ++i) fonts.frame(target, false);
  EXPECT_TRUE(target.added.empty());
  EXPECT_FALSE(fonts.fallback_tried());
  EXPECT_EQ(log.text(), "");

  fonts.frame(target, true);
  ASSERT_EQ(target.added.size(), 1u);
  EXPECT_EQ(target.added[0].name, "system-Hiragino Sans GB");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info loaded a font for East Asian titles path=" +
                                                  second.string()});
  // Having succeeded, the attempt isn't repeated: one font and one log line after three frames
  // that needed it.
  fonts.frame(target, true);
  fonts.frame(target, true);
  EXPECT_EQ(target.added.size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// An attempt that fails counts as made: later frames neither try again nor repeat the warning. A
// missing file, an empty list and a failed read all give the same text.
TEST(WindowFonts, WarnsOnceWhenNoCandidateCanBeUsed) {
  TempDir dir;
  const auto readable = dir.write_file("later.ttc", "font bytes");
  // A regular file that exists but fails on read (the kernel answers EIO at offset 0).
  const std::filesystem::path unreadable = "/proc/self/mem";
  // The third case rests on this: if the path weren't a regular file, the search would pass over
  // it and install `later.ttc`.
  ASSERT_TRUE(std::filesystem::is_regular_file(unreadable));
  const struct {
    const char* what;
    std::vector<FontCandidate> candidates;
  } cases[] = {
      {"none listed", {}},
      {"none exists", {{dir / "a.ttc", 0}, {dir / "b.ttc", 0}}},
      // The first existing one fails: the later ones are not tried.
      {"first existing unreadable", {{dir / "a.ttc", 0}, {unreadable, 0}, {readable, 0}}},
  };
  for (const auto& c : cases) {
    // A fresh log, target and `WindowFonts` per case, because the attempt is made once per
    // `WindowFonts`.
    CapturedLog log;
    FakeFontTarget target;
    WindowFonts fonts(c.candidates, scripts(dir));
    fonts.frame(target, true);
    fonts.frame(target, true);
    EXPECT_TRUE(target.added.empty()) << c.what;
    EXPECT_TRUE(fonts.fallback_tried()) << c.what;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning no system font for East Asian titles was found"})
        << c.what;
  }
}

TEST(WindowFonts, WithoutAScriptFallbackTheUiFontsAreSetAndTheLackIsLoggedOnce) {
  TempDir dir;
  CapturedLog log;
  FakeFontTarget target;
  WindowFonts fonts(std::vector<FontCandidate>{}, {{{dir / "missing.ttf", 0}, {dir / "b.ttf", 0}}});
  // Two frames pass before the fonts are live, so the definitions are sent twice; the warning must
  // still appear once.
  fonts.frame(target, false);
  fonts.frame(target, false);
  target.next_frame();
  fonts.frame(target, false);
  EXPECT_TRUE(fonts.ui_live());
  EXPECT_EQ(*target.live.family(kProportional),
            (Family{"instrument-sans", std::string(kToolkitDefault)}));
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "warning no system font for the letters and signs Instrument Sans lacks was found"});
}

}  // namespace
}  // namespace keel::gui::fonts
