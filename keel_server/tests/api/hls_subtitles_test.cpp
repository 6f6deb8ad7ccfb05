// The pure pieces of the HLS subtitle renditions and of live ASS: query switches, the master
// playlist in both forms (and its escaping of track names), subtitle playlists with their
// clamped durations, the worker playlist rewrite, WebVTT reading and writing, and the choice
// among workers' event answers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <limits>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/server/api/live_ass.hpp"
#include "keel/server/api/subtitle_hls.hpp"

namespace keel::server::api::subtitle_hls {
namespace {

using server::plex::map::SubtitleTrack;

// Marks the track as text whatever the codec, so a test that needs a picture track must clear the
// flag itself.
SubtitleTrack text_track(std::uint32_t index, std::string label,
                         std::optional<std::string> language, std::string codec = "srt") {
  SubtitleTrack t;
  t.index = index;
  t.label = std::move(label);
  t.language = std::move(language);
  t.codec = std::move(codec);
  t.text = true;
  return t;
}

TEST(QuerySwitches, FirstEntryDecides) {
  struct Case {
    std::string_view query;
    bool cpu;
  };
  // The first "cpu" entry decides, even when a later one says otherwise. Its value must be exactly
  // "1", and the name must match whole, so "cpu=01" and "xcpu=1" are off.
  for (const Case& c : {Case{"cpu=1", true}, Case{"a=2&cpu=1", true}, Case{"cpu=0&cpu=1", false},
                        Case{"cpu=01", false}, Case{"xcpu=1", false}, Case{"", false},
                        Case{"cpu=1&cpu=0", true}, Case{"cpu", false}}) {
    SCOPED_TRACE(std::string(c.query));
    EXPECT_EQ(processor_switch(c.query), c.cpu);
  }
  EXPECT_EQ(first_value("a=1&start=90&start=5", "start"), "90");
  // The name has to begin an entry; finding it inside "astart" is not enough.
  EXPECT_FALSE(first_value("astart=90", "start"));
  // Takes the whole request target, not just the query like the calls above.
  EXPECT_TRUE(ass_as_vtt("/m?x=1&assvtt=1"));
  EXPECT_FALSE(ass_as_vtt("/m?assvtt=10"));
  // The split is at the first "?"; a later one is part of the query.
  EXPECT_EQ(query_of("/a/master.m3u8?x=1?y"), "x=1?y");
  EXPECT_EQ(query_of("/a/master.m3u8"), "");
}

TEST(RatingKey, AcceptsPlexAndUpstreamForms) {
  // The "plex-" prefix is required, and a "~1" after the number is dropped.
  EXPECT_EQ(rating_key("plex-12345").value(), "12345");
  EXPECT_EQ(rating_key("plex-12345~1").value(), "12345");
  // The other form is jf_ and 32 hex digits in either case. The key keeps the jf_ and the digits'
  // case.
  EXPECT_EQ(rating_key("plex-jf_0123456789abcdef0123456789ABCDEF").value(),
            "jf_0123456789abcdef0123456789ABCDEF");
  // No digits, a letter among them, 21 digits, too few hex digits, a library id and a path. Each
  // fails as 404 with the same text, so a key with path characters never comes out.
  for (std::string_view bad : {"plex-", "plex-12a", "plex-123456789012345678901", "plex-jf_12",
                               "i_aaaaaaaaaaaaaaaa", "plex-../1"}) {
    SCOPED_TRACE(std::string(bad));
    const auto key = rating_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, 404);
    EXPECT_EQ(key.error().message, "no such title");
  }
}

TEST(Tracks, OnlyTextTracksAndAssOnRequest) {
  auto picture = text_track(2, "PGS", std::nullopt, "pgs");
  // A picture track cannot be turned into text, so it is dropped under both settings below.
  picture.text = false;
  const std::vector<SubtitleTrack> all{text_track(0, "A", "en"), text_track(1, "B", "de", "ass"),
                                       picture, text_track(3, "C", "fr", "ssa")};
  // Without the request both ASS codecs, "ass" and "ssa", are dropped, which leaves the srt track.
  const auto plain = drop_ass_tracks(all, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].index, 0u);
  const auto with_ass = drop_ass_tracks(all, true);
  ASSERT_EQ(with_ass.size(), 3u);
  EXPECT_EQ(with_ass[1].index, 1u);
  // Tracks keep their own index after the filter: position 2 holds index 3. URIs are built from
  // the index, so renumbering would point at the wrong track.
  EXPECT_EQ(with_ass[2].index, 3u);
}

