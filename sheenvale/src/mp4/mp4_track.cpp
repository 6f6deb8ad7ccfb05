/*
 * Finds the video track of an MP4 through byte-range reads and joins its tables into one list of
 * samples with offset, size, time and sync flag. Mp4Track::open walks the top-level boxes until it
 * meets moov, gets that box whole and hands it to parse, which picks a video track and resolves
 * its edit list. parse_sample_table then combines the tables by sample index. Inside moov,
 * positions are offsets into its bytes, and ranges are half-open and start at a box's body.
 * Damaged input ends in an EnhanceError or a shorter list, since field reads past the buffer give
 * 0.
 */
#include "sheenvale/mp4/mp4_track.hpp"

#include <algorithm>
#include <numeric>

#include "keel/core/num.hpp"
#include "sheenvale/http/http_client.hpp"

namespace sheenvale {
namespace {

// The first read covers this much, so a movie header near the front of the file needs no second
// request.
constexpr std::uint64_t kHeadBytes = 524288;
// A file of millions of tiny top-level boxes must not cost millions of requests.
constexpr int kMaxTopLevelBoxes = 4096;

// Sizes and offsets come from the file and can be near 2^64. A wrapped sum must show up as
// nullopt, or a huge length could pass a bounds check.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

bool fits(std::string_view d, std::uint64_t at, std::uint64_t len) {
  auto end = add(at, len);
  return end && *end <= d.size();
}

// Reads past the end give 0, also in the wider readers built on this one, so callers can't tell a
// missing field from a stored 0.
std::uint8_t u8(std::string_view d, std::uint64_t at) {
  return fits(d, at, 1) ? static_cast<std::uint8_t>(d[at]) : 0;
}
std::uint16_t be16(std::string_view d, std::uint64_t at) {
  if (!fits(d, at, 2)) return 0;
  return static_cast<std::uint16_t>((u8(d, at) << 8) | u8(d, at + 1));
}
// The two halves are checked separately: with three bytes left, the upper half is real and the
// lower one reads as 0.
std::uint32_t be32(std::string_view d, std::uint64_t at) {
  return (static_cast<std::uint32_t>(be16(d, at)) << 16) | be16(d, at + 2);
}
std::uint64_t be64(std::string_view d, std::uint64_t at) {
  return (static_cast<std::uint64_t>(be32(d, at)) << 32) | be32(d, at + 4);
}
// The type is compared with known names and can end up in a message, so anything outside printable
// ASCII becomes a placeholder that matches none of the types searched for here.
std::string fourcc(std::string_view d, std::uint64_t at) {
  if (!fits(d, at, 4)) return "????";
  std::string s(d.substr(at, 4));
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20) {
      return "????";
    }
  }
  return s;
}

using Range = std::pair<std::uint64_t, std::uint64_t>;

// How many fixed-size entries of a table really lie inside its box.
std::uint64_t entries_that_fit(std::uint64_t count, std::uint64_t first, std::uint64_t end,
                               std::uint64_t size) {
  // The count is the file's claim, and reserve calls and loops depend on it. With a count of
  // 1000000, 40 bytes left and 12-byte entries, the result is min(1000000, 3) = 3.
  if (first >= end) return 0;
  return std::min(count, (end - first) / size);
}

EnhanceError part_error(std::string_view file_name, std::string_view what) {
  return EnhanceError("This part (" + std::string(file_name) + ") " + std::string(what));
}

