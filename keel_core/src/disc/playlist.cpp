/*
 * Turns MPLS playlist bytes into a TitlePlaylist and picks the title of a disc. parse_playlist
 * walks the play items for clip names, times and total duration, and hands the first item to
 * read_stream_table for the video, audio and subtitle facts. inspect checks the index, weighs each
 * parsed playlist by the bytes of its distinct clips and lets offer keep the largest, with
 * separate winners for playlists that repeat a clip and those that don't. An unreadable or
 * malformed playlist is skipped, while a failed read of the index, the folder list or the key file
 * ends the inspection with an error.
 */
#include "keel/core/disc/playlist.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "disc/bytes.hpp"
#include "keel/core/ascii.hpp"
#include "keel/core/disc/error.hpp"
#include "keel/core/text.hpp"

namespace keel::core::disc {
namespace {

using detail::Bytes;

struct VideoFormat {
  std::uint32_t width, height;
  bool interlaced;
};

std::optional<VideoFormat> video_format(std::uint8_t v) {
  switch (v) {
    case 1:
      return VideoFormat{720, 480, true};
    case 2:
      return VideoFormat{720, 576, true};
    case 3:
      return VideoFormat{720, 480, false};
    case 4:
      return VideoFormat{1920, 1080, true};
    case 5:
      return VideoFormat{1280, 720, false};
    case 6:
      return VideoFormat{1920, 1080, false};
    case 7:
      return VideoFormat{720, 576, false};
    case 8:
      return VideoFormat{3840, 2160, false};
    default:
      return std::nullopt;
  }
}

// Rates stay fractions so that 24000/1001 is exact. Codes without a case, 5 among them, give none,
// and read_stream_table then sets no video facts at all.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_rate(std::uint8_t r) {
  switch (r) {
    case 1:
      return std::pair{24000u, 1001u};
    case 2:
      return std::pair{24u, 1u};
    case 3:
      return std::pair{25u, 1u};
    case 4:
      return std::pair{30000u, 1001u};
    case 6:
      return std::pair{50u, 1u};
    case 7:
      return std::pair{60000u, 1001u};
    default:
      return std::nullopt;
  }
}

// A null result makes read_stream_table leave the stream out of the audio list.
const char* audio_codec(std::uint8_t coding_type) {
  switch (coding_type) {
    case 0x80:
      return "pcm_bluray";
    case 0x81:
      return "ac3";
    case 0x82:
    case 0x85:
    case 0x86:
    case 0xA2:
      return "dts";
    case 0x83:
      return "truehd";
    case 0x84:
    case 0xA1:
      return "eac3";
    default:
      return nullptr;
  }
}

using ascii::is_letter;

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One stream entry of the table: where its entry bytes and attribute bytes begin.
struct StreamEntry {
  std::uint64_t entry;  // position of the entry's length byte
  std::uint64_t attr;   // position of the first attribute byte (the coding type)
  std::uint64_t next;   // position of the following entry
};

// An entry is two length-prefixed blocks back to back. With q = 100 and a first length of 9, the
// second length byte is at 110, the attributes start at 111, and a second length of 5 puts the
// next entry at 116. Only the two length bytes are known to exist, so attribute reads need their
// own bounds checks.
std::optional<StreamEntry> entry_at(Bytes d, std::uint64_t q) {
  auto e = detail::u8(d, q);
  if (!e) return std::nullopt;
  const std::uint64_t b_at = q + 1 + *e;
  auto b = detail::u8(d, b_at);
  if (!b) return std::nullopt;
  return StreamEntry{q, b_at + 1, b_at + 1 + *b};
}

// The stream number table of the first play item at P; running out of file leaves the
// remaining attributes unread.
void read_stream_table(Bytes d, std::uint64_t p, TitlePlaylist& pl) {
  // The table starts 34 bytes into the item unless the flag below is set. Then a count byte sits
  // there and pushes the table back: a count of 1 gives p + 36, a count of 3 gives p + 56. A count
  // of 0 is taken as 1, which keeps a - 1 from wrapping.
  std::uint64_t t = p + 34;
  auto flags = detail::u8(d, p + 12);
  if (flags && (*flags & 0x10) != 0) {
    auto angles = detail::u8(d, p + 34);
    if (!angles) return;
    const std::uint64_t a = std::max<std::uint64_t>(*angles, 1);
    t = p + 36 + 10 * (a - 1);
  }
  auto n_video = detail::u8(d, t + 4);
  auto n_audio = detail::u8(d, t + 5);
  auto n_sub = detail::u8(d, t + 6);
  if (!n_video || !n_audio || !n_sub) return;
  // This is the count the table states; subtitle_pids can be shorter, because the loop over
  // subtitle entries filters them.
  pl.subtitle_streams = *n_sub;

  std::uint64_t q = t + 16;
  for (unsigned i = 0; i < *n_video; ++i) {
    auto e = entry_at(d, q);
    if (!e) return;
    // Only the first video entry is described. The others are still walked, since the audio
    // entries begin where the last video entry ends.
    if (i == 0) {
      auto c = detail::u8(d, e->attr);
      auto vr = detail::u8(d, e->attr + 1);
      if (!c || !vr) return;
      auto format = video_format(*vr >> 4);
      auto rate = frame_rate(*vr & 0x0F);
      // Size and rate are stored together or not at all. video_of tests `interlaced` against
      // Unknown to tell whether this block ran.
      if (format && rate) {
        auto dr = detail::u8(d, e->attr + 2);
        const std::uint8_t dyn = dr ? (*dr >> 4) : 0;
        pl.video.coding_type = *c;
        pl.video.width = format->width;
        pl.video.height = format->height;
        pl.video.fps_num = rate->first;
        pl.video.fps_den = rate->second;
        pl.video.interlaced = format->interlaced ? Interlaced::Yes : Interlaced::No;
        pl.video.hdr = dto::HdrFormat::Sdr;
        if (*c == 0x24 && dyn == 1) pl.video.hdr = dto::HdrFormat::Hdr10;
        if (*c == 0x24 && dyn == 2) pl.video.hdr = dto::HdrFormat::DolbyVision;
      }
    }
    q = e->next;
  }

  for (unsigned i = 0; i < *n_audio; ++i) {
    auto e = entry_at(d, q);
    if (!e) return;
    // Advancing before the checks lets a `continue` skip an entry without losing the place of the
    // next one.
    q = e->next;
    auto c = detail::u8(d, e->attr);
    if (!c) return;
    const char* codec = audio_codec(*c);
    if (!codec) continue;
    auto layout = detail::u8(d, e->attr + 1);
    if (!layout) continue;
    probe::AudioInfo info;
    info.codec = codec;
    switch (*layout >> 4) {
      case 1:
        info.channels = 1;
        break;
      case 3:
        info.channels = 2;
        break;
      default:
        info.channels = 6;
        break;
    }
    switch (*layout & 0x0F) {
      case 4:
      case 14:
        info.sample_rate = 96000;
        break;
      case 5:
      case 12:
        info.sample_rate = 192000;
        break;
      default:
        info.sample_rate = 48000;
        break;
    }
    if (detail::fits(d, e->attr + 2, 3)) {
      const Bytes lang = d.subspan(e->attr + 2, 3);
      if (std::all_of(lang.begin(), lang.end(), is_letter)) {
        info.language = std::string(as_text(lang));
      }
    }
    pl.audio.push_back(std::move(info));
  }

  // Collected apart from `pl`, so an early return leaves both subtitle lists empty instead of half
  // filled.
  std::vector<std::pair<std::uint16_t, std::string>> subs;
  for (unsigned i = 0; i < *n_sub; ++i) {
    auto e = entry_at(d, q);
    auto c = e ? detail::u8(d, e->attr) : std::nullopt;
    auto type = e ? detail::u8(d, e->entry + 1) : std::nullopt;
    if (!e || !c || !type) return;  // past the end: no subtitle facts at all
    q = e->next;
    if (*c != 0x90 || *type != 1) continue;
    auto pid = detail::be16(d, e->entry + 2);
    if (!pid) return;
    std::string lang = "und";
    if (detail::fits(d, e->attr + 1, 3)) {
      const std::string_view text = as_text(d.subspan(e->attr + 1, 3));
      if (core::text::is_valid_utf8(text)) lang = std::string(text);
    }
    subs.emplace_back(*pid, std::move(lang));
  }
  // The PID order set here is the order of the results of subtitles_over_picture. Entries with
  // equal PIDs keep their table order.
  std::stable_sort(subs.begin(), subs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pid, lang] : subs) {
    pl.subtitle_pids.push_back(pid);
    pl.subtitle_languages.push_back(std::move(lang));
  }
}

