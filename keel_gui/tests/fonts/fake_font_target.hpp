#pragma once

#include <string>
#include <vector>

#include "keel/gui/fonts/fonts.hpp"

namespace keel::gui::fonts::testing {

/// Records what the fonts ask of the GUI context; `next_frame` makes waiting changes live, as
/// the toolkit layer does between frames.
class FakeFontTarget final : public FontTarget {
 public:
  struct Added {
    std::string name;
    FontData data;
    std::string family;
  };

  bool has_family(std::string_view family) const override { return live.family(family) != nullptr; }
  void set_fonts(FontDefinitions definitions) override {
    ++set_calls;
    pending = std::move(definitions);
  }
  void add_font(std::string name, FontData data, std::string_view family) override {
    added.push_back({std::move(name), std::move(data), std::string(family)});
  }
  void next_frame() {
    if (pending) live = std::move(*pending);
    pending.reset();
  }

  FontDefinitions live = FontDefinitions::toolkit_defaults();
  std::optional<FontDefinitions> pending;
  int set_calls = 0;
  std::vector<Added> added;
};

}  // namespace keel::gui::fonts::testing
