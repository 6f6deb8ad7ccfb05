#include <imgui.h>

#include <array>
#include <string>

#include "keel/gui/app/companion_app.hpp"
#include "keel/gui/app/style.hpp"

namespace keel::gui::app {

namespace {

constexpr float kNavigationWidth = 184.0f;

ImVec4 v4(Rgb c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f}; }

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;

// Until the pages land, each page body is one line about what it will hold.
const char* page_line(Panel panel) {
  switch (panel) {
    case Panel::Library:
      return "Your titles appear here once the library folders are read.";
    case Panel::Sources:
      return "Library folders, Plex and Jellyfin.";
    case Panel::Screens:
      return "The headsets and TVs that play from this server.";
    case Panel::Enhancement:
      return "Upscaling, HDR and frame interpolation.";
    case Panel::Network:
      return "How devices reach this server at home and away.";
    case Panel::Settings:
      return "How the server and the window behave.";
    case Panel::Diagnostics:
      return "Tools, the firewall, the self-test and the log.";
  }
  return "";
}

Rgb tone_colour(const Palette& colours, model::Tone tone) {
  switch (tone) {
    case model::Tone::Error:
      return colours.error;
    case model::Tone::Warning:
      return colours.warning;
    default:
      return colours.accent;
  }
}

Rgb notice_colour(const Palette& colours, NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Error:
      return colours.error;
    case NoticeKind::Warning:
      return colours.warning;
    case NoticeKind::Info:
      break;
  }
  return colours.text;
}

// One borderless panel at a fixed place with its own fill and margins.
bool begin_panel(const char* name, ImVec2 pos, ImVec2 size, Rgb fill, ImVec2 margin) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::Begin(name, nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return open;
}

}  // namespace

void CompanionApp::ui(NativeWindow& window) {
  std::vector<UiCommand> commands;
  const bool dark = window.dark();
  const Palette& colours = palette(dark);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float status_height = ImGui::GetFrameHeight() + 12.0f;
  const float body_height = std::max(display.y - status_height, 0.0f);

  if (begin_panel("navigation", {0, 0}, {kNavigationWidth, body_height}, side_fill(dark),
                  {10, 14})) {
    ImGui::TextUnformatted("Vorelan Server");
    ImGui::Spacing();
    for (Panel panel : model::kPanels) {
      const std::string label(model::panel_label(panel));
      if (ImGui::Selectable(label.c_str(), model_.page == panel)) {
        commands.emplace_back(cmd::ShowPanel{panel});
      }
      if (auto tone = model_.attention(panel)) {
        ImGui::SameLine(kNavigationWidth - 34.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, v4(tone_colour(colours, *tone)));
        ImGui::TextUnformatted("\xE2\x97\x8F");
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
          ImGui::SetTooltip("%s", std::string(model::kAttentionTooltip).c_str());
        }
      }
    }
  }
  ImGui::End();

  if (begin_panel("status", {0, body_height}, {display.x, status_height}, side_fill(dark),
                  {14, 6})) {
    const std::string line = model_.status_line();
    ImGui::PushStyleColor(ImGuiCol_Text, v4(colours.muted_text));
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::End();

  if (begin_panel("page", {kNavigationWidth, 0},
                  {std::max(display.x - kNavigationWidth, 0.0f), body_height}, page_fill(dark),
                  {18, 14})) {
    const auto notices = model_.all_notices();
    for (const auto& notice : notices) {
      ImGui::PushStyleColor(ImGuiCol_Text, v4(notice_colour(colours, notice.kind)));
      ImGui::TextWrapped("%s", notice.text.c_str());
      ImGui::PopStyleColor();
    }
    if (!model_.notices.empty()) {
      if (ImGui::SmallButton("Dismiss")) commands.emplace_back(cmd::DismissNotices{});
    }
    if (!notices.empty()) ImGui::Separator();
    const std::string title(model::panel_label(model_.page));
    ImGui::TextUnformatted(title.c_str());
    ImGui::PushStyleColor(ImGuiCol_Text, v4(colours.muted_text));
    ImGui::TextWrapped("%s", page_line(model_.page));
    ImGui::PopStyleColor();
  }
  ImGui::End();

  handle_commands(window, std::move(commands));
}

}  // namespace keel::gui::app
