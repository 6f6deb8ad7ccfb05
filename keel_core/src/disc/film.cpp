/*
 * Turns a disc title into one continuous byte stream. assemble_film lays the playlist's clips end
 * to end and works out a timestamp shift for each; FilmSource then serves reads from that layout,
 * splitting them by clip and by extent and shifting the timestamps in the copied packets. film()
 * drives the setup: open the disc, inspect it, assemble the film, then check its joins. Reads
 * share a cache of open files, which a mutex guards.
 */
#include "keel/core/disc/film.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "keel/core/log.hpp"

#include "disc/bytes.hpp"
#include "disc/open_disc.hpp"

namespace keel::core::disc {
namespace {

// Transport stream timestamps are 33 bits wide and wrap, so sums are cut back to that width.
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 33) - 1;
// How much of a clip's start is searched for its first timestamp (512 packets).
constexpr std::uint64_t kJoinScanBytes = kPacketSize * 512;
// Clips whose first timestamp lies this much (half a second) before the play item's in-time
// carry material that the play item does not play.
constexpr std::uint64_t kJoinTolerance = 45000;
// Far more runs than any disc's film has; a playlist repeating a fragmented clip thousands of
// times would otherwise hold millions of them.
constexpr std::size_t kMaxFilmExtents = std::size_t{1} << 18;
// Joins warned about one by one; the rest are counted in one line.
constexpr std::size_t kMaxJoinWarnings = 8;

tl::unexpected<IoError> eof() {
  return tl::unexpected(IoError::of_kind(IoErrorKind::UnexpectedEof));
}

// Gathers 33 bits stored as 3 + 8 + 7 + 8 + 7 over five bytes, dropping the marker bit at the low
// end of bytes 0, 2 and 4.
std::uint64_t read_ts(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>((p[0] >> 1) & 0x07) << 30) |
         (static_cast<std::uint64_t>(p[1]) << 22) | (static_cast<std::uint64_t>(p[2] >> 1) << 15) |
         (static_cast<std::uint64_t>(p[3]) << 7) | (static_cast<std::uint64_t>(p[4]) >> 1);
}

// The inverse of read_ts. The masks keep the prefix in the top half of p[0] and the three marker
// bits as they were.
void write_ts(std::uint8_t* p, std::uint64_t v) {
  p[0] = static_cast<std::uint8_t>((p[0] & 0xF1) | ((v >> 29) & 0x0E));
  p[1] = static_cast<std::uint8_t>(v >> 22);
  p[2] = static_cast<std::uint8_t>((p[2] & 0x01) | ((v >> 14) & 0xFE));
  p[3] = static_cast<std::uint8_t>(v >> 7);
  p[4] = static_cast<std::uint8_t>((p[4] & 0x01) | ((v << 1) & 0xFE));
}

// Unsigned wrap-around makes negative offsets work, as 2^33 divides 2^64: v = 5 with offset -10
// gives 2^33 - 5.
std::uint64_t add_ts(std::uint64_t v, std::int64_t offset) {
  return (v + static_cast<std::uint64_t>(offset)) & kTimestampMask;
}

// PES packets with these stream ids have no optional header, so their bytes from 7 on are payload
// and must not be read as flags and timestamps.
bool is_headerless_stream(std::uint8_t id) {
  switch (id) {
    case 0xBC:
    case 0xBE:
    case 0xBF:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF8:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

// Where a packet's PES header begins, when it starts one that carries timestamps.
const std::uint8_t* pes_header(const std::uint8_t* packet) {
  // The transport packet, with its 0x47 sync byte, follows a 4-byte prefix.
  const std::uint8_t* ts = packet + 4;
  if (ts[0] != 0x47) return nullptr;
  std::size_t payload = 4;
  // An adaptation field moves the payload back by its length byte and its length: ts[4] = 7 puts
  // the payload at 12.
  if ((ts[3] & 0x20) != 0) payload = 5 + std::size_t{ts[4]};
  // A PES header starts only in a packet with the unit-start bit and a payload. The limit of 169
  // leaves 19 of the transport packet's 188 bytes, just enough for a PTS at pes + 9 and a DTS at
  // pes + 14, five bytes each, so callers can read both without a bounds check.
  if ((ts[1] & 0x40) == 0 || (ts[3] & 0x10) == 0 || payload > 169) return nullptr;
  const std::uint8_t* pes = ts + payload;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || is_headerless_stream(pes[3])) return nullptr;
  return pes;
}

}  // namespace

