/*
 * Answers questions about a disc at a path: its stream facts, its cover picture, where the picture
 * sits inside black bars, and which subtitles stay within that picture. The entry points that take
 * a path go through open_disc, and probe and subtitles_over_picture then use inspect to choose the
 * title and assemble_film to find its film. picture_rect works on decoded frames alone, and its
 * rectangle, in fractions of the frame, has the form that subtitles_over_picture expects. No state
 * is kept between calls.
 */
#include "keel/core/disc/probe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "disc/bytes.hpp"
#include "disc/open_disc.hpp"
#include "keel/core/disc/film.hpp"
#include "keel/core/disc/playlist.hpp"

namespace keel::core::disc {
namespace {

constexpr std::uint64_t kMaxChunk = 32ull * 1024 * 1024;
// A multiple of the packet size, so a sample position rounded down to it starts on a packet
// boundary, as scan_windows needs.
constexpr std::uint64_t kChunkAlign = 6144;  // 32 packets
constexpr int kSamples = 16;
// The brightest sample value that still counts as part of a black bar.
constexpr std::uint8_t kDark = 27;

// Without a playlist, or when its video format was not recognised, the whole record is replaced by
// 1920x1080 progressive at 24000/1001, so known and assumed values are not mixed.
probe::VideoInfo video_of(const std::optional<TitlePlaylist>& pl) {
  TitleVideo v;
  if (pl && pl->video.interlaced != Interlaced::Unknown) {
    v = pl->video;
  } else {
    v.coding_type = 0x1B;
    v.width = 1920, v.height = 1080;
    v.fps_num = 24000, v.fps_den = 1001;
    v.hdr = dto::HdrFormat::Sdr;
    v.interlaced = Interlaced::No;
  }
  probe::VideoInfo info;
  switch (v.coding_type) {
    case 0x02:
      info.codec = "mpeg2video";
      break;
    case 0x24:
      info.codec = "hevc";
      break;
    case 0xEA:
      info.codec = "vc1";
      break;
    default:
      info.codec = "h264";
      break;
  }
  const bool hevc = info.codec == "hevc";
  info.width = v.width;
  info.height = v.height;
  info.fps_num = v.fps_num;
  info.fps_den = v.fps_den;
  info.bit_depth = hevc ? 10 : 8;
  info.hdr = v.hdr;
  info.pix_fmt = hevc ? "yuv420p10le" : "yuv420p";
  info.field_order = v.interlaced == Interlaced::Yes ? "tt" : "progressive";
  info.refresh_wire();
  return info;
}

// Number of dark lines from the start of `maxima`.
std::size_t dark_run(const std::vector<std::uint8_t>& maxima, bool from_end) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < maxima.size(); ++i) {
    const std::uint8_t v = from_end ? maxima[maxima.size() - 1 - i] : maxima[i];
    if (v > kDark) break;
    ++n;
  }
  return n;
}

// Bars on both sides of about the same size, or none.
std::pair<std::size_t, std::size_t> bars(const std::vector<std::uint8_t>& maxima) {
  const std::size_t a = dark_run(maxima, false);
  // A picture that is dark throughout would count as bar from both ends, and the two runs together
  // would exceed its size.
  if (a == maxima.size()) return {0, 0};
  const std::size_t b = dark_run(maxima, true);
  // For 1080 lines one percent is 10.8: bars of 138 and 140 pass, 138 and 150 differ too much, and
  // 0 and 140 fail because one side is too thin.
  const double one_percent = static_cast<double>(maxima.size()) * 0.01;
  const std::size_t diff = a > b ? a - b : b - a;
  if (static_cast<double>(std::min(a, b)) >= one_percent &&
      static_cast<double>(diff) <= one_percent) {
    return {a, b};
  }
  return {0, 0};
}

