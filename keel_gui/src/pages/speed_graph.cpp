/*
 * Draws a scrolling speed graph and shows the nearest sample under the pointer. `show` reserves
 * the area, picks a round scale, turns the samples into points and paints grid, area, curve and
 * hover box in that order, since later shapes cover earlier ones. Between samples the curve slides
 * left by a lag measured from when the newest sample was first seen; that moment is kept in the
 * window's storage from frame to frame. Samples must be ordered oldest first, because the last one
 * is taken as the newest.
 */
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "keel/gui/format/format.hpp"
#include "keel/gui/pages/screens.hpp"

namespace keel::gui::panels::speed_graph {

namespace {

struct Colours {
  Rgb background;
  Rgb grid;
  Rgb axis;
  Rgb curve;
  Rgb box_fill;
  Rgb box_text;
};

Colours colours(bool dark) noexcept {
  if (dark) {
    return {{20, 22, 31},   {44, 48, 66}, {154, 161, 184},
            {242, 169, 59}, {27, 30, 43}, {232, 234, 242}};
  }
  return {{235, 232, 223}, {214, 210, 198}, {85, 90, 112},
          {149, 87, 0},    {255, 255, 255}, {27, 29, 40}};
}

// Turns NaN, infinities and negative speeds into 0. The scale, the curve and the test for movement
// go through it, so one bad value cannot spoil the axis or put a point outside the plot.
double shown_value(double v) noexcept { return std::isfinite(v) && v > 0.0 ? v : 0.0; }

// Every channel, alpha included, times `f`, rounded half up and capped.
ImU32 scaled(Rgb c, float f) noexcept {
  auto ch = [f](int v) {
    return static_cast<ImU32>(std::min(255.0f, static_cast<float>(v) * f + 0.5f));
  };
  return IM_COL32(ch(c.r), ch(c.g), ch(c.b), ch(255));
}

TextStyle small_in(Rgb colour) {
  TextStyle s;
  s.role = TextStyle::Role::Small;
  s.colour = colour;
  return s;
}

// The memory is kept as four ints, the toolkit's storage holding no 64-bit values.
std::optional<Memory> load(ImGuiStorage& storage, ImGuiID id) {
  // The flag tells "nothing stored" from a stored time of 0, because the storage answers 0 for a
  // missing integer.
  if (!storage.GetBool(id, false)) return std::nullopt;
  auto wide = [&](ImGuiID hi, ImGuiID lo) {
    // Each half passes through an unsigned 32-bit value, so a low half with its top bit set is not
    // sign-extended over the high half. The time 5,000,000,000 is kept as 1 and 705,032,704.
    const auto h = static_cast<std::uint32_t>(storage.GetInt(hi));
    const auto l = static_cast<std::uint32_t>(storage.GetInt(lo));
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(h) << 32) | l);
  };
  return Memory{wide(id + 1, id + 2), wide(id + 3, id + 4)};
}

void store(ImGuiStorage& storage, ImGuiID id, const Memory& m) {
  auto put = [&](ImGuiID hi, ImGuiID lo, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    storage.SetInt(hi, static_cast<int>(static_cast<std::uint32_t>(u >> 32)));
    storage.SetInt(lo, static_cast<int>(static_cast<std::uint32_t>(u)));
  };
  storage.SetBool(id, true);
  // The flag and the four halves take five IDs in a row starting at `id`; `load` must read them in
  // the same order.
  put(id + 1, id + 2, m.newest_ms);
  put(id + 3, id + 4, m.seen_at_ms);
}

// The area under the curve: two vertices per point, in pieces small enough for 16-bit indices.
void paint_area(ImDrawList* list, const std::vector<ImVec2>& points, float bottom, Rgb curve) {
  // 8192 points make 16384 vertices, well inside the 65536 that a 16-bit index can address.
  constexpr std::size_t kPiece = 8192;
  const ImU32 top_colour = scaled(curve, 0.38f);
  const ImU32 bottom_colour = scaled(curve, 0.02f);
  // The font texture's white pixel leaves the vertex colours unchanged, so the fill fades smoothly
  // from the curve down to the bottom.
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  // Each piece starts on the last point of the one before, otherwise a gap one segment wide would
  // open between them. A single point has no segment and draws nothing.
  for (std::size_t start = 0; start + 1 < points.size(); start += kPiece - 1) {
    const std::size_t end = std::min(points.size(), start + kPiece);
    const std::size_t n = end - start;
    // The reserved counts must equal what the loop writes: three points need 6 vertices and 12
    // indices.
    list->PrimReserve(static_cast<int>((n - 1) * 6), static_cast<int>(n * 2));
    // Read after the reservation, which may begin a new vertex range and restart the numbering,
    // and before the first vertex is written, which advances it.
    const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
    for (std::size_t i = 0; i < n; ++i) {
      const ImVec2 p = points[start + i];
      list->PrimWriteVtx(p, uv, top_colour);
      list->PrimWriteVtx({p.x, bottom}, uv, bottom_colour);
      if (i == 0) continue;
      const auto v = static_cast<ImDrawIdx>(base + i * 2);
      // Two triangles fill the strip between the previous point and this one: v-2 and v-1 are the
      // previous top and bottom, v and v+1 the current ones. The first point has no predecessor
      // and is skipped.
      list->PrimWriteIdx(static_cast<ImDrawIdx>(v - 2));
      list->PrimWriteIdx(static_cast<ImDrawIdx>(v - 1));
      list->PrimWriteIdx(v);
      list->PrimWriteIdx(static_cast<ImDrawIdx>(v - 1));
      list->PrimWriteIdx(v);
      list->PrimWriteIdx(static_cast<ImDrawIdx>(v + 1));
    }
  }
}

}  // namespace

