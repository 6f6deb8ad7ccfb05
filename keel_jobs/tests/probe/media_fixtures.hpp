#pragma once

// Files and stand-in tool scripts for the tests of the ffprobe and ffmpeg runners; media
// fixtures come from keel/core/testing/run_tool.hpp.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace keel::jobs::testing {

using core::testing::make_fixture;
using core::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// A shell script that stands in for a tool; returns its path.
inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

/// The children of this process that are still there (zombies included).
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

/// The first `bytes` bytes of `from`, written to `to`.
inline void truncate_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::size_t bytes) {
  write_file(to, read_file(from).substr(0, bytes));
}

}  // namespace keel::jobs::testing