TEST(MasterPlaylist, PlainFormWithRenditions) {
  const std::vector<SubtitleTrack> tracks{text_track(0, "English SDH", "en"),
                                          text_track(1, "Deutsch", std::nullopt)};
  // The number after each name is the index plus one, which keeps two tracks with the same label
  // apart. A track without a language gets no LANGUAGE attribute. The query is repeated on the
  // subtitle URIs and on the variant.
  EXPECT_EQ(master_playlist(tracks, "cpu=1", "RESOLUTION=1920x1080,VIDEO-RANGE=SDR"),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English SDH (1)\","
            "LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs/0.m3u8?cpu=1\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Deutsch (2)\","
            "DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs/1.m3u8?cpu=1\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=60000000,RESOLUTION=1920x1080,VIDEO-RANGE=SDR,"
            "SUBTITLES=\"subs\",CLOSED-CAPTIONS=NONE\nindex.m3u8?cpu=1\n");
  // Without tracks neither the group nor SUBTITLES is written, as a variant must not name a group
  // that is not there. An empty query still leaves the "?" on the URI.
  EXPECT_EQ(master_playlist({}, "", "VIDEO-RANGE=SDR"),
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=60000000,VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE\n"
            "index.m3u8?\n");
}

TEST(MasterPlaylist, TrackTitlesCannotInjectLines) {
  // A title from a file's tags: quotes, a line break and other control characters.
  const std::vector<SubtitleTrack> tracks{
      text_track(0, "Evil\"\n#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"x\r\tz\x7f", "e\"n\n#X")};
  const std::string out = master_playlist(tracks, "a=\"b", "");
  // In a name a double quote becomes a single one, and the line break, CR, tab and DEL become a
  // space each. The forged tag thus stays inside the quoted NAME.
  EXPECT_NE(out.find("NAME=\"Evil' #EXT-X-MEDIA:TYPE=SUBTITLES,URI='x  z  (1)\""),
            std::string::npos)
      << out;
  // In a language the quote is dropped rather than replaced; the line break becomes a space.
  EXPECT_NE(out.find("LANGUAGE=\"en #X\""), std::string::npos) << out;
  // In the URI the quote is percent-encoded, so the query cannot end the attribute.
  EXPECT_NE(out.find("URI=\"subs/0.m3u8?a=%22b\""), std::string::npos) << out;
  // Every line is one of ours: the header lines, one rendition, the variant and its URI.
  std::size_t lines = 0;
  // Three header lines, one rendition, the variant and its URI make 6. A line break let through
  // would raise the count.
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << out;
}

TEST(Ladder, RungsReadAndSkip) {
  struct Case {
    std::string_view text;
    std::size_t rungs;
  };
  // A rung is the rate in kbps, "x" and the height, and rungs are joined by "_". A bad one is
  // skipped without losing its neighbours: "abc_3000x720" still gives one. A third number or a
  // figure that is too large drops the rung, while a leading "+" is accepted.
  for (const Case& c :
       {Case{"", 0}, Case{"abc", 0}, Case{"abc_3000x720", 1}, Case{"1200x540x2", 0},
        Case{"8000x1080_3000x720", 2}, Case{"+8000x+1080", 1}, Case{"99999999999x1080", 0}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_ladder(c.text).size(), c.rungs);
  }
  // With an empty query the result starts with "&". In the last case below, a query emptied by the
  // removals gives no such sign.
  EXPECT_EQ(rung_query("", 1080, 8000), "&maxh=1080&abr=8000&seg=4");
  // ladder, start and maxh are taken out and the rung's own values are put at the end. Other
  // entries stay in order, even "x" without a value.
  EXPECT_EQ(rung_query("ladder=1x2&start=5&maxh=3&cpu=1&x", 720, 3000),
            "cpu=1&x&maxh=720&abr=3000&seg=4");
  EXPECT_EQ(rung_query("ladder=1x2", 720, 3000), "maxh=720&abr=3000&seg=4");
}

