// Subtitle conversion with the real ffmpeg over a small MKV made with lavfi, stand-in ffmpeg
// scripts for the failures, and the choice of program and input.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/testing/captured_log.hpp"
#include "keel/core/testing/run_co.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "keel/server/api/plex/subtitle_convert.hpp"
#include "keel/server/plex/hub.hpp"

namespace keel::server::api::plex {
namespace {

namespace fs = std::filesystem;
using core::testing::run_co;
using server::plex::Metadata;
using server::plex::Stream;

// The second cue runs from 1.2 s to 1.8 s, inside the two seconds of the fixture video. Tests look
// for "Hello there" and "Bye" in converted output, and one compares the second cue's times, so a
// change of wording or timing here has to be carried into those checks.
constexpr std::string_view kSrt =
    "1\n00:00:00,200 --> 00:00:01,000\nHello there\n\n2\n00:00:01,200 --> 00:00:01,800\nBye\n";

// A stream without a key stands for a track embedded in the media file; one with a key is a
// sidecar, which the embedded pass leaves out.
Stream sub(std::string codec, std::optional<std::string> key = std::nullopt) {
  Stream s;
  s.stream_type = Stream::kSubtitle;
  s.codec = std::move(codec);
  s.key = std::move(key);
  return s;
}

// Builds a title with one media and one part. The streams keep the order given, which matters
// because cached subtitles are looked up by a track's place in it. The rating key is the "4711"
// that tests also pass to extract_embedded and expect in cache keys.
Metadata title_with(std::vector<Stream> streams, std::optional<std::string> file = std::nullopt,
                    std::optional<std::uint64_t> size = std::nullopt) {
  Metadata m;
  m.rating_key = "4711";
  m.type = "movie";
  server::plex::Part part;
  part.id = 5;
  part.key = "/library/parts/5/1/file.mkv";
  part.file = std::move(file);
  part.size = size;
  part.streams = std::move(streams);
  server::plex::Media media;
  media.parts.push_back(std::move(part));
  m.media.push_back(std::move(media));
  return m;
}

// The suite shares one real video, while each test gets its own hub, state and two folders: dir_
// for scripts and notes, tmp_ as the TMPDIR that passes write below. state_ holds the same hub as
// hub_, so a test can run a pass through state_ and read the cached result from hub_->facts().
class PlexConvert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One MKV for the suite: two seconds of picture, an SRT track and an ASS track.
    fixture_dir_ = new core::testing::TempDir();
    const fs::path srt = fixture_dir_->write_file("in.srt", kSrt);
    mkv_ = new fs::path(fixture_dir_->path() / "films" / "Film.mkv");
    fs::create_directories(mkv_->parent_path());
    // Input 0 is the generated picture, and the same SRT is opened twice, as inputs 1 and 2, so
    // that each becomes a subtitle stream of its own. The first stays srt and the second is
    // encoded as ass, which gives 0:s:0 and 0:s:1 in the finished file.
    core::testing::make_fixture(
        {"-f",          "lavfi",      "-i",     "testsrc=size=64x48:rate=5:duration=2",
         "-i",          srt.string(), "-i",     srt.string(),
         "-map",        "0:v",        "-map",   "1:s",
         "-map",        "2:s",        "-c:v",   "mpeg4",
         "-c:s:0",      "srt",        "-c:s:1", "ass",
         mkv_->string()});
  }
  static void TearDownTestSuite() {
    delete mkv_;
    delete fixture_dir_;
  }

  PlexConvert() {
    // Passes make their folders below TMPDIR; a folder of the test's own shows what is left.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    state_.plex = hub_;
    state_.fs = std::make_shared<core::OsFileSystem>();
  }
  ~PlexConvert() override { ::unsetenv("TMPDIR"); }

  // A stand-in ffmpeg: a shell script with `body`.
  fs::path script(const std::string& name, const std::string& body) const {
    // The #! line and the execute permission set below let the file be started directly as a
    // program. The conversion's arguments reach the body as $1, $2 and so on; a body that does not
    // look at them ignores them.
    const fs::path p = dir_.write_file(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Counts the entries directly below tmp_, without descending; the default-constructed iterator
  // is the end. Zero after a pass means that its working folder is gone.
  std::size_t left_in_tmp() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_.path()), {}));
  }

  static core::testing::TempDir* fixture_dir_;
  static fs::path* mkv_;
  core::testing::TempDir dir_;
  core::testing::TempDir tmp_;
  std::shared_ptr<server::plex::PlexHub> hub_ =
      std::make_shared<server::plex::PlexHub>(std::nullopt, "Srv", "pc");
  ApiState state_;
};

core::testing::TempDir* PlexConvert::fixture_dir_ = nullptr;
fs::path* PlexConvert::mkv_ = nullptr;

