/*
 * Lays out the two lists of the Screens page: a fixed-column table of screens and one card per
 * headset. `screens_table` sets up the columns from `kColumns`, then lets a clipper choose the
 * rows to draw and fills each through the cell functions. `headsets` gives every client a card
 * with its totals, speed graph and open connections. The column table, the picture column's index
 * and the column numbers in `screen_row` describe one order and must change together.
 */
#include <imgui.h>

#include <algorithm>
#include <array>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels::screens {

namespace {

using server::platform::ScreenEntry;

struct Column {
  const char* label;
  float width;
};

// Fixed width without a resize handle, so the widths in `kColumns` hold whatever the user drags.
constexpr ImGuiTableColumnFlags kExact =
    ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize;
constexpr std::array<Column, 5> kColumns{{
    {"Screen", 200.0f},
    {"Kind", 110.0f},
    {"Title", 250.0f},
    {"Picture", 160.0f},
    {"Last seen", 80.0f},
}};
// Position of "Picture" in `kColumns`, counted from 0. This column stretches over the width the
// others leave, so a column inserted before it must move this number too.
constexpr int kPictureColumn = 3;

TextStyle weak_text() {
  TextStyle s;
  s.weak = true;
  return s;
}

void header_row(Ui& ui) {
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, kHeaderHeight);
  TextStyle strong;
  strong.strong = true;
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    ImGui::TableSetColumnIndex(i);
    ui.label(kColumns[static_cast<std::size_t>(i)].label, strong);
  }
}

// The column numbers repeat the order of `kColumns`; a cell under the wrong number would appear
// beneath another heading.
void screen_row(Ui& ui, const ScreenEntry& screen, std::string_view gpu, std::int64_t now_ms) {
  ImGui::TableSetColumnIndex(0);
  screen_cell(ui, screen);
  ImGui::TableSetColumnIndex(1);
  kind_cell(ui, screen);
  ImGui::TableSetColumnIndex(2);
  title_cell(ui, screen);
  ImGui::TableSetColumnIndex(3);
  picture_cell(ui, screen, gpu);
  ImGui::TableSetColumnIndex(4);
  last_seen_cell(ui, screen, now_ms);
}

// Sums over a client's connections, saturating rather than wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares with the room left above `a`, because testing `a + b` itself would wrap first. With
  // `a` two below the maximum and `b` 5, the room is 2, so the maximum is returned.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

void screens_table(Ui& ui, const std::vector<ScreenEntry>& screens, std::string_view gpu,
                   std::int64_t now_ms) {
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
  float least = 0.0f;
  // The widths add up to 800, and each of the five columns adds its padding on both sides: a
  // horizontal padding of 4 makes 840.
  for (const auto& c : kColumns) least += c.width + ImGui::GetStyle().CellPadding.x * 2.0f;
  // Narrower than its columns' least widths (Picture at least 160), the table keeps them and
  // the area clips it.
  const ImVec2 outer{std::max(ui.avail_width(), least), 0.0f};
  // `EndTable` may be called only after `BeginTable` returned true, so the early return skips it.
  if (!ImGui::BeginTable("##screens", static_cast<int>(kColumns.size()), kFlags, outer)) return;
  for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
    const auto& c = kColumns[static_cast<std::size_t>(i)];
    if (i == kPictureColumn) {
      ImGui::TableSetupColumn(c.label, ImGuiTableColumnFlags_WidthStretch, 1.0f);
    } else {
      ImGui::TableSetupColumn(c.label, kExact, c.width);
    }
  }
  header_row(ui);
  // The clipper works out the visible rows from this one height, so it must match the height given
  // to `TableNextRow`. That call takes it as a minimum: a cell that grew taller would put the
  // scroll position out of step with the rows.
  const float height = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(screens.size()), height);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::TableNextRow(0, height);
      // The row index keeps items with equal labels in different rows from sharing an ID.
      ImGui::PushID(i);
      screen_row(ui, screens[static_cast<std::size_t>(i)], gpu, now_ms);
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
}

void headsets(Ui& ui, const model::AppModel& model) {
  section_title(ui, "Headsets");
  note_text(ui, "Anyone on the local network can connect; this list is for information.");
  ui.space(8.0f);
  if (model.connections.empty()) {
    empty_note(ui, "No headset has connected yet",
               "Open the app on the Vision Pro: it finds this Mac by itself on the same Wi-Fi "
               "network.");
    return;
  }
  for (std::size_t i = 0; i < model.connections.size(); ++i) {
    {
      // The frame closes with this block, so the gap below it separates the cards.
      Framed card(ui, card_frame(ui.dark()));
      ImGui::PushID(static_cast<int>(i));
      headset_card(ui, model.connections[i], model.now_ms, model.throughput, i);
      ImGui::PopID();
    }
    ui.space(8.0f);
  }
}

void headset_card(Ui& ui, const transport::ClientEntry& client, std::int64_t now_ms,
                  const model::ThroughputHistory& history, std::size_t index) {
  const std::string address = client.address.to_string();
  // Closed connections count too: a client that opens one per request has sent what all of
  // them carried.
  const std::uint64_t sent = client.bytes_sent;
  // Speed and open streams are summed over the current connections only, unlike the byte total, so
  // both fall to 0 when the list is empty.
  double goodput = 0.0;
  std::uint64_t open = 0;
  for (const auto& c : client.connections) {
    goodput += c.goodput_bps;
    open = add(open, c.open_streams);
  }

  TextStyle heading;
  heading.strong = true;
  heading.size = 15.0f;
  ui.label(address, heading);
  ImGui::SameLine();
  ui.label(client.name.value_or("unnamed device"), weak_text());
  ImGui::SameLine();
  ImGui::BeginGroup();
  ui.label(format::format_bytes(sent) + " sent");
  ImGui::SameLine();
  TextStyle strong;
  strong.strong = true;
  ui.label(format::format_bps(goodput), strong);
  ImGui::EndGroup();

  const std::array<std::pair<const char*, std::string>, 4> pairs{{
      {"First seen", format::format_age(now_ms, client.first_seen_ms)},
      {"Last request", format::format_age(now_ms, client.last_seen_ms)},
      {"Requests", std::to_string(client.requests)},
      {"Open streams", std::to_string(open)},
  }};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    ui.label(pairs[i].first, weak_text());
    ImGui::SameLine();
    ui.label(pairs[i].second);
    ImGui::SameLine();
    // An empty item 10 wide widens the gap between one pair and the next, so each label reads with
    // its own value.
    ImGui::Dummy({10.0f, 0.0f});
  }

  ui.space(6.0f);
  speed_graph::show(ui, address, history.samples(client.address));

  // Leaves before the style push below, so the push and its pop stay balanced.
  if (client.connections.empty()) {
    ui.space(4.0f);
    note_text(ui, "No open connection right now.");
    return;
  }
  ui.space(6.0f);
  // The padding must be in force when `BeginTable` runs, since the table takes it over there. The
  // pop stands outside the `if` because the push happens even when the table is not drawn.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {7.0f, 2.0f});
  const std::string id = "client-connections" + std::to_string(index);
  // The six columns match the six headings that `connections_grid` writes.
  if (ImGui::BeginTable(id.c_str(), 6, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
    connections_grid(ui, client.connections);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace keel::gui::panels::screens