// The picture format of the first sample description, and its colour.
tl::expected<void, EnhanceError> read_sample_description(Mp4Track& track, std::string_view m,
                                                         Range stbl, std::string_view file_name) {
  auto stsd = child(m, {"stsd"}, stbl.first, stbl.second);
  std::vector<BoxEntry> entries;
  // The body of stsd opens with 4 bytes of version and flags and a 4-byte entry count; the entries
  // after them have box form, so boxes() can list them.
  if (stsd) entries = boxes(m, stsd->first + 8, stsd->second);
  if (entries.empty()) return tl::unexpected(part_error(file_name, "has no sample description."));
  const BoxEntry& entry = entries.front();
  VideoFormat format;
  if (entry.type == "avc1" || entry.type == "avc3") {
    format.codec = "avc1";
    format.config_name = "avcC";
  } else if (entry.type == "hvc1" || entry.type == "hev1") {
    format.codec = "hvc1";
    format.config_name = "hvcC";
  } else {
    return tl::unexpected(EnhanceError("This part's picture is " + entry.type +
                                       ", which the Mac's enhancer does not decode (H.264 and "
                                       "HEVC only)."));
  }
  // These are offsets into the fixed part of a visual sample entry, which is 78 bytes long; its
  // child boxes follow.
  format.width = be16(m, entry.start + 24);
  format.height = be16(m, entry.start + 26);
  bool have_config = false;
  for (const BoxEntry& b : boxes(m, entry.start + 78, entry.end)) {
    // The first configuration box wins, while a later nclx colr replaces an earlier one. The colr
    // length test covers a 4-byte type and three 16-bit codes, 10 bytes in all.
    if (b.type == format.config_name && !have_config) {
      format.config = std::string(m.substr(b.start, b.end - b.start));
      have_config = true;
    } else if (b.type == "colr" && fourcc(m, b.start) == "nclx" && b.end >= b.start + 10) {
      track.color =
          SourceColor::nclx(be16(m, b.start + 4), be16(m, b.start + 6), be16(m, b.start + 8));
    }
  }
  if (!have_config) {
    return tl::unexpected(EnhanceError("This part's picture has no " + format.config_name + "."));
  }
  // Copied after the loop because colr may come before or after the configuration box. Without an
  // nclx box the track keeps the colour it came in with.
  format.color = track.color;
  track.format = format;
  return {};
}

// The tables every sample needs, and the sample count and fixed size they agree on.
struct SampleTables {
  Range stsz;
  Range stsc;
  Range stts;
  std::uint32_t count = 0;
  // Nonzero when all samples share this size; 0 means that stsz holds one 32-bit size per sample.
  std::uint32_t fixed = 0;
};

tl::expected<SampleTables, EnhanceError> sample_tables(std::string_view m, Range stbl,
                                                       std::string_view file_name,
                                                       std::optional<std::uint64_t> file_length) {
  auto stsz = child(m, {"stsz"}, stbl.first, stbl.second);
  auto stsc = child(m, {"stsc"}, stbl.first, stbl.second);
  auto stts = child(m, {"stts"}, stbl.first, stbl.second);
  if (!stsz || !stsc || !stts) {
    return tl::unexpected(part_error(
        file_name, "has no sample tables (a fragmented MP4 is not read by the Mac's enhancer)."));
  }
  std::uint32_t count = be32(m, stsz->first + 8);
  if (count == 0) {
    return tl::unexpected(
        part_error(file_name, "has no samples in its movie header (fragmented MP4)."));
  }
  // Bounds the per-sample vectors, which are allocated from this count before their own tables are
  // read.
  if (count > kMaxSamples) {
    return tl::unexpected(part_error(file_name, "has more pictures than the enhancer reads."));
  }
  std::uint32_t fixed = be32(m, stsz->first + 4);
  // Sizes have to be complete: they are added up to place the samples of a chunk, and a missing
  // one would read as 0 and misplace those after it.
  if (fixed == 0 && entries_that_fit(count, stsz->first + 12, stsz->second, 4) < count) {
    return tl::unexpected(part_error(file_name, "has a damaged sample size table."));
  }
  // A table of one fixed size is not backed by its own bytes; the pictures must fit the file.
  if (fixed != 0 && file_length && std::uint64_t{count} * fixed > *file_length) {
    return tl::unexpected(part_error(file_name, "has a damaged sample size table."));
  }
  return SampleTables{*stsz, *stsc, *stts, count, fixed};
}

std::vector<std::uint64_t> chunk_offsets(std::string_view m, Range stbl) {
  std::vector<std::uint64_t> out;
  // stco holds 32-bit offsets and co64 64-bit ones; stco wins if both exist. With neither, the
  // list is empty and the track ends up without samples.
  if (auto stco = child(m, {"stco"}, stbl.first, stbl.second)) {
    auto n = entries_that_fit(be32(m, stco->first + 4), stco->first + 8, stco->second, 4);
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(be32(m, stco->first + 8 + i * 4));
  } else if (auto co64 = child(m, {"co64"}, stbl.first, stbl.second)) {
    auto n = entries_that_fit(be32(m, co64->first + 4), co64->first + 8, co64->second, 8);
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(be64(m, co64->first + 8 + i * 8));
  }
  return out;
}

