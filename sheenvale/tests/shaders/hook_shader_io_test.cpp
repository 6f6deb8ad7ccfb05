/*
 * Loads hook shaders, each a JSON description with a GLSL source beside it, from a temporary
 * folder and checks what the loader accepts, ignores or refuses. Each test writes its files first
 * and then calls load, which reads them from disk. One test goes on to encode passes into GPU
 * commands, because pass sizes and saved textures can only be judged once the input image is
 * known. Failures are compared by their text, which names the shader and, where it applies, the
 * pass.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "keel/core/testing/temp_dir.hpp"
#include "shaders/test_shaders.hpp"
#include "sheenvale/gpu/commands.hpp"
#include "sheenvale/shaders/hook_shader.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
using namespace sheenvale::testing;

class HookShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the device is requested below. If the device cannot be had, the fatal
    // assertion keeps the test body from running.
    allow_cpu_device();
    auto d = gpu::Device::shared();
    ASSERT_TRUE(d) << d.error().description;
    device_ = *d;
    folder_ = dir_.path() / "shaders";
    fs::create_directories(folder_);
  }
  tl::expected<std::unique_ptr<HookShader>, EnhanceError> load(const std::string& name) {
    return HookShader::load(device_, folder_, name);
  }
  // The one text expected for an absent file, a refused name and a description that is no object
  // alike, so the message does not tell these cases apart.
  std::string missing(const std::string& name) {
    return "No shader " + name + " in " + folder_.string() + ".";
  }
  keel::core::testing::TempDir dir_;
  fs::path folder_;
  std::shared_ptr<gpu::Device> device_;
};

TEST_F(HookShaderTest, LoadsTheDescription) {
  write_shader(folder_, "ravu-lite-ar-r3", kNearestJson, kNearestComp);
  auto shader = load("ravu-lite-ar-r3");
  ASSERT_TRUE(shader) << shader.error().description;
  EXPECT_EQ((*shader)->license(), "test licence");
  EXPECT_EQ((*shader)->hooked(), "LUMA");
  ASSERT_EQ((*shader)->passes().size(), 1u);
  const HookPass& pass = (*shader)->passes()[0];
  EXPECT_EQ(pass.binds, std::vector<std::string>{"HOOKED"});
  EXPECT_EQ(pass.width, "HOOKED.w 2 *");
  EXPECT_EQ(pass.format, gpu::PixelFormat::R16Float);
  // No compute block was read for this pass.
  EXPECT_FALSE(pass.compute);

  write_shader(folder_, "saved", kSavedJson, kSavedComp);
  auto saved = load("saved");
  ASSERT_TRUE(saved) << saved.error().description;
  EXPECT_EQ((*saved)->license(), "unknown");
  EXPECT_EQ((*saved)->passes()[2].format, gpu::PixelFormat::RGBA16Float);
  // Only the complete entry with exactly width × height × 8 bytes is kept.
  ASSERT_EQ((*saved)->textures().size(), 1u);
  EXPECT_EQ((*saved)->textures().begin()->first, "tex");
}

TEST_F(HookShaderTest, ReadsComputeBlocksAndDropsZeroOnes) {
  struct Case {
    std::string compute;
    std::optional<std::array<int, 4>> read;
  };
  // A block is kept only as an array of exactly four numbers, none of them zero. Anything else is
  // dropped, and the shader still loads without it.
  const std::vector<Case> cases = {
      {"[8, 4, 8, 4]", std::array<int, 4>{8, 4, 8, 4}},
      {"[0, 4, 8, 4]", std::nullopt},
      {"[8, 4, 8]", std::nullopt},
      {"[8, 4, 8, 4, 1]", std::nullopt},
      {"[8, 4, 8, \"4\"]", std::nullopt},
      {"\"8 4 8 4\"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The same name is written again for each case, so the loop also depends on load reading the
    // files afresh each time.
    write_shader(folder_, "blocks",
                 R"({"passes": [{"kernel": "nearest2x", "binds": ["HOOKED"], "components": 1,
                     "compute": )" +
                     c.compute + "}]}",
                 kNearestComp);
    auto shader = load("blocks");
    ASSERT_TRUE(shader) << c.compute << ": " << shader.error().description;
    EXPECT_EQ((*shader)->passes()[0].compute, c.read) << c.compute;
  }
}

TEST_F(HookShaderTest, FailsWithTheTextOfEachFault) {
  // Loaded at the very end, to show that the refusals come from the faults and not from the
  // folder.
  write_shader(folder_, "good", kNearestJson, kNearestComp);
  write_shader(folder_, "array", "[1, 2]", kNearestComp);
  write_shader(folder_, "broken", "{\"passes\": [", kNearestComp);
  write_shader(folder_, "nocompile", kNearestJson, "#version 450\nvoid nearest2x() { x = ; }\n");
  // This and the next two lack a usable kernel in different ways: the key is absent, it names a
  // function that the source does not have, or it is a number. All three must give the same text.
  write_shader(folder_, "nokernel", R"({"passes": [{"binds": []}]})", kNearestComp);
  write_shader(folder_, "wrongkernel", R"({"passes": [{"kernel": "other"}]})", kNearestComp);
  write_shader(folder_, "numberkernel", R"({"passes": [{"kernel": 5}]})", kNearestComp);
  // Only the description is written, so the loader gets as far as looking for the source.
  write_text(folder_ / "nosource.json", kNearestJson);
  // A link from inside the folder to a description outside it.
  write_text(dir_.path() / "outside.json", kNearestJson);
  // The source is an ordinary file inside the folder, so the linked description is the only reason
  // for refusal.
  write_text(folder_ / "escape.comp", kNearestComp);
  fs::create_symlink(dir_.path() / "outside.json", folder_ / "escape.json");
  // The reverse case: the description is inside the folder and the source is the link leading out,
  // so the error speaks of the source.
  write_text(dir_.path() / "outside.comp", kNearestComp);
  write_text(folder_ / "escape2.json", kNearestJson);
  fs::create_symlink(dir_.path() / "outside.comp", folder_ / "escape2.comp");
  // Puts valid files one level above the folder. "../up" would therefore load if the name were
  // simply joined to the path, and its refusal is not due to a missing file.
  write_shader(dir_.path(), "up", kNearestJson, kNearestComp);

  struct Case {
    std::string name;
    std::string error;  // empty: starts with `prefix`
    std::string prefix;
  };
  // Column 12 in the broken case is the opening bracket, the last character of that text. Where
  // the text goes on with details from the system or the shader compiler, just the start is
  // compared.
  const std::vector<Case> cases = {
      {"absent", missing("absent"), ""},
      {"array", missing("array"), ""},
      {"escape", missing("escape"), ""},
      {"../up", missing("../up"), ""},
      {".hidden", missing(".hidden"), ""},
      {"a/b", missing("a/b"), ""},
      {"", missing(""), ""},
      {"broken", "EOF while parsing a list at line 1 column 12", ""},
      {"nosource", "", "Shader nosource: its source nosource.comp"},
      {"escape2", "", "Shader escape2: its source escape2.comp"},
      {"nocompile", "", "Shader nocompile did not compile: "},
      {"nokernel", "Shader nokernel: a pass has no kernel.", ""},
      {"wrongkernel", "Shader wrongkernel: a pass has no kernel.", ""},
      {"numberkernel", "Shader numberkernel: a pass has no kernel.", ""},
  };
  for (const Case& c : cases) {
    auto shader = load(c.name);
    ASSERT_FALSE(shader) << c.name;
    const std::string& text = shader.error().description;
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the very start, so this is a test
      // for a prefix.
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
    }
  }
  EXPECT_TRUE(load("good"));
}

TEST_F(HookShaderTest, FirstPassNamesThePlane) {
  // The two passes name different planes, so the result shows which of them decides.
  write_shader(folder_, "chroma", R"({"passes": [{"hook": "CHROMA", "kernel": "nearest2x",
      "binds": ["CHROMA"], "components": 1}, {"hook": "LUMA", "kernel": "nearest2x"}]})",
               kNearestComp);
  auto shader = load("chroma");
  ASSERT_TRUE(shader) << shader.error().description;
  EXPECT_EQ((*shader)->hooked(), "CHROMA");
}

// Encoding checks that need no picture read back: passes that all save leave the luma as the
// result, and a size outside 1 to 16384 fails the pass.
TEST_F(HookShaderTest, EncodeKeepsTheLumaAndRefusesBadSizes) {
  write_shader(folder_, "allsave", R"({"passes": [
      {"kernel": "nearest2x", "binds": ["HOOKED"], "save": "x", "components": 1},
      {"kernel": "nearest2x", "binds": ["x"], "save": "y", "components": 1,
       "width": "x.w 2 *", "height": "x.h 2 *"}]})",
               kNearestComp);
  // The 4 x 4 size matters further down, where expected error texts contain numbers worked out
  // from it.
  auto luma = gpu::Image::make(device_, gpu::PixelFormat::R16Unorm, 4, 4);
  ASSERT_TRUE(luma);
  auto commands = gpu::Commands::make(device_);
  ASSERT_TRUE(commands);
  auto shader = load("allsave");
  ASSERT_TRUE(shader) << shader.error().description;
  ASSERT_TRUE((*commands)->begin());
  auto result = (*shader)->encode(**commands, **luma, {8, 8});
  ASSERT_TRUE(result) << result.error().description;
  // Compares addresses: the caller gets back the very image it passed in, not a copy.
  EXPECT_EQ(*result, luma->get());
  ASSERT_TRUE((*commands)->submit());
  // The same commands object is begun again below, so the first round is finished first.
  ASSERT_TRUE((*commands)->wait());

  // A saved name made again at another size would free a texture the earlier pass writes.
  write_shader(folder_, "again", R"({"passes": [
      {"kernel": "nearest2x", "binds": ["HOOKED"], "save": "x", "components": 1},
      {"kernel": "nearest2x", "binds": ["x"], "save": "x", "components": 1, "width": "8"}]})",
               kNearestComp);
  auto again = load("again");
  ASSERT_TRUE(again) << again.error().description;
  ASSERT_TRUE((*commands)->begin());
  auto refused = (*again)->encode(**commands, **luma, {8, 8});
  ASSERT_FALSE(refused);
  // Passes are counted from 0, so pass 1 is the second. It saves x with a width of 8, which
  // differs from the x that pass 0 made.
  EXPECT_EQ(refused.error().description, "Shader again: pass 1 makes x again at another size.");

  // The second text evaluates to 0 - 4 = -4 with the 4-pixel luma, and 16385 is one past the upper
  // bound. The last overflows a double to infinity, which has no int value, so the range must be
  // checked before any conversion.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"0", "Shader sized: pass 0 asks for a width of 0 (sizes run from 1 to 16384)."},
      {"0 HOOKED.w -", "Shader sized: pass 0 asks for a width of -4 (sizes run from 1 to 16384)."},
      {"16385", "Shader sized: pass 0 asks for a width of 16385 (sizes run from 1 to 16384)."},
      {"1e300 1e300 *",
       "Shader sized: pass 0 asks for a width of inf (sizes run from 1 to 16384)."},
  };
  for (const auto& [expression, error] : sizes) {
    write_shader(folder_, "sized",
                 R"({"passes": [{"kernel": "nearest2x", "binds": ["HOOKED"],
        "components": 1, "width": ")" +
                     expression + "\"}]}",
                 kNearestComp);
    auto sized = load("sized");
    // Loading succeeds even with a bad size, since the expression is evaluated against real
    // texture sizes during encoding.
    ASSERT_TRUE(sized) << sized.error().description;
    // The failed encode of the previous round was never submitted, so this also requires that
    // begin can start over from there.
    ASSERT_TRUE((*commands)->begin());
    auto failed = (*sized)->encode(**commands, **luma, {8, 8});
    ASSERT_FALSE(failed) << expression;
    EXPECT_EQ(failed.error().description, error);
  }
}

}  // namespace
}  // namespace sheenvale
