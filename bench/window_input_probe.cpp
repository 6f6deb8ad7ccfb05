// Input-to-pixels latency of the running window program, as a user meets it: input through the
// X server's test extension, then screenshots of the place that answers, read as fast as the
// server gives them, until they differ. For bench/window_idle_bench.sh.
//   window_input_probe DISPLAY MODE [TRIALS]
// MODE: "settings-wheel" (open Settings, then wheel steps over the page), "library-wheel" (wheel
// steps over the title table), "filter-key" (a letter, then BackSpace, in the filter field).
// Prints "MODE median_ms max_ms answered/trials".
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/testing/page_harness.hpp"
#include "keel/gui/testing/x11_probe.hpp"

namespace {

using keel::gui::testing::WindowInfo;
using keel::gui::testing::X11Probe;
using Clock = std::chrono::steady_clock;
namespace panels = keel::gui::panels;

struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// The widget labelled `label` when `draw` runs in a window at `pos` of `size` with `margin`, as
// the window program lays out its panels.
template <class Draw>
Box widget_box(ImVec2 display, ImVec2 pos, ImVec2 size, ImVec2 margin, const char* label,
               Draw draw) {
  keel::gui::testing::PageHarness::Options o;
  o.size = display;
  keel::gui::testing::PageHarness h(o);
  const auto& log = h.frames(2, [&](panels::Ui& ui) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::Begin("placed", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    draw(ui);
    ImGui::End();
  });
  for (const auto& r : log.widgets) {
    if (r.label == label) {
      return {static_cast<int>(r.min.x), static_cast<int>(r.min.y),
              static_cast<int>(r.max.x - r.min.x), static_cast<int>(r.max.y - r.min.y)};
    }
  }
  std::fprintf(stderr, "no widget \"%s\" in the layout\n", label);
  std::exit(2);
}

// Milliseconds from now until the box looks different from `before`; negative after `limit`.
double until_changed(X11Probe& probe, const WindowInfo& w, const Box& b,
                     const std::vector<std::uint32_t>& before, Clock::time_point sent,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  for (;;) {
    const auto now = probe.capture(w, b.x, b.y, b.w, b.h);
    const auto t = Clock::now();
    if (!now.empty() && now != before) {
      return std::chrono::duration<double, std::milli>(t - sent).count();
    }
    if (t - sent > limit) return -1.0;
  }
}

void settle(X11Probe& probe, const WindowInfo& w, const Box& b) {
  // Until two looks 400 ms apart agree: nothing from the last input is still coming.
  for (int i = 0; i < 50; ++i) {
    const auto a = probe.capture(w, b.x, b.y, b.w, b.h);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (probe.capture(w, b.x, b.y, b.w, b.h) == a) return;
  }
}

void click(X11Probe& probe, const WindowInfo& w, int x, int y) {
  probe.move_to(w, x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  probe.button(1, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  probe.button(1, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DISPLAY settings-wheel|library-wheel|filter-key [TRIALS]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const int trials = argc > 3 ? std::atoi(argv[3]) : 20;
  auto probe = X11Probe::open(argv[1]);
  if (!probe) {
    std::fprintf(stderr, "no display %s\n", argv[1]);
    return 1;
  }
  std::optional<WindowInfo> w;
  for (int i = 0; i < 200 && !(w && w->viewable); ++i) {
    w = probe->find("Vorelan Server");
    if (!(w && w->viewable)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!w) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  probe->focus(*w);
  const ImVec2 display{static_cast<float>(w->width), static_cast<float>(w->height)};
  const ImVec2 page_pos{panels::kNavigationWidth, 0.0f};
  const ImVec2 page_size{display.x - panels::kNavigationWidth, display.y};
  // The middle of the page, below the toolbar, where the rows or the cards are.
  const Box page{static_cast<int>(page_pos.x) + 40, 120, static_cast<int>(page_size.x) - 80,
                 static_cast<int>(display.y) - 200};

  std::vector<double> took;
  int answered = 0;
  if (mode == "settings-wheel" || mode == "library-wheel") {
    if (mode == "settings-wheel") {
      keel::gui::model::AppModel model;
      std::vector<keel::gui::UiCommand> commands;
      const Box row = widget_box(display, {0, 0}, {panels::kNavigationWidth, display.y},
                                 panels::kNavigationMargin, "Settings",
                                 [&](panels::Ui& ui) { panels::navigation(ui, model, commands); });
      click(*probe, *w, row.cx(), row.cy());
    }
    probe->move_to(*w, page.cx(), page.cy());
    settle(*probe, *w, page);
    for (int i = 0; i < trials; ++i) {
      // Down, then up: the page stays where it started.
      const int button = i % 2 == 0 ? 5 : 4;
      const auto before = probe->capture(*w, page.x, page.y, page.w, page.h);
      const auto sent = Clock::now();
      probe->button(button, true);
      probe->button(button, false);
      const double ms = until_changed(*probe, *w, page, before, sent);
      if (ms >= 0) {
        took.push_back(ms);
        ++answered;
      }
      settle(*probe, *w, page);
    }
  } else if (mode == "filter-key") {
    keel::gui::model::AppModel model;
    std::vector<keel::gui::UiCommand> commands;
    const Box field =
        widget_box(display, page_pos, page_size, panels::kPageMargin, "Filter titles",
                   [&](panels::Ui& ui) { panels::library_toolbar(ui, model.library, commands); });
    click(*probe, *w, field.cx(), field.cy());
    settle(*probe, *w, field);
    for (int i = 0; i < trials; ++i) {
      const char* key = i % 2 == 0 ? "z" : "BackSpace";
      const auto before = probe->capture(*w, field.x, field.y, field.w, field.h);
      const auto sent = Clock::now();
      probe->key(key, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(12));
      probe->key(key, false);
      const double ms = until_changed(*probe, *w, field, before, sent);
      if (ms >= 0) {
        took.push_back(ms);
        ++answered;
      }
      settle(*probe, *w, field);
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::sort(took.begin(), took.end());
  const double median = took.empty() ? -1.0 : took[took.size() / 2];
  const double max = took.empty() ? -1.0 : took.back();
  std::printf("%s %.1f %.1f %d/%d\n", mode.c_str(), median, max, answered, trials);
  return 0;
}