// Expands the runs of stsc into one sample count per chunk. A run holds from its first chunk,
// counted from 1, up to the next run's first chunk: with 5 chunks, runs (1, 3 samples) and (4, 2
// samples) give 3, 3, 3, 2, 2.
std::vector<std::uint32_t> samples_per_chunk(std::string_view m, Range stsc, std::size_t chunks) {
  std::vector<std::uint32_t> per_chunk(chunks, 0);
  auto n = entries_that_fit(be32(m, stsc.first + 4), stsc.first + 8, stsc.second, 12);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t at = stsc.first + 8 + i * 12;
    std::uint64_t first = be32(m, at);
    // The last run has no successor, so it ends one past the final chunk; with 5 chunks that is 6.
    std::uint64_t last =
        i + 1 < n ? be32(m, at + 12) : static_cast<std::uint64_t>(per_chunk.size()) + 1;
    std::uint32_t samples = be32(m, at + 4);
    // Chunk numbers start at 1, and a 0 would make c - 1 wrap. The loop's second bound stops runs
    // that name chunks beyond the offset table.
    if (first == 0) first = 1;
    for (std::uint64_t c = first; c < last && c <= per_chunk.size(); ++c) {
      per_chunk[c - 1] = samples;
    }
  }
  return per_chunk;
}

// Times are in ticks of the media timescale. Runs (2, delta 100) and (1, delta 50) with a count of
// 4 give 0, 100, 200, 250: samples beyond the runs take the time reached so far.
std::vector<std::int64_t> decode_times(std::string_view m, Range stts, std::uint32_t count) {
  std::vector<std::int64_t> decode(count, 0);
  std::size_t filled = 0;
  std::int64_t running = 0;
  auto n = entries_that_fit(be32(m, stts.first + 4), stts.first + 8, stts.second, 8);
  for (std::uint64_t i = 0; i < n && filled < count; ++i) {
    std::uint32_t repeat = be32(m, stts.first + 8 + i * 8);
    std::uint32_t delta = be32(m, stts.first + 12 + i * 8);
    for (std::uint32_t k = 0; k < repeat && filled < count; ++k) {
      decode[filled++] = running;
      running += delta;
    }
  }
  while (filled < count) decode[filled++] = running;
  return decode;
}

std::vector<std::int64_t> composition_offsets(std::string_view m, Range stbl, std::uint32_t count) {
  std::vector<std::int64_t> composition(count, 0);
  if (auto ctts = child(m, {"ctts"}, stbl.first, stbl.second)) {
    // Version 1 stores signed offsets and version 0 unsigned ones, so 0xFFFFFFFE is -2 in the
    // first and 4294967294 in the second.
    bool is_signed = u8(m, ctts->first) == 1;
    std::size_t filled = 0;
    auto n = entries_that_fit(be32(m, ctts->first + 4), ctts->first + 8, ctts->second, 8);
    for (std::uint64_t i = 0; i < n && filled < count; ++i) {
      std::uint32_t repeat = be32(m, ctts->first + 8 + i * 8);
      std::uint32_t raw = be32(m, ctts->first + 12 + i * 8);
      std::int64_t offset = is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw))
                                      : static_cast<std::int64_t>(raw);
      for (std::uint32_t k = 0; k < repeat && filled < count; ++k) composition[filled++] = offset;
    }
  }
  return composition;
}

// Without a sync table every sample is a sync sample.
std::vector<bool> sync_samples(std::string_view m, Range stbl, std::uint32_t count) {
  std::vector<bool> sync(count, true);
  if (auto stss = child(m, {"stss"}, stbl.first, stbl.second)) {
    // The table lists sync samples by number, counted from 1, so its presence flips the default.
    // An empty table leaves no sync sample at all.
    std::fill(sync.begin(), sync.end(), false);
    auto n = entries_that_fit(be32(m, stss->first + 4), stss->first + 8, stss->second, 4);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t number = be32(m, stss->first + 8 + i * 4);
      if (number >= 1 && number <= count) sync[number - 1] = true;
    }
  }
  return sync;
}

