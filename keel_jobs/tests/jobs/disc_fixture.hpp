#pragma once

// Small hand-made Blu-ray folders, from the disc reader's own test builders.

#include <cstdio>
#include <string>
#include <vector>

#include "../../../keel_core/tests/disc/mpls_builder.hpp"
#include "../../../keel_core/tests/disc/ts_packets.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::jobs::testing {

/// A Blu-ray folder `rel` with one film playlist over `clips`, of which only `present` exist.
inline std::filesystem::path make_bluray(const core::testing::TempDir& t, const std::string& rel,
                                         const std::vector<std::string>& clips = {"00001"},
                                         std::vector<std::string> present = {"00001"}) {
  using namespace core::disc::test_support;
  MplsSpec s;
  std::uint32_t at = 0;
  for (const auto& c : clips) {
    s.items.push_back({c, at, at + 90000});
    at += 90000;
  }
  s.video = {video_stream(0x1B, 6, 1)};
  s.audio = {audio_stream(0x83, 6, 1, "eng")};
  s.subtitles = {pg_stream(0x1200, "eng")};
  t.write_file(rel + "/BDMV/index.bdmv", "INDX0200");
  const auto mpls = build_mpls(s);
  t.write_file(rel + "/BDMV/PLAYLIST/00000.mpls", std::string(mpls.begin(), mpls.end()));
  for (const auto& c : present) {
    const auto clip = clip_bytes(10, 90000, 3750, 1);
    t.write_file(rel + "/BDMV/STREAM/" + c + ".m2ts", std::string(clip.begin(), clip.end()));
  }
  return t / rel;
}

}  // namespace keel::jobs::testing
