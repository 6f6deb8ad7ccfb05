/*
 * Draws one TCP connection as a table row of six cells, the last of them built by streams_text. It
 * opens no table itself, so the caller must have one open whose columns follow the same order.
 */
#include <imgui.h>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels::screens {

// Open, total and failed streams in that order: 2 open of 14, with 1 failed, reads "2 / 14 / 1".
std::string streams_text(const transport::ConnectionEntry& connection) {
  return std::to_string(connection.open_streams) + " / " +
         std::to_string(connection.total_streams) + " / " +
         std::to_string(connection.failed_streams);
}

void connection_row(Ui& ui, const transport::ConnectionEntry& connection) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  badge(ui, "TCP", model::Tone::Muted);
  ImGui::TableNextColumn();
  ui.label(std::to_string(connection.peer.port()));
  ImGui::TableNextColumn();
  ui.label(format::format_bps(connection.goodput_bps));
  ImGui::TableNextColumn();
  ui.label(format::format_bytes(connection.bytes_sent));
  ImGui::TableNextColumn();
  ui.label(format::format_bytes(connection.bytes_received));
  ImGui::TableNextColumn();
  ui.label(streams_text(connection));
}

}  // namespace keel::gui::panels::screens
