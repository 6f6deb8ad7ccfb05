#include "sheenvale/fmp4/fmp4_writer.hpp"

#include <algorithm>
#include <string_view>

namespace sheenvale {
namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// A growing buffer of big-endian values with boxes whose lengths are patched in place.
struct Writer {
  std::string data;

  void u8(std::uint32_t v) { data += static_cast<char>(v & 0xff); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { data.append(n, '\0'); }
  void ascii(std::string_view s) { data.append(s); }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  }
  void matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }
  std::size_t begin(std::string_view type) {
    std::size_t at = data.size();
    u32(0);
    ascii(type);
    return at;
  }
  std::size_t begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    std::size_t at = begin(type);
    u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xffffff));
    return at;
  }
  void end(std::size_t at) { put32(at, static_cast<std::uint32_t>(data.size() - at)); }
};

void empty_tables(Writer& w) {
  for (std::string_view type : {"stts", "stsc"}) {
    auto b = w.begin_full(type, 0, 0);
    w.u32(0);
    w.end(b);
  }
  auto stsz = w.begin_full("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.end(stsz);
  auto stco = w.begin_full("stco", 0, 0);
  w.u32(0);
  w.end(stco);
}

void data_information(Writer& w) {
  auto dinf = w.begin("dinf");
  auto dref = w.begin_full("dref", 0, 0);
  w.u32(1);
  auto url = w.begin_full("url ", 0, 1);
  w.end(url);
  w.end(dref);
  w.end(dinf);
}

void handler(Writer& w, std::string_view type, std::string_view name) {
  auto hdlr = w.begin_full("hdlr", 0, 0);
  w.u32(0);
  w.ascii(type);
  w.zeros(12);
  w.ascii(name);
  w.u8(0);
  w.end(hdlr);
}

void media_header(Writer& w, std::uint32_t timescale, std::uint32_t duration) {
  auto mdhd = w.begin_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(timescale);
  w.u32(duration);
  w.u16(0x55C4);
  w.u16(0);
  w.end(mdhd);
}

void track_header(Writer& w, std::uint32_t id, std::uint32_t duration, std::uint16_t group,
                  std::uint16_t volume, std::uint32_t width, std::uint32_t height) {
  auto tkhd = w.begin_full("tkhd", 0, 3);
  w.u32(0);
  w.u32(0);
  w.u32(id);
  w.u32(0);
  w.u32(duration);
  w.zeros(8);
  w.u16(0);
  w.u16(group);
  w.u16(volume);
  w.u16(0);
  w.matrix();
  w.u32(width);
  w.u32(height);
  w.end(tkhd);
}

void track_extends(Writer& w, std::uint32_t id) {
  auto trex = w.begin_full("trex", 0, 0);
  w.u32(id);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.end(trex);
}

std::uint32_t be32(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<unsigned char>(d[at + 3]);
}

// Appends the picture's units except parameter sets and delimiters; returns the bytes added.
std::uint32_t append_slices(std::string& payload, std::string_view picture) {
  std::size_t before = payload.size();
  std::size_t at = 0;
  while (picture.size() - at >= 4) {
    std::uint32_t len = be32(picture, at);
    if (len == 0 || len > picture.size() - at - 4) break;
    auto type_byte = static_cast<unsigned char>(picture[at + 4]);
    if ((type_byte & 0x78) != 0x40) payload.append(picture.substr(at, 4 + std::size_t{len}));
    at += 4 + std::size_t{len};
  }
  return static_cast<std::uint32_t>(payload.size() - before);
}

}  // namespace