// Adds offset to the PCR, PTS and DTS of one packet in place. All three must move together, since
// a decoder times PTS and DTS against the PCR.
void shift_packet_timestamps(std::span<std::uint8_t, kPacketSize> packet, std::int64_t offset) {
  std::uint8_t* ts = packet.data() + 4;
  if (ts[0] != 0x47) return;
  if ((ts[3] & 0x20) != 0) {
    const std::uint8_t af_len = ts[4];
    // A PCR needs seven bytes after the length byte: one of flags and six of clock.
    if (af_len > 6 && (ts[5] & 0x10) != 0) {
      std::uint64_t base = (std::uint64_t{ts[6]} << 25) | (std::uint64_t{ts[7]} << 17) |
                           (std::uint64_t{ts[8]} << 9) | (std::uint64_t{ts[9]} << 1) |
                           (std::uint64_t{ts[10]} >> 7);
      base = add_ts(base, offset);
      ts[6] = static_cast<std::uint8_t>(base >> 25);
      ts[7] = static_cast<std::uint8_t>(base >> 17);
      ts[8] = static_cast<std::uint8_t>(base >> 9);
      ts[9] = static_cast<std::uint8_t>(base >> 1);
      // The base's lowest bit shares this byte with reserved bits and the top of the PCR
      // extension. Those stay as they are, because the shift is in whole 90 kHz ticks.
      ts[10] = static_cast<std::uint8_t>((ts[10] & 0x7F) | ((base & 1) << 7));
    }
  }
  // Found through the read-only helper, rewritten in place.
  const std::uint8_t* header = pes_header(packet.data());
  if (header == nullptr) return;
  // Rebuilds a writable pointer from the distance to the const one.
  std::uint8_t* pes = packet.data() + (header - packet.data());
  const std::uint8_t flags = pes[7];
  if ((flags & 0x80) != 0) write_ts(pes + 9, add_ts(read_ts(pes + 9), offset));
  // Both top bits set means a DTS follows the PTS; the PTS alone has only 0x80.
  if (flags >= 0xC0) write_ts(pes + 14, add_ts(read_ts(pes + 14), offset));
}

// Takes the smallest PTS and not the first, as frames are stored in decode order and a later
// packet can be shown earlier. The span must begin on a packet boundary; a partial packet at its
// end is ignored.
std::optional<std::uint64_t> min_pts(std::span<const std::uint8_t> bytes) {
  std::optional<std::uint64_t> best;
  for (std::size_t at = 0; at + kPacketSize <= bytes.size(); at += kPacketSize) {
    const std::uint8_t* pes = pes_header(bytes.data() + at);
    if (pes == nullptr || (pes[7] & 0x80) == 0) continue;
    const std::uint64_t pts = read_ts(pes + 9);
    if (!best || pts < *best) best = pts;
  }
  return best;
}

// Keeps two running sums: b, the byte position in the film, and t, the item's start on the film's
// 90 kHz timeline. With items (in 1000, out 46000) and (in 500, ...), t starts at 2000 and the
// first offset is 0; then t is 92000 and the second offset is 92000 - 1000 = 91000, so that clip's
// PTS 1000 becomes 92000. A missing clip gives nullopt, a failing reader an error.
tl::expected<std::optional<Film>, IoError> assemble_film(const Reader& reader,
                                                         const TitlePlaylist& playlist) {
  const std::size_t n = std::min(playlist.clip_names.size(), playlist.clip_times.size());
  // 45 kHz times are 32-bit and there are at most 65535 items, so 90 kHz sums stay far inside
  // 64 bits.
  std::int64_t t = n == 0 ? 0 : 2 * std::int64_t{playlist.clip_times[0].first};
  std::uint64_t b = 0;
  Film film;
  for (std::size_t k = 0; k < n; ++k) {
    auto extents = reader.clip(playlist.clip_names[k]);
    if (!extents) return tl::unexpected(extents.error());
    if (!*extents) return std::nullopt;
    const auto [in, out] = playlist.clip_times[k];
    // Cannot wrap: this same check keeps film.extents at or below the limit.
    if ((*extents)->size() > kMaxFilmExtents - film.extents.size()) {
      return tl::unexpected(
          IoError::message(IoErrorKind::InvalidData, "the film has too many pieces"));
    }
    // Has to precede the loop below, which moves b on to the next clip's start.
    film.clips.push_back(FilmClip{b, t - 2 * std::int64_t{in}});
    for (const ClipExtent& e : **extents) {
      auto next = detail::add(b, e.len);
      if (!next) {
        return tl::unexpected(IoError::message(IoErrorKind::InvalidData, "the film is too long"));
      }
      b = *next;
      film.extents.push_back(e);
    }
    t += 2 * (std::int64_t{out} - std::int64_t{in});
  }
  // Covers both an empty playlist and one whose clips hold no bytes.
  if (b == 0) return std::nullopt;
  film.len = b;
  return std::optional(std::move(film));
}