TEST(Ladder, VariantFigures) {
  const std::string q = "tv=1&ladder=8000x1080_3000x720";
  // The average is the rung's rate plus 192 kbps: 8000 + 192 = 8192 and 3000 + 192 = 3192. The
  // widths follow the 16:9 source: 1080 lines give 1920 and 720 give 1280.
  const auto out =
      ladder_playlist({}, q, parse_ladder("8000x1080_3000x720"), SourcePicture{3840, 2160, {}});
  EXPECT_EQ(out,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=9392000,AVERAGE-BANDWIDTH=8192000,RESOLUTION=1920x1080,"
            "CODECS=\"hvc1.2.4.L123.B0,mp4a.40.2\",VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE\n"
            "index.m3u8?tv=1&maxh=1080&abr=8000&seg=4\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3641000,AVERAGE-BANDWIDTH=3192000,RESOLUTION=1280x720,"
            "CODECS=\"hvc1.2.4.L123.B0,mp4a.40.2\",VIDEO-RANGE=SDR,CLOSED-CAPTIONS=NONE\n"
            "index.m3u8?tv=1&maxh=720&abr=3000&seg=4\n");

  // A wide picture is fitted into the rung's 16:9 frame: 720 lines allow a width of 1280, and 1280
  // x 800 / 1920 is 533.3, which becomes the even 534.
  const auto wide = ladder_playlist({}, "ladder=3000x720", parse_ladder("3000x720"),
                                    SourcePicture{1920, 800, 23.976});
  EXPECT_NE(wide.find("RESOLUTION=1280x534"), std::string::npos) << wide;
  EXPECT_NE(wide.find("FRAME-RATE=23.976"), std::string::npos) << wide;

  // One line above 1080 is enough for the higher level, L150. "src=pq" makes the range PQ even
  // when nothing is known of the source.
  const auto tall = ladder_playlist({}, "src=pq", parse_ladder("9000x1081"), SourcePicture{});
  EXPECT_NE(tall.find("hvc1.2.4.L150.B0"), std::string::npos);
  EXPECT_NE(tall.find("VIDEO-RANGE=PQ"), std::string::npos);
  // On the processor road the same query gives H.264 and SDR; "src=pq" does not carry over.
  const auto cpu = ladder_playlist({}, "cpu=1&src=pq", parse_ladder("9000x1081"), SourcePicture{});
  EXPECT_NE(cpu.find("avc1.64002a,mp4a.40.2"), std::string::npos);
  EXPECT_NE(cpu.find("VIDEO-RANGE=SDR"), std::string::npos);
}

// A variant names the codecs of the tracks its stream has and the range its pictures are in.
TEST(Ladder, VariantSaysTheStreamsTracksAndRange) {
  SourcePicture pq{1920, 1080, {}};
  pq.pq = true;
  // Still a PQ source, but one the processor cannot tone-map.
  SourcePicture kept = pq;
  kept.tone_maps = false;
  SourcePicture silent;
  silent.sound = false;
  struct Case {
    std::string query;
    SourcePicture picture;
    std::string codecs;
    std::string range;
  };
  // The worker needs "tv=1" to name a sound codec, while "cpu=1" names one without it. Where the
  // source is silent, neither does.
  const std::vector<Case> cases{
      // The worker keeps a PQ source PQ, asked "src=pq" or not; sound only on TV streams.
      {"tv=1", pq, "hvc1.2.4.L123.B0,mp4a.40.2", "PQ"},
      {"tv=0", pq, "hvc1.2.4.L123.B0", "PQ"},
      {"", SourcePicture{}, "hvc1.2.4.L123.B0", "SDR"},
      // The processor tone-maps a PQ source where its FFmpeg can, else keeps it PQ.
      {"cpu=1", pq, "avc1.64002a,mp4a.40.2", "SDR"},
      {"cpu=1", kept, "avc1.64002a,mp4a.40.2", "PQ"},
      {"cpu=1", SourcePicture{}, "avc1.64002a,mp4a.40.2", "SDR"},
      // A source without sound makes a stream without sound on either road.
      {"cpu=1", silent, "avc1.64002a", "SDR"},
      {"tv=1", silent, "hvc1.2.4.L123.B0", "SDR"},
  };
  for (const auto& c : cases) {
    const auto out = ladder_playlist({}, c.query, parse_ladder("3000x720"), c.picture);
    // The closing quote and the comma are part of the search, so an extra codec or a longer range
    // name would not match.
    EXPECT_NE(out.find(",CODECS=\"" + c.codecs + "\",VIDEO-RANGE=" + c.range + ","),
              std::string::npos)
        << c.query << "\n"
        << out;
  }

  const std::vector<SubtitleTrack> tracks{text_track(0, "A", "en")};
  const auto started = ladder_playlist(tracks, "ladder=3000x720&start=90&cpu=1",
                                       parse_ladder("3000x720"), SourcePicture{});
  // Subtitle playlists cover the whole title, so neither start nor the ladder goes into their URI.
  EXPECT_NE(started.find("URI=\"subs/0.m3u8?cpu=1\""), std::string::npos) << started;
  EXPECT_NE(started.find("SUBTITLES=\"subs\""), std::string::npos);
  // start is taken from its place in the query and put last, behind the rung's values.
  EXPECT_NE(started.find("\nindex.m3u8?cpu=1&maxh=720&abr=3000&seg=4&start=90\n"),
            std::string::npos)
      << started;
}

