/*
 * Plays the parts of a title as one run of frames, with one ffmpeg process at a time writing a
 * yuv4mpeg stream that is read back here. seek() picks the part and open() starts its process;
 * read() then takes a picture at a time and, when a part ends well, opens the next one from its
 * beginning. open() resets the position and the stream layout, and read() works out each frame's
 * time from that position and a count of frames. The free functions build the ffmpeg arguments and
 * check the stream's header.
 */
#include "sheenvale/ffmpeg/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "keel/core/frame_slot.hpp"
#include "sheenvale/base/log.hpp"
#include "sheenvale/ffmpeg/title_probe.hpp"

namespace sheenvale {
namespace {

constexpr std::string_view kPqTransfer = "SMPTE_ST_2084_PQ";
constexpr std::string_view kHlgTransfer = "ITU_R_2100_HLG";
// The source's own depth where it is one of these: an 8-bit title crosses the pipe at half
// the size of 10-bit samples and ffmpeg converts nothing. 10 bits in the stream needs the
// "-strict -1" of its arguments.
constexpr const char* kStreamFormats = "format=yuv420p|yuv420p10le";
// Longer header lines are not a picture stream.
constexpr std::size_t kMaxHeaderLine = 1024;

EnhanceError broken_stream() {
  return EnhanceError(
      "ffmpeg could not read this title: its pictures came in a form not asked for");
}

// These names differ in where the chroma samples sit, not in how the bytes are laid out, so one
// reader serves them all.
bool eight_bit_layout(std::string_view c) {
  return c == "420" || c == "420jpeg" || c == "420mpeg2" || c == "420paldv";
}

// The pictures moved back by the part of a frame the first one starts after its frame slot
// (the rule of keel::core::frame_slot::first_slot_shift, which the sound and cues follow),
// so it fills that slot: the constant-rate output would otherwise repeat a first picture that
// starts a fraction of a frame late (a picture at 0.021 s of a 24 fps film), making every later
// picture one frame late and losing the last. A first picture whole frames late still waits
// for its slot.
std::string on_first_slot(const FfmpegTitle& title) {
  const std::string rate =
      "(" + std::to_string(title.fps_num) + "/" + std::to_string(title.fps_den) + ")";
  // At 24 fps a start at 0.1 s is 2.4 frames, so the first picture moves to slot 2, at 0.0833 s.
  // The 0.001 lets a start of 1.9995 frames count as slot 2 despite rounding, and max() keeps a
  // negative start at slot 0. The backslash stops the filter parser from taking the comma as the
  // end of the filter.
  return "setpts=PTS-STARTPTS+max(0\\,floor(STARTPTS*TB*" + rate + "+0.001))/(" + rate + "*TB),";
}

}  // namespace

// Brings caption brightness to the level that suits the picture's transfer. The result ends in a
// comma so it can be put straight before the next filter; for other transfers it is empty and the
// graph goes without it.
std::string caption_white_filter(const FfmpegTitle& title) {
  std::string e;
  const auto& transfer = title.source_color.transfer;
  if (title.hdr) {
    e = "val*" + fmt(4, title.burn ? title.burn->lifted_white : 1.0);
  } else if (title.source_pq || (transfer && *transfer == kPqTransfer)) {
    // Caption values become linear light with a 2.2 gamma, are scaled to 0.0203 of the PQ range,
    // and are then PQ-encoded. White, 255, comes out at about 148.
    const std::string p = "pow(pow(val/255\\,2.2)*0.0203\\,0.1593)";
    e = "255*pow((0.8359+18.8516*" + p + ")/(1+18.6875*" + p + ")\\,78.8438)";
  } else if (transfer && *transfer == kHlgTransfer) {
    // White, 255, comes out at about 191.
    e = "val*0.75";
  } else {
    return {};
  }
  return "lutrgb=r='" + e + "':g='" + e + "':b='" + e + "',";
}

// Captions are turned from RGB to YUV with the matrix of the picture they are laid on; with
// another one their colours would shift. A matrix that is absent or not listed counts as BT.709.
std::string caption_matrix(const FfmpegTitle& title) {
  const auto& m = title.source_color.matrix;
  if (m && *m == "ITU_R_2020") return "bt2020";
  if (m && *m == "ITU_R_601_4") return "bt601";
  return "bt709";
}

// For "YUV4MPEG2 W1920 H1080 F24:1 C420p10" this gives 1920 by 1080 in ten bits; F and other
// fields are passed over. Without a C field the stream counts as 8-bit 4:2:0, the format's
// default.
std::optional<StreamLayout> stream_layout(std::string_view header) {
  constexpr std::string_view kMagic = "YUV4MPEG2";
  if (header.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  StreamLayout layout;
  std::string_view colour = "420";
  std::size_t at = kMagic.size();
  while (at < header.size()) {
    std::size_t end = header.find(' ', at + 1);
    if (end == std::string_view::npos) end = header.size();
    std::string_view field = header.substr(at, end - at);
    at = end;
    if (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    if (field.empty()) continue;
    // Gives 0 for anything but digits, which the size test below then refuses. The bound on v
    // stops a long number before it can overflow an int.
    auto number = [&]() -> int {
      int v = 0;
      for (char c : field.substr(1)) {
        if (c < '0' || c > '9' || v > 100000) return 0;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    if (field.front() == 'W') layout.width = number();
    if (field.front() == 'H') layout.height = number();
    if (field.front() == 'C') colour = field.substr(1);
  }
  if (layout.width <= 0 || layout.height <= 0) return std::nullopt;
  if (colour == "420p10") {
    layout.ten_bit = true;
  } else if (!eight_bit_layout(colour)) {
    return std::nullopt;
  }
  return layout;
}

// One full luma plane and two chroma planes of half the width and height: 1920 by 1080 takes
// 3110400 bytes in 8 bits and 6220800 in 10.
std::size_t StreamLayout::frame_bytes() const {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  return (w * h + 2 * ((w / 2) * (h / 2))) * (ten_bit ? 2 : 1);
}

// The order matters to ffmpeg: options such as -ss and -canvas_size act on the input that follows
// them, so they go in before the input's own arguments.
tl::expected<std::vector<std::string>, EnhanceError> picture_arguments(const FfmpegTitle& title,
                                                                       std::size_t part,
                                                                       double local_start) {
  auto input = input_arguments(title.parts.at(part));
  if (!input) return tl::unexpected(input.error());
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error"};
  if (hardware_decodes(title.codec)) {
    args.insert(args.end(), {"-hwaccel", "videotoolbox"});
  }
  double preroll = 0;
  if (title.burn) {
    // Decoding begins up to 10 s early, so that a caption already on screen at the start is seen.
    // For a start at 25 s ffmpeg seeks to 15 s and 10 s are trimmed; for a start at 4 s it does
    // not seek and 4 s are trimmed.
    preroll = std::min(local_start, 10.0);
    args.insert(args.end(), {"-canvas_size", std::to_string(title.burn->canvas_width) + "x" +
                                                 std::to_string(title.burn->canvas_height)});
  }
  if (local_start - preroll > 0) {
    args.insert(args.end(), {"-ss", fmt(6, local_start - preroll)});
  }
  args.insert(args.end(), input->begin(), input->end());
  const std::string size = std::to_string(title.width) + ":" + std::to_string(title.height);
  if (title.burn) {
    // Only the pictures are trimmed, while both streams are shifted by the same time. A caption
    // from the early stretch thus keeps its place relative to the pictures and can last into the
    // first one shown.
    std::string trim, setpts;
    if (preroll > 0) {
      trim = "trim=start=" + fmt(6, preroll) + ",";
      setpts = "setpts=PTS-" + fmt(6, preroll) + "/TB,";
    }
    // The captions meet the pictures on the file's own time line, and the pictures take
    // them along when they move to their slots: a caption moved apart from its picture (a
    // film whose picture starts after 0) lands a frame late.
    std::string graph = "[0:v:0]" + trim + setpts + "scale=" + size +
                        ":flags=lanczos,format=yuv420p10le[picture];" +
                        "[0:s:" + std::to_string(title.burn->ordinal) + "]" + setpts +
                        caption_white_filter(title) + "scale=" + size +
                        ":flags=bicubic:out_color_matrix=" + caption_matrix(title) +
                        ":out_range=tv,format=yuva444p10le[caption];" +
                        "[picture][caption]overlay=format=yuv420p10:eof_action=pass," +
                        on_first_slot(title) + "format=yuv420p10le[out]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]"});
  } else {
    args.insert(args.end(),
                {"-map", "0:v:0", "-vf",
                 on_first_slot(title) + "scale=" + size + ":flags=lanczos," + kStreamFormats});
  }
  // The constant output rate is what lets read() work out a time from a count of frames; with a
  // variable rate those times would drift from the pictures.
  args.insert(args.end(), {"-an", "-sn", "-dn", "-map_chapters", "-1", "-fps_mode", "cfr", "-r",
                           std::to_string(title.fps_num) + "/" + std::to_string(title.fps_den),
                           "-strict", "-1", "-f", "yuv4mpegpipe", "pipe:1"});
  return args;
}

FFmpegPictures::FFmpegPictures(FfmpegTitle title)
    : title_(std::move(title)), starts_(title_.parts.size()) {}

// How far the current part's pictures are moved to reach their frame slot. A start that was read
// is kept for the part; a failure is not kept, so the next call tries again.
double FFmpegPictures::start_shift() {
  if (part_ >= starts_.size()) return 0;
  auto& start = starts_[part_];
  if (!start) {
    const TvPart& part = title_.parts[part_];
    auto read = picture_start(part.local_path ? *part.local_path : part.url);
    if (!read) {
      logf("service: the picture start of part " + std::to_string(part_ + 1) + " is not known (" +
           read.error().text() + "); its sound keeps the part's times");
      return 0;
    }
    start = *read;
  }
  return keel::core::frame_slot::first_slot_shift(*start, title_.fps_num, title_.fps_den);
}

// A title without parts is no error: there is no child then, and read() reports the end at once. A
// time before the chosen part's offset starts that part at 0.
tl::expected<void, EnhanceError> FFmpegPictures::seek(double t) {
  if (title_.parts.empty()) {
    child_.reset();
    return {};
  }
  std::size_t p = part_for_time(title_.parts, t);
  return open(p, std::max(t - title_.parts[p].offset, 0.0));
}

tl::expected<void, EnhanceError> FFmpegPictures::open(std::size_t part, double local_start) {
  auto tool = ffmpeg_tool("ffmpeg");
  if (!tool) return tl::unexpected(EnhanceError(std::string(kNoFfmpeg)));
  // Destroying the old child stops its tool and waits for its thread, so two never run together.
  // If a later step fails, child_ stays empty and read() reports the end.
  child_.reset();
  part_ = part;
  local_start_ = local_start;
  frames_read_ = 0;
  // Each process writes a stream header of its own, so the next picture must begin with reading
  // it.
  layout_.reset();
  auto args = picture_arguments(title_, part, local_start);
  if (!args) return tl::unexpected(args.error());
  auto child = Child::start(*tool, std::move(*args),
                            {std::nullopt, kPictureStallLimit, max_frame_bytes(), 0});
  if (!child) return tl::unexpected(child.error());
  child_ = std::move(*child);
  return {};
}

// Reckoned for ten bits because the depth is only known once the header has been read; an 8-bit
// frame takes half of this.
std::size_t FFmpegPictures::max_frame_bytes() const {
  return StreamLayout{title_.width, title_.height, true}.frame_bytes();
}

// A line of the stream up to its line break; nothing at the end of output.
tl::expected<std::optional<std::string>, EnhanceError> FFmpegPictures::read_line() {
  // Read byte by byte so that nothing after the line break is taken: picture data follows
  // directly. A line that grows past the limit is an error, while the end of output gives nothing.
  std::string line;
  char c = 0;
  while (line.size() <= kMaxHeaderLine) {
    if (child_->read(&c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return tl::unexpected(broken_stream());
}

// True means a whole picture and false that the output ended, even in the middle of one. False
// does not tell success from failure; read() asks finish() for that. An error means the stream has
// a form this reader cannot follow.
tl::expected<bool, EnhanceError> FFmpegPictures::read_picture(Picture& picture) {
  if (!layout_) {
    auto header = read_line();
    if (!header) return tl::unexpected(header.error());
    if (!*header) return false;
    auto layout = stream_layout(**header);
    // The picture was taken from the pool at the title's size, so a stream of another size cannot
    // be read into it.
    if (!layout || layout->width != title_.width || layout->height != title_.height) {
      return tl::unexpected(broken_stream());
    }
    layout_ = layout;
  }
  // Each picture follows a "FRAME" line (its parameters, if any, are not used).
  char marker[6];
  // Six bytes hold "FRAME" and its line break. If the sixth is something else, parameters follow,
  // and the rest of the line is read away before the samples.
  if (child_->read(marker, sizeof marker) != sizeof marker) return false;
  std::string_view seen(marker, sizeof marker);
  if (seen.substr(0, 5) != "FRAME") return tl::unexpected(broken_stream());
  if (seen.back() != '\n') {
    auto rest = read_line();
    if (!rest) return tl::unexpected(rest.error());
    if (!*rest) return false;
  }
  // 8-bit samples are read into the picture itself, which keeps them for the encoder.
  std::vector<std::uint8_t>& into = layout_->ten_bit ? staging_ : picture.eight_bit;
  into.resize(layout_->frame_bytes());
  if (child_->read(reinterpret_cast<char*>(into.data()), into.size()) != into.size()) {
    return false;
  }
  const auto w = static_cast<std::ptrdiff_t>(layout_->width);
  const auto h = static_cast<std::ptrdiff_t>(layout_->height);
  const std::ptrdiff_t sample = layout_->ten_bit ? 2 : 1;
  PlanarPicture planes;
  planes.ten_bit = layout_->ten_bit;
  planes.planes[0] = into.data();
  // The planes follow each other without gaps. For 1920 by 1080 in ten bits the second starts at
  // byte 4147200 and the third at 5184000.
  planes.planes[1] = planes.planes[0] + w * h * sample;
  planes.planes[2] = planes.planes[1] + (w / 2) * (h / 2) * sample;
  planes.strides[0] = w * sample;
  planes.strides[1] = planes.strides[2] = (w / 2) * sample;
  from_planar(planes, picture);
  // Points at the picture itself only when eight_bit was filled by this read; ten-bit samples went
  // through staging_ instead.
  picture.eight_bit_of = layout_->ten_bit ? nullptr : &picture;
  return true;
}

tl::expected<std::optional<FfmpegFrame>, EnhanceError> FFmpegPictures::read() {
  for (;;) {
    if (!child_) return std::optional<FfmpegFrame>();
    FfmpegFrame frame;
    frame.picture = pool_.take(title_.width, title_.height);
    auto got = read_picture(*frame.picture);
    if (got && *got) {
      // For a part at 3600 s opened at 100 s, frame 48 at 24000/1001 fps is at 3600 + 100 + 48 *
      // 1001 / 24000 = 3702.002 s. The cast makes the whole product floating point, so the
      // division does not round down to whole seconds.
      frame.pts = title_.parts[part_].offset + local_start_ +
                  static_cast<double>(frames_read_) * title_.fps_den / title_.fps_num;
      ++frames_read_;
      return std::optional<FfmpegFrame>(std::move(frame));
    }
    if (!got) {
      // A stream this reader cannot follow: the rest of it is not waited for.
      child_->cancel();
      child_->finish();
      child_.reset();
      return tl::unexpected(got.error());
    }
    // The output has ended, and only the tool's own result tells a complete part from a failed
    // one. It is checked before the next part opens, so a failure is not passed over as a short
    // part.
    ChildEnd end = child_->finish();
    if (!end.ok) {
      child_.reset();
      return tl::unexpected(EnhanceError("ffmpeg could not read this title: " + end.reason));
    }
    if (part_ + 1 < title_.parts.size()) {
      // The next part starts at its own 0, and open() sets the frame count back, so the times go
      // on from that part's offset.
      if (auto opened = open(part_ + 1, 0); !opened) {
        child_.reset();
        return tl::unexpected(opened.error());
      }
      continue;
    }
    // With no child left, further calls report the end again until a seek opens a part.
    child_.reset();
    return std::optional<FfmpegFrame>();
  }
}

std::optional<SubtitleBurn> SubtitleBurn::of(std::string_view input, int ordinal, int width,
                                             int height) {
  // If the codecs cannot be read, the list is empty and the stream is treated as not in the file.
  std::vector<std::string> codecs = subtitle_codecs(input).value_or(std::vector<std::string>{});
  const bool within = ordinal >= 0 && static_cast<std::size_t>(ordinal) < codecs.size();
  if (within && codecs[static_cast<std::size_t>(ordinal)] == "hdmv_pgs_subtitle") {
    SubtitleBurn burn;
    burn.ordinal = ordinal;
    // The stream's own canvas is used when it can be read. Otherwise the picture size decides:
    // 1920 by 800 gets a 1920 by 1080 canvas, and 1280 by 720 or smaller gets 1280 by 720.
    if (auto canvas = pgs_canvas(input, ordinal)) {
      burn.canvas_width = canvas->first;
      burn.canvas_height = canvas->second;
    } else if (width > 1280 || height > 720) {
      burn.canvas_width = 1920;
      burn.canvas_height = 1080;
    } else {
      burn.canvas_width = 1280;
      burn.canvas_height = 720;
    }
    return burn;
  }
  logf("burn: subtitle stream " + std::to_string(ordinal) + " is " +
       (within ? codecs[static_cast<std::size_t>(ordinal)] : std::string("not in the file")) +
       ", not PGS: not burnt in");
  return std::nullopt;
}

}  // namespace sheenvale
