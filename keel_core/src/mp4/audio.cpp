#include "keel/core/mp4/audio.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "keel/core/mp4/audio_reader.hpp"
#include "keel/core/mp4/patch_plan.hpp"
#include "mp4/bytes.hpp"

namespace keel::core::mp4 {
namespace {

using detail::be16;
using detail::be32;
using detail::be64;
using detail::checked_add;
using detail::checked_mul;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

template <class T>
using Result = tl::expected<T, AudioError>;

constexpr std::string_view kErrcTexts[] = {
    "the file has no audio track",
    "fragmented MP4 is not supported",
    "the file has no usable moov box",
    "malformed MP4: ",
    "the audio track is too large for 32-bit chunk offsets",
    "i/o error",
};

constexpr std::string_view kDetailTexts[] = {
    "a top-level box overruns the file",
    "a largesize header is cut short",
    "a box overruns its parent",
    "table cut short",
    "moov",
    "trak",
    "no mvhd",
    "no mdia",
    "no minf",
    "no stbl",
    "no chunk offset table",
    "chunk offset table cut short",
    "no stsc",
    "stsc cut short",
    "stsc does not cover every chunk",
    "no sample size table",
    "stsz cut short",
    "stz2 cut short",
    "stz2 field size",
    "stz2",
    "more samples in chunks than sizes",
    "the chunks and the sample sizes disagree",
    "a chunk lies outside the file",
    "the sample tables are too large",
};

constexpr std::uint64_t kMaxTopLevelBoxes = 100'000;
// Chunks plus summed sample sizes per sound track: 12 hours of 48 kHz AAC stored one sample per
// chunk. Each table alone is bounded by the moov, but the chunk loop walks both, and a large
// moov holds tens of millions of entries.
constexpr std::uint64_t kMaxTableEntries = std::uint64_t{1} << 22;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

constexpr std::array<std::uint8_t, 28> kAudioFtyp = {
    0x00, 0x00, 0x00, 0x1C, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0x00, 0x00,
    0x02, 0x00, 'M',  '4',  'A', ' ', 'm', 'p', '4', '2', 'i', 's', 'o',  'm'};

tl::unexpected<AudioError> fail(AudioError e) { return tl::unexpected(std::move(e)); }

/// A box inside an in-memory buffer; start <= payload <= end <= the listed range's end.
struct BoxSpan {
  std::uint64_t start = 0;
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
  FourCC type{};