TEST(Master, ProcessorVariantNamesARungTheRoadTakes) {
  // Without a rung in the query: the 16:9 height held to 1080 lines at the single rung's rate.
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{1920, 1080, 24.0}).height, 1080u);
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{1920, 1080, 24.0}).kbps, 12000u);
  // A 2160-line source is held to 1080 lines.
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{3840, 2160, {}}).height, 1080u);
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{1280, 720, {}}).kbps, 5000u);
  // A small source is not given a smaller rung: 180 lines are raised to 540, at 2500 kbps.
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{320, 180, {}}).height, 540u);
  EXPECT_EQ(processor_rung("cpu=1", SourcePicture{320, 180, {}}).kbps, 2500u);
  // The client's rung when both numbers are there.
  const auto asked = processor_rung("cpu=1&maxh=360&abr=800", SourcePicture{});
  EXPECT_EQ(asked.height, 360u);
  EXPECT_EQ(asked.kbps, 800u);
  // One unreadable number is enough to lose the asked height, even with a valid rate beside it.
  EXPECT_EQ(processor_rung("cpu=1&maxh=x&abr=800", SourcePicture{}).height, 1080u);

  const std::vector<SubtitleTrack> tracks{text_track(0, "A", "en")};
  // The rung comes from the query: 360 lines of a 16:9 picture are 640 wide. The variant's URI has
  // a fixed order, so maxh comes before abr although the client sent them the other way round.
  const auto out = processor_playlist(tracks, "cpu=1&abr=800&maxh=360&start=30",
                                      SourcePicture{1920, 1080, 24.0});
  EXPECT_NE(out.find("RESOLUTION=640x360,CODECS=\"avc1.64002a,mp4a.40.2\",VIDEO-RANGE=SDR,"
                     "FRAME-RATE=24.000"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nindex.m3u8?cpu=1&maxh=360&abr=800&seg=4&start=30\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("URI=\"subs/0.m3u8?cpu=1\""), std::string::npos) << out;
}

