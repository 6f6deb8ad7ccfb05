/*
 * Stands in for a disc by answering the Reader calls from maps that a test fills in first. Errors
 * are looked up before contents, so a path can be made to fail without removing its data, and
 * whatever is in neither map is reported as absent, not as an error.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "disc/bytes.hpp"
#include "keel/core/disc/reader.hpp"

namespace keel::core::disc::test_support {

/// A disc held in memory: files by path, clips by name, and errors to give for chosen paths.
class FakeReader final : public Reader {
 public:
  std::map<std::string, std::vector<std::uint8_t>> files;  ///< rel path -> bytes
  std::map<std::string, std::vector<ClipExtent>> clips;    ///< clip name -> extents
  std::map<std::string, IoError> failing;                  ///< rel path or clip name -> error
  // Gets every path asked of read(), in call order, including those that fail or are absent;
  // mutable because read() is const.
  mutable std::vector<std::string> reads;

  void add(std::string path, std::vector<std::uint8_t> bytes) {
    files[std::move(path)] = std::move(bytes);
  }

  tl::expected<std::optional<std::vector<std::uint8_t>>, IoError> read(
      std::string_view rel_path) const override {
    reads.emplace_back(rel_path);
    for (const auto& [p, e] : failing) {
      if (detail::iequals(p, rel_path)) return tl::unexpected(e);
    }
    for (const auto& [p, b] : files) {
      if (detail::iequals(p, rel_path)) return std::optional(b);
    }
    return std::nullopt;
  }
  // Gives only direct children, in their stored case. An unknown folder yields an empty list, and
  // failing is not consulted.
  tl::expected<std::vector<std::string>, IoError> list(std::string_view rel_folder) const override {
    const std::string prefix = detail::ascii_lowered(rel_folder) + "/";
    std::vector<std::string> out;
    for (const auto& [p, b] : files) {
      if (detail::ascii_lowered(p).starts_with(prefix) &&
          p.find('/', prefix.size()) == std::string::npos) {
        out.push_back(p.substr(prefix.size()));
      }
    }
    return out;
  }
  tl::expected<std::optional<std::vector<ClipExtent>>, IoError> clip(
      std::string_view name) const override {
    // Clip names must match exactly, unlike the paths in read(), which ignore case.
    auto f = failing.find(std::string(name));
    if (f != failing.end()) return tl::unexpected(f->second);
    auto it = clips.find(std::string(name));
    if (it == clips.end()) return std::nullopt;
    return std::optional(it->second);
  }
};

}  // namespace keel::core::disc::test_support
