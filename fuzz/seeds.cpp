// Writes the seed inputs of every harness into <out>/<harness>/: made by the test builders
// (MP4 boxes, MPLS playlists, UDF images, transport packets) and by ffmpeg and ffprobe, so no
// binary seed is kept in the repository.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/mpls_builder.hpp"
#include "disc/ts_packets.hpp"
#include "disc/udf_builder.hpp"
#include "keel/core/probe/ffprobe_runner.hpp"
#include "keel/core/settings/settings_store.hpp"
#include "keel/core/testing/run_tool.hpp"
#include "keel/transport/quic/endpoint.hpp"
#include "mp4/mp4_builder.hpp"
#include "portwick/frame.hpp"

namespace fs = std::filesystem;
namespace ts = keel::core::disc::test_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Root of the output tree. main sets it before the first put, which builds its paths from it.
fs::path g_out;

// Writes one seed, replacing a file of the same name. The mode byte goes in front for harnesses
// that split off a selector; it is left out where the harness reads its whole input as data, since
// an extra byte would spoil the text.
void put(const std::string& harness, const std::string& name, const Bytes& bytes,
         std::optional<std::uint8_t> mode = std::nullopt) {
  fs::create_directories(g_out / harness);
  std::ofstream f(g_out / harness / name, std::ios::binary | std::ios::trunc);
  if (mode) f.put(static_cast<char>(*mode));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// A string literal passed here ends at its first zero byte; text that holds zeros has to come as a
// std::string built with its length.
void put(const std::string& harness, const std::string& name, std::string_view text,
         std::optional<std::uint8_t> mode = std::nullopt) {
  put(harness, name, Bytes(text.begin(), text.end()), mode);
}

// A file that cannot be opened gives an empty result, not an error.
Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Builds a volume that can take the harness through every stage: an index, one playlist, and the
// two clips that playlist names.
Bytes disc_image() {
  ts::UdfBuilder udf{false};
  const int bdmv = udf.dir(udf.root(), "BDMV");
  udf.file(bdmv, "index.bdmv", {'I', 'N', 'D', 'X', '0', '2', '0', '0'});
  ts::MplsSpec spec;
  // The item names must match the .m2ts files put into STREAM below, or the playlist would point
  // at clips the volume does not hold.
  spec.items.push_back({"00001", 90000, 90000 + 45000});
  spec.items.push_back({"00002", 90000, 90000 + 45000});
  spec.video.push_back(ts::video_stream(0x1B, 6, 3));
  spec.audio.push_back(ts::audio_stream(0x81, 6, 1, "eng"));
  spec.subtitles.push_back(ts::pg_stream(0x1200, "deu"));
  udf.file(udf.dir(bdmv, "PLAYLIST"), "00000.mpls", ts::build_mpls(spec));
  const int stream = udf.dir(bdmv, "STREAM");
  udf.file(stream, "00001.m2ts", ts::clip_bytes(8, 180000, 3750, 1));
  udf.file(stream, "00002.m2ts", ts::clip_bytes(8, 180000, 3750, 2));
  return udf.build();
}

// Needs ffmpeg and ffprobe. Each clip is used twice: its bytes seed the mp4 harness, and what
// ffprobe prints about it seeds the ffprobe harness.
void media_seeds(const fs::path& tmp) {
  namespace kt = keel::core::testing;
  const auto h264 = tmp / "h264.mp4", hev1 = tmp / "hev1.mp4";
  // A picture of 64x48 at 10 frames a second for 0.3 seconds is about three frames, which keeps
  // the seeds small enough to mutate quickly.
  kt::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-f", "lavfi",
                    "-i", "sine=duration=0.3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                    "aac", "-shortest", h264.string()});
  // The tag asks for the hev1 sample entry in place of hvc1, so one real file carries the entry
  // that the built seeds and the stored plan also use.
  kt::make_fixture({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.3", "-c:v",
                    "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v",
                    "hev1", hev1.string()});
  for (const auto& [file, name] : {std::pair{h264, "h264"}, std::pair{hev1, "hev1"}}) {
    put("mp4", std::string(name) + ".mp4", read_file(file), 0);
    std::vector<std::string> argv{"ffprobe"};
    for (auto& a : keel::core::probe::ffprobe_args(file)) argv.push_back(a);
    auto probed = kt::run_tool(argv);
    // The output is kept only when ffprobe succeeded, so a failed run leaves no broken seed
    // behind.
    if (probed.exit_code == 0) put("ffprobe", std::string(name) + ".json", probed.out);
  }
}

// A real client's first datagram (an Initial with its ClientHello), caught on a plain socket.
Bytes quic_initial() {
  namespace asio = boost::asio;
  namespace quic = keel::transport::quic;
  // Both sockets share this context, and nothing is sent or received until run_for below, so the
  // order of the setup steps cannot lose the datagram.
  asio::io_context io;
  // Port 0 lets the system pick a free port; the client is then pointed at whatever local_endpoint
  // reports.
  asio::ip::udp::socket catcher(io, {asio::ip::address_v4::loopback(), 0});
  quic::EndpointConfig cfg{quic::SecretKey::generate()};
  cfg.server = false;
  cfg.bind = {quic::UdpEndpoint(asio::ip::address_v4::loopback(), 0)};
  auto ep = quic::Endpoint::bind(io.get_executor(), cfg);
  if (!ep) return {};
  // The catcher never answers, so this connection cannot complete. It is detached because only the
  // first datagram matters.
  asio::co_spawn(io, (*ep)->connect(catcher.local_endpoint(), {}, "vorelan/tunnel/1"),
                 asio::detached);
  // Larger than any UDP payload, so the datagram cannot be cut short.
  Bytes got(65536);
  asio::ip::udp::endpoint sender;
  std::size_t n = 0;
  // Runs for the first datagram only, as the receive is not started again. On an error n stays 0,
  // which the caller sees as an empty result.
  catcher.async_receive_from(asio::buffer(got), sender, [&](auto ec, std::size_t size) {
    if (!ec) n = size;
    (*ep)->abandon();
    io.stop();
  });
  // The time limit ends the wait if nothing arrives; n is then still 0 and the seeds that need
  // this datagram are skipped.
  io.run_for(std::chrono::seconds(5));
  got.resize(n);
  return got;
}

// Puts a 2-byte big-endian length before each datagram, the form the harness takes apart: 1200
// bytes are preceded by 0x04 0xb0. Two bytes can state at most 65535.
Bytes framed(std::initializer_list<Bytes> datagrams) {
  Bytes out;
  for (const auto& d : datagrams) {
    out.push_back(static_cast<std::uint8_t>(d.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(d.size() & 0xff));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

void quic_seeds() {
  const auto initial = quic_initial();
  // Without a captured datagram only the hand-made seeds below are written.
  if (!initial.empty()) {
    put("quic_datagram", "initial.bin", framed({initial}), 0);
    // The same datagram with the mode bit set, so that it meets an endpoint that asks for Retry.
    put("quic_datagram", "initial_retry.bin", framed({initial}), 1);
    put("quic_datagram", "initial_twice.bin", framed({initial, initial}), 0);
  }
  // A short header for an id this endpoint never issued: answered by a stateless reset.
  Bytes short_header(60, 0x11);
  // In QUIC's first byte the top bit clear means a short header, and the next bit is the fixed one
  // that must be set.
  short_header[0] = 0x40;
  // A long header of an unknown version, padded like a first datagram: version negotiation.
  Bytes unknown_version(1200, 0);
  // Version 0x1a2a3a4a, then an 8-byte destination id and an 8-byte source id.
  const Bytes version{0xc0, 0x1a, 0x2a, 0x3a, 0x4a};
  // Each id is preceded by its length, 8, so this is 18 bytes. With the 5 before it the header
  // takes 23 of the 1200 bytes and the rest stays zero.
  const Bytes ids{8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  Bytes head = version;
  head.insert(head.end(), ids.begin(), ids.end());
  // Overwrites the front in place and so keeps the size at 1200, the least QUIC asks of a datagram
  // that opens a connection.
  std::copy(head.begin(), head.end(), unknown_version.begin());
  put("quic_datagram", "short_header.bin", framed({short_header}), 0);
  put("quic_datagram", "unknown_version.bin", framed({unknown_version}), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  fs::create_directories(g_out);
  // Scratch space inside the output folder. It is removed at the end, as a replay of the whole
  // folder would otherwise pick up the media files in it as inputs.
  const fs::path tmp = g_out / ".work";
  fs::create_directories(tmp);

  // In a raw string the escapes reach the file as written, so it is the JSON reader that decodes
  // them.
  put("json", "object.json", R"({"a":[1,2.5,-0.0,1e21,"x\u00e9\n"],"b":null,"c":{"d":true}})");
  // The first two numbers are the largest unsigned and the smallest signed 64-bit integers, the
  // edges of integer reading.
  put("json", "numbers.json", "[18446744073709551615,-9223372036854775808,1e-7,0.1,60.0]");
  // A repeated key is the input on which parsing with and without reject_duplicate_keys can
  // differ.
  put("json", "duplicate.json", R"({"k":1,"k":2})");
  // Eight bytes are enough for both branches of check_floats, which reads all of them as a double
  // and the first four as a float.
  put("json", "float.bin", Bytes{0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f});

  keel::core::Settings settings;
  // The text comes from the program's own writer, so this seed follows the settings format when it
  // changes.
  put("settings", "defaults.json", *keel::core::settings_file_text(settings));
  settings.folders.push_back({"/home/me/Films", true});
  put("settings", "folder.json", *keel::core::settings_file_text(settings));
  put("settings", "partly_wrong.json", R"({"schema":1,"jobs":{"max_probe":99},"network":7})");

  // Keeps ffprobe's mix of types: width and height are numbers, while duration, size and bit_rate
  // are strings.
  put("ffprobe", "minimal.json",
      R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":1920,)"
      R"("height":1080,"r_frame_rate":"24000/1001","side_data_list":[{"side_data_type":)"
      R"("Stereo 3D","type":"side by side"}]}],"format":{"format_name":"mov,mp4",)"
      R"("duration":"12.5","size":"1000","bit_rate":"640"}})");

  using namespace mp4test;
  put("mp4", "built_hev1.mp4",
      cat({ftyp(), box("moov", cat({mvhd(), video_trak({visual_entry(
                                                "hev1", box("hvcC", hvcc({32, 33, 34})))})}))}),
      0);
  put("mp4", "built_avc3_sparse.mp4",
      cat({ftyp(),
           box("moov", cat({mvhd(), video_trak({visual_entry("avc3", box("avcC", avcc(1, 1)))})})),
           be32(0), be16(0), Bytes{0x01}}),
      1);

  // The last argument of each disc seed must agree with the harness's switch: 0 an image, 1 a
  // playlist, 2 packets.
  put("disc", "image.iso", disc_image(), 0);
  ts::MplsSpec spec;
  // One minute on the playlist's 45 kHz clock: 45000 * 60 = 2700000 ticks.
  spec.items.push_back({"00001", 0, 45000 * 60});
  spec.video.push_back(ts::video_stream(0x24, 8, 6, 1));
  put("disc", "playlist.mpls", ts::build_mpls(spec), 1);
  // The packets mode takes its first eight bytes as the timestamp shift, so these must come before
  // the clip. On a little-endian machine they read as 16.
  Bytes packets(8, 0);
  packets[0] = 0x10;
  auto clip = ts::clip_bytes(4, 900000, 3003, 3);
  packets.insert(packets.end(), clip.begin(), clip.end());
  put("disc", "packets.m2ts", packets, 2);

  // Ten lines, few enough for the harness to check every triple for transitivity. They mix part
  // numbers, CD numbers, folders, padded and plain numbers, and a name that starts with a
  // non-ASCII letter.
  put("naming", "parts.txt",
      "Movie.Name.2019.Part1.1080p.mkv\nMovie.Name.2019.Part2.1080p.mkv\nabc-123-1.mp4\n"
      "abc-123-2.mp4\nfolder/CD1 Film.avi\nfolder/CD2 Film.avi\nwww.site.com - Clip 007.mp4\n"
      "Clip 7.mp4\n\xc3\xa9mile 2 of 3.mp4\nEmile 10.mp4");

  // The first byte picks the file: even library.json, odd user.json.
  put("state", "library.json",
      R"({"schema":1,"rules_version":2,"revision":7,"files":[{"key":{"dir":"/lib/films",)"
      R"("name":"A.mkv"},"path":"/lib/Films/A.mkv","size":1000,"mtime_ms":1600000000000,)"
      R"("birth_ms":1500000000000,"first_seen_ms":null,"state":"ready","stable_for_ms":30000,)"
      R"("probe":null,"detect":null,"plan":null,"thumb":{"path":"/cache/thumbs/a.jpg",)"
      R"("bytes":2048},"thumb_geometry":{"projection":"flat","layout":"sbs_half"},"audio":)"
      R"({"asset":{"path":"/cache/audio/a.m4a","bytes":4096},"recipe":"aac-stereo"},)"
      R"("failures":{"audio":"no sound","probe":"the file could not be read"}}]})",
      0);
  put("state", "user.json",
      R"({"schema":1,"rules_version":2,"overrides":{"i_0123456789abcdef":{"title":"New",)"
      R"("fov_deg":180}},"progress":{"items":{"i_0123456789abcdef":{"position_sec":12.5,)"
      R"("finished":false,"part_ids":["p_bbbbbbbbbbbbbbbb"]}}},"split_sets":)"
      R"([["p_cccccccccccccccc","p_dddddddddddddddd"]],"marks":{"favorites":["z","a"],)"
      R"("ratings":{"x":4,"y":0.5},"tracks":{"t":{"audio":1}}}})",
      1);

  // The records seeds carry no mode byte, because the harness offers each input to all of its
  // readers in turn.
  put("records", "progress.json",
      R"({"items":{"i_0123456789abcdef":{"position_sec":12.5,"duration_sec":100.0,)"
      R"("finished":false,"updated_ms":1700000000000,"part_ids":["p_0123456789abcdef"]}}})");
  put("records", "overrides.json",
      R"({"layout":"sbs","swap_eyes":true,"projection":"equirect180","fov_deg":180,)"
      R"("title":"  A title ","split":true,"force_remux":false})");
  // The fields have to agree with each other: a patched plan has both a patch id and at least one
  // patch, and offset 100 leaves room for the four guard bytes in front of it.
  put("records", "plan.json",
      R"({"file_size":1000,"kind":"patched","reason":"tag_rewrite","patch_id":"tag-v1",)"
      R"("patches":[{"offset":100,"old":[104,101,118,49],"new":[104,118,99,49],)"
      R"("guard":[0,0,0,120]}],"entries":[{"track":1,"entry":0,"offset":100,"fourcc":"hev1",)"
      R"("action":"patch"}]})");

  // Carries every header the harness passes on, Host, x-client-name and Range, and an escaped
  // character in both the path and the query.
  put("http", "get.txt",
      "GET /v1/library/items/i_1/media%20x?x=1&y=%2F HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
      "x-client-name: \xe2\x80\x8eQuest 3\t \r\nRange: bytes=0-99\r\n\r\n",
      0);
  put("http", "post.txt",
      "POST /v1/progress HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
      "Transfer-Encoding: chunked\r\n\r\nhello",
      0);
  // The literal is split after \x40 because b is a hex digit and would be read as part of the
  // escape. That byte, 64, makes a file of 64 * 37 = 2368 bytes, so an open range from 10 covers
  // 2358 of them.
  put("http", "range.txt",
      "\x40"
      "bytes=10-\n\"5-abc\"\n",
      1);
  // The other forms of the same headers: a suffix range, a weak tag in If-Range, and a list in
  // If-None-Match whose second entry is the file's tag.
  put("http", "suffix.txt",
      "\x40"
      "bytes=-500\nW/\"5-abc\"\n\"other\", \"5-abc\"",
      1);

  // Mode byte: the low two bits the limit (0 the frame format's, 1 the hello's, 2 and 3 4 KiB),
  // the upper bits the piece size.
  const std::string frames =
      portwick::encode_frame(portwick::FrameType::Hello, "token\n{}") +
      portwick::encode_frame(portwick::FrameType::Data, "") +
      portwick::encode_frame(portwick::FrameType::Stats, "mbit=1.0 rtt_ms=3");
  // Mode 0x1e is 30: its low two bits give 2, the 4 KiB limit, and 30 >> 2 is 7, so the bytes
  // arrive in pieces of 8.
  put("portwick_frame", "frames.bin", frames, 0x1e);
  // The explicit length of 5 is needed because the bytes contain zeros, at which a plain literal
  // would end.
  put("portwick_frame", "hello_too_large.bin", std::string("\x00\x04\x00\x01\x00", 5), 1);
  // Leaves off the last four bytes, so the third frame stops inside its payload and the decoder is
  // left in the middle of a frame.
  put("portwick_frame", "cut.bin", frames.substr(0, frames.size() - 4), 0);

  quic_seeds();

  // Comes last because it depends on outside tools: if they fail, the seeds above are already
  // written, and the exit code still tells the caller that the set is incomplete.
  try {
    media_seeds(tmp);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "media seeds not made: %s\n", e.what());
    return 1;
  }
  fs::remove_all(tmp);
  std::printf("seeds written to %s\n", g_out.c_str());
  return 0;
}
