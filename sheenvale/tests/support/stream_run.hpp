#pragma once

// A whole enhanced stream made by the pipeline from the title "i_t" a fake companion serves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sheenvale/run/pipeline.hpp"
#include "sheenvale/title/stream_info.hpp"
#include "support/companion.hpp"
#include "support/files.hpp"

namespace sheenvale::testing {

/// Serves `clip` as the one direct part of the title "i_t": 160x96 at 24 fps, `seconds` long.
inline void serve_title(Companion& companion, const std::filesystem::path& clip, double seconds) {
  std::ostringstream duration;
  duration << seconds;
  companion.serve("/v1/media/a", read_file(clip));
  companion.serve("/v1/items/i_t",
                  R"({"video":{"width":160,"height":96,"fps":24,"codec":"h264"},"parts":[)"
                  R"({"id":"p_a","file_name":"a.mp4","media_path":"/v1/media/a","duration_sec":)" +
                      duration.str() + R"(,"playable":{"mode":"direct"}}]})");
}

/// The title "i_t" as the companion describes it, in one-second segments; a test failure and
/// nothing when it does not load.
inline std::optional<StreamInfo> load_title(const Companion& companion) {
  auto loaded = load_stream_info(companion.base(), "i_t", 1, false);
  EXPECT_TRUE(loaded) << loaded.error().text();
  if (!loaded) return std::nullopt;
  return *loaded;
}

/// Runs `info` as `key` on `pipeline` from the start and writes the init segment and every
/// segment, each waited for up to `per_segment`, to `file`. Returns `file`, or an empty path
/// after a test failure when a piece was not made.
inline std::filesystem::path write_stream(
    Pipeline& pipeline, const RunKey& key, const StreamInfo& info,
    const std::filesystem::path& file,
    std::chrono::seconds per_segment = std::chrono::seconds(60)) {
  pipeline.use(key, info);
  pipeline.start(0);
  pipeline.want(info.segments);
  auto init = pipeline.init_segment(std::chrono::seconds(60));
  EXPECT_TRUE(init) << pipeline.status().last_error;
  if (!init) return {};
  std::string stream = *init;
  for (int n = 0; n < info.segments; ++n) {
    auto seg = pipeline.segment(n, per_segment);
    EXPECT_TRUE(seg) << n << " " << pipeline.status().run_error;
    if (!seg) return {};
    stream += *seg;
  }
  std::ofstream(file, std::ios::binary) << stream;
  return file;
}

}  // namespace sheenvale::testing
