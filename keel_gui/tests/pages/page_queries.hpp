#pragma once

// Looking things up in what a page frame drew.

#include <imgui.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/pages/ui.hpp"

namespace keel::gui::panels::testing {

// The index of the first widget labelled `label`, or the log's size.
inline std::size_t index_of(const WidgetLog& log, std::string_view label) {
  for (std::size_t i = 0; i < log.widgets.size(); ++i) {
    if (log.widgets[i].label == label) return i;
  }
  return log.widgets.size();
}

// The first widget of `kind` labelled `label`, or null.
inline const WidgetRecord* find_kind(const WidgetLog& log, std::string_view kind,
                                     std::string_view label) {
  for (const auto& w : log.widgets) {
    if (w.kind == kind && w.label == label) return &w;
  }
  return nullptr;
}

inline std::size_t count(const WidgetLog& log, std::string_view kind, std::string_view label) {
  return static_cast<std::size_t>(
      std::count_if(log.widgets.begin(), log.widgets.end(),
                    [&](const WidgetRecord& w) { return w.kind == kind && w.label == label; }));
}

// The label drawn right after `key` (a grid row's value), or an empty text.
inline std::string value_of(const WidgetLog& log, std::string_view key) {
  const std::size_t at = index_of(log, key);
  return at + 1 < log.widgets.size() ? log.widgets[at + 1].label : std::string();
}

// The controls of a frame that are drawn narrower than the text they show needs: a drag
// value or a text field (its text or hint) with the frame's padding on both sides, a combo
// box with that and its arrow. Each as "kind \"text\": width < needed". Measured in the
// context's default font, the one the controls draw in.
inline std::vector<std::string> narrow_controls(const WidgetLog& log, ImGuiContext* context) {
  fonts::ScopedContext current(context);
  const ImGuiStyle& style = ImGui::GetStyle();
  std::vector<std::string> out;
  for (const auto& w : log.widgets) {
    float extra = 0.0f;
    if (w.kind == "drag" || w.kind == "field") {
      extra = style.FramePadding.x * 2.0f;
    } else if (w.kind == "combo") {
      extra = style.FramePadding.x * 2.0f + ImGui::GetFrameHeight();
    } else {
      continue;
    }
    const float needed = ImGui::CalcTextSize(w.label.c_str()).x + extra;
    const float width = w.max.x - w.min.x;
    if (width + 0.5f < needed) {
      out.push_back(w.kind + " \"" + w.label + "\": " + std::to_string(width) + " < " +
                    std::to_string(needed));
    }
  }
  return out;
}

}  // namespace keel::gui::panels::testing