// The deepest reordering of the samples' presentation order against their decode order.
int reorder_depth(const std::vector<Sample>& samples) {
  std::vector<std::size_t> order(samples.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return samples[a].pts < samples[b].pts; });
  std::size_t highest = 0;
  std::size_t depth = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    highest = std::max(highest, order[j]);
    // highest is the largest decode index among the first j + 1 samples shown, so it is at least j
    // and the subtraction can't wrap. Times 0, 3, 1, 2 in decode order give the order 0, 2, 3, 1
    // and a depth of 1, reached at j = 1.
    depth = std::max(depth, highest - j);
  }
  return static_cast<int>(depth);
}

tl::expected<Mp4Track, EnhanceError> parse_sample_table(Mp4Track track, std::string_view m,
                                                        Range stbl, std::uint32_t timescale,
                                                        std::int64_t media_start, double delay,
                                                        std::string_view file_name,
                                                        std::optional<std::uint64_t> file_length) {
  if (auto read = read_sample_description(track, m, stbl, file_name); !read) {
    return tl::unexpected(std::move(read.error()));
  }
  auto tables = sample_tables(m, stbl, file_name, file_length);
  if (!tables) return tl::unexpected(std::move(tables.error()));
  const std::uint32_t count = tables->count;
  const std::uint32_t fixed = tables->fixed;
  const std::vector<std::uint64_t> offsets = chunk_offsets(m, stbl);
  const std::vector<std::uint32_t> per_chunk = samples_per_chunk(m, tables->stsc, offsets.size());
  const std::vector<std::int64_t> decode = decode_times(m, tables->stts, count);
  const std::vector<std::int64_t> composition = composition_offsets(m, stbl, count);
  const std::vector<bool> sync = sync_samples(m, stbl, count);

  track.samples.reserve(count);
  // Samples lie back to back from their chunk's offset. Chunks at 1000 and 5000 with 2 and 1
  // samples of sizes 300, 200 and 400 place them at 1000, 1300 and 5000. If the chunks run out
  // before count, the track has fewer samples.
  for (std::size_t c = 0; c < offsets.size() && track.samples.size() < count; ++c) {
    std::uint64_t offset = offsets[c];
    for (std::uint32_t k = 0; k < per_chunk[c] && track.samples.size() < count; ++k) {
      std::size_t i = track.samples.size();
      std::uint32_t size = fixed != 0 ? fixed : be32(m, tables->stsz.first + 12 + i * 4);
      // Computed in 128 bits because a version 1 edit list can set media_start to any 64-bit
      // value.
      auto time = static_cast<__int128>(decode[i]) + composition[i] - media_start;
      Sample s;
      s.offset = offset;
      s.size = size;
      // With timescale 90000, decode 3000, composition 6000, media_start 6000 and delay 0.5, time
      // is 3000 and pts about 0.533 seconds.
      s.pts = delay + static_cast<double>(time) / timescale;
      s.sync = sync[i];
      track.samples.push_back(s);
      offset += size;
    }
  }
  track.reorder = reorder_depth(track.samples);
  return track;
}

}  // namespace

// Reads [from, to), so to must be above from. HTTP ranges include their last byte, so 0 and 524288
// become bytes=0-524287.
tl::expected<RangeBytes, EnhanceError> http_range(const std::string& url, std::uint64_t from,
                                                  std::uint64_t to) {
  std::string range = "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1);
  auto reply = http_fetch(url, range, 30);
  int status = reply ? reply->status : 0;
  if (reply && status == 206) {
    RangeBytes out;
    std::string_view cr = reply->content_range;
    while (!cr.empty() && cr.back() == '/') cr.remove_suffix(1);
    // The total follows the last slash: bytes 0-99/5000 gives 5000. Without a number there, the
    // end of the bytes received stands in for it.
    std::size_t slash = cr.rfind('/');
    auto total = slash == std::string_view::npos ? decltype(keel::core::num::parse_u64("")){}
                                                 : keel::core::num::parse_u64(cr.substr(slash + 1));
    out.total = total ? *total : from + reply->body.size();
    out.data = std::move(reply->body);
    return out;
  }
  // A server that ignores the range sends the whole file with 200, so the piece is cut out here. A
  // from past the end gives empty data, not an error.
  if (reply && status == 200) {
    RangeBytes out;
    out.total = reply->body.size();
    if (from < reply->body.size()) {
      out.data = reply->body.substr(from, std::min<std::uint64_t>(to, reply->body.size()) - from);
    }
    return out;
  }
  return tl::unexpected(EnhanceError("Vorelan Server answered " + std::to_string(status) +
                                     " for the part's bytes" +
                                     (reply ? "" : " (the request failed or timed out)") + "."));
}

