#include <imgui.h>
#include <qrencode.h>

#include <climits>
#include <memory>

#include "keel/gui/pages/screens.hpp"

namespace keel::gui::panels::screens {

namespace {

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

}  // namespace

std::optional<QrModules> encode_qr(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // Version 0 asks for the smallest version that holds the bytes.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  QrModules out;
  out.size = code->width;
  const std::size_t count = static_cast<std::size_t>(out.size) * static_cast<std::size_t>(out.size);
  out.dark.resize(count);
  // The lowest bit of each byte marks a dark module.
  for (std::size_t i = 0; i < count; ++i) out.dark[i] = (code->data[i] & 1U) != 0;
  return out;
}

void paint_qr(Ui& ui, const QrModules& code) {
  const float side = static_cast<float>(code.size + 2 * kQrQuietModules) * kQrModulePoints;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy({side, side});
  if (!ImGui::IsItemVisible()) return;
  ui.fill_rect(min, {min.x + side, min.y + side}, Rgba{kWhite}, 4.0f);
  // Each run of dark modules in a row is one rectangle: the same picture with far fewer
  // shapes.
  for (int row = 0; row < code.size; ++row) {
    const float y = min.y + static_cast<float>(row + kQrQuietModules) * kQrModulePoints;
    int column = 0;
    while (column < code.size) {
      if (!code.at(column, row)) {
        ++column;
        continue;
      }
      const int first = column;
      while (column < code.size && code.at(column, row)) ++column;
      const float x0 = min.x + static_cast<float>(first + kQrQuietModules) * kQrModulePoints;
      const float x1 = min.x + static_cast<float>(column + kQrQuietModules) * kQrModulePoints;
      ui.fill_rect({x0, y}, {x1, y + kQrModulePoints}, Rgba{kBlack}, 0.0f);
    }
  }
}

}  // namespace keel::gui::panels::screens
