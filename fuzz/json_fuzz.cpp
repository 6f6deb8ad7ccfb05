// The strict JSON reader under every option, and the writers: whatever parses writes compact
// and pretty text that parses back to the same value, and compact writing is a fixed point.
// Inputs of exactly 8 or 4 bytes also drive the float writers against the number readers.
#include <cmath>
#include <cstring>

#include "harness.hpp"
#include "keel/core/json.hpp"
#include "keel/core/num.hpp"

namespace json = keel::core::json;
namespace num = keel::core::num;

namespace {

void check_floats(const std::uint8_t* data, std::size_t size) {
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    const std::string text = json::format_f64(d);
    if (!std::isfinite(d)) {
      FUZZ_CHECK(text == "null");
    } else {
      auto back = num::parse_f64(text);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(std::memcmp(&*back, &d, 8) == 0);
      FUZZ_CHECK(num::strtod_c(text) == d);
    }
  }
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, 4);
    const std::string text = json::format_f32(f);
    if (std::isfinite(f)) {
      auto back = num::parse_f32(text);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(std::memcmp(&*back, &f, 4) == 0);
      // The f64 form of the float has the same digits.
      FUZZ_CHECK(static_cast<float>(json::f32_value(f)) == f);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_floats(data, size);
  const std::string_view text = keel::fuzz::as_text(data, size);

  auto lenient = json::parse(text);
  auto strict = json::parse(text, {.reject_duplicate_keys = true});
  auto shallow = json::parse(text, {.recursion_limit = 4});
  // Refusing duplicates only ever refuses more, and never changes what is read.
  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    FUZZ_CHECK(*lenient == *strict);
  }
  if (shallow) FUZZ_CHECK(lenient.has_value() && *lenient == *shallow);
  if (!lenient) {
    FUZZ_CHECK(!lenient.error().message.empty());
    return 0;
  }

  const std::string compact = json::write_compact(*lenient);
  auto again = json::parse(compact, {.reject_duplicate_keys = true});
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *lenient);
  FUZZ_CHECK(json::write_compact(*again) == compact);

  auto pretty = json::parse(json::write_pretty(*lenient), {.reject_duplicate_keys = true});
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == *lenient);
  return 0;
}
