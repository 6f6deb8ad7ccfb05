/*
 * Checks the enhancement page on two levels: first the plain functions that turn a time, a plan's
 * cost or a graphics card into text and a tone, then the drawn page through the fixture. A page
 * test puts its input in model_ or the backend's settings, and frame() gives back the log of what
 * was drawn. drag() and click() find a control by its label and act on it, so a changed caption
 * breaks these tests as well. Edits are read from draft(), which keeps the saved and the edited
 * settings apart, and requests to the host are read from commands_.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "pages/page_queries.hpp"
#include "pages/settings_fixture.hpp"

namespace keel::gui::panels {
namespace {

using model::Tone;
using testing::find;

class EnhancementPage : public testing::SettingsPageFixture {
 protected:
  EnhancementPage() : SettingsPageFixture(&enhancement_page) {}
};

// The items go upscale, hdr, upscale, so the group changes back to an earlier one. None has an 8K
// time; a test that wants that column sets one itself. Changing 12.0 or 36.0 also affects the
// colour checks, which need one time below 33.3 ms and one between 33.3 and 41.7 ms.
bench::GpuBenchmark report() {
  bench::GpuBenchmark r;
  r.gpu = "NVIDIA GeForce RTX 4070";
  r.driver = "550.54";
  r.vram_mb = 12282;
  r.items = {
      {"upscale", "fsrcnnx8", 12.0, 30.0, std::nullopt},
      {"upscale", "ravu-lite", 8.0, std::nullopt, std::nullopt},
      {"hdr", "salutu", 36.0, std::nullopt, std::nullopt},
      {"upscale", "lanczos", 2.0, std::nullopt, std::nullopt},
  };
  return r;
}

// Only the title, screen, cost and reason vary. The budget stays at 40.0, so the cost alone
// decides a plan's tone.
bench::BenchPlan plan(std::string title, std::string screen, double ms, std::string why = {}) {
  bench::BenchPlan p;
  p.title = std::move(title);
  p.screen = std::move(screen);
  p.upscaler = "fsrcnnx8";
  p.hdr = "salutu";
  p.size = "3840x2160";
  p.fps = 23.976;
  p.interpolated = true;
  p.ms = ms;
  p.budget = 40.0;
  p.why = std::move(why);
  return p;
}

TEST(FrameTime, OneDecimalAndTheToneOfTheFrameRateItKeepsUpWith) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both limits are inclusive and judged before rounding: 33.34 prints as 33.3 ms like 1000/30 but
  // is already a warning, and 1000/24 (41.67) prints as 41.7 ms and is still a warning while 41.7
  // itself is an error. Zero is a valid time; a missing, infinite, NaN or negative one gives no
  // cell.
  const struct {
    std::optional<double> ms;
    const char* text;  // none: an empty cell
    Tone tone;
  } cases[] = {
      {33.3, "33.3 ms", Tone::Ok},       {1000.0 / 30.0, "33.3 ms", Tone::Ok},
      {33.34, "33.3 ms", Tone::Warning}, {1000.0 / 24.0, "41.7 ms", Tone::Warning},
      {41.7, "41.7 ms", Tone::Error},    {0.0, "0.0 ms", Tone::Ok},
      {std::nullopt, nullptr, Tone::Ok}, {inf, nullptr, Tone::Ok},
      {std::nan(""), nullptr, Tone::Ok}, {-1.0, nullptr, Tone::Ok},
  };
  for (const auto& c : cases) {
    const auto shown = frame_time(c.ms);
    // -99 only stands in for a missing time in the failure message.
    ASSERT_EQ(shown.has_value(), c.text != nullptr) << c.ms.value_or(-99);
    // With no cell there is no tone to compare, so the tone in those rows of the table is a
    // filler.
    if (!shown) continue;
    EXPECT_EQ(shown->first, c.text);
    EXPECT_EQ(shown->second, c.tone) << *c.ms;
  }
}

// A cost equal to the budget still fits. 45.0 is 12.5 % over and warns, 46.5 is 16.25 % over and
// fails. NaN compares false with any limit, so it has to end up as an error and not as a plan that
// fits.
TEST(PlanTone, TheCostAgainstTheFramesBudget) {
  EXPECT_EQ(plan_tone(40.0, 40.0), Tone::Ok);
  EXPECT_EQ(plan_tone(45.0, 40.0), Tone::Warning);
  EXPECT_EQ(plan_tone(46.5, 40.0), Tone::Error);
  EXPECT_EQ(plan_tone(std::nan(""), 40.0), Tone::Error);
}

// Megabytes are divided by 1024 and rounded, not cut off: 8191 is 7.999 and gives 8, 8704 is
// exactly 8.5 and gives 9. Zero memory counts as unknown, and so does a driver that is empty or
// only blanks.
TEST(GpuLine, MemoryInWholeGigabytesWhenKnownAndAnUnknownDriverLeftOut) {
  const struct {
    std::optional<std::uint64_t> vram;
    const char* driver;
    const char* line;
  } cases[] = {
      {std::nullopt, "550", "RTX, driver 550"},
      {0, "550", "RTX, driver 550"},
      {8191, "550", "RTX, 8 GB, driver 550"},
      {8704, "550", "RTX, 9 GB, driver 550"},
      // What a report without a driver reads as.
      {std::nullopt, bench::GpuBenchmark::kUnknownDriver, "RTX"},
      {8191, bench::GpuBenchmark::kUnknownDriver, "RTX, 8 GB"},
      {std::nullopt, "", "RTX"},
      {std::nullopt, "  ", "RTX"},
  };
  for (const auto& c : cases) {
    bench::GpuBenchmark r;
    r.gpu = "RTX";
    r.driver = c.driver;
    r.vram_mb = c.vram;
    EXPECT_EQ(gpu_line(r), c.line) << c.driver;
  }
}

TEST_F(EnhancementPage, SwitchesAndSlidersEditThePictureOfTheDraftWithinTheirRanges) {
  const auto& clean = frame();
  ASSERT_NE(clean.find("Enhancement"), nullptr);
  EXPECT_FALSE(find(clean, "button", "Save")->enabled);
  for (const char* row : {"HDR strength (Auto HDR)", "Saturation", "Contrast (Auto HDR)",
                          "Peak brightness (Auto HDR)"}) {
    EXPECT_NE(clean.find(row), nullptr) << row;
  }
  using E = core::EnhanceSettings;
  // The distances overshoot on purpose so that the value must stop at its bound. At a quarter step
  // per point, 1600 points are 400 steps, enough for a range of 200; the peak spans 1000 steps and
  // needs over 4000 points, hence 4800. The rows run in order on one draft, and the last leaves
  // the peak at 400, which the check of the saved command relies on.
  const struct {
    const char* row;
    float dx;
    std::function<int(const E&)> value;
    int want;
  } drags[] = {
      {"HDR strength (Auto HDR)", 1600.0f, [](const E& e) { return e.strength; }, 100},
      {"HDR strength (Auto HDR)", -1600.0f, [](const E& e) { return e.strength; }, 0},
      {"Saturation", 1600.0f, [](const E& e) { return e.saturation; }, 200},
      {"Contrast (Auto HDR)", -1600.0f, [](const E& e) { return e.contrast; }, 0},
      {"Peak brightness (Auto HDR)", 4800.0f, [](const E& e) { return e.peak; }, 1400},
      {"Peak brightness (Auto HDR)", -4800.0f, [](const E& e) { return e.peak; }, 400},
  };
  for (const auto& d : drags) {
    ASSERT_TRUE(drag(d.row, d.dx)) << d.row;
    EXPECT_EQ(d.value(draft().edited.enhance), d.want) << d.row << " " << d.dx;
  }
  // All four switches are on by default, so one click has to turn each off.
  const std::pair<const char*, std::function<bool(const E&)>> switches[] = {
      {"Auto HDR: show SDR video as HDR10 on TVs that support it",
       [](const E& e) { return e.rtx_hdr; }},
      {"Deepen blacks: pull down washed-out shadows, colours kept",
       [](const E& e) { return e.deepen_blacks; }},
      {"Dolby Vision: Auto HDR with per-scene metadata for Dolby Vision TVs",
       [](const E& e) { return e.dolby_vision; }},
      {"Frame interpolation: play 24 and 30 fps 3D & VR video at twice the rate",
       [](const E& e) { return e.interpolate; }},
  };
  for (const auto& [label, value] : switches) {
    ASSERT_TRUE(click("checkbox", label)) << label;
    EXPECT_FALSE(value(draft().edited.enhance)) << label;
  }
  // Only the draft changed; the header offers saving it.
  EXPECT_EQ(draft().saved, core::Settings{});
  const auto& dirty = frame();
  EXPECT_NE(dirty.find("Unsaved changes"), nullptr);
  EXPECT_TRUE(find(dirty, "button", "Revert")->enabled);
  ASSERT_TRUE(click("button", "Save"));
  const core::Settings* sent = saved_command();
  ASSERT_NE(sent, nullptr);
  // The command must carry the edited values; the two checks after it make sure that these are the
  // changed ones and not defaults on both sides.
  EXPECT_EQ(sent->enhance, draft().edited.enhance);
  EXPECT_EQ(sent->enhance.peak, 400);
  EXPECT_FALSE(sent->enhance.interpolate);
}

// A point dragged is a quarter step, so a value can be set exactly with the pointer.
TEST_F(EnhancementPage, PictureSlidersMoveAQuarterStepPerPointDragged) {
  using E = core::EnhanceSettings;
  const struct {
    const char* row;
    std::function<int(const E&)> value;
  } rows[] = {
      {"HDR strength (Auto HDR)", [](const E& e) { return e.strength; }},
      {"Saturation", [](const E& e) { return e.saturation; }},
      {"Contrast (Auto HDR)", [](const E& e) { return e.contrast; }},
      {"Peak brightness (Auto HDR)", [](const E& e) { return e.peak; }},
  };
  frame();
  for (const auto& r : rows) {
    const int before = r.value(draft().edited.enhance);
    // Down, so that every value has room.
    ASSERT_TRUE(drag(r.row, -80.0f)) << r.row;
    // 80 points at a quarter step are 20 steps, for percentages and nits alike.
    EXPECT_EQ(before - r.value(draft().edited.enhance), 20) << r.row;
  }
}

// Values out of their bounds (a hand-edited settings.json) are shown clamped but not written:
// opening the page is no edit, and only the slider the user moves changes its value.
TEST_F(EnhancementPage, OutOfRangeValuesAreShownClampedAndWrittenOnlyWhenMoved) {
  core::Settings loaded;
  loaded.enhance.strength = 150;
  loaded.enhance.peak = 2000;
  loaded.enhance.saturation = -5;
  backend_reports(loaded);
  // Several frames, because a slider that wrote its clamped value back would do so while being
  // drawn, and the draft would then differ from what was loaded.
  for (int i = 0; i < 3; ++i) frame();
  const auto& opened = frame();
  EXPECT_EQ(opened.find("Unsaved changes"), nullptr);
  EXPECT_FALSE(find(opened, "button", "Save")->enabled);
  EXPECT_EQ(draft().edited, loaded);
  EXPECT_NE(find(opened, "drag", "100 %"), nullptr);
  EXPECT_NE(find(opened, "drag", "1400 nits"), nullptr);
  EXPECT_NE(find(opened, "drag", "0 %"), nullptr);

  ASSERT_TRUE(drag("Peak brightness (Auto HDR)", -80.0f));
  // The drag starts from the clamped value on show: 1400 - 20 = 1380, not 2000 - 20.
  EXPECT_EQ(draft().edited.enhance.peak, 1380);
  EXPECT_EQ(draft().edited.enhance.strength, 150);
  EXPECT_EQ(draft().edited.enhance.saturation, -5);
  EXPECT_NE(frame().find("Unsaved changes"), nullptr);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(EnhancementPage, EveryControlIsAsWideAsItsText) {
  for (const bool dark : {true, false}) {
    h_.set_dark(dark);
    // With a report present the benchmark table and its send button are drawn and measured too.
    model_.benchmark = report();
    const auto& log = frame();
    // Comparing with an empty list makes a failure print the controls that are too narrow.
    EXPECT_EQ(panels::testing::narrow_controls(log, h_.context()), std::vector<std::string>{})
        << (dark ? "dark" : "light");
    // The four picture values, each whole in its field.
    for (const char* value : {"100 %", "1000 nits"}) {
      const auto* drag = find(log, "drag", value);
      ASSERT_NE(drag, nullptr) << value;
      EXPECT_GE(drag->max.x - drag->min.x, 40.0f) << value;
    }
  }
}

TEST_F(EnhancementPage, WithoutAReportOnlyTheBenchmarkButtonShowsAndStartsOneRun) {
  const auto& log = frame();
  EXPECT_EQ(find(log, "button", "Send report to Vorelan"), nullptr);
  EXPECT_EQ(log.find("Model"), nullptr);
  ASSERT_TRUE(click("button", "Benchmark this GPU"));
  EXPECT_EQ(command_names(), std::vector<std::string>{"RunBenchmark"});
  // The host reports the run: the button waits for it, a click sends nothing more.
  model_.activity.benchmark = true;
  const auto& running = frame();
  const auto* measuring = find(running, "button", "Measuring...");
  ASSERT_NE(measuring, nullptr);
  EXPECT_FALSE(measuring->enabled);
  EXPECT_EQ(find(running, "button", "Benchmark this GPU"), nullptr);
  // click() is true here although the button is disabled, so it doesn't prove that the press had
  // an effect; the unchanged number of commands does.
  ASSERT_TRUE(click("button", "Measuring..."));
  EXPECT_EQ(commands_.size(), 1u);
}

TEST_F(EnhancementPage, TheReportShowsItsGpuTimingsAndGroups) {
  model_.benchmark = report();
  const auto& log = frame();
  // 12282 / 1024 is 11.99, shown as 12 GB.
  EXPECT_NE(log.find("NVIDIA GeForce RTX 4070, 12 GB, driver 550.54"), nullptr);
  // No item has an 8K time: three columns.
  EXPECT_EQ(log.find("8K (headset)"), nullptr);
  EXPECT_NE(log.find("2160p"), nullptr);
  // A group row whenever the group changes, also back to one seen before.
  EXPECT_EQ(log.all("UPSCALE").size(), 2u);
  EXPECT_EQ(log.all("HDR").size(), 1u);
  const auto* fast = log.find("12.0 ms");
  const auto* slow = log.find("36.0 ms");
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(fast->colour, Rgba{palette(h_.dark()).good});
  EXPECT_EQ(slow->colour, Rgba{palette(h_.dark()).warning});
  EXPECT_EQ(log.find("What this PC picks"), nullptr);
  EXPECT_TRUE(find(log, "button", "Send report to Vorelan")->enabled);
  ASSERT_TRUE(click("button", "Send report to Vorelan"));
  EXPECT_EQ(command_names(), std::vector<std::string>{"SendBenchmark"});

  // An upload changes the caption and disables the button; a benchmark run disables it under its
  // usual caption.
  const struct {
    bool running;
    bool sending;
    const char* caption;
    bool enabled;
  } states[] = {
      {false, true, "Sending...", false},
      {true, false, "Send report to Vorelan", false},
  };
  for (const auto& s : states) {
    // Both flags are set on every pass, so nothing carries over from the state before.
    model_.activity.benchmark = s.running;
    model_.activity.upload = s.sending;
    const auto* send = find(frame(), "button", s.caption);
    ASSERT_NE(send, nullptr) << s.caption;
    EXPECT_EQ(send->enabled, s.enabled) << s.caption;
  }
}

TEST_F(EnhancementPage, PlansShowWhatThisPcPicksWithReasonsOnHover) {
  auto r = report();
  // One item with an 8K time is enough to bring up the column.
  r.items.back().p8k = 50.0;
  // Two plans share a screen and the third has its own, which gives two headings. The costs are
  // the three from the plan_tone test, one for each tone.
  r.plans = {plan("Alps Tour", "Living room TV", 40.0, "fsrcnnx8 fits in 40.0 ms"),
             plan("Beach", "Living room TV", 45.0), plan("Caves", "Vision Pro", 46.5)};
  model_.benchmark = r;
  const auto& log = frame();
  EXPECT_NE(log.find("8K (headset)"), nullptr);
  EXPECT_NE(log.find("50.0 ms"), nullptr);
  EXPECT_NE(log.find("What this PC picks"), nullptr);
  EXPECT_NE(log.find("ON LIVING ROOM TV"), nullptr);
  EXPECT_NE(log.find("ON VISION PRO"), nullptr);
  EXPECT_EQ(log.find("Alps Tour")->hover_text, "fsrcnnx8 fits in 40.0 ms");
  // A plan without a reason gets no hover text.
  EXPECT_EQ(log.find("Beach")->hover_text, "");
  // 23.976 is rounded to two decimals.
  EXPECT_NE(log.find("3840x2160, 23.98 fps interpolated"), nullptr);
  const std::pair<const char*, Rgb> badges[] = {
      {"40.0 of 40.0 ms", palette(h_.dark()).good},
      {"45.0 of 40.0 ms", palette(h_.dark()).warning},
      {"46.5 of 40.0 ms", palette(h_.dark()).bad},
  };
  for (const auto& [text, colour] : badges) {
    const auto* b = log.find(text);
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(b->colour, Rgba{colour}) << text;
  }
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace keel::gui::panels