TEST_F(PlexConvert, OnePassFillsTheCacheForEveryEmbeddedTextTrackInBothFormats) {
  // Track 1 is a sidecar: the pass takes tracks 0 and 2, the file's subtitle streams 0 and 1.
  const Metadata title = title_with({sub("srt"), sub("srt", "/library/streams/9"), sub("ass")});
  const bool ok =
      run_co(extract_embedded(state_, "ffmpeg", "4711", title, "file:" + mkv_->string()));
  ASSERT_TRUE(ok);
  auto& facts = hub_->facts();
  // The cache index is the track's place in the title's list, not in the file: the ASS track is
  // the file's subtitle stream 1 but is stored under 2.
  for (std::uint64_t index : {0u, 2u}) {
    auto vtt = facts.cached_subtitle("4711:WebVtt", index);
    auto ass = facts.cached_subtitle("4711:Ass", index);
    ASSERT_TRUE(vtt && ass) << index;
    EXPECT_TRUE(vtt->starts_with("WEBVTT")) << *vtt;
    EXPECT_NE(vtt->find("Hello there"), std::string::npos) << *vtt;
    EXPECT_TRUE(ass->starts_with("[Script Info]")) << *ass;
    EXPECT_NE(ass->find("Hello there"), std::string::npos) << *ass;
  }
  // The sidecar's index stays empty instead of being closed up, so the tracks after it keep their
  // numbers.
  EXPECT_FALSE(facts.cached_subtitle("4711:WebVtt", 1));
  EXPECT_EQ(left_in_tmp(), 0u);
}

TEST_F(PlexConvert, APassThatFailsLeavesNoEntriesAndNoFolder) {
  // The stand-in notes where it was asked to write and how that folder is protected.
  const fs::path note = dir_.path() / "note";
  // The loop leaves the final argument, an output path, in `last`, and stat writes the octal mode
  // and the name of its folder into the note. The note lies in dir_, outside tmp_, so it outlives
  // the pass and is not counted as a leftover.
  const auto ffmpeg = script("ffmpeg",
                             "for a; do last=\"$a\"; done\nd=$(dirname \"$last\")\n"
                             "stat -c '%a %n' \"$d\" > '" +
                                 note.string() + "'\necho boom >&2\nexit 1");
  const Metadata title = title_with({sub("srt")});
  EXPECT_FALSE(run_co(extract_embedded(state_, ffmpeg, "4711", title, "file:/x.mkv")));
  EXPECT_FALSE(hub_->facts().cached_subtitle("4711:Ass", 0));
  EXPECT_FALSE(hub_->facts().cached_subtitle("4711:WebVtt", 0));
  EXPECT_EQ(left_in_tmp(), 0u);
  // Reading with >> splits at white space, so the mode comes first and the folder second, provided
  // that the path has no spaces.
  std::ifstream in(note);
  std::string mode, folder;
  in >> mode >> folder;
  // Mode 700 gives the owner full access and other users none, so they cannot list or open the
  // subtitles while a pass is running.
  EXPECT_EQ(mode, "700");
  const std::string name = fs::path(folder).filename().string();
  EXPECT_TRUE(name.starts_with("vorelan-subtitles-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_EQ(name.find("4711"), std::string::npos) << name;
  EXPECT_EQ(fs::path(folder).parent_path(), tmp_.path());

  // Nothing embedded to take: no pass at all.
  EXPECT_FALSE(run_co(extract_embedded(state_, ffmpeg, "4711", title_with({sub("pgs")}), "x")));
}

TEST_F(PlexConvert, OneTrackConvertsFromAFileOrFromBytes) {
  // The map picks the ASS track. ASS keeps times in hundredths of a second, so the SRT cue from
  // 1,200 to 1,800 survives exactly, and WebVTT prints it without the hours.
  auto vtt = run_co(convert_subtitle(
      "ffmpeg", {"-protocol_whitelist", "file", "-i", "file:" + mkv_->string(), "-map", "0:s:1"},
      std::nullopt, SubtitleFormat::WebVtt));
  ASSERT_TRUE(vtt) << vtt.error().message;
  EXPECT_TRUE((*vtt)->starts_with("WEBVTT"));
  EXPECT_NE((*vtt)->find("00:01.200 --> 00:01.800"), std::string::npos) << **vtt;

  // Here the text is handed over as the third argument and ffmpeg reads it from standard input,
  // pipe:0. The format is named with -f because a pipe has no file name to hint at it.
  auto ass = run_co(convert_subtitle("ffmpeg", {"-f", "srt", "-i", "pipe:0", "-map", "0:s:0"},
                                     std::string(kSrt), SubtitleFormat::Ass));
  ASSERT_TRUE(ass) << ass.error().message;
  EXPECT_TRUE((*ass)->starts_with("[Script Info]"));
  EXPECT_NE((*ass)->find("Bye"), std::string::npos);
}

TEST_F(PlexConvert, FailedConversionsAnswerTheirErrors) {
  // A status of 200 marks a conversion that succeeds and is compared with text; otherwise message
  // and retry_after describe the expected error.
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string message;
    bool retry_after;
    std::string text = {};
  };
  // Exit status and header both count: junk exits with 0 but lacks WEBVTT, fails prints WEBVTT but
  // exits with 3, and both give 409. In bom the doubled backslashes reach printf as octal escapes
  // for the bytes EF BB BF, and the mark is kept in the answer. slow sleeps 5 s against the 500 ms
  // limit passed below.
  const std::vector<Case> cases = {
      {"bom", "printf '\\357\\273\\277WEBVTT\\n\\n'", 200, "", false, "\xEF\xBB\xBFWEBVTT\n\n"},
      {"junk", "echo 'not subtitles'", 409, "these subtitles could not be read", false},
      {"fails", "echo WEBVTT; exit 3", 409, "these subtitles could not be read", false},
      {"slow", "sleep 5", 503, "the subtitles took too long to read", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_co(convert_subtitle(script(c.name, c.body), {"-i", "pipe:0"}, "input",
                                       SubtitleFormat::WebVtt, std::chrono::milliseconds(500)));
    if (c.status == 200) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(**got, c.text);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    // The code is NotReady for 409 and 503 alike, so only the status, the message and the
    // Retry-After header tell the cases apart.
    EXPECT_EQ(got.error().code, ErrorCode::NotReady);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().header.has_value(), c.retry_after);
    if (c.retry_after)
      EXPECT_EQ(*got.error().header, std::make_pair(std::string("Retry-After"), std::string("1")));
  }
  // A program that cannot be started answers like the timeout, with 503 and a header, and not like
  // a conversion that ran and failed.
  auto missing = run_co(convert_subtitle(dir_.path() / "no-ffmpeg", {"-i", "pipe:0"}, std::nullopt,
                                         SubtitleFormat::Ass));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 503u);
  EXPECT_EQ(missing.error().message, "the PC could not start ffmpeg for the subtitles");
  EXPECT_TRUE(missing.error().header);
}