struct Candidate {
  TitlePlaylist playlist;
  std::uint64_t size;
};

// Size decides and duration only breaks ties: of two playlists of equal size, 7000 s replaces 6000
// s. On a full tie the one offered first stays.
void offer(std::optional<Candidate>& winner, Candidate c) {
  if (!winner || c.size > winner->size ||
      (c.size == winner->size && c.playlist.duration_sec > winner->playlist.duration_sec)) {
    winner = std::move(c);
  }
}

}  // namespace

// Damage in the play items rejects the whole playlist, whereas a damaged stream table only leaves
// attributes unset. Times count 45000 ticks a second, so an item from 90000 to 315000 adds 225000
// ticks, or 5 seconds.
std::optional<TitlePlaylist> parse_playlist(std::span<const std::uint8_t> bytes) {
  const Bytes d = bytes;
  // Twelve bytes cover the offset field at 8, which is why the next line may dereference without a
  // test.
  if (d.size() < 12 || as_text(d.first(4)) != "MPLS") return std::nullopt;
  const std::uint64_t s = *detail::be32(d, 8);
  if (!detail::fits(d, s, 8)) return std::nullopt;
  const std::uint16_t n = *detail::be16(d, s + 6);

  TitlePlaylist pl;
  std::uint64_t ticks = 0;
  std::uint64_t p = s + 10;
  // At most 65535 items, each advancing by at most 65537 bytes: p stays far below 2^64.
  for (unsigned k = 0; k < n; ++k) {
    // The 22 bytes reach to the end of the out time at p + 18, the last field dereferenced in this
    // loop.
    if (!detail::fits(d, p, 22)) return std::nullopt;
    const std::uint16_t len = *detail::be16(d, p);
    const std::uint32_t in = *detail::be32(d, p + 14);
    const std::uint32_t out = *detail::be32(d, p + 18);
    // Both times are unsigned, so a smaller out time would wrap to a huge duration below.
    if (out < in) return std::nullopt;
    pl.clip_names.push_back(core::text::to_valid_utf8(as_text(d.subspan(p + 2, 5))));
    pl.clip_times.emplace_back(in, out);
    ticks += out - in;
    if (k == 0) read_stream_table(d, p, pl);
    // The stored length doesn't count its own two bytes, so even a length of 0 moves on.
    p += 2 + std::uint64_t{len};
  }
  pl.duration_sec = static_cast<double>(ticks) / 45000.0;
  return pl;
}

