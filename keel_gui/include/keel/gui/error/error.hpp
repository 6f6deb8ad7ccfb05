#pragma once

#include <string>
#include <tl/expected.hpp>

#include "keel/core/error.hpp"
#include "keel/core/io_error.hpp"

namespace keel::gui {

/// The desktop shell's error. A plain value.
///
/// | kind     | text                               |
/// |----------|------------------------------------|
/// | Io       | "i/o error: " + the cause          |
/// | Settings | the core error's own text          |
/// | Compose  | the composition failure's text     |
/// | Message  | the message unchanged              |
/// | Logging  | "logging: " + the cause            |
class Error {
 public:
  enum class Kind { Io, Settings, Compose, Message, Logging };

  static Error io(const core::IoError& e) { return {Kind::Io, e.text()}; }
  static Error io_text(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static Error settings(const core::Error& e) { return {Kind::Settings, e.text()}; }
  static Error compose(std::string text) { return {Kind::Compose, std::move(text)}; }
  static Error message(std::string text) { return {Kind::Message, std::move(text)}; }
  static Error logging(std::string cause) { return {Kind::Logging, std::move(cause)}; }

  Kind kind() const noexcept { return kind_; }
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace keel::gui
