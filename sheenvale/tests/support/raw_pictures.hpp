/*
 * Turns raw planar 10-bit video into `Picture` objects in memory. One function has ffmpeg render a
 * lavfi source to a file and hands that to the other, which reads it frame by frame. The reader
 * returns fewer pictures when the file runs short; the lavfi path treats that as an error and
 * throws.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "sheenvale/base/picture.hpp"

namespace sheenvale::testing {

/// Up to `count` pictures of a raw yuv420p10le file, in the worker's two-plane form (values in
/// the top bits).
inline std::vector<Picture> load_raw_pictures(const std::filesystem::path& raw, int width,
                                              int height, int count) {
  std::ifstream in(raw, std::ios::binary);
  std::size_t luma = static_cast<std::size_t>(width) * height;
  // 4:2:0 halves chroma in both directions, so width and height should be even. At 160x96 that is
  // 15360 luma samples and 3840 for each chroma plane, 46080 bytes a frame.
  std::size_t quarter = luma / 4;
  std::vector<std::uint16_t> frame(luma + 2 * quarter);
  std::vector<Picture> out;
  // The count is tested first, so no frame beyond `count` is read. A partial last frame fails the
  // read and is dropped, and a file that cannot be opened gives an empty vector.
  while (static_cast<int>(out.size()) < count &&
         in.read(reinterpret_cast<char*>(frame.data()),
                 static_cast<std::streamsize>(frame.size() * 2))) {
    Picture p = Picture::blank(width, height);
    for (std::size_t i = 0; i < luma; ++i) p.luma[i] = static_cast<std::uint16_t>(frame[i] << 6);
    // The file stores all U samples and then all V samples; the picture wants them interleaved, U
    // at even and V at odd positions.
    for (std::size_t i = 0; i < quarter; ++i) {
      p.chroma[2 * i] = static_cast<std::uint16_t>(frame[luma + i] << 6);
      p.chroma[2 * i + 1] = static_cast<std::uint16_t>(frame[luma + quarter + i] << 6);
    }
    out.push_back(std::move(p));
  }
  return out;
}

/// `count` pictures of an ffmpeg lavfi source, made as a raw file in `folder`.
inline std::vector<Picture> lavfi_pictures(const std::filesystem::path& folder,
                                           const std::string& source, int width, int height,
                                           int count) {
  auto raw = folder / "pictures.yuv";
  keel::core::testing::make_fixture(
      {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(count), "-pix_fmt", "yuv420p10le",
       "-s", std::to_string(width) + "x" + std::to_string(height), "-f", "rawvideo", raw.string()});
  auto out = load_raw_pictures(raw, width, height, count);
  if (out.size() != static_cast<std::size_t>(count)) throw std::runtime_error("short raw file");
  return out;
}

}  // namespace sheenvale::testing