tl::expected<DiscTitle, IoError> inspect(const Reader& reader) {
  auto index = reader.read("BDMV/index.bdmv");
  if (!index) return tl::unexpected(index.error());
  if (!*index) return tl::unexpected(make_error(DiscErrc::NoIndex));
  if ((*index)->size() < 4 || as_text(Bytes(**index).first(4)) != "INDX") {
    return tl::unexpected(make_error(DiscErrc::IndexDamaged));
  }

  auto names = reader.list("BDMV/PLAYLIST");
  if (!names) return tl::unexpected(names.error());

  std::map<std::string, std::uint64_t> clip_sizes;  // looked up once per inspection
  // A clip that is missing or can't be looked up counts as 0 bytes, and that answer is remembered
  // too. A sum past 64 bits sticks at the maximum.
  auto clip_size = [&](const std::string& name) {
    auto it = clip_sizes.find(name);
    if (it != clip_sizes.end()) return it->second;
    std::uint64_t size = 0;
    auto extents = reader.clip(name);
    if (extents && *extents) {
      for (const ClipExtent& e : **extents) {
        size = detail::add(size, e.len).value_or(std::numeric_limits<std::uint64_t>::max());
      }
    }
    clip_sizes.emplace(name, size);
    return size;
  };

  std::optional<Candidate> plain;
  std::optional<Candidate> repeating;
  for (const std::string& name : *names) {
    if (!detail::ends_with_ci(name, ".mpls")) continue;
    auto bytes = reader.read("BDMV/PLAYLIST/" + name);
    if (!bytes || !*bytes) continue;
    auto pl = parse_playlist(**bytes);
    if (!pl) continue;
    std::set<std::string> distinct;
    bool repeats = false;
    std::uint64_t size = 0;
    // A clip counts once however often it is played, so looping adds no weight: clips A (5 GB), B
    // (3 GB), A weigh 8 GB and go to `repeating`.
    for (const std::string& clip : pl->clip_names) {
      if (!distinct.insert(clip).second) {
        repeats = true;
        continue;
      }
      size = detail::add(size, clip_size(clip)).value_or(std::numeric_limits<std::uint64_t>::max());
    }
    offer(repeats ? repeating : plain, Candidate{std::move(*pl), size});
  }

  auto key = reader.read("AACS/Unit_Key_RO.inf");
  if (!key) return tl::unexpected(key.error());

  DiscTitle title;
  // The presence of the key file alone decides this; its content isn't looked at.
  title.encrypted = key->has_value();
  // A playlist that repeats clips is the fallback only, even when it is larger than the plain
  // winner.
  if (plain) {
    title.playlist = std::move(plain->playlist);
  } else if (repeating) {
    title.playlist = std::move(repeating->playlist);
  }
  return title;
}

}  // namespace keel::core::disc
