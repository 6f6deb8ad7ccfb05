#pragma once

// One HTTP exchange made by curl, a real outside client: status, headers and the body as it
// arrived (undecoded unless "--compressed" is passed).

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "keel/core/testing/run_tool.hpp"

namespace keel::server::testing {

struct Fetched {
  int status = 0;
  /// Lower-case names; the last value of a name.
  std::map<std::string, std::string> headers;
  std::string body;

  bool has(const std::string& name) const { return headers.contains(name); }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

/// Runs curl for `url` with `extra` arguments; the files go to `scratch`.
inline Fetched curl_fetch(const std::filesystem::path& scratch, const std::string& url,
                          const std::vector<std::string>& extra = {}) {
  static std::atomic<int> serial{0};
  const std::string n = std::to_string(serial++);
  const auto body = scratch / ("body" + n + ".bin");
  const auto head = scratch / ("head" + n + ".txt");
  std::vector<std::string> argv{"curl", "-s",          "-o", body.string(),
                                "-D",   head.string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const auto r = core::testing::run_tool(argv);
  Fetched f;
  f.status = std::atoi(r.out.c_str());
  std::istringstream in(slurp(head));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    f.headers[name] = value;
  }
  f.body = std::filesystem::exists(body) ? slurp(body) : "";
  std::filesystem::remove(body);
  std::filesystem::remove(head);
  return f;
}

}  // namespace keel::server::testing
