/*
 * Draws the contents of the network cards: listening addresses, transport counters and connection
 * tips. The functions read a ServerStatus, or a TransportTotals copied from it, and queue no
 * commands. The row functions for tables are called while a Grid is open, and the frame around a
 * card is left to the caller.
 */
#include <imgui.h>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/diagnostics.hpp"
#include "keel/gui/pages/library.hpp"
#include "keel/gui/pages/pages.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels {

namespace {

// The cards' grids: 2 columns, 14 points between columns and 4 between rows.
const ImVec2 kGridSpacing{14.0f, 4.0f};

}  // namespace

// The values are matched to the fields by position, so their order here must follow the
// declaration of TransportTotals.
TransportTotals TransportTotals::of(const server::ServerStatus& status) noexcept {
  return {status.streams_open, status.streams_total, status.streams_failed,
          status.connections,  status.bytes_sent,    status.refused};
}

std::string listener_text(const std::optional<boost::asio::ip::tcp::endpoint>& address) {
  if (!address) return "not listening";
  const auto ip = address->address();
  const std::string port = std::to_string(address->port());
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

void bonjour_row(Ui& ui, bool advertised) {
  // Needs an open table: the first TableNextColumn enters the label column and the second the
  // value column.
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  TextStyle weak;
  weak.weak = true;
  ui.label("Bonjour", weak);
  ImGui::TableNextColumn();
  ui.label(advertised ? "advertised" : "off");
}

void listener_rows(Ui& ui, const server::ServerStatus& status) {
  grid_pair(ui, "This PC only (plain HTTP)", listener_text(status.address));
  bonjour_row(ui, status.advertising);
}

void listeners_card(Ui& ui, const server::ServerStatus& status) {
  card_title(ui, "Listeners");
  // The grid lives just for this if statement, so the table has ended before the problems below
  // are drawn at the card's full width.
  if (Grid grid("listeners", 2, kGridSpacing); grid) listener_rows(ui, status);
  for (const auto& problem : status.listener_problems) {
    pill(ui, problem, model::Tone::Warning, ui.avail_width());
  }
}

void health_rows(Ui& ui, const TransportTotals& t) {
  info_row(ui, "Streams (active / total / failed)",
           std::to_string(t.streams_active) + " / " + std::to_string(t.streams_total) + " / " +
               std::to_string(t.streams_failed));
  info_row(ui, "Connections", std::to_string(t.connection_count));
  info_row(ui, "Bytes sent", format::format_bytes(t.bytes_sent));
  info_row(ui, "Refused (not on the local network)", std::to_string(t.refused));
}

void health_card(Ui& ui, TransportTotals totals) {
  card_title(ui, "Since the app started");
  if (Grid grid("health", 2, kGridSpacing); grid) health_rows(ui, totals);
}

void tip_row(Ui& ui, std::string_view tip) {
  TextStyle weak;
  weak.weak = true;
  ui.label("\xE2\x80\xA2", weak);
  // The bullet is a label of its own, so the wrapped lines of the tip stay to the right of it.
  ImGui::SameLine();
  TextStyle wrapped;
  wrapped.wrap = true;
  ui.label(tip, wrapped);
}

void connection_tips(Ui& ui) {
  card_title(ui, "Connection tips");
  for (const auto& tip : network_tips()) tip_row(ui, tip);
}

}  // namespace keel::gui::panels