// ffmpeg's log prefixes carry an address that changes on every run; the logged complaint
// keeps the prefix and the rest of every line, without the address.
TEST_F(PlexConvert, LoggedComplaintsDropTheAddressesOfFfmpegsPrefixes) {
  const auto ffmpeg = script("ffmpeg",
                             "echo '[srt @ 0x55d0c8a1b2c0] Invalid data found' >&2\n"
                             "echo '[in#0 @ 0x7ffd2a] Error opening input' >&2\nexit 1");
  // The capture has to exist before the two runs whose log lines it collects.
  core::testing::CapturedLog log;
  EXPECT_FALSE(run_co(convert_subtitle(ffmpeg, {"-i", "pipe:0"}, "input", SubtitleFormat::Ass)));
  EXPECT_FALSE(run_co(extract_embedded(state_, ffmpeg, "4711", title_with({sub("srt")}), "x")));
  const std::string text = log.text();
  // From "[srt @ 0x55d0c8a1b2c0]" the " @ 0x55d0c8a1b2c0" goes, leading space included, which
  // leaves "[srt]". Line breaks stay.
  const std::string complaint = "[srt] Invalid data found\n[in#0] Error opening input\n";
  for (std::string_view event :
       {"subtitle conversion failed stderr=", "subtitle pass failed stderr="}) {
    const auto at = text.find(event);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + event.size(), complaint.size()), complaint) << text;
  }
  EXPECT_EQ(text.find("0x"), std::string::npos) << text;
}

TEST(PlexSubtitleFormat, HeadersKeysAndInputs) {
  // Two byte order marks in a row are skipped before the header is compared, but a leading space
  // is not.
  EXPECT_TRUE(has_format_header("\xEF\xBB\xBF\xEF\xBB\xBFWEBVTT\n", SubtitleFormat::WebVtt));
  EXPECT_FALSE(has_format_header(" WEBVTT", SubtitleFormat::WebVtt));
  EXPECT_TRUE(has_format_header("[Script Info]\n", SubtitleFormat::Ass));
  EXPECT_FALSE(has_format_header("WEBVTT", SubtitleFormat::Ass));
  EXPECT_EQ(subtitle_cache_key("4711", SubtitleFormat::WebVtt), "4711:WebVtt");
  EXPECT_EQ(subtitle_cache_key("jf_ab", SubtitleFormat::Ass), "jf_ab:Ass");

  const struct {
    std::string input;
    std::string whitelist;
  } inputs[] = {{"file:/films/a.mkv", "file"},
                {"pipe:0", "pipe"},
                {"http://127.0.0.1:47800/v1/plex/parts/5/file.mkv", "http,tcp"}};
  // The whitelist follows from the input's scheme; http also needs tcp, over which ffmpeg opens
  // the connection. The option stands before -i because ffmpeg applies options to the file named
  // after them.
  for (const auto& c : inputs) {
    EXPECT_EQ(input_args(c.input),
              (std::vector<std::string>{"-protocol_whitelist", c.whitelist, "-i", c.input}));
  }
}

