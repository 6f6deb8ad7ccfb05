/*
 * Keeps measured frame costs in a text file, one line per measurement, keyed by the chip's name.
 * note_frame reads the latest pair through learned, averages the new values into it and appends
 * the result, so old lines stay in place and the last one for a chip counts. note_upscaler adds
 * lines of another shape to the same file. One lock covers reads and writes.
 */
#include "sheenvale/plan/frame_costs.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

// A local static is built on first use, and C++ makes that safe between threads. The lock does not
// reach other processes.
std::mutex& costs_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<double> number(const std::string& text) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    // The text must be a number to its end, so "1.5ms" is refused and not read as 1.5.
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(text);
  while (std::getline(in, cur, by)) {
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

}  // namespace

std::filesystem::path frame_costs_file() {
  // The main program's data folder, below the same home folder its own state files use.
  const char* named = std::getenv("VORELAN_HOME");
  std::filesystem::path home;
  if (named && *named && std::filesystem::path(named).is_absolute()) {
    home = named;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    home = "/";
  }
  return home / "Library" / "Application Support" / "Vorelan Server" / "frame-costs.tsv";
}

Learned learned(const std::filesystem::path& file, const std::string& chip) {
  std::lock_guard lock(costs_lock());
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  Learned out;
  for (const auto& line : split(text.str(), '\n')) {
    auto fields = split(line, '\t');
    if (fields.size() != 2 || fields[0] != chip) continue;
    std::vector<double> values;
    for (const auto& part : split(fields[1], ' ')) {
      if (auto v = number(part)) values.push_back(*v);
    }
    // Each matching line replaces the one before as a whole, so a value missing from the latest
    // line is not taken from an older one.
    out = {};
    if (!values.empty() && values[0] > 0) out.first = values[0];
    if (values.size() >= 2 && values[1] > 0) out.second = values[1];
  }
  return out;
}

void note_frame(const std::filesystem::path& file, const std::string& chip,
                std::optional<double> other, std::optional<double> encoder) {
  // Has to come before the lock below: learned takes the same mutex, which cannot be locked twice
  // by one thread.
  auto [old_other, old_encoder] = learned(file, chip);
  auto combine = [](std::optional<double> now, std::optional<double> old) -> double {
    // Halves the distance to the new value: 1.2 on file and 1.0 measured give 1.1. A value never
    // measured is written as -1, which learned reads back as absent.
    if (now && old) return (*now + *old) / 2;
    if (now) return *now;
    return old ? *old : -1;
  };
  std::lock_guard lock(costs_lock());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << chip << '\t' << fmt(3, combine(other, old_other)) << ' '
      << fmt(3, combine(encoder, old_encoder)) << '\n';
}

void note_upscaler(const std::filesystem::path& file, const std::string& chip, double ms) {
  std::lock_guard lock(costs_lock());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  // Three fields instead of two, which is why learned passes over these lines.
  out << chip << "\tupscale\t" << fmt(3, ms) << '\n';
}

}  // namespace sheenvale