namespace {

// Warns about play items that start later than their clip file: the film takes every clip
// whole, so the material before the in-time lands on top of the previous item's end.
void check_joins(const FileSystemView& view, const Film& film, const TitlePlaylist& playlist,
                 const std::filesystem::path& disc) {
  if (film.clips.size() < 2) return;
  // The lambda refers to view, so source must not outlive this call.
  auto open = std::make_shared<const OpenFn>(
      [&view](const std::filesystem::path& p) { return view.open_read(p); });
  FilmSource source(std::make_shared<const Film>(film), std::move(open));
  // A clip starts with the same bytes wherever it is played: read each one once.
  std::map<std::string_view, std::optional<std::uint64_t>> first_pts;
  std::vector<std::uint8_t> buf;
  std::size_t warned = 0;
  for (std::size_t k = 1; k < film.clips.size(); ++k) {
    // The keys are views into playlist.clip_names, which outlives the map. A clip that could not
    // be read keeps nullopt, so it is neither retried nor warned about.
    auto [known, fresh] = first_pts.try_emplace(playlist.clip_names[k]);
    if (fresh) {
      const std::uint64_t start = film.clips[k].start;
      const std::uint64_t end = k + 1 < film.clips.size() ? film.clips[k + 1].start : film.len;
      buf.resize(static_cast<std::size_t>(std::min(end - start, kJoinScanBytes)));
      // A read failure is left to serving to report.
      if (source.read_unshifted(start, buf)) known->second = min_pts(buf);
    }
    const std::optional<std::uint64_t> first = known->second;
    if (!first) continue;
    const std::uint64_t in = (2 * std::uint64_t{playlist.clip_times[k].first}) & kTimestampMask;
    // With an in-time of 900000 and a first PTS of 720000, early is 180000, or 2 seconds. A first
    // PTS after the in-time wraps to a value near 2^33, which the 2^32 bound below rejects.
    const std::uint64_t early = (in - *first) & kTimestampMask;
    if (early > kJoinTolerance && early < (std::uint64_t{1} << 32)) {
      // Counting goes on past the limit: 11 overlaps give 8 single lines and "3 more".
      if (warned++ >= kMaxJoinWarnings) continue;
      KEEL_WARN(
          "Blu-ray {}: play item {} (clip {}) starts {:.3f} s into its clip file; the film's "
          "timestamps overlap at that join",
          disc.string(), k + 1, playlist.clip_names[k], static_cast<double>(early) / 90000.0);
    }
  }
  if (warned > kMaxJoinWarnings) {
    KEEL_WARN("Blu-ray {}: {} more play items overlap at their joins", disc.string(),
                 warned - kMaxJoinWarnings);
  }
}

}  // namespace

// nullopt means that there is no film to offer, while errors are kept for failures. The join check
// only logs and cannot change the result.
tl::expected<std::optional<Film>, IoError> film(const FileSystemView& view,
                                                const std::filesystem::path& path) {
  auto disc = detail::open_disc(view, path);
  if (!disc) return tl::unexpected(disc.error());
  if (!*disc) return std::nullopt;
  auto title = inspect(*(*disc)->reader);
  if (!title) return tl::unexpected(title.error());
  if (!title->playlist) return std::nullopt;
  auto f = assemble_film(*(*disc)->reader, *title->playlist);
  if (!f) return tl::unexpected(f.error());
  if (*f) check_joins(view, **f, *title->playlist, path);
  return f;
}

FilmSource::FilmSource(std::shared_ptr<const Film> film, std::shared_ptr<const OpenFn> open)
    : film_(std::move(film)), open_(std::move(open)) {
  // Film offset of each extent, in ascending order, as the binary search in read_unshifted
  // requires.
  extent_starts_.reserve(film_->extents.size());
  std::uint64_t at = 0;
  for (const ClipExtent& e : film_->extents) {
    extent_starts_.push_back(at);
    // A sum past 2^64 cannot be addressed; the extents after it are never reached.
    at = detail::add(at, e.len).value_or(~std::uint64_t{0});
  }
  // If no clip needs a shift, read_exact_at can skip the packet work.
  shifted_ = std::any_of(film_->clips.begin(), film_->clips.end(),
                         [](const FilmClip& c) { return c.pts_offset != 0; });
}

