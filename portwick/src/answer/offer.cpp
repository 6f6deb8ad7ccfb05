#include "portwick/offer.hpp"

#include "keel/core/ascii.hpp"
#include "keel/core/json.hpp"

namespace portwick {

namespace json = keel::core::json;

namespace {

tl::expected<SdpType, std::string> get_sdp_type(const json::Value& v) {
  auto text = json::get_string(v);
  if (!text) return tl::unexpected(std::move(text.error()));
  constexpr auto& table = keel::core::EnumTexts<SdpType>::table;
  if (auto t = table.parse(keel::core::ascii::lowered(*text))) return *t;
  return tl::unexpected(keel::core::unknown_variant_text(*text, table.texts));
}

}  // namespace

tl::expected<Offer, std::string> read_offer(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error().text());
  Offer offer;
  auto ok =
      json::ObjectReader("Offer")
          .required("type", json::into(offer.type, get_sdp_type))
          .required("sdp",
                    json::into(offer.sdp, [](const json::Value& v) { return json::get_string(v); }))
          .read(*doc);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return offer;
}

}  // namespace portwick
