/*
 * Draws the panel for devices that connect from outside the home: the state of remote access, then
 * a pairing button or the current invite with its QR code, then a row for each paired device. The
 * remote view is only read; a press appends a command to the caller's list.
 */
#include <imgui.h>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/screens.hpp"
#include "keel/gui/pages/widgets.hpp"

namespace keel::gui::panels::screens {

namespace {

using server::remote::DoorState;

constexpr std::int64_t kMinuteMs = 60'000;

TextStyle weak_text() {
  TextStyle s;
  s.weak = true;
  return s;
}

void door_line(Ui& ui, const DoorState& door) {
  switch (door.kind) {
    case DoorState::Kind::Off:
      note_text(ui,
                "Devices on this network join by themselves. To reach this PC from outside the "
                "home, turn that on in Settings, or scan a code from here, which turns it on.");
      return;
    case DoorState::Kind::On:
      badge(ui, "On", model::Tone::Ok);
      note_text(ui, kAwayNote);
      // The door's transport has no relay client and no address lookup.
      note_text(ui, kDirectOnly);
      return;
    case DoorState::Kind::Failed:
      badge(ui, "Not working", model::Tone::Error);
      note_text(ui, door.text);
      return;
  }
}

}  // namespace

std::string_view device_kind_text(server::remote::DeviceKind kind) noexcept {
  switch (kind) {
    case server::remote::DeviceKind::Tv:
      return "TV";
    case server::remote::DeviceKind::Handheld:
      return "Phone or tablet";
    case server::remote::DeviceKind::Headset:
      // Leaves the switch so that Headset shares the return below with any value that has no case.
      break;
  }
  return "Headset";
}

std::string expiry_phrase(std::int64_t expires_at_ms, std::int64_t now_ms) {
  // Compared before subtracting, so far-apart times cannot overflow.
  const std::int64_t remaining = expires_at_ms > now_ms ? expires_at_ms - now_ms : 0;
  // Rounds up, so 61,000 ms reads as 2 minutes and 60,000 ms as 1; zero appears only once the time
  // is up. Adding the remainder's minute after the division avoids the overflow that adding 59,999
  // first could cause.
  const std::int64_t minutes = remaining / kMinuteMs + (remaining % kMinuteMs != 0 ? 1 : 0);
  if (minutes == 1) return "expires in 1 minute";
  return "expires in " + std::to_string(minutes) + " minutes";
}

void paired_device_row(Ui& ui, const server::remote::PairedDevice& device,
                       const model::AppModel& model, std::vector<UiCommand>& commands) {
  ui.label(device.name);
  ImGui::SameLine();
  ui.label(device_kind_text(device.kind), weak_text());
  // A device without a last-seen time gets no "connected" text at all.
  if (device.last_seen_ms) {
    ImGui::SameLine();
    ui.label("connected " + format::format_age(model.now_ms, *device.last_seen_ms), weak_text());
  }
  ImGui::SameLine();
  // The press is kept and acted on afterwards, so that hover_text directly follows the button it
  // describes.
  const bool remove = ui.button("Remove");
  ui.hover_text("It can't connect from outside the home again until you pair it.");
  if (remove) commands.emplace_back(cmd::RemoveDevice{device.id});
}

void away_from_home(Ui& ui, const server::remote::RemoteView& remote, const model::AppModel& model,
                    std::vector<UiCommand>& commands) {
  door_line(ui, remote.door);
  ui.space(8.0f);
  if (!remote.invite) {
    if (ui.button("Pair a phone with a QR code")) commands.emplace_back(cmd::MakePairingLink{});
    ui.hover_text("For a phone that isn't on this network.");
  } else {
    const auto& invite = *remote.invite;
    // When no code can be made from the link, only the picture is left out; the text and the
    // pairing buttons still appear.
    if (auto code = encode_qr(invite.link)) paint_qr(ui, *code);
    ui.space(6.0f);
    help_text_owned(ui,
                    "Scan this with your device's camera app, not from inside Vorelan. It opens "
                    "Vorelan and pairs the device. This code works once and " +
                        expiry_phrase(invite.expires_at_ms, model.now_ms) +
                        ". Anyone who scans it can pair until then.");
    pairing_buttons(ui, commands, invite.link);
  }
  for (std::size_t i = 0; i < remote.devices.size(); ++i) {
    ui.space(6.0f);
    // The rows all have a button labelled "Remove", and ImGui derives ids from labels, so the
    // index keeps them apart. Each PushID needs its PopID.
    ImGui::PushID(static_cast<int>(i));
    paired_device_row(ui, remote.devices[i], model, commands);
    ImGui::PopID();
  }
}

}  // namespace keel::gui::panels::screens
