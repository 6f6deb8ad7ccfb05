#pragma once

// Looking things up in what a page frame drew.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace keel::gui::panels::testing
