// The processor streams' pure pieces: ability lists, FFmpeg's argument list, the playlists.

#include "keel/server/platform/cpu_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace keel::server::platform::cpu_stream {
namespace {

using Args = std::vector<std::string>;

// Returns a fresh value each time, so a test can change its copy; fields not set here keep their
// defaults, which the whole-list tests depend on.
ProcessorSource source() {
  ProcessorSource s;
  s.input = "http://127.0.0.1:47800/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/media";
  s.item = "i_aaaaaaaaaaaaaaaa";
  s.height = 1080;
  s.kbps = 1200;
  return s;
}

/// The value after the first `flag`, or "(none)".
std::string after(const Args& a, std::string_view flag) {
  // Finds the first match only, so a repeated flag such as -map yields its first value. An absent
  // flag and one at the very end both give "(none)".
  auto it = std::find(a.begin(), a.end(), flag);
  if (it == a.end() || it + 1 == a.end()) return "(none)";
  return *(it + 1);
}

// Compares whole words: -readrate does not match -readrate_initial_burst, so each needs its own
// check.
bool has(const Args& a, std::string_view word) {
  return std::find(a.begin(), a.end(), word) != a.end();
}

TEST(CpuStreamArgs, EncodingFormWhole) {
  // Compared whole and in order, because FFmpeg applies options to the next file named: -ss before
  // -i seeks the input. Key frames are forced every 4 s, and -hls_time 3.9 lies just below that,
  // so a key frame that lands slightly early still ends its segment.
  const Args got = ffmpeg_args(false, source(), 0, "/c/ps/3");
  // The scale factor fits the picture into a 1920x1080 box and never enlarges it. For 854x480 it
  // is 1: the width becomes trunc(854/8)*8 = 848, the height stays 480. The backslashes keep the
  // commas from splitting the filter chain.
  const std::string s = "min(min(1080*16/9/iw\\,1080/ih)\\,1)";
  const Args want{
      "-hide_banner",
      "-v",
      "warning",
      "-nostdin",
      "-readrate",
      "2",
      "-ss",
      "0",
      "-protocol_whitelist",
      "http,tcp",
      "-i",
      source().input,
      "-map",
      "0:V:0",
      "-map",
      "0:a:0?",
      "-sn",
      "-dn",
      "-vf",
      "setpts='if(isnan(FR),PTS,(round((PTS-STARTPTS)*TB*FR)+max(0,floor((STARTPTS*TB+0)*"
      "FR+0.001))-0*FR)/(FR*TB))',scale=w='trunc(round(iw*" +
          s + "/2)*2/8)*8':h='round(ih*" + s + "/2)*2':flags=bicubic,format=yuv420p",
      "-fps_mode",
      "passthrough",
      "-c:v",
      "libx264",
      "-preset",
      "veryfast",
      "-profile:v",
      "high",
      "-sc_threshold",
      "0",
      "-b:v",
      "1200k",
      "-maxrate",
      "1380k",
      "-bufsize",
      "1200k",
      "-g",
      "100000",
      "-force_key_frames",
      "expr:gte(t,n_forced*4)",
      "-c:a",
      "aac",
      "-ac",
      "2",
      "-b:a",
      "192k",
      "-output_ts_offset",
      "1",
      "-f",
      "hls",
      "-hls_segment_type",
      "fmp4",
      "-hls_playlist_type",
      "event",
      "-hls_time",
      "3.9",
      "-hls_list_size",
      "0",
      "-hls_flags",
      "temp_file+independent_segments",
      "-hls_segment_options",
      "movflags=+frag_discont",
      "-start_number",
      "0",
      "-hls_fmp4_init_filename",
      "init.mp4",
      "-hls_segment_filename",
      "/c/ps/3/%d.m4s",
      "/c/ps/3/run.m3u8"};
  EXPECT_EQ(got, want);
}

// A title whose pictures start a fraction of a frame late: each run puts them on the title's
// frame slots, counted from the title's start, and moves the sound back by the pictures' shift.
TEST(CpuStreamArgs, LatePicturesAndTheirSoundMoveBackTogether) {
  ArgFlags flags;
  flags.picture_shift = 0.021;
  const Args at_five = ffmpeg_args(false, source(), 5, "/c/ps/3", flags);
  // The 93 characters end with the floor term. Segment 5 starts at 20 s; at 24 pictures a second a
  // first picture 0.021 s late gives 20.021*24 = 480.504, floored to slot 480, which is exactly 20
  // s. The 0.001 guards a picture on its slot against rounding down to the one before.
  EXPECT_EQ(after(at_five, "-vf").substr(0, 93),
            "setpts='if(isnan(FR),PTS,(round((PTS-STARTPTS)*TB*FR)+max(0,floor((STARTPTS*TB+20)*"
            "FR+0.001))");
  // The sound moves by the same 0.021 s, divided by TB to turn seconds into ticks; otherwise it
  // would lag behind the moved pictures.
  EXPECT_EQ(after(at_five, "-af"), "asetpts=PTS-(0.021000)/TB");
  EXPECT_FALSE(has(ffmpeg_args(false, source(), 5, "/c/ps/3"), "-af"));
  ProcessorSource copied = source();
  copied.copy = true;
  EXPECT_FALSE(has(ffmpeg_args(false, copied, 1, "/c/ps/3", flags), "-af"));  // true times

  struct Case {
    std::string json;
    double shift;
  } cases[] = {
      {R"({"streams":[{"r_frame_rate":"24/1","start_time":"0.021000"}],"format":{"start_time":"0.000000"}})",
       0.021},
      {R"({"streams":[{"r_frame_rate":"24000/1001","start_time":"1.521000"}],"format":{"start_time":"1.500000"}})",
       0.021},
      {R"({"streams":[{"r_frame_rate":"24/1","start_time":"0.041667"}],"format":{"start_time":"0.000000"}})",
       0},
      {R"({"streams":[{"r_frame_rate":"0/0","start_time":"0.021"}],"format":{"start_time":"0"}})",
       0},
      {R"({"streams":[{"start_time":"N/A"}],"format":{"start_time":"0"}})", 0},
      {R"({"streams":[],"format":{}})", 0},
      {"nope", 0},
  };
  // The shift is measured from the container's start (1.521 - 1.5 = 0.021) and only the part below
  // one frame counts: 0.041667 s is a whole frame at 24/1, so it gives 0. Unusable rates, times or
  // JSON give 0 too. The tolerance absorbs the six-digit times.
  for (const auto& c : cases) EXPECT_NEAR(picture_shift_from(c.json), c.shift, 1e-5) << c.json;
}

TEST(CpuStreamArgs, CopyingFormWhole) {
  auto src = source();
  src.input = "/media/film.mkv";
  src.copy = true;
  src.hevc = true;
  src.audio = 2;
  // Copied segments are 12 s long, so segment 25 seeks to 300. With -copyts the source's times
  // survive and the output offset stays 1. Copied video can be cut only at its own key frames, so
  // no key frames are forced and independent_segments is not promised. The file: prefix keeps
  // FFmpeg from reading a path as a protocol.
  const Args got = ffmpeg_args(false, src, 25, "/c/ps/0", {true, true});
  const Args want{"-hide_banner",
                  "-v",
                  "warning",
                  "-nostdin",
                  "-readrate",
                  "2",
                  "-readrate_initial_burst",
                  "30",
                  "-copyts",
                  "-ss",
                  "300",
                  "-protocol_whitelist",
                  "file",
                  "-i",
                  "file:/media/film.mkv",
                  "-map",
                  "0:V:0",
                  "-map",
                  "0:a:2?",
                  "-sn",
                  "-dn",
                  "-c:v",
                  "copy",
                  "-tag:v",
                  "hvc1",
                  "-c:a",
                  "aac",
                  "-ac",
                  "2",
                  "-b:a",
                  "192k",
                  "-output_ts_offset",
                  "1",
                  "-f",
                  "hls",
                  "-hls_segment_type",
                  "fmp4",
                  "-hls_playlist_type",
                  "event",
                  "-hls_list_size",
                  "0",
                  "-hls_time",
                  "12",
                  "-hls_flags",
                  "temp_file",
                  "-hls_segment_options",
                  "movflags=+frag_discont",
                  "-start_number",
                  "25",
                  "-hls_fmp4_init_filename",
                  "init.mp4",
                  "-hls_segment_filename",
                  "/c/ps/0/%d.m4s",
                  "/c/ps/0/run.m3u8"};
  EXPECT_EQ(got, want);
}

TEST(CpuStreamArgs, NumbersTable) {
  // The strings are the expected argument texts, with "(none)" for a flag that must be absent.
  // Encoded runs start at first*4 and copied ones at first*12: segment 7 gives 28, with offset 29.
  // The maximum rate is 1.15 times the rate, cut to a whole number; 3000 gives 3449 because the
  // double product falls just under 3450.
  struct Case {
    std::uint32_t first, kbps;
    bool copy;
    std::string ss, offset, start, b, max, buf;
  };
  const Case cases[] = {
      // Media times lie 1 s after the title's; a copied run keeps the source's times.
      {0, 1200, false, "0", "1", "0", "1200k", "1380k", "1200k"},
      {25, 3000, false, "100", "101", "25", "3000k", "3449k", "3000k"},
      {7, 1, false, "28", "29", "7", "1k", "1k", "1k"},
      {25, 3000, true, "300", "1", "25", "(none)", "(none)", "(none)"},
      // 64-bit: the start time of the last segment number does not wrap.
      {4294967295u, 1200, true, "51539607540", "1", "4294967295", "(none)", "(none)", "(none)"},
      {4294967295u, 1200, false, "17179869180", "17179869181", "4294967295", "1200k", "1380k",
       "1200k"},
  };
  for (const auto& c : cases) {
    auto src = source();
    src.kbps = c.kbps;
    src.copy = c.copy;
    const Args a = ffmpeg_args(false, src, c.first, "/d");
    SCOPED_TRACE(c.first);
    EXPECT_EQ(after(a, "-ss"), c.ss);
    EXPECT_EQ(after(a, "-output_ts_offset"), c.offset);
    EXPECT_EQ(after(a, "-start_number"), c.start);
    EXPECT_EQ(after(a, "-b:v"), c.b);
    EXPECT_EQ(after(a, "-maxrate"), c.max);
    EXPECT_EQ(after(a, "-bufsize"), c.buf);
    EXPECT_EQ(has(a, "-copyts"), c.copy);
    EXPECT_FALSE(has(a, "-hwaccel"));
  }
}

TEST(CpuStreamArgs, EncoderPqAndFlags) {
  auto src = source();
  src.pq = true;
  src.height = 720;
  // The leading true selects OpenH264. The three flags switch off the read rate, the initial burst
  // and -fps_mode in turn; the fourth, tone mapping, keeps its default and stays on.
  const Args a = ffmpeg_args(true, src, 0, "/d", {false, false, false});
  EXPECT_EQ(after(a, "-c:v"), "libopenh264");
  // An FFmpeg before "-fps_mode" keeps the pictures' times with "-vsync".
  EXPECT_EQ(after(a, "-vsync"), "passthrough");
  EXPECT_FALSE(has(a, "-fps_mode"));
  EXPECT_EQ(after(a, "-rc_mode"), "bitrate");
  EXPECT_EQ(after(a, "-coder"), "cabac");
  // Keeps the encoder from dropping pictures to hold its bitrate.
  EXPECT_EQ(after(a, "-allow_skip_frames"), "0");
  EXPECT_FALSE(has(a, "-preset"));
  EXPECT_FALSE(has(a, "-readrate"));
  EXPECT_FALSE(has(a, "-readrate_initial_burst"));
  const std::string vf = after(a, "-vf");
  EXPECT_NE(vf.find("min(min(720*16/9/iw\\,720/ih)\\,1)"), std::string::npos);
  // The order matters: PQ is first made linear in floating point, tone mapping works on that
  // linear light, and only then do the BT.709 curve and 8-bit format follow.
  EXPECT_NE(vf.find(",zscale=tin=smpte2084:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100,"
                    "format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:"
                    "r=tv,format=yuv420p"),
            std::string::npos);
  // An FFmpeg without the tone-mapping filters keeps a PQ source PQ rather than failing.
  const std::string kept = after(ffmpeg_args(true, src, 0, "/d", {true, true, true, false}), "-vf");
  EXPECT_EQ(kept.find("zscale"), std::string::npos) << kept;
  EXPECT_NE(kept.find(",format=yuv420p"), std::string::npos) << kept;
  // The copying form uses no encoder at all, and keeps the source's times anyway.
  src.copy = true;
  EXPECT_FALSE(has(ffmpeg_args(true, src, 0, "/d"), "libopenh264"));
  // The default flags would add -fps_mode to an encoding run, so its absence here comes from
  // copying alone.
  EXPECT_FALSE(has(ffmpeg_args(true, src, 0, "/d"), "-fps_mode"));
}

TEST(CpuStreamArgs, AcceptableInputs) {
  // Judged by the text alone: an absolute path, or plain http to a loopback address with a port. A
  // prefix such as concat: is refused because FFmpeg would take it as a protocol of its own.
  const std::pair<std::string, bool> cases[] = {
      {"/media/film.mkv", true},       {"http://127.0.0.1:47800/v1/items/x/parts/y/media", true},
      {"http://[::1]:47800/x", true},  {"http://127.0.0.1:", false},
      {"http://example.com/x", false}, {"https://127.0.0.1:1/x", false},
      {"relative/film.mkv", false},    {"concat:/a|/b", false},
      {"/media/bad\nname", false},     {"", false},
  };
  for (const auto& [input, ok] : cases) EXPECT_EQ(acceptable_input(input), ok) << input;
}

TEST(CpuStreamAbilities, ListsAndOptions) {
  const std::string enc =
      "Encoders:\n V..... = Video\n ------\n V....D libx264rgb  x\n V....D libopenh264 x\r\n";
  const std::string filters = " ... zscale  V->V x\n .S. tonemap V->V y\n";
  const std::string help = "-re  read\n-readrate speed  read input\n-fps_mode  set mode\n";
  const auto a = abilities_from(enc, filters, help);
  // Names are matched as whole words, so libx264rgb does not pass for libx264, and the \r at the
  // line's end does no harm.
  EXPECT_EQ(a.encoder, CpuEncoder::OpenH264);
  EXPECT_TRUE(a.tone_map);
  EXPECT_TRUE(a.readrate);
  EXPECT_FALSE(a.initial_burst);
  EXPECT_EQ(a.debug(),
            "Abilities { encoder: Some(OpenH264), tone_map: true, readrate: true, initial_burst: "
            "false, fps_mode: true }");

  const auto b =
      abilities_from(enc + " V....D libx264 y\n", " zscale\n", "-readrate_initial_burst x\n");
  // libx264 wins although it is listed after libopenh264.
  EXPECT_EQ(b.encoder, CpuEncoder::X264);
  // Tone mapping needs both zscale and tonemap; this list has no tonemap.
  EXPECT_FALSE(b.tone_map);
  EXPECT_TRUE(b.initial_burst);
  EXPECT_FALSE(b.readrate);
  EXPECT_FALSE(b.fps_mode);

  const auto none = abilities_from("", "", "");
  EXPECT_FALSE(none.encoder);
  EXPECT_EQ(none.debug(),
            "Abilities { encoder: None, tone_map: false, readrate: false, initial_burst: false, "
            "fps_mode: false }");
  EXPECT_FALSE(listed("libx264", "libx264"));  // the first word is the letters
}

TEST(CpuStreamPlaylist, Encoded) {
  // 10 s split into 4 + 4 + 2: the last segment carries the remainder.
  EXPECT_EQ(playlist(10),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n"
            "#EXTINF:4.000,\nseg/0.m4s\n#EXTINF:4.000,\nseg/1.m4s\n#EXTINF:2.000,\nseg/2.m4s\n"
            "#EXT-X-ENDLIST\n");
  for (double d : {0.0, -3.0, std::nan("")}) {
    const auto p = playlist(d);
    // A zero, negative or NaN duration still gives one tiny segment, so the playlist is never
    // empty.
    EXPECT_NE(p.find("#EXTINF:0.001,\nseg/0.m4s\n#EXT-X-ENDLIST\n"), std::string::npos) << d;
  }
}

TEST(CpuStreamPlaylist, Copied) {
  // 30 s split into 12 + 12 + 6, with the query repeated on each address, the init file's
  // included. The target of 14 leaves room above 12, as copied cuts wait for a key frame.
  EXPECT_EQ(copy_playlist("cpu=1&q", 30),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:14\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"seg/init.mp4?cpu=1&q\"\n"
            "#EXTINF:12.000,\nseg/0.m4s?cpu=1&q\n#EXTINF:12.000,\nseg/1.m4s?cpu=1&q\n"
            "#EXTINF:6.000,\nseg/2.m4s?cpu=1&q\n#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace keel::server::platform::cpu_stream
