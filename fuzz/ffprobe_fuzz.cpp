// ffprobe's JSON output as the probe reads it: any bytes give a result or an error, and a
// result survives the trip through its stored form and back unchanged.
#include "harness.hpp"
#include "keel/core/probe/parse.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace json = keel::core::json;
namespace probe = keel::core::probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = probe::parse(keel::fuzz::as_text(data, size));
  if (!result) return 0;
  if (result->video) (void)result->video->to_wire();
  const std::string stored = json::write_compact(probe::to_json(*result));
  auto value = json::parse(stored, {.reject_duplicate_keys = true});
  FUZZ_CHECK(value.has_value());
  auto back = probe::probe_result_from_json(*value);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *result);
  FUZZ_CHECK(json::write_compact(probe::to_json(*back)) == stored);
  return 0;
}
