/*
 * Builds the network page: save notes at the top, then a scrolling region with four framed cards
 * for listeners, tips, firewall and counters. network_page creates one command vector per call,
 * lends it to the parts that can add to it and returns it.
 */
#include <imgui.h>

#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/settings.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

constexpr std::string_view kThisComputer = "this Mac";

}  // namespace

std::vector<std::string> network_tips() {
  // Copied into a std::string because operator+ does not join a string literal to a string_view.
  const std::string pc(kThisComputer);
  return {
      "Connect " + pc +
          " to the router with an Ethernet cable. Wi-Fi at both ends shares the same radio "
          "time and adds delay and jitter.",
      "Put the Vision Pro on a 5 GHz or 6 GHz Wi-Fi network, close to the router, and on the "
      "same network as " +
          pc +
          " (not a guest network). 2.4 GHz is usually too slow and crowded for high-bitrate "
          "video.",
      "Allow Vorelan Server when macOS asks for incoming connections (the card below opens the "
      "settings).",
      "A VPN on " + pc +
          " can hide it from the headset or add delay: switch it off while watching if the "
          "headset cannot find " +
          pc + ".",
  };
}

void tips_card(Ui& ui) {
  Framed card(ui, card_frame(ui.dark()));
  connection_tips(ui);
}

void network_cards(Ui& ui, model::AppModel& model, std::vector<UiCommand>& commands) {
  {
    // The braces end this frame before the space below is added. The other cards follow the same
    // pattern, with tips_card using its own function body as the scope.
    Framed card(ui, card_frame(ui.dark()));
    listeners_card(ui, model.server);
  }
  ui.space(8.0f);
  tips_card(ui);
  ui.space(8.0f);
  {
    Framed card(ui, card_frame(ui.dark()));
    firewall_section(ui, model, commands);
  }
  ui.space(8.0f);
  {
    Framed card(ui, card_frame(ui.dark()));
    health_card(ui, TransportTotals::of(model.server));
  }
}

std::vector<UiCommand> network_page(Ui& ui, model::AppModel& model) {
  std::vector<UiCommand> commands;
  // Drawn outside the child region, so the notes stay in place while the cards scroll.
  settings_save_notes(ui, "Network", model.settings, model.library.summary.items, commands);
  ui.space(6.0f);
  if (ImGui::BeginChild("transport-scroll")) network_cards(ui, model, commands);
  // EndChild must be called even when BeginChild returns false; a false result just means the
  // contents can be skipped.
  ImGui::EndChild();
  return commands;
}

}  // namespace keel::gui::panels