// Lists sibling boxes without descending into them. start is the body and end the box's end, so a
// 24-byte box at 100 gives 108 and 124. The first malformed or overlong size ends the walk, and
// the boxes found before it are still returned.
std::vector<BoxEntry> boxes(std::string_view data, std::uint64_t from,
                            std::optional<std::uint64_t> to_arg) {
  std::vector<BoxEntry> out;
  std::uint64_t to = std::min<std::uint64_t>(to_arg.value_or(data.size()), data.size());
  std::uint64_t at = from;
  while (at < to && to - at >= 8) {
    std::uint64_t size = be32(data, at);
    std::uint64_t header = 8;
    // Size 0 means that the box runs to the end of its container; size 1 means that a 64-bit size
    // follows the type, which makes the header 16 bytes.
    if (size == 0) {
      size = to - at;
    } else if (size == 1) {
      if (to - at < 16) break;
      size = be64(data, at + 8);
      header = 16;
      if (size < 16) break;
    } else if (size < 8) {
      break;
    }
    // Compared with what is left because at + size could wrap for a 64-bit size. Any size that
    // gets here is at least 8, so the walk always advances.
    if (size > to - at) break;
    out.push_back(BoxEntry{fourcc(data, at + 4), at + header, at + size});
    at += size;
  }
  return out;
}

