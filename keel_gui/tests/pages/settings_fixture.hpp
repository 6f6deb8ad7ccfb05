#pragma once

// A page that edits settings, drawn frame by frame over its own model, with every frame's
// commands collected and helpers to click, drag and type into its widgets.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/model/app_model.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/testing/page_harness.hpp"

namespace keel::gui::panels::testing {

using namespace std::chrono_literals;

// The first widget of `kind` labelled `label`, or null.
inline const WidgetRecord* find(const WidgetLog& log, std::string_view kind,
                                std::string_view label) {
  for (const auto& w : log.widgets) {
    if (w.kind == kind && w.label == label) return &w;
  }
  return nullptr;
}

// The first widget of `kind` drawn after the one labelled `row` (a grid row's control).
inline const WidgetRecord* after(const WidgetLog& log, std::string_view row,
                                 std::string_view kind) {
  auto label = std::find_if(log.widgets.begin(), log.widgets.end(),
                            [&](const WidgetRecord& w) { return w.label == row; });
  auto found =
      std::find_if(label, log.widgets.end(), [&](const WidgetRecord& w) { return w.kind == kind; });
  return found == log.widgets.end() ? nullptr : &*found;
}

// Presses at `at`, moves the pointer by `dx` points over 20 frames, releases.
inline void drag_by(gui::testing::PageHarness& h, ImVec2 at, float dx,
                    const gui::testing::PageHarness::Draw& draw) {
  h.press(at, draw);
  for (int i = 1; i <= 20; ++i) {
    h.point_at({at.x + dx * static_cast<float>(i) / 20.0f, at.y});
    h.frame(draw);
  }
  h.release(draw);
}

// Tall enough that every card is in view without scrolling.
inline gui::testing::PageHarness::Options tall() {
  gui::testing::PageHarness::Options o;
  o.size = {1180.0f, 2600.0f};
  return o;
}

class SettingsPageFixture : public ::testing::Test {
 protected:
  using PageFn = std::vector<UiCommand> (*)(Ui&, model::AppModel&);

  explicit SettingsPageFixture(PageFn page) : page_(page) {}

  gui::testing::PageHarness::Draw draw() {
    return [this](Ui& ui) {
      for (auto& c : page_(ui, model_)) commands_.push_back(std::move(c));
    };
  }
  // Two frames: grids fit their columns to the content drawn in the first.
  const WidgetLog& frame() { return h_.frames(2, draw()); }
  const WidgetRecord* widget(std::string_view kind, std::string_view label) {
    return find(h_.log(), kind, label);
  }
  bool click(std::string_view kind, std::string_view label) {
    const auto* w = widget(kind, label);
    if (w == nullptr) return false;
    h_.click_at(w->centre(), draw());
    frame();
    return true;
  }
  // Presses on the drag value that follows the label `row`, moves by `dx` points, releases.
  bool drag(std::string_view row, float dx) {
    const auto* field = after(h_.log(), row, "drag");
    if (field == nullptr) return false;
    drag_by(h_, field->centre(), dx, draw());
    frame();
    return true;
  }
  // Opens the combo box after the label `row` and picks `entry`.
  bool choose(std::string_view row, std::string_view entry) {
    const auto* combo = after(h_.log(), row, "combo");
    if (combo == nullptr) return false;
    h_.click_at(combo->centre(), draw());
    frame();  // the list is placed on its second frame
    return click("choice", entry);
  }
  // Clicks into the field with hint `hint` and types `text`.
  bool type(std::string_view hint, std::string_view text) {
    if (!click("field", hint)) return false;
    ImGui::SetCurrentContext(h_.context());
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
    frame();
    return true;
  }
  std::vector<std::string> command_names() const {
    std::vector<std::string> out;
    for (const auto& c : commands_) out.emplace_back(command_name(c));
    return out;
  }
  // The settings of the one SaveSettings sent, or null when there is not exactly one command.
  const core::Settings* saved_command() const {
    if (commands_.size() != 1) return nullptr;
    const auto* save = commands_.front().get_if<cmd::SaveSettings>();
    return save != nullptr ? save->settings.get() : nullptr;
  }
  model::SettingsDraft& draft() { return model_.settings; }
  // The backend reports `s` as applied.
  void backend_reports(const core::Settings& s) { draft().backend_settings(s); }

  PageFn page_;
  gui::testing::PageHarness h_{tall()};
  model::AppModel model_;
  std::vector<UiCommand> commands_;
};

}  // namespace keel::gui::panels::testing
