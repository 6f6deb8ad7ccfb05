#pragma once
// Shared by every harness: the entry point libFuzzer calls, and a property check that fails
// loudly (a failed property is a finding, the same as a crash).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace keel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Splits the input's first byte off as a selector for harnesses with several modes.
struct Split {
  std::uint8_t mode = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
inline Split split_mode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], data + 1, size - 1};
}

}  // namespace keel::fuzz