// Descends one level per name and takes the first match at each. The result is the last box's body
// range, ready to be passed back in as from and to.
std::optional<std::pair<std::uint64_t, std::uint64_t>> child(
    std::string_view data, std::initializer_list<std::string_view> path, std::uint64_t from,
    std::optional<std::uint64_t> to) {
  std::pair<std::uint64_t, std::uint64_t> current{from, to.value_or(data.size())};
  for (std::string_view type : path) {
    bool found = false;
    for (const BoxEntry& b : boxes(data, current.first, current.second)) {
      if (b.type == type) {
        current = {b.start, b.end};
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return current;
}

tl::expected<Mp4Track, EnhanceError> Mp4Track::open(std::string url, std::string_view file_name) {
  // The reader needs its own copy, because url is moved into the same call.
  std::string target = url;
  return open(std::move(url), file_name, [target](std::uint64_t from, std::uint64_t to) {
    return http_range(target, from, to);
  });
}

tl::expected<Mp4Track, EnhanceError> Mp4Track::open(std::string url, std::string_view file_name,
                                                    const RangeReader& read) {
  auto head = read(0, kHeadBytes);
  if (!head) return tl::unexpected(head.error());
  const std::string& h = head->data;
  std::uint64_t total = head->total;
  // Tested before the walk, which would take these four bytes for a box size.
  if (h.size() > 3 && h.compare(0, 4, "\x1A\x45\xDF\xA3") == 0) {
    return tl::unexpected(
        part_error(file_name, "is Matroska, which the Mac's enhancer cannot read."));
  }
  std::uint64_t at = 0;
  for (int walked = 0; walked < kMaxTopLevelBoxes; ++walked) {
    std::string header;
    // 16 bytes cover a header with a 64-bit size. Near the end of the file the read may be
    // shorter, and 8 bytes are enough for a plain header.
    if (at + 16 <= h.size()) {
      header = h.substr(at, 16);
    } else if (at < total) {
      auto got = read(at, std::min(at + 16, total));
      if (!got) return tl::unexpected(got.error());
      header = std::move(got->data);
    }
    if (header.size() < 8) break;
    std::uint64_t size = be32(header, 0);
    if (size == 0) {
      size = total - at;
    } else if (size == 1) {
      if (header.size() < 16) break;
      size = be64(header, 8);
    }
    if (size < 8) break;
    auto end = add(at, size);
    if (!end) break;
    if (fourcc(header, 4) == "moov") {
      // The box is held in memory whole, so its claimed size is limited before it is copied or
      // fetched.
      if (size > kMaxMovieHeader) break;
      std::string moov;
      if (*end <= h.size()) {
        // The slice keeps moov's own header, since parse looks for a moov box at the top of what
        // it is given.
        moov = h.substr(at, size);
      } else {
        auto got = read(at, *end);
        if (!got) return tl::unexpected(got.error());
        moov = std::move(got->data);
      }
      return parse(std::move(url), moov, file_name, total);
    }
    // Stops when no further header fits. Testing total < *end first keeps the subtraction from
    // wrapping.
    if (total < *end || total - *end < 8) break;
    at = *end;
  }
  return tl::unexpected(part_error(file_name, "has no movie header the Mac can read."));
}

tl::expected<Mp4Track, EnhanceError> Mp4Track::parse(std::string url, std::string_view m,
                                                     std::string_view file_name,
                                                     std::optional<std::uint64_t> file_length) {
  Mp4Track track;
  track.url = std::move(url);
  auto moov = child(m, {"moov"});
  if (!moov) return tl::unexpected(part_error(file_name, "has no movie header."));
  std::uint32_t movie_scale = 1000;
  if (auto mvhd = child(m, {"mvhd"}, moov->first, moov->second)) {
    // Version 1 has two 64-bit times before the scale and version 0 two 32-bit ones, hence offset
    // 20 or 12; mdhd below is read the same way.
    movie_scale = u8(m, mvhd->first) == 1 ? be32(m, mvhd->first + 20) : be32(m, mvhd->first + 12);
  }
  for (const BoxEntry& trak : boxes(m, moov->first, moov->second)) {
    if (trak.type != "trak") continue;
    auto mdia = child(m, {"mdia"}, trak.start, trak.end);
    if (!mdia) continue;
    auto hdlr = child(m, {"hdlr"}, mdia->first, mdia->second);
    if (!hdlr || fourcc(m, hdlr->first + 8) != "vide") continue;
    auto mdhd = child(m, {"mdhd"}, mdia->first, mdia->second);
    auto stbl = child(m, {"minf", "stbl"}, mdia->first, mdia->second);
    // A track that lacks a needed box is passed over, but from here on an error ends the parse and
    // no later track is tried.
    if (!mdhd || !stbl) continue;
    std::uint32_t timescale =
        u8(m, mdhd->first) == 1 ? be32(m, mdhd->first + 20) : be32(m, mdhd->first + 12);
    if (timescale == 0) {
      return tl::unexpected(part_error(file_name, "has a video time scale of 0."));
    }
    std::int64_t media_start = 0;
    double delay = 0;
    // Empty edits, with a media time of -1, add to the delay in movie ticks. The first other edit
    // sets the media start in media ticks, and later ones are ignored. At a movie scale of 1000,
    // an empty edit of 500 followed by one at 1024 gives delay 0.5 and media_start 1024.
    if (auto elst = child(m, {"edts", "elst"}, trak.start, trak.end)) {
      bool v1 = u8(m, elst->first) == 1;
      std::uint64_t size = v1 ? 20 : 12;
      auto n = entries_that_fit(be32(m, elst->first + 4), elst->first + 8, elst->second, size);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t e = elst->first + 8 + i * size;
        std::uint64_t duration = v1 ? be64(m, e) : be32(m, e);
        std::int64_t time = v1 ? static_cast<std::int64_t>(be64(m, e + 8))
                               : static_cast<std::int32_t>(be32(m, e + 4));
        if (time == -1) {
          if (movie_scale != 0) delay += static_cast<double>(duration) / movie_scale;
          continue;
        }
        media_start = time;
        break;
      }
    }
    return parse_sample_table(std::move(track), m, *stbl, timescale, media_start, delay, file_name,
                              file_length);
  }
  return tl::unexpected(part_error(file_name, "has no video track."));
}

}  // namespace sheenvale
