// The record readers of stored and requested JSON: overrides, playback progress, probe results
// and patch plans. Whatever a reader accepts writes back to a form it reads to the same record,
// and normalising is idempotent.
#include "harness.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/dto/progress.hpp"
#include "keel/core/mp4/patch_plan_json.hpp"
#include "keel/core/probe/probe_result.hpp"

namespace json = keel::core::json;
namespace dto = keel::core::dto;

namespace {

template <class T, class Read>
void round_trip(const json::Value& value, Read read) {
  auto first = read(value);
  if (!first) return;
  const json::Value written = to_json(*first);
  // The written text must read back the same value, not only the same tree.
  auto reparsed = json::parse(json::write_compact(written), {.reject_duplicate_keys = true});
  FUZZ_CHECK(reparsed.has_value());
  auto second = read(*reparsed);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(keel::fuzz::as_text(data, size), {.reject_duplicate_keys = true});
  if (!value) return 0;
  round_trip<dto::Overrides>(*value,
                             [](const json::Value& v) { return dto::Overrides::try_from(v); });
  round_trip<dto::ProgressRecord>(
      *value, [](const json::Value& v) { return dto::ProgressRecord::from_json(v); });
  round_trip<dto::ProgressMap>(*value,
                               [](const json::Value& v) { return dto::ProgressMap::from_json(v); });
  round_trip<keel::core::probe::ProbeResult>(
      *value, [](const json::Value& v) { return keel::core::probe::probe_result_from_json(v); });
  round_trip<keel::core::mp4::PatchPlan>(
      *value, [](const json::Value& v) { return keel::core::mp4::patch_plan_from_json(v); });
  if (auto raw = dto::RawOverrides::from_object(*value)) {
    auto once = dto::Overrides::normalize(*raw);
    auto twice = dto::Overrides::try_from(dto::to_json(once));
    FUZZ_CHECK(twice.has_value() && *twice == once);
  }
  return 0;
}