Scale scale_for(std::span<const model::ThroughputSample> samples) {
  double largest = 0.0;
  for (const auto& s : samples) largest = std::max(largest, shown_value(s.value));
  // The floor of 10,000,000 keeps a slow or silent connection from being blown up to full height,
  // and it keeps the logarithm below away from 0. The extra tenth leaves room above the peak.
  const double range = std::max(largest, 10'000'000.0) * 1.1;
  const double wanted = range / 4.0;
  const double power = std::pow(10.0, std::floor(std::log10(wanted)));
  // Used when 1, 2 and 5 times the power are all too small. For a peak of 100,000,000 the range is
  // 110,000,000 and a quarter of it 27,500,000, so the step becomes 50,000,000, the top
  // 150,000,000 and the count 3.
  double step = 10.0 * power;
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= wanted) {
      step = m * power;
      break;
    }
  }
  Scale out;
  out.step = step;
  out.top = step * std::ceil(range / step);
  out.steps = static_cast<int>(std::lround(out.top / step));
  return out;
}

std::vector<AxisLabel> axis_labels(const Ui& ui, const Scale& scale) {
  std::vector<AxisLabel> out;
  const TextStyle style = small_in(colours(ui.dark()).axis);
  // Runs up to and including `steps`, so both the zero line and the top line get a label.
  for (int k = 0; k <= scale.steps; ++k) {
    AxisLabel label;
    label.value = scale.step * k;
    label.text = format::format_bps(label.value);
    label.size = ui.text_size(label.text, style);
    out.push_back(std::move(label));
  }
  return out;
}

std::vector<ImVec2> graph_points(std::span<const model::ThroughputSample> samples, const Plot& plot,
                                 double end_ms, double top_value) {
  std::vector<ImVec2> out;
  out.reserve(samples.size());
  const double width = plot.right - plot.left;
  const double height = plot.bottom - plot.top;
  for (const auto& s : samples) {
    // A sample at `end_ms` lies on the right edge and one `kSpanMs` older on the left edge. Still
    // older ones land further left, where the caller's clip rectangle hides them.
    const double x = plot.right - width * (end_ms - static_cast<double>(s.at_ms)) / kSpanMs;
    const double y =
        plot.bottom - (top_value > 0.0 ? height * shown_value(s.value) / top_value : 0.0);
    out.push_back({static_cast<float>(x), static_cast<float>(y)});
  }
  return out;
}

double lag_ms(std::optional<Memory>& memory, std::int64_t newest_ms, std::int64_t now_ms) {
  // A first call or a new newest sample restarts the clock, giving a lag of 0. If that sample was
  // first seen at 5000 and it is now 5400, the lag is 400.
  if (!memory || memory->newest_ms != newest_ms) memory = Memory{newest_ms, now_ms};
  const double lag = static_cast<double>(now_ms) - static_cast<double>(memory->seen_at_ms);
  return std::clamp(lag, 0.0, kMaxLagMs);
}

std::string hover_text(double value, double age_s) {
  std::string text = format::format_bps(value);
  // Below one second the age is left out; otherwise it is rounded, so 12.6 reads as "13 s ago".
  if (age_s < 1.0) return text;
  return text + "  \xC2\xB7  " + std::to_string(std::llround(age_s)) + " s ago";
}