  std::uint64_t payload_len() const { return end - payload; }
};

Result<std::vector<BoxSpan>> list_boxes(View buf, std::uint64_t start, std::uint64_t end) {
  std::vector<BoxSpan> out;
  std::uint64_t pos = start;
  while (end > pos && end - pos >= 8) {
    if (pos + 8 > buf.size()) return fail(MalformedDetail::TableCutShort);
    const std::uint32_t size32 = be32(&buf[pos]);
    std::uint64_t size = 0;
    std::uint64_t header = 8;
    if (size32 == 0) {
      size = end - pos;
    } else if (size32 == 1) {
      if (buf.size() - pos < 16) return fail(MalformedDetail::TableCutShort);
      size = be64(&buf[pos + 8]);
      header = 16;
      if (size < 16) return fail(MalformedDetail::BoxOverrunsParent);
    } else {
      size = size32;
      if (size < 8) return fail(MalformedDetail::BoxOverrunsParent);
    }
    if (size > end - pos) return fail(MalformedDetail::BoxOverrunsParent);
    BoxSpan box{pos, pos + header, pos + size, {}};
    std::copy_n(&buf[pos + 4], 4, box.type.begin());
    out.push_back(box);
    pos += size;
  }
  return out;
}

std::optional<BoxSpan> find_child(const std::vector<BoxSpan>& boxes, const FourCC& type) {
  for (const BoxSpan& b : boxes) {
    if (b.type == type) return b;
  }
  return std::nullopt;
}

Result<Bytes> make_box(const FourCC& type, View payload) {
  const std::uint64_t size = std::uint64_t{payload.size()} + 8;
  if (size >= k4GiB) return fail(MalformedDetail::Moov);
  Bytes out(8);
  detail::put_be32(out.data(), static_cast<std::uint32_t>(size));
  std::copy(type.begin(), type.end(), out.begin() + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

View bytes_of(View buf, const BoxSpan& b) { return buf.subspan(b.start, b.end - b.start); }

/// The stsz box as a stz2 with 16-bit fields, or none when it must stay as it is.
Result<std::optional<Bytes>> stsz_as_stz2(View buf, const BoxSpan& stsz) {
  if (stsz.payload_len() < 12) return fail(MalformedDetail::TableCutShort);
  const std::uint8_t* p = &buf[stsz.payload];
  if (be32(p + 4) != 0) return std::optional<Bytes>{};
  const std::uint64_t count = be32(p + 8);
  if (count * 4 > stsz.payload_len() - 12) return std::optional<Bytes>{};
  if (count > kMaxTableEntries) return fail(MalformedDetail::TablesTooLarge);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (be32(p + 12 + 4 * i) >= 65'536) return std::optional<Bytes>{};
  }
  Bytes payload(12 + 2 * count);
  detail::put_be32(&payload[0], 0);
  detail::put_be32(&payload[4], 16);
  detail::put_be32(&payload[8], static_cast<std::uint32_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    detail::put_be16(&payload[12 + 2 * i], static_cast<std::uint16_t>(be32(p + 12 + 4 * i)));
  }
  auto box = make_box(fourcc("stz2"), payload);
  if (!box) return fail(box.error());
  return std::optional<Bytes>(std::move(*box));
}

constexpr std::array<FourCC, 3> kSizePath = {fourcc("mdia"), fourcc("minf"), fourcc("stbl")};

/// `box` rebuilt with the stsz boxes on the path mdia/minf/stbl compacted, or none when
/// nothing in it changed (the caller then copies it byte for byte).
Result<std::optional<Bytes>> rewrite_along_path(View buf, const BoxSpan& box, std::size_t depth) {
  auto children = list_boxes(buf, box.payload, box.end);
  if (!children) return fail(children.error());
  std::vector<std::optional<Bytes>> rewritten;
  rewritten.reserve(children->size());
  bool changed = false;
  for (const BoxSpan& child : *children) {
    Result<std::optional<Bytes>> r = std::optional<Bytes>{};
    if (depth < kSizePath.size() && child.type == kSizePath[depth]) {
      r = rewrite_along_path(buf, child, depth + 1);
    } else if (depth == kSizePath.size() && child.type == fourcc("stsz")) {
      r = stsz_as_stz2(buf, child);
    }
    if (!r) return fail(r.error());
    changed = changed || r->has_value();
    rewritten.push_back(std::move(*r));
  }
  if (!changed) return std::optional<Bytes>{};
  Bytes payload;
  for (std::size_t i = 0; i < children->size(); ++i) {
    const View part = rewritten[i] ? View(*rewritten[i]) : bytes_of(buf, (*children)[i]);
    payload.insert(payload.end(), part.begin(), part.end());
  }
  auto out = make_box(box.type, payload);
  if (!out) return fail(out.error());
  return std::optional<Bytes>(std::move(*out));
}

Result<Bytes> compact_sample_sizes(Bytes trak) {
  auto top = list_boxes(trak, 0, trak.size());
  if (!top) return fail(top.error());
  if (top->empty()) return fail(MalformedDetail::Trak);
  auto r = rewrite_along_path(trak, top->front(), 0);
  if (!r) return fail(r.error());
  return *r ? std::move(**r) : std::move(trak);
}

/// A sample-size table: a constant size, or entries of 4, 8, 16 or 32 bits, all checked to
/// lie inside their box.
struct SampleSizes {
  std::uint32_t constant = 0;
  std::uint64_t count = 0;
  unsigned field_bits = 32;
  const std::uint8_t* entries = nullptr;

  std::uint64_t at(std::uint64_t i) const {
    switch (field_bits) {
      case 4: {
        const std::uint8_t b = entries[i / 2];
        return i % 2 == 0 ? b >> 4 : b & 0x0f;
      }
      case 8:
        return entries[i];
      case 16:
        return be16(entries + 2 * i);
      default:
        return be32(entries + 4 * i);
    }
  }
};

struct SampleTables {
  std::vector<std::uint64_t> chunk_sizes;
  std::uint64_t sample_count = 0;
  std::uint64_t total = 0;
  std::uint64_t offsets_pos = 0;  ///< first entry of the chunk-offset table in the trak
  unsigned offsets_width = 4;
};

Result<SampleSizes> read_sample_sizes(View buf, const std::vector<BoxSpan>& stbl) {
  SampleSizes s;
  if (auto stsz = find_child(stbl, fourcc("stsz"))) {
    if (stsz->payload_len() < 12) return fail(MalformedDetail::TableCutShort);
    const std::uint8_t* p = &buf[stsz->payload];
    s.constant = be32(p + 4);
    s.count = be32(p + 8);
    s.entries = p + 12;
    if (s.constant == 0 && s.count * 4 > stsz->payload_len() - 12) {
      return fail(MalformedDetail::StszCutShort);
    }
    return s;
  }
  auto stz2 = find_child(stbl, fourcc("stz2"));
  if (!stz2) return fail(MalformedDetail::NoSampleSizeTable);
  if (stz2->payload_len() < 8) return fail(MalformedDetail::Stz2CutShort);
  const std::uint8_t* p = &buf[stz2->payload];
  s.field_bits = p[7];
  if (s.field_bits != 4 && s.field_bits != 8 && s.field_bits != 16) {
    return fail(MalformedDetail::Stz2FieldSize);
  }
  if (stz2->payload_len() < 12) return fail(MalformedDetail::TableCutShort);
  s.count = be32(p + 8);
  s.entries = p + 12;
  if ((s.count * s.field_bits + 7) / 8 > stz2->payload_len() - 12) {
    return fail(MalformedDetail::Stz2CutShort);
  }
  return s;
}

Result<SampleTables> read_sample_tables(View trak, std::uint64_t file_len) {
  auto top = list_boxes(trak, 0, trak.size());
  if (!top) return fail(top.error());
  if (top->empty()) return fail(MalformedDetail::Trak);
  auto level = [&](const BoxSpan& parent, const FourCC& type,
                   MalformedDetail missing) -> Result<BoxSpan> {
    auto children = list_boxes(trak, parent.payload, parent.end);
    if (!children) return fail(children.error());
    auto child = find_child(*children, type);
    if (!child) return fail(missing);
    return *child;
  };
  auto mdia = level(top->front(), fourcc("mdia"), MalformedDetail::NoMdia);
  if (!mdia) return fail(mdia.error());
  auto minf = level(*mdia, fourcc("minf"), MalformedDetail::NoMinf);
  if (!minf) return fail(minf.error());
  auto stbl = level(*minf, fourcc("stbl"), MalformedDetail::NoStbl);
  if (!stbl) return fail(stbl.error());
  auto tables = list_boxes(trak, stbl->payload, stbl->end);
  if (!tables) return fail(tables.error());

  SampleTables out;
  auto offsets = find_child(*tables, fourcc("stco"));
  if (!offsets) {
    offsets = find_child(*tables, fourcc("co64"));
    out.offsets_width = 8;
  }
  if (!offsets) return fail(MalformedDetail::NoChunkOffsetTable);
  if (offsets->payload_len() < 8) return fail(MalformedDetail::TableCutShort);
  const std::uint64_t chunk_count = be32(&trak[offsets->payload + 4]);
  if (chunk_count * out.offsets_width > offsets->payload_len() - 8) {
    return fail(MalformedDetail::ChunkOffsetTableCutShort);
  }
  out.offsets_pos = offsets->payload + 8;

  auto sizes = read_sample_sizes(trak, *tables);
  if (!sizes) return fail(sizes.error());
  out.sample_count = sizes->count;

  auto stsc = find_child(*tables, fourcc("stsc"));
  if (!stsc) return fail(MalformedDetail::NoStsc);
  if (stsc->payload_len() < 8) return fail(MalformedDetail::TableCutShort);
  const std::uint64_t stsc_count = be32(&trak[stsc->payload + 4]);
  if (stsc_count * 12 > stsc->payload_len() - 8) return fail(MalformedDetail::StscCutShort);
  const std::uint8_t* stsc_entries = &trak[stsc->payload + 8];
  auto first_chunk = [&](std::uint64_t i) { return be32(stsc_entries + 12 * i); };
  auto samples_per_chunk = [&](std::uint64_t i) { return be32(stsc_entries + 12 * i + 4); };

  // The tables bound every loop below: chunks by the offset table, samples by the size table
  // (a constant size is multiplied, never summed sample by sample); together by the budget.
  const std::uint64_t summed = sizes->constant == 0 ? sizes->count : 0;
  if (chunk_count + summed > kMaxTableEntries) return fail(MalformedDetail::TablesTooLarge);
  out.chunk_sizes.reserve(chunk_count);
  std::uint64_t entry = 0;
  std::uint64_t consumed = 0;
  for (std::uint64_t c = 1; c <= chunk_count; ++c) {
    while (entry + 1 < stsc_count && first_chunk(entry + 1) <= c) ++entry;
    if (stsc_count == 0 || first_chunk(entry) > c) return fail(MalformedDetail::StscGap);
    const std::uint64_t n = samples_per_chunk(entry);
    if (n > sizes->count - consumed) return fail(MalformedDetail::MoreSamplesThanSizes);
    std::uint64_t size = 0;
    if (sizes->constant != 0) {
      size = *checked_mul(n, sizes->constant);  // both below 2^32
    } else {
      for (std::uint64_t i = consumed; i < consumed + n; ++i) size += sizes->at(i);
    }
    consumed += n;
    // Chunks are copied from the file: once they add up to more than the file holds, the
    // tables are lying and there is no point in going on.
    const auto total = checked_add(out.total, size);
    if (!total || *total > file_len) return fail(MalformedDetail::ChunkOutsideFile);
    out.total = *total;
    out.chunk_sizes.push_back(size);
  }
  if (consumed != sizes->count) return fail(MalformedDetail::ChunksSizesDisagree);
  return out;
}

struct Located {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

Result<Located> find_top_level_moov(const RangeSource& source, std::uint64_t len) {
  if (len < 8) return fail(AudioErrc::NoMoov);
  std::uint64_t pos = 0;
  for (std::uint64_t index = 1;; ++index) {
    std::array<std::uint8_t, 16> head{};
    const std::uint64_t n = std::min<std::uint64_t>(16, len - pos);
    if (auto r = source.read_exact_at(pos, std::span(head).first(n)); !r) return fail(r.error());
    const std::uint32_t size32 = be32(head.data());
    std::uint64_t size = size32;
    if (size32 == 0) {
      size = len - pos;
    } else if (size32 == 1) {
      if (n < 16) return fail(MalformedDetail::LargesizeCutShort);
      size = be64(head.data() + 8);
    }
    if (size < 8 || size > len - pos) return fail(MalformedDetail::TopLevelOverrun);
    const FourCC type{head[4], head[5], head[6], head[7]};
    if (type == fourcc("moof")) return fail(AudioErrc::Fragmented);
    if (type == fourcc("moov")) return Located{pos, size};
    if (index >= kMaxTopLevelBoxes) return fail(AudioErrc::NoMoov);
    pos += size;
    if (len - pos < 8) return fail(AudioErrc::NoMoov);
  }
}

}  // namespace

std::string_view to_text(AudioErrc errc) noexcept {
  const auto i = static_cast<std::size_t>(errc);
  return i < std::size(kErrcTexts) ? kErrcTexts[i] : "?";
}

std::string_view to_text(MalformedDetail detail) noexcept {
  const auto i = static_cast<std::size_t>(detail);
  return i < std::size(kDetailTexts) ? kDetailTexts[i] : "?";
}

std::string AudioError::text() const {
  if (io_) return io_->text();
  std::string out(to_text(errc_));
  if (detail_) out += to_text(*detail_);
  return out;
}

IoError AudioError::to_io_error() const {
  if (io_) return *io_;
  return IoError::with_payload(IoErrorKind::InvalidData, *this);
}

namespace audio {

tl::expected<AudioLayout, AudioError> audio_layout(const RangeSource& source,
                                                   std::uint64_t max_moov_bytes) {
  const std::uint64_t len = source.len();
  auto located = find_top_level_moov(source, len);
  if (!located) return fail(located.error());
  if (located->size > max_moov_bytes) return fail(AudioErrc::NoMoov);
  Bytes moov(static_cast<std::size_t>(located->size));
  if (auto r = source.read_exact_at(located->pos, moov); !r) return fail(r.error());

  auto top = list_boxes(moov, 0, moov.size());
  if (!top) return fail(top.error());
  if (top->empty()) return fail(MalformedDetail::Moov);
  if (top->front().type != fourcc("moov")) return fail(AudioErrc::NoMoov);
  auto children = list_boxes(moov, top->front().payload, top->front().end);
  if (!children) return fail(children.error());
  if (find_child(*children, fourcc("mvex"))) return fail(AudioErrc::Fragmented);
  const auto mvhd = find_child(*children, fourcc("mvhd"));
  if (!mvhd) return fail(MalformedDetail::NoMvhd);

  std::optional<BoxSpan> sound;
  std::vector<BoxSpan> sound_children;
  for (const BoxSpan& trak : *children) {
    if (trak.type != fourcc("trak")) continue;
    auto trak_children = list_boxes(moov, trak.payload, trak.end);
    if (!trak_children) return fail(trak_children.error());
    const auto mdia = find_child(*trak_children, fourcc("mdia"));
    if (!mdia) continue;
    auto mdia_children = list_boxes(moov, mdia->payload, mdia->end);
    if (!mdia_children) return fail(mdia_children.error());
    const auto hdlr = find_child(*mdia_children, fourcc("hdlr"));
    // The handler type must lie inside the hdlr box itself, not just somewhere in moov.
    if (!hdlr || hdlr->payload_len() < 12) continue;
    const std::uint8_t* handler = moov.data() + hdlr->payload + 8;
    if (!std::equal(handler, handler + 4, "soun")) continue;
    sound = trak;
    sound_children = std::move(*trak_children);
    break;
  }
  if (!sound) return fail(AudioErrc::NoAudioTrack);

  Bytes trak_payload;
  for (const BoxSpan& child : sound_children) {
    if (child.type == fourcc("tref")) continue;
    const View part = bytes_of(moov, child);
    trak_payload.insert(trak_payload.end(), part.begin(), part.end());
  }
  auto new_trak = make_box(fourcc("trak"), trak_payload);
  if (!new_trak) return fail(new_trak.error());
  auto trak = compact_sample_sizes(std::move(*new_trak));
  if (!trak) return fail(trak.error());

  auto tables = read_sample_tables(*trak, len);
  if (!tables) return fail(tables.error());
  if (tables->sample_count == 0) return fail(AudioErrc::NoAudioTrack);

  const std::uint64_t total = tables->total;  // at most len, so no sum below overflows
  const std::uint64_t moov_size = 8 + (mvhd->end - mvhd->start) + trak->size();
  if (moov_size >= k4GiB) return fail(MalformedDetail::Moov);
  const std::uint64_t mdat_header = total + 8 < k4GiB ? 8 : 16;
  const std::uint64_t data_start = kAudioFtyp.size() + moov_size + mdat_header;
  if (tables->offsets_width == 4 && data_start + total >= k4GiB) {
    return fail(AudioErrc::TooLarge);
  }

  AudioLayout layout;
  std::uint64_t out = data_start;
  for (std::size_t i = 0; i < tables->chunk_sizes.size(); ++i) {
    const std::uint64_t size = tables->chunk_sizes[i];
    std::uint8_t* entry = trak->data() + tables->offsets_pos + i * tables->offsets_width;
    const std::uint64_t src = tables->offsets_width == 4 ? be32(entry) : be64(entry);
    const auto end = checked_add(src, size);
    if (!end || *end > len) return fail(MalformedDetail::ChunkOutsideFile);
    if (tables->offsets_width == 4) {
      detail::put_be32(entry, static_cast<std::uint32_t>(out));
    } else {
      detail::put_be64(entry, out);
    }
    if (!layout.runs.empty() && layout.runs.back().src + layout.runs.back().len == src) {
      layout.runs.back().len += size;
    } else if (size != 0) {
      layout.runs.push_back(AudioRun{src, out, size});
    }
    out += size;
  }

  Bytes& h = layout.header;
  h.reserve(data_start);
  h.insert(h.end(), kAudioFtyp.begin(), kAudioFtyp.end());
  std::array<std::uint8_t, 8> moov_head{0, 0, 0, 0, 'm', 'o', 'o', 'v'};
  detail::put_be32(moov_head.data(), static_cast<std::uint32_t>(moov_size));
  h.insert(h.end(), moov_head.begin(), moov_head.end());
  const View mvhd_bytes = bytes_of(moov, *mvhd);
  h.insert(h.end(), mvhd_bytes.begin(), mvhd_bytes.end());
  h.insert(h.end(), trak->begin(), trak->end());
  if (mdat_header == 8) {
    std::array<std::uint8_t, 8> m{0, 0, 0, 0, 'm', 'd', 'a', 't'};
    detail::put_be32(m.data(), static_cast<std::uint32_t>(total + 8));
    h.insert(h.end(), m.begin(), m.end());
  } else {
    std::array<std::uint8_t, 16> m{0, 0, 0, 1, 'm', 'd', 'a', 't'};
    detail::put_be64(m.data() + 8, total + 16);
    h.insert(h.end(), m.begin(), m.end());
  }
  layout.file_len = len;
  layout.sample_count = tables->sample_count;
  layout.chunk_count = tables->chunk_sizes.size();
  return layout;
}

namespace {

std::optional<std::string> tagged(std::string_view base, std::string_view word) {
  if (base.size() < 3 || base.front() != '"' || base.back() != '"') return std::nullopt;
  const std::string_view inner = base.substr(1, base.size() - 2);
  if (inner.find('"') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(inner.size() + word.size() + 3);
  out += '"';
  out += inner;
  out += '-';
  out += word;
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> audio_etag(std::string_view base) { return tagged(base, "audio-v1"); }

std::optional<std::string> audio_transcoded_etag(std::string_view base) {
  return tagged(base, "audio-tc-v1");
}

}  // namespace audio

tl::expected<void, IoError> AudioReader::read_exact_at(std::uint64_t offset,
                                                       std::span<std::uint8_t> buf) const {
  const AudioLayout& l = *layout_;
  const auto end = checked_add(offset, buf.size());
  if (!end || *end > l.len()) {
    return tl::unexpected(
        IoError::message(IoErrorKind::UnexpectedEof, "read past the audio rendition"));
  }
  if (source_->len() != l.file_len) {
    return tl::unexpected(
        IoError::message(IoErrorKind::InvalidData, "the file changed under its audio rendition"));
  }
  std::size_t done = 0;
  if (offset < l.header.size()) {
    done = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), l.header.size() - offset));
    std::copy_n(l.header.begin() + static_cast<std::ptrdiff_t>(offset), done, buf.begin());
  }
  auto it =
      std::upper_bound(l.runs.begin(), l.runs.end(), offset + done,
                       [](std::uint64_t pos, const AudioRun& r) { return pos < r.dst + r.len; });
  while (done < buf.size()) {
    const std::uint64_t pos = offset + done;
    if (it == l.runs.end() || it->dst > pos) {
      return tl::unexpected(
          IoError::message(IoErrorKind::UnexpectedEof, "audio rendition runs end early"));
    }
    const std::uint64_t within = pos - it->dst;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(it->len - within, buf.size() - done));
    if (auto r = source_->read_exact_at(it->src + within, buf.subspan(done, take)); !r) return r;
    done += take;
    ++it;
  }
  return {};
}

}  // namespace keel::core::mp4