TEST(Master, WorkerVariantSaysWhatTheWorkerMakes) {
  using enhancer::EnhanceLevel;
  // Three unnamed flags, in the order HDR, upscaling, interpolation; the calls below depend on
  // that order.
  const auto shader = [](bool hdr, bool upscale, bool interpolate) {
    return EnhanceLevel::shader_path({true, hdr, upscale, false, interpolate});
  };
  // Small on purpose: twice its size is 1280x720, well below the 2160 lines asked for, so the
  // shader's limit and the full path's can be told apart.
  const SourcePicture film{640, 360, 24.0};
  struct Case {
    std::string query;
    EnhanceLevel level;
    std::string attributes;
  };
  const std::string small = "CODECS=\"hvc1.2.4.L123.B0,mp4a.40.2\"";
  const std::string silent = "CODECS=\"hvc1.2.4.L123.B0\"";
  SourcePicture pq_film = film;
  pq_film.pq = true;
  // The frame rates come from 24. fi=1 doubles it to 48, fx=25 multiplies it by 2.5 to 60, and
  // di=1 doubles it to 48. The shader path turns 640x360 into 1280x720 at most, but the full path
  // reaches 3840x2160 and with it level L150. The last query, with pass=3, names no codecs.
  const std::vector<Case> cases{
      // A shader level without interpolation, HDR or upscaling makes none of them.
      {"tv=1&maxh=2160&up=1&fi=1&hdr=1", shader(false, false, false),
       "RESOLUTION=640x360," + small + ",FRAME-RATE=24.000,VIDEO-RANGE=SDR"},
      // With them: twice the source at most, in-between pictures, PQ.
      {"tv=1&maxh=2160&up=1&fi=1&hdr=1", shader(true, true, true),
       "RESOLUTION=1280x720," + small + ",FRAME-RATE=48.000,VIDEO-RANGE=PQ"},
      // Upscaling only when the recipe asks for it.
      {"tv=1&maxh=2160&fi=1&fx=25", shader(true, true, true),
       "RESOLUTION=640x360," + small + ",FRAME-RATE=60.000,VIDEO-RANGE=SDR"},
      // The full path upscales to the height asked.
      {"tv=1&maxh=2160", EnhanceLevel::rtx(),
       "RESOLUTION=3840x2160,CODECS=\"hvc1.2.4.L150.B0,mp4a.40.2\",FRAME-RATE=24.000,"
       "VIDEO-RANGE=SDR"},
      // A kept PQ source is PQ whatever the level; doubled fields double the rate.
      {"tv=1&maxh=360&src=pq&di=1", EnhanceLevel::off(),
       "RESOLUTION=640x360," + small + ",FRAME-RATE=48.000,VIDEO-RANGE=PQ"},
      {"maxh=360&pass=3", EnhanceLevel::off(),
       "RESOLUTION=640x360,FRAME-RATE=24.000,VIDEO-RANGE=SDR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_attributes(c.query, c.level, film, std::nullopt), c.attributes) << c.query;
  }
  // A headset stream carries no sound; a PQ source stays PQ without "src=pq".
  EXPECT_EQ(worker_attributes("tv=0&maxh=360", EnhanceLevel::off(), film, std::nullopt),
            "RESOLUTION=640x360," + silent + ",FRAME-RATE=24.000,VIDEO-RANGE=SDR");
  // The range comes from the source here, as neither the query nor the level mentions PQ.
  EXPECT_EQ(worker_attributes("tv=1&maxh=360", EnhanceLevel::off(), pq_film, std::nullopt),
            "RESOLUTION=640x360," + small + ",FRAME-RATE=24.000,VIDEO-RANGE=PQ");
  // snd=flac replaces the AAC name. Without maxh the picture keeps the source's size.
  EXPECT_EQ(
      worker_attributes("tv=1&snd=flac", EnhanceLevel::off(), film, std::nullopt),
      "RESOLUTION=640x360,CODECS=\"hvc1.2.4.L123.B0,fLaC\",FRAME-RATE=24.000,VIDEO-RANGE=SDR");
  SourcePicture mute = film;
  // tv=1 asks for sound, but the source has none to give.
  mute.sound = false;
  EXPECT_EQ(worker_attributes("tv=1&maxh=360", EnhanceLevel::off(), mute, std::nullopt),
            "RESOLUTION=640x360," + silent + ",FRAME-RATE=24.000,VIDEO-RANGE=SDR");

  // The sound the worker's status says it carries.
  struct Sound {
    std::string status;
    std::string codecs;
  };
  // The codec is named after what leaves the worker, not what goes in: ac3 turned into E-AC-3
  // gives ec-3, and dts turned into AAC gives mp4a.40.2. Copied sound keeps its own name. A null
  // means no sound and removes the codec although the query asks for it.
  for (const Sound& c :
       {Sound{R"("sound":"ac3 6 ch at 44100 Hz, to E-AC-3 5.1")", "hvc1.2.4.L123.B0,ec-3"},
        Sound{R"("sound":"ac3 6 ch at 48000 Hz, copied")", "hvc1.2.4.L123.B0,ac-3"},
        Sound{R"("sound":"eac3 6 ch at 48000 Hz, copied")", "hvc1.2.4.L123.B0,ec-3"},
        Sound{R"("sound":"aac 2 ch at 48000 Hz, copied")", "hvc1.2.4.L123.B0,mp4a.40.2"},
        Sound{R"("sound":"dts 6 ch at 48000 Hz, to AAC stereo")", "hvc1.2.4.L123.B0,mp4a.40.2"},
        Sound{R"("sound":null)", "hvc1.2.4.L123.B0"},
        // A summary that cannot be read: the query's guess.
        Sound{R"("sound":"something else")", "hvc1.2.4.L123.B0,mp4a.40.2"}}) {
    // The status is used only when its item is the one asked about, so the id is given twice.
    const auto said = worker_made(R"({"item":"i_x",)" + c.status + "}", "i_x");
    ASSERT_TRUE(said) << c.status;
    EXPECT_EQ(worker_attributes("tv=1&audio=1", EnhanceLevel::off(), film, said),
              "RESOLUTION=640x360,CODECS=\"" + c.codecs + "\",FRAME-RATE=24.000,VIDEO-RANGE=SDR")
        << c.status;
  }

  // The worker's status goes first where it speaks.
  const auto made = worker_made(
      R"({"item":"i_x","width":640,"height":360,"out_width":1280,"out_height":720,"fps":23.976,)"
      R"("hdr_used":false})",
      "i_x");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->output, (PictureSize{1280, 720}));
  // The query asks for more pictures and HDR, but the status reports 23.976 and no HDR, and the
  // status wins. The query alone would give 48.000 and PQ.
  EXPECT_EQ(
      worker_attributes("tv=1&maxh=2160&up=1&fi=1&hdr=1", shader(true, true, true), film, made),
      "RESOLUTION=1280x720," + small + ",FRAME-RATE=23.976,VIDEO-RANGE=SDR");
  // Only the picture it reads: that size, where the level does not upscale.
  const auto read = worker_made(R"({"item":"i_x","width":640,"height":360,"out_width":0})", "i_x");
  ASSERT_TRUE(read);
  // An out_width of 0 means that no output size is known yet, not a picture zero pixels wide.
  EXPECT_FALSE(read->output);
  // The source is unknown here, so the size is the one the worker reads. Nothing gives a frame
  // rate, and the attribute is left out.
  EXPECT_EQ(worker_attributes("tv=1&maxh=2160", shader(false, false, false), std::nullopt, read),
            "RESOLUTION=640x360," + small + ",VIDEO-RANGE=SDR");
  // The status of another title, JSON that is not an object, and text that is not JSON all give no
  // result rather than a wrong one.
  for (const char* other : {R"({"item":"i_y","width":640,"height":360})", "[]", "not json"}) {
    EXPECT_FALSE(worker_made(other, "i_x")) << other;
  }
  // With nothing known there is neither a size nor a rate. The codec and range are still written,
  // without sound because "tv=1" is missing.
  EXPECT_EQ(worker_attributes("", EnhanceLevel::off(), std::nullopt, std::nullopt),
            silent + ",VIDEO-RANGE=SDR");
}

