#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/model/throughput_history.hpp"
#include "keel/gui/pages/ui.hpp"
#include "keel/server/platform/screens.hpp"
#include "keel/server/remote/hub.hpp"
#include "keel/transport/registry.hpp"

/// The pieces of the Screens page: the devices table, the away-from-home card with the pairing
/// code, the Headsets section with its client cards, connection rows and speed graphs. Each
/// draws at the cursor of the area it is given and appends the commands of the user's clicks.
/// Window thread only; nothing here keeps state between frames except the speed graph's
/// memory, which the toolkit keeps under the graph's id.
namespace keel::gui::panels::screens {

/// "this computer's " + the name, or "this computer" without one.
std::string gpu_text(const std::optional<std::string>& gpu_name);

/// The content of the page's scroll area: the away-from-home section (only with a remote
/// view), "TVs, phones and tablets" with the devices table or the empty state, then the
/// Headsets section.
void body(Ui& ui, std::vector<UiCommand>& commands, model::AppModel& model, std::string_view gpu);

// --- Devices table --------------------------------------------------------------------------

/// Row and header heights of the devices table, before the style's vertical item spacing.
inline constexpr float kRowHeight = 30.0f;
inline constexpr float kHeaderHeight = 24.0f;

/// The table of screens at the full available width: "Screen" 200, "Kind" 110, "Title" 250,
/// "Picture" the rest, "Last seen" 80 points; only the rows in view are drawn.
void screens_table(Ui& ui, const std::vector<server::platform::ScreenEntry>& screens,
                   std::string_view gpu, std::int64_t now_ms);
/// "TV", "Phone or tablet" or "Headset".
std::string_view kind_text(server::platform::DeviceClass kind) noexcept;
void screen_cell(Ui& ui, const server::platform::ScreenEntry& screen);
void kind_cell(Ui& ui, const server::platform::ScreenEntry& screen);
void title_cell(Ui& ui, const server::platform::ScreenEntry& screen);
void picture_cell(Ui& ui, const server::platform::ScreenEntry& screen, std::string_view gpu);
void last_seen_cell(Ui& ui, const server::platform::ScreenEntry& screen, std::int64_t now_ms);

// --- Headsets -------------------------------------------------------------------------------

/// "Headsets", its note, and one card per client of the connection registry (or the empty
/// note when there is none).
void headsets(Ui& ui, const model::AppModel& model);
/// One client's card: address, name and totals, the times and counts, the speed graph and the
/// connections grid "client-connections" + `index`.
void headset_card(Ui& ui, const transport::ClientEntry& client, std::int64_t now_ms,
                  const model::ThroughputHistory& history, std::size_t index);
/// The body of a connections grid: the six strong header texts, then one row per connection.
void connections_grid(Ui& ui, std::span<const transport::ConnectionEntry> connections);
/// One connection's six cells ("TCP", port, goodput, sent, received, streams), then the row's
/// end.
void connection_row(Ui& ui, const transport::ConnectionEntry& connection);
/// "open / all / failed" of a connection.
std::string streams_text(const transport::ConnectionEntry& connection);

// --- Away from home -------------------------------------------------------------------------

/// The card's contents: the door line, the pairing button or the pending code with its note
/// and buttons, then the paired devices.
void away_from_home(Ui& ui, const server::remote::RemoteView& remote, const model::AppModel& model,
                    std::vector<UiCommand>& commands);
/// One paired device: name, kind, when it last connected, and "Remove".
void paired_device_row(Ui& ui, const server::remote::PairedDevice& device,
                       const model::AppModel& model, std::vector<UiCommand>& commands);
/// "New code" (`MakePairingLink`) and "Copy as a link" (`CopyText` with `link`).
void pairing_buttons(Ui& ui, std::vector<UiCommand>& commands, std::string_view link);
/// "expires in 1 minute" / "expires in N minutes", minutes rounded up, never below 0.
std::string expiry_phrase(std::int64_t expires_at_ms, std::int64_t now_ms);
/// The door's "On" note: how a device away from home reaches this PC.
inline constexpr std::string_view kAwayNote =
    "Devices that have joined can reach this PC from away only at an address they already know "
    "for it, and only when this PC's UDP port can be reached from there (forwarded on the "
    "router, or over IPv6). They need no account, until you remove them.";
/// Shown under the "On" note: this build finds no way around a closed port.
inline constexpr std::string_view kDirectOnly =
    "This PC has no address lookup and no relay: a device away from home connects straight to "
    "this PC or not at all.";
/// "TV", "Phone or tablet" or "Headset".
std::string_view device_kind_text(server::remote::DeviceKind kind) noexcept;

/// A QR code's modules, rows top first; true is dark.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int column, int row) const { return dark[static_cast<std::size_t>(row * size + column)]; }
};
/// Encodes `text` as bytes at error-correction level M in the smallest version that holds
/// it; none when it cannot be encoded (too long, out of memory).
std::optional<QrModules> encode_qr(std::string_view text);
/// Points per module and quiet-zone width in modules of the drawn code.
inline constexpr float kQrModulePoints = 4.0f;
inline constexpr int kQrQuietModules = 4;
/// Reserves the code's square at the cursor ((size + 8) x 4 points), fills it white with
/// corner radius 4 and paints every dark module black.
void paint_qr(Ui& ui, const QrModules& code);

}  // namespace keel::gui::panels::screens

/// The speed graph of one client: the last minute of goodput.
namespace keel::gui::panels::speed_graph {

inline constexpr float kHeight = 132.0f;
inline constexpr double kSpanMs = 60'000.0;
/// The longest the curve keeps sliding after a new sample.
inline constexpr double kMaxLagMs = 500.0;

/// The vertical scale: the step between labels, the top value and the number of steps.
struct Scale {
  double step = 0.0;
  double top = 0.0;
  int steps = 0;
};
/// The scale for the largest sample (at least 10 Mbit/s, plus a tenth, in steps of 1, 2 or 5
/// times a power of ten). Values that are not finite or below 0 count as 0.
Scale scale_for(std::span<const model::ThroughputSample> samples);

/// One value label of the vertical axis.
struct AxisLabel {
  double value = 0.0;
  std::string text;
  ImVec2 size;
};
/// 0, step, ..., top, each written by `format_bps` and measured in the small style.
std::vector<AxisLabel> axis_labels(const Ui& ui, const Scale& scale);

/// The plot's rectangle in screen points.
struct Plot {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};
/// Each sample's point: the right edge stands for `end_ms`, the plot spans a minute, the
/// bottom is 0 and the top `top_value`.
std::vector<ImVec2> graph_points(std::span<const model::ThroughputSample> samples, const Plot& plot,
                                 double end_ms, double top_value);

/// The memory of one graph between frames: the newest sample's time and the input time (ms)
/// at which it was first seen.
struct Memory {
  std::int64_t newest_ms = 0;
  std::int64_t seen_at_ms = 0;
};
/// The lag of the right edge behind the input time `now_ms`, 0 to 500 ms. A memory that holds
/// another newest time (a new sample, or a clock set back) starts again at 0.
double lag_ms(std::optional<Memory>& memory, std::int64_t newest_ms, std::int64_t now_ms);

/// The hover read-out's text: the rate, and "  ·  N s ago" once the sample is a second old.
std::string hover_text(double value, double age_s);

/// The graph of `samples` under the id "speed-graph" + `key`, the full available width and
/// 132 points high; returns whether the pointer is over it.
bool show(Ui& ui, std::string_view key, std::span<const model::ThroughputSample> samples);

}  // namespace keel::gui::panels::speed_graph