tl::expected<std::shared_ptr<const RangeSource>, IoError> FilmSource::source_for(
    const std::filesystem::path& path) const {
  // Held during the open as well, so two threads cannot both open the same file. A failed open is
  // not stored, and the next read tries again.
  std::lock_guard lock(mutex_);
  auto it = open_files_.find(path);
  if (it != open_files_.end()) return it->second;
  auto opened = (*open_)(path);
  if (!opened) return tl::unexpected(opened.error());
  std::shared_ptr<const RangeSource> shared(std::move(*opened));
  open_files_.emplace(path, shared);
  return shared;
}

// Copies film bytes as they are on disc, from as many extents as the range touches. On an error,
// buf may already be partly filled.
tl::expected<void, IoError> FilmSource::read_unshifted(std::uint64_t offset,
                                                       std::span<std::uint8_t> buf) const {
  if (!detail::add(offset, buf.size())) return eof();
  std::size_t done = 0;
  auto it = std::upper_bound(extent_starts_.begin(), extent_starts_.end(), offset);
  // Steps back to the last extent that starts at or before offset. With lengths 100, 0 and 50 the
  // starts are 0, 100 and 100, and offset 100 lands on the third, past the empty one.
  std::size_t i =
      it == extent_starts_.begin() ? 0 : static_cast<std::size_t>(it - extent_starts_.begin()) - 1;
  for (; i < film_->extents.size() && done < buf.size(); ++i) {
    const ClipExtent& e = film_->extents[i];
    const std::uint64_t start = extent_starts_[i];
    const std::uint64_t at = offset + done;
    if (at < start || at - start >= e.len) continue;
    const std::uint64_t within = at - start;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - done, e.len - within));
    auto src = source_for(e.path);
    if (!src) return tl::unexpected(src.error());
    auto file_at = detail::add(e.offset, within);
    if (!file_at) return eof();
    auto r = (*src)->read_exact_at(*file_at, buf.subspan(done, take));
    if (!r) return r;
    done += take;
  }
  if (done < buf.size()) return eof();
  return {};
}

// Timestamps can only be patched in whole packets, so each clip's share of the range is widened to
// packet bounds, read into scratch, shifted, and then trimmed into buf.
tl::expected<void, IoError> FilmSource::read_exact_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) const {
  auto end = detail::add(offset, buf.size());
  if (!end) return eof();
  if (!shifted_) return read_unshifted(offset, buf);

  const std::uint64_t len = film_->len;
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = 0; i < film_->clips.size(); ++i) {
    const FilmClip& clip = film_->clips[i];
    const std::uint64_t h = clip.start;
    const std::uint64_t g = i + 1 < film_->clips.size() ? film_->clips[i + 1].start : len;
    const std::uint64_t lo = std::max(offset, h);
    const std::uint64_t hi = std::min(g, *end);
    if (lo >= hi) continue;
    // Packets are counted from the clip's start, not the film's, since a clip's length need not be
    // a multiple of the packet size. A read that begins inside the clip's third packet gets m = h
    // + 2 * kPacketSize.
    const std::uint64_t m = h + (lo - h) / kPacketSize * kPacketSize;
    const std::uint64_t packets_to_hi = (hi - h + kPacketSize - 1) / kPacketSize;
    // Rounds up to a packet end but stops at the clip's end, so the next clip's bytes never get
    // this clip's offset.
    const std::uint64_t to = std::min(g, h + packets_to_hi * kPacketSize);
    scratch.resize(static_cast<std::size_t>(to - m));
    auto r = read_unshifted(m, scratch);
    if (!r) return r;
    if (clip.pts_offset != 0) {
      // A partial packet at the clip's end is passed on unshifted.
      for (std::size_t p = 0; p + kPacketSize <= scratch.size(); p += kPacketSize) {
        shift_packet_timestamps(
            std::span<std::uint8_t, kPacketSize>(scratch.data() + p, kPacketSize), clip.pts_offset);
      }
    }
    std::memcpy(buf.data() + (lo - offset), scratch.data() + (lo - m),
                static_cast<std::size_t>(hi - lo));
  }
  // Checked last, so the part of the range inside the film has been copied before the error is
  // returned.
  if (*end > len) return eof();
  return {};
}

}  // namespace keel::core::disc