TEST(TrackPlaylist, SegmentsOfThirtySeconds) {
  struct Case {
    double seconds;
    std::vector<std::string> durations;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 90 seconds divide into exactly three segments with no empty fourth, while 90.001 adds one of a
  // millisecond. Zero, negative and NaN durations still give one segment of 0.001, so the playlist
  // is never without an entry.
  for (const Case& c : {Case{0, {"0.001"}}, Case{90, {"30.000", "30.000", "30.000"}},
                        Case{90.001, {"30.000", "30.000", "30.000", "0.001"}},
                        Case{95.5, {"30.000", "30.000", "30.000", "5.500"}},
                        Case{std::nan(""), {"0.001"}}, Case{-5, {"0.001"}}}) {
    SCOPED_TRACE(c.seconds);
    const auto out = track_playlist(3, "", c.seconds);
    std::string expected =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:30\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n";
    // Segment URIs are relative, with the track index as their folder: track 3 gives "3/0.vtt",
    // "3/1.vtt" and so on.
    for (std::size_t i = 0; i < c.durations.size(); ++i) {
      expected += "#EXTINF:" + c.durations[i] + ",\n3/" + std::to_string(i) + ".vtt\n";
    }
    EXPECT_EQ(out, expected + "#EXT-X-ENDLIST\n");
  }
  // A query is repeated on the segments. An empty one leaves no "?" here, unlike in the master
  // playlist.
  EXPECT_NE(track_playlist(1, "cpu=1", 10).find("\n1/0.vtt?cpu=1\n"), std::string::npos);
  // Huge and endless durations are cut to the segment cap.
  for (double huge : {inf, 1e300, 1.8e19}) {
    // Converting a double to an integer type that cannot hold it is undefined in C++, so durations
    // like these have to be limited before the segment count becomes an integer.
    const auto out = track_playlist(0, "", huge);
    // Segments count from 0, so the last one under the cap is kMaxSegments - 1.
    EXPECT_NE(out.find("\n0/" + std::to_string(kMaxSegments - 1) + ".vtt\n"), std::string::npos);
    EXPECT_EQ(out.find("\n0/" + std::to_string(kMaxSegments) + ".vtt\n"), std::string::npos);
  }
}

TEST(Renumbered, OrdinalLinesTakeTheTrackIndex) {
  // Track 2 becomes 5, but only where the line begins with "2/"; "12/0.vtt" stays as it is. CRLF
  // becomes LF, and the last line gets a line break it did not have.
  EXPECT_EQ(
      renumbered("#EXTM3U\r\n#EXTINF:6.000,\r\n2/0.vtt?x=1\r\n12/0.vtt\n#EXT-X-ENDLIST", 2, 5),
      "#EXTM3U\n#EXTINF:6.000,\n5/0.vtt?x=1\n12/0.vtt\n#EXT-X-ENDLIST\n");
}

TEST(WebVtt, Timestamps) {
  struct Case {
    std::string_view text;
    std::optional<double> seconds;
  };
  // Each colon multiplies what came before by 60, whatever the number of fields: 01:02:03.5 is
  // 3600 + 120 + 3.5 = 3723.5, and 1:0:0:0 is 60 cubed. Blanks and tabs around the text are
  // ignored. An empty field or letters make the whole text unreadable.
  for (const Case& c :
       {Case{"01:02:03.500", 3723.5}, Case{"02:03.5", 123.5}, Case{" 75.25 ", 75.25},
        Case{"1:00", 60.0}, Case{"1:0:0:0", 216000.0}, Case{"", std::nullopt},
        Case{"1::2", std::nullopt}, Case{"ab", std::nullopt}, Case{"00:01.000\t", 1.0}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_timestamp(c.text), c.seconds);
  }
}

TEST(WebVtt, CuesAndBlocks) {
  const std::string text =
      "WEBVTT\r\n\r\nNOTE a note\r\n\r\nSTYLE\r\n::cue {}\r\n\r\n"
      "id1\r\n00:00:01.000 --> 00:00:02.500  line:90%  align:start "
      "\r\n<i>Hello</i>\r\nthere\r\n\r\n"
      "1:00 --> 1:02\r\nMinutes\r\n\r\n"
      "00:00:05.000 --> 00:00:06.000\tline:1\r\nTabbed\r\n\r\n"
      "00:00:07.000 -->\t00:00:08.000\r\n\r\n"
      "bad --> 00:00:01.000\r\nDropped\r\n";
  const auto cues = parse_vtt(text);
  // The NOTE and STYLE blocks give no cues, nor does the one with an unreadable start. The block
  // with a tab between its end time and its settings gives none either.
  ASSERT_EQ(cues.size(), 3u);
  // The settings keep their leading space and inner double space and lose only the trailing one.
  // Writing can therefore put them straight after the end time. Text lines are joined with LF.
  EXPECT_EQ(cues[0], (Cue{" line:90%  align:start", "<i>Hello</i>\nthere", 1.0, 2.5}));
  EXPECT_EQ(cues[1], (Cue{"", "Minutes", 60.0, 62.0}));
  // A cue without text is kept.
  EXPECT_EQ(cues[2], (Cue{"", "", 7.0, 8.0}));
}

TEST(WebVtt, WindowsAndWriting) {
  const std::vector<Cue> cues{{"", "a", 29.5, 31}, {"", "b", 59.999, 61}, {"", "c", 60, 62}};
  // A cue belongs to the window that holds its start. The one from 29.5 to 31 reaches into the
  // next window but is listed only here, so no segment repeats it.
  const auto first = cues_starting_in(cues, 0, 30);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "a");
  const auto second = cues_starting_in(cues, 30, 60);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "b");
  // Windows include their start and exclude their end, so the cue at exactly 60 is in this one and
  // not in the one before.
  EXPECT_EQ(cues_starting_in(cues, 60, 90).size(), 1u);

  // A negative start and an end that is not a number are both written as zero, so the segment
  // stays readable. Each cue ends with a blank line.
  EXPECT_EQ(segment_vtt({{" line:90%", "Hi\nthere", 3723.5, 3725}, {"", "x", -3, std::nan("")}}),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n"
            "01:02:03.500 --> 01:02:05.000 line:90%\nHi\nthere\n\n"
            "00:00:00.000 --> 00:00:00.000\nx\n\n");
  // Rounds to the nearest millisecond; half of one goes up.
  EXPECT_EQ(vtt_time(0.0005), "00:00:00.001");
  // The hours are not wrapped at 99: 360000 seconds are 100 hours, written with three digits.
  EXPECT_EQ(vtt_time(360000), "100:00:00.000");
  // A window without cues still gives a complete file with its time map.
  EXPECT_EQ(segment_vtt({}), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n");
  // The second argument is the map's MPEGTS value. In the next case 0.5 / 24 is 0.0208333 s, which
  // LOCAL can only show as 0.021. The 0.0001667 s gained by rounding is made up on the other side:
  // at 90000 ticks per second it is 15 ticks, hence 90015.
  EXPECT_EQ(segment_vtt({}, 90000), "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90000,LOCAL:00:00:00.000\n\n");
  // Pictures moved back by 20.833 ms: the cues follow them.
  EXPECT_EQ(segment_vtt({}, 90000, 0.5 / 24),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:90015,LOCAL:00:00:00.021\n\n");
}

TEST(LibraryTitle, TheFilesTracksThenSidecars) {
  core::dto::ItemRecord item{.id = *core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  item.duration_sec = 65.0;
  core::dto::PartRecord part{.id = *core::dto::PartId::parse("p_aaaaaaaaaaaaaaaa")};
  part.subtitles.push_back({0, "fr", "srt", ""});
  item.parts.push_back(part);
  // The file's own streams are numbered first, here 0 and 1, and the French sidecar follows as 2.
  const auto title = library_title(
      item, {{"srt", "en", "English", true, false}, {"ass", std::nullopt, {}, false, false}});
  const auto tracks = server::plex::map::subtitle_tracks(title);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].label, "English");
  EXPECT_EQ(tracks[0].language, "en");
  EXPECT_EQ(tracks[2].language, "fr");
  // The number is the track index, which the live ASS calls below take.
  EXPECT_EQ(server::plex::map::ass_tracks(title), std::vector<std::uint32_t>{1});
  // Seconds become milliseconds: 65.0 gives 65000.
  EXPECT_EQ(title.duration, 65000u);
  // Only an ASS track inside the file has a live stream. Track 0 is srt, 2 is the sidecar and 9
  // does not exist, so those give none.
  EXPECT_EQ(api::live_ass::live_stream(title, 1), std::optional<std::size_t>(1));
  EXPECT_FALSE(api::live_ass::live_stream(title, 0));
  EXPECT_FALSE(api::live_ass::live_stream(title, 2));
  EXPECT_FALSE(api::live_ass::live_stream(title, 9));
  // A title of several parts offers no sidecar.
  item.parts.push_back(part);
  // The same part is listed twice now, and its sidecar is offered for neither.
  EXPECT_EQ(server::plex::map::subtitle_tracks(library_title(item, {})).size(), 0u);
}

