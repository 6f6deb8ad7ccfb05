#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/enum_text.hpp"

namespace portwick {

/// The kind of a session description, read without regard to case.
enum class SdpType { Offer, Pranswer, Answer, Rollback };

/// The browser's offer as the hello carries it.
struct Offer {
  SdpType type = SdpType::Offer;
  std::string sdp;
  bool operator==(const Offer&) const = default;
};

/// Reads a JSON object with a text "type" (one of the four kinds, any case) and a text "sdp";
/// other keys are ignored. The error is the JSON reader's text, which travels to the server in
/// a type 2 frame unchanged.
tl::expected<Offer, std::string> read_offer(std::string_view text);

}  // namespace portwick

template <>
struct keel::core::EnumTexts<portwick::SdpType> {
  static constexpr EnumTable<portwick::SdpType, 4> table{
      "SdpType", {"offer", "pranswer", "answer", "rollback"}};
};
