/*
 * Reads the JSON bodies of play and stop requests into records and reports a failure with the path
 * of the field at fault. parse() checks the text, including duplicate keys, and from_json() then
 * fills the record through a PathReader. DeviceRequest::profile() turns the device part and the
 * raw preferences into the profile that planning works with.
 */
#include "keel/server/enhancer/records.hpp"

#include <memory>

namespace keel::server::enhancer {

namespace json = core::json;

namespace {

/// An ObjectReader that remembers which key failed, and the path inside it.
class PathReader {
 public:
  explicit PathReader(std::string type_name) : reader_(std::move(type_name)) {}

  PathReader& required(std::string_view key, json::ObjectReader::FieldFn fn) {
    reader_.required(key, track(key, std::move(fn)));
    return *this;
  }
  PathReader& optional(std::string_view key, json::ObjectReader::FieldFn fn) {
    reader_.optional(key, track(key, std::move(fn)));
    return *this;
  }
  /// A nested record: its failure's path goes below `key`.
  template <class T>
  PathReader& nested(std::string_view key, T& out, bool required) {
    // A field function can hand back nothing but a message, so the inner path is put aside in
    // inner_ for read() to join. out is written on success only.
    auto fn = [this, &out](const json::Value& v) -> tl::expected<void, std::string> {
      auto r = T::from_json(v);
      if (!r) {
        inner_ = r.error().path;
        return tl::make_unexpected(r.error().message);
      }
      out = std::move(*r);
      return {};
    };
    // The bool parameter hides the member function of the same name, hence this->.
    return required ? this->required(key, fn) : optional(key, fn);
  }

  // A bad class inside device gives the path device.class. If the reader fails without a field
  // function having failed, the path stays empty.
  tl::expected<void, RecordError> read(const json::Value& v) {
    auto r = reader_.read(v);
    if (r) return {};
    std::string path = failed_;
    if (!inner_.empty()) path += "." + inner_;
    return tl::make_unexpected(RecordError{RecordError::Kind::Shape, path, r.error()});
  }

 private:
  json::ObjectReader::FieldFn track(std::string_view key, json::ObjectReader::FieldFn fn) {
    // Captures this, so the reader must not be moved or copied between registering fields and
    // read(). The key is copied because the view may not outlast the call.
    return [this, key = std::string(key), fn = std::move(fn)](const json::Value& v) {
      auto r = fn(v);
      if (!r) failed_ = key;
      return r;
    };
  }

  json::ObjectReader reader_;
  std::string failed_;
  std::string inner_;
};

tl::expected<json::Value, RecordError> parse_body(std::string_view text) {
  // The second parse below runs only after a failure and serves to sort the error: {"a":1,"a":2}
  // is Shape, a missing brace is Syntax. The message comes from the strict parse either way.
  auto strict = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (strict) return std::move(*strict);
  // A text that reads once duplicates are allowed has the wrong shape, not the wrong syntax.
  const auto kind = json::parse(text) ? RecordError::Kind::Shape : RecordError::Kind::Syntax;
  return tl::make_unexpected(RecordError{kind, "", strict.error().text()});
}

}  // namespace

std::string RecordError::text() const { return path.empty() ? message : path + ": " + message; }

tl::expected<DeviceRequest, RecordError> DeviceRequest::from_json(const json::Value& value) {
  DeviceRequest d;
  PathReader reader("DeviceRequest");
  reader.optional("id", json::into_optional(d.id, json::get_string))
      .optional("name", json::into_optional(d.name, json::get_string))
      .required("class", json::into(d.device_class, json::get_string))
      .optional("hdr10", json::into(d.hdr10, json::get_bool))
      .optional("dolby_vision", json::into(d.dolby_vision, json::get_bool))
      .optional("hdr10_plus", json::into(d.hdr10_plus, json::get_bool));
  if (auto r = reader.read(value); !r) return tl::make_unexpected(std::move(r.error()));
  return d;
}

// Any class other than immersive or tv becomes Handheld without an error.
platform::DeviceProfile DeviceRequest::profile(const json::Value& prefs) const {
  platform::DeviceProfile p;
  if (device_class == "immersive") {
    p.device_class = platform::DeviceClass::Immersive;
  } else if (device_class == "tv") {
    p.device_class = platform::DeviceClass::Tv;
  } else {
    p.device_class = platform::DeviceClass::Handheld;
  }
  const json::Value* off = json::lenient::member(prefs, "Off");
  // A missing Off, or one that is not a boolean, leaves enhancement on.
  const bool turned_off = off && off->is_boolean() && off->get<bool>();
  // from_jellyfin() gets the preferences inside a wrapper object, where the off switch travels
  // inverted as EnableTranscoding.
  json::Value wrapped = json::Value::object();
  wrapped["Vorelan"] = prefs;
  wrapped["EnableTranscoding"] = !turned_off;
  p.id = id;
  p.name = name;
  p.client = "Vorelan";
  p.prefs = platform::ScreenPrefs::from_jellyfin(wrapped, std::nullopt);
  p.hdr10 = hdr10;
  p.dolby_vision = dolby_vision;
  p.hdr10_plus = hdr10_plus;
  // Keeps recipe_of() from choosing AV1 for a device described this way.
  p.av1 = false;
  p.av1_hdr10 = false;
  return p;
}

tl::expected<PlayRequest, RecordError> PlayRequest::from_json(const json::Value& value) {
  PlayRequest p;
  PathReader reader("PlayRequest");
  reader.required("item", json::into(p.item, json::get_string))
      .optional("start_sec", json::into_optional(p.start_sec, json::get_f64))
      .optional("audio", json::into_optional(p.audio, json::get_u64))
      .nested("device", p.device, true)
      .optional("prefs", [&p](const json::Value& v) -> tl::expected<void, std::string> {
        // Stored as it came, whatever its JSON type; burn_subtitle() looks inside it later.
        p.prefs = v;
        return {};
      });
  if (auto r = reader.read(value); !r) return tl::make_unexpected(std::move(r.error()));
  return p;
}

// A body error skips from_json() and is returned unchanged, so the caller can still tell Syntax
// from Shape.
tl::expected<PlayRequest, RecordError> PlayRequest::parse(std::string_view text) {
  return parse_body(text).and_then([](const json::Value& v) { return from_json(v); });
}

std::optional<std::uint32_t> PlayRequest::burn_subtitle() const {
  const json::Value* burn = json::lenient::member(prefs, "BurnSubtitle");
  if (!burn) return std::nullopt;
  return json::lenient::get_u32(*burn);
}

tl::expected<StoppedRequest, RecordError> StoppedRequest::from_json(const json::Value& value) {
  StoppedRequest s;
  PathReader reader("StoppedRequest");
  reader.required("device", json::into(s.device, json::get_string));
  if (auto r = reader.read(value); !r) return tl::make_unexpected(std::move(r.error()));
  return s;
}

tl::expected<StoppedRequest, RecordError> StoppedRequest::parse(std::string_view text) {
  return parse_body(text).and_then([](const json::Value& v) { return from_json(v); });
}

}  // namespace keel::server::enhancer
