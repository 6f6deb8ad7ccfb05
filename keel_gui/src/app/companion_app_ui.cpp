/*
 * Draws one frame as three fixed panels that together fill the display: navigation on the left,
 * the page beside it and the status bar below the page. The panels read the model, and navigation
 * and page add the user's actions to one command list, which is carried out after the last panel
 * is closed.
 */
#include <imgui.h>

#include <algorithm>

#include "keel/gui/app/companion_app.hpp"
#include "keel/gui/pages/navigation.hpp"
#include "keel/gui/pages/pages.hpp"

namespace keel::gui::app {

namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;

// One borderless panel at a fixed place with its own fill and margins.
bool begin_panel(const char* name, ImVec2 pos, ImVec2 size, panels::Rgb fill, ImVec2 margin) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, panels::packed(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::Begin(name, nullptr, kPanelFlags);
  // `Begin` has already read these values, so popping them here keeps the margins and fill from
  // reaching child windows and popups inside the panel.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return open;
}

}  // namespace

void CompanionApp::ui(NativeWindow& window, const fonts::ImGuiFonts* fonts,
                      thumbs::ThumbTextures* thumbs, std::function<void()> repaint) {
  std::vector<UiCommand> commands;
  panels::Ui area(window.dark(), fonts);
  area.set_thumbs(thumbs, std::move(repaint));
  const panels::Palette& colours = area.palette();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The navigation takes the full height; the status bar and the page share the rest.
  const float side = std::min(panels::kNavigationWidth, display.x);
  const float rest = std::max(display.x - side, 0.0f);
  const float status_height =
      std::max(panels::kStatusMinHeight,
               std::max(ImGui::GetTextLineHeight(), 10.0f) + 2.0f * panels::kStatusMargin.y);
  const float page_height = std::max(display.y - status_height, 0.0f);

  if (begin_panel("navigation", {0, 0}, {side, display.y}, colours.panel,
                  panels::kNavigationMargin)) {
    panels::navigation(area, model_, commands);
  }
  // Called even when `Begin` answered false, as Dear ImGui requires for windows.
  ImGui::End();

  if (begin_panel("status", {side, page_height}, {rest, status_height}, colours.panel,
                  panels::kStatusMargin)) {
    panels::status_bar(area, model_);
  }
  ImGui::End();

  if (begin_panel("page", {side, 0}, {rest, page_height}, colours.background,
                  panels::kPageMargin)) {
    panels::page_area(area, model_, commands);
  }
  ImGui::End();

  // Running the commands last keeps the model unchanged while the panels draw, so a page switch
  // shows from the next frame.
  handle_commands(window, std::move(commands));
}

}  // namespace keel::gui::app