std::string make_init_segment(const VideoTrack& video, std::uint64_t duration_frames) {
  // 128-bit products: the clip must see the true value, not a wrapped one.
  auto frames_ticks = static_cast<unsigned __int128>(duration_frames) * video.frame_duration;
  auto movie_ms = frames_ticks * 1000 / std::max<std::uint32_t>(video.timescale, 1);
  auto movie = static_cast<std::uint32_t>(std::min<unsigned __int128>(movie_ms, kMax32));
  auto video_duration =
      static_cast<std::uint32_t>(std::min<unsigned __int128>(frames_ticks, kMax32));
  // Clipped like the others; wrapping would make a long title's sound appear short.
  auto sound_duration =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{movie} * 48, kMax32));
  bool sound = video.sound_entry.has_value();

  Writer w;
  auto ftyp = w.begin("ftyp");
  w.ascii("iso6");
  w.u32(0);
  for (std::string_view brand : {"iso6", "isom", "hlsf", "mp41"}) w.ascii(brand);
  w.end(ftyp);

  auto moov = w.begin("moov");
  auto mvhd = w.begin_full("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(1000);
  w.u32(movie);
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  w.matrix();
  w.zeros(24);
  w.u32(sound ? 3 : 2);
  w.end(mvhd);

  auto trak = w.begin("trak");
  track_header(w, 1, movie, 0, 0, static_cast<std::uint32_t>(video.width & 0xffff) << 16,
               static_cast<std::uint32_t>(video.height & 0xffff) << 16);
  auto mdia = w.begin("mdia");
  media_header(w, video.timescale, video_duration);
  handler(w, "vide", "VideoHandler");
  auto minf = w.begin("minf");
  auto vmhd = w.begin_full("vmhd", 0, 1);
  w.zeros(8);
  w.end(vmhd);
  data_information(w);
  auto stbl = w.begin("stbl");
  auto stsd = w.begin_full("stsd", 0, 0);
  w.u32(1);
  auto entry = w.begin("hvc1");
  w.zeros(6);
  w.u16(1);
  w.zeros(16);
  w.u16(static_cast<std::uint32_t>(video.width));
  w.u16(static_cast<std::uint32_t>(video.height));
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.zeros(4);
  w.u16(1);
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
  auto hvcc_box = w.begin("hvcC");
  w.ascii(video.hvcc);
  w.end(hvcc_box);
  NclxCodes codes = nclx_codes(video.color);
  auto colr = w.begin("colr");
  w.ascii("nclx");
  w.u16(codes.primaries);
  w.u16(codes.transfer);
  w.u16(codes.matrix);
  w.u8(0);
  w.end(colr);
  if (video.mastering_display) {
    auto b = w.begin("mdcv");
    w.ascii(*video.mastering_display);
    w.end(b);
  }
  if (video.content_light_level) {
    auto b = w.begin("clli");
    w.ascii(*video.content_light_level);
    w.end(b);
  }
  w.end(entry);
  w.end(stsd);
  empty_tables(w);
  w.end(stbl);
  w.end(minf);
  w.end(mdia);
  w.end(trak);

  if (sound) {
    auto strak = w.begin("trak");
    track_header(w, 2, movie, 1, 0x0100, 0, 0);
    auto smdia = w.begin("mdia");
    media_header(w, 48000, sound_duration);
    handler(w, "soun", "SoundHandler");
    auto sminf = w.begin("minf");
    auto smhd = w.begin_full("smhd", 0, 0);
    w.u16(0);
    w.u16(0);
    w.end(smhd);
    data_information(w);
    auto sstbl = w.begin("stbl");
    auto sstsd = w.begin_full("stsd", 0, 0);
    w.u32(1);
    w.ascii(*video.sound_entry);
    w.end(sstsd);
    empty_tables(w);
    w.end(sstbl);
    w.end(sminf);
    w.end(smdia);
    w.end(strak);
  }

  auto mvex = w.begin("mvex");
  track_extends(w, 1);
  if (sound) track_extends(w, 2);
  w.end(mvex);
  w.end(moov);
  return std::move(w.data);
}

std::string make_media_segment(std::uint32_t sequence, const VideoTrack& video,
                               std::int64_t first_frame,
                               const std::vector<EncodedPicture>& pictures,
                               const std::vector<SoundSample>& sound) {
  std::string payload;
  std::vector<std::uint32_t> sizes;
  sizes.reserve(pictures.size());
  for (const EncodedPicture& p : pictures) sizes.push_back(append_slices(payload, p.data));

  Writer w;
  auto moof = w.begin("moof");
  auto mfhd = w.begin_full("mfhd", 0, 0);
  w.u32(sequence);
  w.end(mfhd);

  auto traf = w.begin("traf");
  auto tfhd = w.begin_full("tfhd", 0, 0x020028);
  w.u32(1);
  w.u32(video.frame_duration);
  w.u32(0x01010000);
  w.end(tfhd);
  auto tfdt = w.begin_full("tfdt", 1, 0);
  w.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(first_frame, 0)) * video.frame_duration);
  w.end(tfdt);
  auto trun = w.begin_full("trun", 0, 0x000205);
  w.u32(static_cast<std::uint32_t>(pictures.size()));
  std::size_t video_offset_at = w.data.size();
  w.u32(0);
  w.u32(pictures.empty() || pictures.front().key ? 0x02000000 : 0x01010000);
  for (std::uint32_t s : sizes) w.u32(s);
  w.end(trun);
  w.end(traf);

  std::size_t sound_offset_at = 0;
  std::uint64_t sound_bytes = 0;
  if (!sound.empty()) {
    auto straf = w.begin("traf");
    auto stfhd = w.begin_full("tfhd", 0, 0x020020);
    w.u32(2);
    w.u32(0x02000000);
    w.end(stfhd);
    auto stfdt = w.begin_full("tfdt", 1, 0);
    w.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(sound.front().tick, 0)));
    w.end(stfdt);
    auto strun = w.begin_full("trun", 0, 0x000301);
    w.u32(static_cast<std::uint32_t>(sound.size()));
    sound_offset_at = w.data.size();
    w.u32(0);
    for (const SoundSample& s : sound) {
      w.u32(s.duration);
      w.u32(static_cast<std::uint32_t>(s.data.size()));
      sound_bytes += s.data.size();
    }
    w.end(strun);
    w.end(straf);
  }
  w.end(moof);
  std::size_t moof_length = w.data.size() - moof;
  w.put32(video_offset_at, static_cast<std::uint32_t>(moof_length + 8));
  if (!sound.empty()) {
    w.put32(sound_offset_at, static_cast<std::uint32_t>(moof_length + payload.size() + 8));
  }

  w.u32(static_cast<std::uint32_t>(8 + payload.size() + sound_bytes));
  w.ascii("mdat");
  w.data += payload;
  for (const SoundSample& s : sound) w.data += s.data;
  return std::move(w.data);
}

std::optional<std::string> hvcc(const StreamFormat& format) {
  if (format.hvcc.empty()) return std::nullopt;
  return format.hvcc;
}

std::pair<std::optional<std::string>, std::optional<std::string>> hdr10_boxes(
    const StreamFormat& format) {
  return {format.mastering_display, format.content_light_level};
}

}  // namespace sheenvale
