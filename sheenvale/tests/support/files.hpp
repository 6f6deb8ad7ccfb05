#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sheenvale::testing {

/// The whole file's bytes (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace sheenvale::testing
