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

struct PageText {
  Panel panel;
  const char* title;
  const char* line;
};

constexpr std::array<PageText, 7> kPages{{
    {Panel::Library, "Library", "Your titles appear here once the library folders are read."},
    {Panel::Sources, "Sources", "Library folders, Plex and Jellyfin."},
    {Panel::Screens, "Screens", "The headsets and TVs that play from this server."},
    {Panel::Enhancement, "Enhancement", "Upscaling, HDR and frame interpolation."},
    {Panel::Network, "Network", "How devices reach this server at home and away."},
    {Panel::Settings, "Settings", "How the server and the window behave."},
    {Panel::Diagnostics, "Diagnostics", "Tools, the firewall, the self-test and the log."},
}};

const char* state_text(const server::ServerState& state) {
  switch (state.kind) {
    case server::ServerState::Kind::Stopped:
      return "Stopped";
    case server::ServerState::Kind::Starting:
      return "Starting";
    case server::ServerState::Kind::Running:
      return "Running";
    case server::ServerState::Kind::Stopping:
      return "Stopping";
    case server::ServerState::Kind::Failed:
      return "Failed";
  }
  return "";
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
    for (const auto& page : kPages) {
      if (ImGui::Selectable(page.title, panel_ == page.panel)) {
        commands.emplace_back(cmd::ShowPanel{page.panel});
      }
    }
  }
  ImGui::End();

  if (begin_panel("status", {0, body_height}, {display.x, status_height}, side_fill(dark),
                  {14, 6})) {
    std::string line = std::string("Server: ") + state_text(view_.server.state);
    if (view_.server.address) {
      line += "  ·  http://" + view_.server.address->address().to_string() + ":" +
              std::to_string(view_.server.address->port());
    }
    line += "  ·  " + std::to_string(view_.titles) + (view_.titles == 1 ? " title" : " titles");
    if (view_.paused) line += "  ·  background work paused";
    ImGui::PushStyleColor(ImGuiCol_Text, v4(colours.muted_text));
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::End();

  if (begin_panel("page", {kNavigationWidth, 0},
                  {std::max(display.x - kNavigationWidth, 0.0f), body_height}, page_fill(dark),
                  {18, 14})) {
    for (const auto& notice : view_.notices) {
      const Rgb c = notice.kind == NoticeKind::Error     ? colours.error
                    : notice.kind == NoticeKind::Warning ? colours.warning
                                                         : colours.text;
      ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
      ImGui::TextWrapped("%s", notice.text.c_str());
      ImGui::PopStyleColor();
    }
    if (!view_.notices.empty()) {
      if (ImGui::SmallButton("Dismiss")) commands.emplace_back(cmd::DismissNotices{});
      ImGui::Separator();
    }
    for (const auto& page : kPages) {
      if (page.panel != panel_) continue;
      ImGui::TextUnformatted(page.title);
      ImGui::PushStyleColor(ImGuiCol_Text, v4(colours.muted_text));
      ImGui::TextWrapped("%s", page.line);
      ImGui::PopStyleColor();
    }
  }
  ImGui::End();

  handle_commands(window, std::move(commands));
}

}  // namespace keel::gui::app