bool show(Ui& ui, std::string_view key, std::span<const model::ThroughputSample> samples) {
  const std::string id = "speed-graph" + std::string(key);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 size{std::max(ui.avail_width(), 1.0f), kHeight};
  // Reserves the space in the layout and makes the hover test possible; everything after it is
  // only painted on top.
  ImGui::InvisibleButton(id.c_str(), size);
  ui.record_item("graph", id, true);
  const bool hovered = ImGui::IsItemHovered();
  // Out of view, all painting is skipped. This comes before the first clip rectangle is pushed, so
  // there is none to pop.
  if (!ImGui::IsItemVisible()) return hovered;
  const ImVec2 max{min.x + size.x, min.y + size.y};
  const Colours c = colours(ui.dark());
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(min, max, true);

  ui.fill_rect(min, max, Rgba{c.background}, 6.0f);
  const TextStyle axis = small_in(c.axis);
  if (samples.empty()) {
    const char* kEmpty = "Nothing sent yet";
    const ImVec2 text = ui.text_size(kEmpty, axis);
    ui.paint_text({(min.x + max.x - text.x) / 2.0f, (min.y + max.y - text.y) / 2.0f}, kEmpty, axis);
    list->PopClipRect();
    return hovered;
  }

  const Scale scale = scale_for(samples);
  const auto labels = axis_labels(ui, scale);
  float widest = 0.0f;
  for (const auto& l : labels) widest = std::max(widest, l.size.x);
  // The left edge makes room for the widest label: a label 60 wide puts the plot 80 to the right
  // of the frame.
  const Plot plot{min.x + 12.0f + widest + 8.0f, min.y + 12.0f, max.x - 14.0f,
                  max.y - 8.0f - 16.0f};

  for (const auto& l : labels) {
    const float y = plot.bottom - static_cast<float>((plot.bottom - plot.top) *
                                                     std::max(l.value, 0.0) / scale.top);
    ui.line({plot.left, y}, {plot.right, y}, 1.0f, c.grid);
    if (l.text.empty()) continue;
    ui.paint_text({plot.left - 8.0f - l.size.x, y - l.size.y / 2.0f}, l.text, axis);
  }

  // The input time, so the curve slides between samples; a new sample starts the lag again.
  const auto now_ms = static_cast<std::int64_t>(ImGui::GetTime() * 1000.0);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID memory_id = ImGui::GetID((id + "##memory").c_str());
  std::optional<Memory> memory = load(*storage, memory_id);
  const double lag = lag_ms(memory, samples.back().at_ms, now_ms);
  store(*storage, memory_id, *memory);
  const double end = static_cast<double>(samples.back().at_ms) + lag;

  const float label_bottom = max.y - 6.0f;
  // `anchor` is the share of the text's width left of `x`: 0 starts there, 0.5 centres on it and 1
  // ends there.
  auto time_label = [&](const char* text, float x, float anchor) {
    const ImVec2 s = ui.text_size(text, axis);
    ui.paint_text({x - s.x * anchor, label_bottom - s.y}, text, axis);
  };
  time_label("1 min ago", plot.left, 0.0f);
  time_label("30 s ago", (plot.left + plot.right) / 2.0f, 0.5f);
  time_label("now", plot.right, 1.0f);

  // A second clip rectangle keeps the curve off the labels, with 6 units to spare above and below
  // for the line and the newest dot. Both rectangles are popped at the end.
  list->PushClipRect({plot.left, plot.top - 6.0f}, {plot.right, plot.bottom + 6.0f}, true);
  const auto points = graph_points(samples, plot, end, scale.top);
  paint_area(list, points, plot.bottom, c.curve);
  if (points.size() >= 2) {
    list->AddPolyline(points.data(), static_cast<int>(points.size()), packed(c.curve), 0, 2.0f);
  }
  const ImVec2 newest = points.back();
  list->AddCircleFilled(newest, 6.0f, scaled(c.curve, 0.25f));
  ui.fill_circle(newest, 3.5f, c.curve);

  const ImVec2 mouse = ImGui::GetIO().MousePos;
  if (hovered && mouse.x >= plot.left && mouse.x <= plot.right && mouse.y >= plot.top &&
      mouse.y <= plot.bottom) {
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      // Only the horizontal distance counts, so the pointer need not be near the curve. On a tie
      // the earlier sample stays.
      if (std::abs(points[i].x - mouse.x) < std::abs(points[nearest].x - mouse.x)) nearest = i;
    }
    const ImVec2 p = points[nearest];
    ui.line({p.x, plot.top}, {p.x, plot.bottom}, 1.0f, c.axis);
    ui.fill_circle(p, 4.0f, c.curve);
    const double age = std::max(0.0, (end - static_cast<double>(samples[nearest].at_ms)) / 1000.0);
    const std::string text = hover_text(samples[nearest].value, age);
    const TextStyle box_text = small_in(c.box_text);
    const ImVec2 ts = ui.text_size(text, box_text);
    const float box_w = ts.x + 12.0f;
    float left = p.x + 8.0f;
    // Moves the box to the other side of the point when it would cross the right edge. With the
    // edge at 600, the point at 560 and a box 80 wide, it starts at 472 instead of 568.
    if (left + box_w > plot.right) left = p.x - 8.0f - box_w;
    const ImVec2 box_min{left, plot.top};
    const ImVec2 box_max{left + box_w, plot.top + ts.y + 6.0f};
    ui.fill_rect(box_min, box_max, Rgba{c.box_fill}, 4.0f);
    ui.stroke_rect(box_min, box_max, c.grid, 4.0f, 1.0f);
    ui.paint_text({box_min.x + 6.0f, box_min.y + 3.0f}, text, box_text);
  }
  list->PopClipRect();
  list->PopClipRect();

  const bool moving = std::any_of(samples.begin(), samples.end(),
                                  [](const auto& s) { return shown_value(s.value) > 0.0; });
  // Another frame is requested only while the curve still has something to show and the lag is
  // below its cap. After that the picture would not change, so an idle graph does not keep the
  // window redrawing.
  if (lag < kMaxLagMs && moving && ui.repaint()) ui.repaint()();
  return hovered;
}

}  // namespace keel::gui::panels::speed_graph