TEST(PlexFfmpegPath, SettingsThenEnvironmentThenBesideTheProgramThenPath) {
  const fs::path exe_dir = "/opt/vorelan";
  const auto beside = exe_dir / "ffmpeg" / "ffmpeg";
  auto yes = [](const fs::path&) { return true; };
  auto no = [](const fs::path&) { return false; };
  EXPECT_EQ(choose_ffmpeg(fs::path("/set/ffmpeg"), "/env/ffmpeg", exe_dir, yes), "/set/ffmpeg");
  EXPECT_EQ(choose_ffmpeg(std::nullopt, "/env/ffmpeg", exe_dir, yes), "/env/ffmpeg");
  // An empty environment value counts as unset, so the choice moves on to the folder beside the
  // program.
  EXPECT_EQ(choose_ffmpeg(std::nullopt, "", exe_dir, yes), beside);
  // If the check refuses the file beside the program, or no program folder is known, the bare name
  // remains, to be looked up in PATH.
  EXPECT_EQ(choose_ffmpeg(std::nullopt, std::nullopt, exe_dir, no), "ffmpeg");
  EXPECT_EQ(choose_ffmpeg(std::nullopt, std::nullopt, std::nullopt, yes), "ffmpeg");
}

TEST_F(PlexConvert, InputIsTheLocalFileOnlyForAPlexOnThisMachineAndAnAllowedPath) {
  // The expected value is canonical because ffmpeg_input answers with the resolved path, and the
  // temporary folder may itself lie behind a link.
  const fs::path film = fs::canonical(*mkv_);
  const auto size = fs::file_size(film);
  core::OsFileSystem view;
  auto policy = core::PathPolicy::resolve(view, {film.parent_path()}, dir_.path() / "cache");
  ASSERT_TRUE(policy);
  core::WatchSender<std::shared_ptr<const core::PathPolicy>> policy_tx(
      std::make_shared<const core::PathPolicy>(std::move(*policy)));
  core::WatchSender<ServerStatus> status_tx(ServerStatus{});
  ServerStatus status;
  // Port 47999 comes back in the proxied address, which joins the server's current address to the
  // path given to ffmpeg_input.
  status.address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 47999);
  status_tx.send(status);
  state_.policy = policy_tx.subscribe();
  state_.status = status_tx.subscribe();
  const std::string proxied = "http://127.0.0.1:47999/v1/plex/parts/5/file.mkv";

  // Saves the Plex server anew with the given base address before each call, so a case differs
  // from the others only in address, file and size.
  auto input = [&](std::string base, std::optional<std::string> file,
                   std::optional<std::uint64_t> sz) {
    hub_->with_state([&](server::plex::HubState& s) {
      s.token = "t";
      s.server = server::plex::SavedServer{"m", "Den", base, "secret", {}};
    });
    return ffmpeg_input(state_, title_with({}, std::move(file), sz), "/v1/plex/parts/5/file.mkv");
  };
  EXPECT_EQ(input("http://127.0.0.1:32400", film.string(), size), "file:" + film.string());
  // A link to the file from outside the allowed folder resolves to the canonical path.
  const fs::path link = dir_.path() / "link.mkv";
  fs::create_symlink(film, link);
  EXPECT_EQ(input("http://127.0.0.1:32400", link.string(), size), "file:" + film.string());
  // The same path on another machine may name a different file, so a Plex that is not on loopback
  // is read through this server.
  EXPECT_EQ(input("http://192.168.1.9:32400", film.string(), size), proxied);
  // One byte of difference from the size Plex reports is enough to reject the local file.
  EXPECT_EQ(input("http://127.0.0.1:32400", film.string(), size + 1), proxied);
  EXPECT_EQ(input("http://127.0.0.1:32400", (dir_.path() / "in.srt").string(), 10), proxied);
  EXPECT_EQ(input("http://127.0.0.1:32400", std::nullopt, size), proxied);
  // Without a policy no path counts as allowed, so even the input that passed first is now
  // proxied.
  state_.policy.reset();
  EXPECT_EQ(input("http://127.0.0.1:32400", film.string(), size), proxied);
}

}  // namespace
}  // namespace keel::server::api::plex