// The smallest rectangle around the windows seen so far, in pixels; x1 and y1 lie just past the
// edge.
struct Box {
  bool seen = false;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Widens boxes[i] by the windows found for pids[i], so both vectors must have the same length. The
// chunk must start on a packet boundary. Only packets that begin a payload are examined, and only
// the windows that lie whole within such a packet.
void scan_windows(std::span<const std::uint8_t> chunk, const std::vector<std::uint16_t>& pids,
                  std::vector<Box>& boxes) {
  for (std::size_t at = 0; at + kPacketSize <= chunk.size(); at += kPacketSize) {
    const std::uint8_t* p = chunk.data() + at;
    if (p[4] != 0x47 || (p[5] & 0x40) == 0 || (p[7] & 0x10) == 0) continue;
    const std::uint16_t pid = static_cast<std::uint16_t>(((p[5] & 0x1F) << 8) | p[6]);
    auto it = std::find(pids.begin(), pids.end(), pid);
    if (it == pids.end()) continue;
    std::size_t payload = 8;
    if ((p[7] & 0x20) != 0) {
      // 174 is the largest length that still leaves nine payload bytes: 9 + 174 = 183, and 183 + 8
      // = 191 is the last byte of the packet.
      if (p[8] > 174) continue;
      payload = 9 + std::size_t{p[8]};
    }
    // payload + 8 < 192 holds for every payload start above.
    const std::uint8_t* pl = p + payload;
    if (pl[0] != 0 || pl[1] != 0 || pl[2] != 1) continue;
    const std::size_t seg = payload + 9 + std::size_t{pl[8]};
    // The bounds test must come first, as it covers both p[seg] and the window count at seg + 3.
    if (seg + 4 > kPacketSize || p[seg] != 0x17) continue;
    const std::size_t windows = p[seg + 3];
    Box& box = boxes[static_cast<std::size_t>(it - pids.begin())];
    for (std::size_t w = 0; w < windows; ++w) {
      // Each window record takes 9 bytes: one that is skipped, then x, y, width and height as
      // 16-bit big-endian numbers.
      const std::size_t wat = seg + 4 + 9 * w;
      if (wat + 9 > kPacketSize) break;
      auto be = [&](std::size_t o) { return static_cast<std::uint32_t>((p[o] << 8) | p[o + 1]); };
      const std::uint32_t x = be(wat + 1), y = be(wat + 3);
      const std::uint32_t right = x + be(wat + 5), bottom = y + be(wat + 7);
      if (!box.seen) {
        box = Box{true, x, y, right, bottom};
      } else {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, right);
        box.y1 = std::max(box.y1, bottom);
      }
    }
  }
}

// floor(f * span), for 0 <= f < 1, never past `span`.
std::uint64_t fraction_of(double f, std::uint64_t span) {
  const double v = std::floor(f * static_cast<double>(span));
  // Written as a negation so that NaN also ends up here; converting it to an integer would be
  // undefined.
  if (!(v >= 0.0)) return 0;
  if (v >= static_cast<double>(span)) return span;  // also catches 2^64 after rounding
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// An empty optional means the path holds no disc, and an error means reading it failed. A disc
// without a usable playlist still gives a result, with the assumed video format of video_of and no
// duration.
tl::expected<std::optional<probe::ProbeResult>, IoError> probe(const FileSystemView& view,
                                                               const std::filesystem::path& path) {
  auto disc = detail::open_disc(view, path);
  if (!disc) return tl::unexpected(disc.error());
  if (!*disc) return std::nullopt;
  const Reader& reader = *(*disc)->reader;
  auto title = inspect(reader);
  if (!title) return tl::unexpected(title.error());
  bool has_film = false;
  if (title->playlist) {
    // The film is assembled only to learn whether there is one; its content is dropped.
    auto f = assemble_film(reader, *title->playlist);
    if (!f) return tl::unexpected(f.error());
    has_film = f->has_value();
  }

  probe::ProbeResult r;
  // Encryption outranks the film check, so an encrypted disc is reported as such whether or not a
  // film was found.
  r.format_name = title->encrypted ? "bluray-encrypted" : (has_film ? "bluray" : "bluray-no-film");
  if (title->playlist && title->playlist->duration_sec > 0) {
    r.duration_sec = title->playlist->duration_sec;
  }
  r.size_bytes = (*disc)->size;
  r.video = video_of(title->playlist);
  if (title->playlist) {
    r.audio = title->playlist->audio;
    r.subtitle_streams = title->playlist->subtitle_streams;
    r.subtitle_languages = title->playlist->subtitle_languages;
  }
  r.container_metadata =
      rules::ContainerMetadata{rules::ContainerStereo::Mono, std::nullopt, std::nullopt};
  return std::optional(std::move(r));
}

// The largest JPEG of the folder wins, and the first listed among equals. Errors are not told
// apart from having no picture, and a failed read gives none even if an earlier file qualified.
std::optional<std::vector<std::uint8_t>> art(const FileSystemView& view,
                                             const std::filesystem::path& path) {
  auto disc = detail::open_disc(view, path);
  if (!disc || !*disc) return std::nullopt;
  const Reader& reader = *(*disc)->reader;
  auto names = reader.list("BDMV/META/DL");
  if (!names) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> best;
  for (const std::string& name : *names) {
    if (!detail::ends_with_ci(name, ".jpg") && !detail::ends_with_ci(name, ".jpeg")) continue;
    auto bytes = reader.read("BDMV/META/DL/" + name);
    if (!bytes) return std::nullopt;
    if (!*bytes) continue;
    const auto& b = **bytes;
    // The name alone is not enough: the data must begin with the JPEG marker FF D8.
    if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) continue;
    if (!best || b.size() > best->size()) best = std::move(**bytes);
  }
  return best;
}