// A library title says what its picture and sound are, as a Plex title does.
TEST(LibraryTitle, PictureRangeAndSound) {
  core::dto::ItemRecord item{.id = *core::dto::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
  item.parts.push_back({.id = *core::dto::PartId::parse("p_aaaaaaaaaaaaaaaa")});
  core::dto::VideoRecord video;
  video.codec = "hevc";
  video.width = 640;
  video.height = 360;
  video.hdr = core::dto::HdrFormat::Hdr10;
  item.video = video;
  // HDR10 pictures are coded in PQ, so the title counts as PQ.
  EXPECT_TRUE(pq_title(library_title(item, {})));
  // The item lists a picture but no audio, which makes it known to be silent. That is not the same
  // as the empty metadata at the end, where nothing is known and the answer is no.
  EXPECT_TRUE(silent_title(library_title(item, {})));
  item.audio.push_back({.codec = "ac3", .channels = 6});
  EXPECT_FALSE(silent_title(library_title(item, {})));
  video.hdr = core::dto::HdrFormat::Sdr;
  // The record is assigned again because changing the local one does not reach the item.
  item.video = video;
  EXPECT_FALSE(pq_title(library_title(item, {})));
  // Streams not listed: nothing known of the sound.
  EXPECT_FALSE(silent_title(server::plex::Metadata{}));
}

TEST(LiveAss, PickAndPaths) {
  using live_ass::pick_events;
  // An answer that begins with a "; covered" line beats a longer one without it, and the order of
  // the answers does not matter.
  EXPECT_EQ(pick_events({"a much longer answer", "; covered\nx"}), "; covered\nx");
  EXPECT_EQ(pick_events({"; covered\nx", "a much longer answer"}), "; covered\nx");
  // Among equally marked answers the longest wins, and the first one on a tie.
  EXPECT_EQ(pick_events({"abc", "xyz"}), "abc");
  EXPECT_EQ(pick_events({"ab", "xyz"}), "xyz");
  EXPECT_EQ(pick_events({"; covered", "; covered\nmore"}), "; covered\nmore");
  // One letter short of the mark, so this one wins by its length alone.
  EXPECT_EQ(pick_events({"; covere", "x"}), "; covere");
  EXPECT_EQ(live_ass::worker_key("i_aaaaaaaaaaaaaaaa"), "i_aaaaaaaaaaaaaaaa");
  // A bare number gets the "plex-" prefix, while a library id is passed on as it is.
  EXPECT_EQ(live_ass::worker_key("12345"), "plex-12345");
  // Times have three decimals, and wait is left out when it is not given.
  EXPECT_EQ(live_ass::events_path("12345", 2, 0, 10, std::nullopt),
            "/v1/enhanced/plex-12345/subs/2/events?from=0.000&to=10.000");
  // Rounded, not cut: 1.23456 becomes 1.235.
  EXPECT_EQ(live_ass::events_path("i_x", 0, 1.23456, 2.5, 250),
            "/v1/enhanced/i_x/subs/0/events?from=1.235&to=2.500&wait=250");
}

TEST(LiveAss, HeaderSearchEndsWithAStillClock) {
  // No worker runs and the clock never moves: the passes alone end the search.
  ApiState state;
  // Time stands still, so a search that ended only at its 50 ms limit on this clock would never
  // end.
  state.clock = std::make_shared<core::testing::ManualClock>();
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      live_ass::script_header(
          state, "i_aaaaaaaaaaaaaaaa", 3, 2,
          live_ass::HeaderWait{std::chrono::milliseconds(50), std::chrono::milliseconds(5),
                               std::chrono::milliseconds(5)}),
      boost::asio::use_future);
  // Returns once the search has given up. A search without a limit on its passes would hang the
  // test here instead of failing an assertion.
  io.run();
  EXPECT_EQ(done.get(), std::nullopt);
}

}  // namespace
}  // namespace keel::server::api::subtitle_hls
