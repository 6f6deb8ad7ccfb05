// library.json and user.json as found on disk after a crash, a bad disk or a hand edit: the
// readers never crash, and whatever they accept writes back to a text that reads back to the
// same text (so a save after a load never loses or changes what was kept).
#include "harness.hpp"
#include "keel/core/library/persist.hpp"

namespace lib = keel::core::library;

namespace {

template <class Decode, class Encode>
void round_trip(std::string_view text, Decode&& decode, Encode&& encode) {
  auto first = decode(text);
  if (!first) return;
  auto written = encode(*first);
  // Paths come back as they were read, so the writer has nothing to refuse.
  FUZZ_CHECK(written.has_value());
  auto second = decode(*written);
  FUZZ_CHECK(second.has_value());
  auto again = encode(*second);
  FUZZ_CHECK(again.has_value() && *again == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = keel::fuzz::split_mode(data, size);
  const auto text = keel::fuzz::as_text(in.data, in.size);
  if (in.mode % 2 == 0) {
    round_trip(text, lib::decode_persisted, lib::encode_persisted);
  } else {
    round_trip(text, lib::decode_user_state, lib::encode_user_state);
  }
  return 0;
}