// Takes 8-bit brightness planes stored one after another and ignores an incomplete last frame.
// Rows and columns keep their maximum over the frames, so a line lit in one frame is no bar. For
// 1920x1080 with 140 dark rows above and below, the result is x 0, y 0.130, width 1, height 0.741.
std::optional<dto::ContentRect> picture_rect(std::span<const std::uint8_t> frames,
                                             std::uint32_t width, std::uint32_t height) {
  const std::uint64_t frame = std::uint64_t{width} * height;
  if (frame == 0 || frames.size() < frame) return std::nullopt;
  const std::size_t w = width, h = height;
  const std::size_t count = frames.size() / static_cast<std::size_t>(frame);
  std::vector<std::uint8_t> rows(h, 0), cols(w, 0);
  for (std::size_t f = 0; f < count; ++f) {
    const std::uint8_t* img = frames.data() + f * static_cast<std::size_t>(frame);
    for (std::size_t y = 0; y < h; ++y) {
      const std::uint8_t* row = img + y * w;
      std::uint8_t row_max = rows[y];
      for (std::size_t x = 0; x < w; ++x) {
        row_max = std::max(row_max, row[x]);
        cols[x] = std::max(cols[x], row[x]);
      }
      rows[y] = row_max;
    }
  }
  const auto [top, bottom] = bars(rows);
  const auto [left, right] = bars(cols);
  if (top == 0 && bottom == 0 && left == 0 && right == 0) return std::nullopt;
  const double fw = width, fh = height;
  return dto::ContentRect{static_cast<double>(left) / fw, static_cast<double>(top) / fh,
                          static_cast<double>(w - left - right) / fw,
                          static_cast<double>(h - top - bottom) / fh};
}

// One flag per entry of subtitle_pids, in that order. The vector is empty when there is no disc,
// playlist, film or subtitle PID to judge.
tl::expected<std::vector<bool>, IoError> subtitles_over_picture(const FileSystemView& view,
                                                                const std::filesystem::path& path,
                                                                const dto::ContentRect& rect,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
  auto disc = detail::open_disc(view, path);
  if (!disc) return tl::unexpected(disc.error());
  if (!*disc) return std::vector<bool>{};
  const Reader& reader = *(*disc)->reader;
  auto title = inspect(reader);
  if (!title) return tl::unexpected(title.error());
  if (!title->playlist) return std::vector<bool>{};
  auto film = assemble_film(reader, *title->playlist);
  if (!film) return tl::unexpected(film.error());
  const std::vector<std::uint16_t>& pids = title->playlist->subtitle_pids;
  if (!*film || pids.empty()) return std::vector<bool>{};

  // The opener refers to `view` without owning it, which holds because `source` does not outlive
  // this call.
  auto open = std::make_shared<const OpenFn>(
      [&view](const std::filesystem::path& p) { return view.open_read(p); });
  const FilmSource source(std::make_shared<const Film>(std::move(**film)), std::move(open));
  const std::uint64_t len = source.len();
  // Rounded down to whole packets: 32 MiB is not a multiple of 192, so a long film is read in
  // chunks of 33554304 bytes.
  const std::uint64_t chunk = std::min(len, kMaxChunk) / kPacketSize * kPacketSize;

  std::vector<Box> boxes(pids.size());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
  for (int k = 0; k < kSamples; ++k) {
    // Runs from 0.05 for k = 0 to 0.95 for k = 15. The divisor is kSamples - 1, so the two must
    // change together.
    const double f = k * 0.9 / 15 + 0.05;
    // Measured over len - chunk and then rounded down, so a full chunk fits behind each position.
    // Samples of a short film may overlap, which does not alter the boxes.
    const std::uint64_t pos = fraction_of(f, len - chunk) / kChunkAlign * kChunkAlign;
    auto r = source.read_exact_at(pos, buf);
    if (!r) return tl::unexpected(r.error());
    scan_windows(buf, pids, boxes);
  }

  std::vector<bool> out;
  out.reserve(pids.size());
  for (const Box& b : boxes) {
    // A stream with no window in the samples gives false as well. For height 1080 and a rectangle
    // from 0.13 with height 0.74, the picture spans rows 140.4 to 939.6, so a box that ends at row
    // 1000 fails.
    out.push_back(b.seen && rect.x * width <= b.x0 && rect.y * height <= b.y0 &&
                  (rect.x + rect.w) * width >= b.x1 && (rect.y + rect.h) * height >= b.y1);
  }
  return out;
}

}  // namespace keel::core::disc
