#pragma once

#include <filesystem>
#include <string>

#include "keel/core/testing/temp_dir.hpp"

namespace keel::core::testing {

/// Stand-ins for ffmpeg and ffprobe in `dir`/bin that answer "-version" at once, like the real
/// tools. Each is written once: rewriting a script a host may be running fails with "text file
/// busy".
inline void write_version_stubs(const TempDir& dir) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    if (std::filesystem::exists(dir / "bin" / tool)) continue;
    const auto path = dir.write_file(std::string("bin/") + tool,
                                     std::string("#!/bin/sh\necho '") + tool + " version 6.0'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
}

}  // namespace keel::core::testing
