/*
 * Pins down how core errors read and convert: the user-facing text, the debug form, the kind and
 * cause accessors, and the conversion to IoError. The expected strings are compared whole, so a
 * change of wording or punctuation in the error code shows up here. Errors are built through the
 * named factory functions, one for each kind used.
 */
#include "keel/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "keel/core/json.hpp"

namespace {

using keel::core::Error;
using keel::core::ErrorKind;
using keel::core::IoError;
using keel::core::IoErrorKind;

// A real parser error: "1" is a complete value, so the "x" at column 3 is trailing. The input must
// stay invalid, because error() is read without a check.
keel::core::json::ParseError json_parse_error() { return keel::core::json::parse("1 x").error(); }

TEST(CoreError, Texts) {
  // Most kinds put a fixed prefix before their text. settings_apply uses its target as the prefix
  // instead, and path_not_allowed takes no text at all.
  const std::pair<Error, std::string> cases[] = {
      {Error::unimplemented("library"), "not implemented yet (owner: library)"},
      {Error::io(IoError::message(IoErrorKind::NotFound, "gone")), "i/o error: gone"},
      {Error::json("expected value at line 1 column 1"),
       "JSON error: expected value at line 1 column 1"},
      {Error::json(json_parse_error()), "JSON error: trailing characters at line 1 column 3"},
      {Error::watch("inotify limit"), "folder watcher error: inotify limit"},
      {Error::invalid_settings("jobs.max_probe: 20 is outside 1..=16"),
       "invalid settings: jobs.max_probe: 20 is outside 1..=16"},
      {Error::path_not_allowed(), "path is outside the library folders and the cache"},
      {Error::probe("no streams"), "probe output not understood: no streams"},
      {Error::settings_apply("jobs", "pool refused"), "jobs: pool refused"},
      {Error::state("library.json: bad"), "state file: library.json: bad"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

// A kind without data prints its bare name, one text prints in parentheses, and settings_apply
// prints named fields. Quotes inside a text are escaped, so no "streams" gains a backslash before
// each quote.
TEST(CoreError, DebugForm) {
  EXPECT_EQ(Error::path_not_allowed().debug(), "PathNotAllowed");
  EXPECT_EQ(Error::probe("no \"streams\"").debug(), "Probe(\"no \\\"streams\\\"\")");
  EXPECT_EQ(Error::settings_apply("jobs", "x").debug(),
            "SettingsApply { target: \"jobs\", reason: \"x\" }");
  EXPECT_EQ(Error::io(IoError::message(IoErrorKind::NotFound, "gone")).debug(),
            "Io(NotFound, \"gone\")");
  EXPECT_EQ(Error::unimplemented("jobs").debug(), "Unimplemented(\"jobs\")");
}

TEST(CoreError, KindsAndCauses) {
  EXPECT_EQ(Error::state("x").kind(), ErrorKind::State);
  EXPECT_EQ(Error::io(IoError::of_kind(IoErrorKind::Other)).kind(), ErrorKind::Io);
  EXPECT_EQ(Error::watch("w").cause_text(), "w");
  EXPECT_EQ(Error::json("j").cause_text(), "j");
  EXPECT_EQ(Error::io(IoError::message(IoErrorKind::Other, "o")).cause_text(), "o");
  // A probe error has a text but reports no cause, so the presence of a message does not imply a
  // cause.
  EXPECT_EQ(Error::probe("p").cause_text(), std::nullopt);
  EXPECT_EQ(Error::path_not_allowed().cause_text(), std::nullopt);
  EXPECT_EQ(Error::settings_apply("server", "r").target(), "server");
  EXPECT_EQ(Error::settings_apply("server", "r").message(), "r");
  EXPECT_EQ(Error::probe("p").io_error(), nullptr);
  EXPECT_EQ(keel::core::error_kind_name(ErrorKind::InvalidSettings), "InvalidSettings");
}

// An error that already wraps an IoError comes back with its kind, errno and text unchanged. Other
// errors become kind Other, with the full text and the original error as payload.
TEST(CoreError, ToIoError) {
  const IoError nf = IoError::from_errno(ENOENT);
  const IoError back = keel::core::to_io_error(Error::io(nf));
  EXPECT_EQ(back.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(back.raw_os_error(), ENOENT);
  EXPECT_EQ(back.text(), nf.text());

  const Error probe = Error::probe("bad");
  const IoError io = keel::core::to_io_error(probe);
  EXPECT_EQ(io.kind(), IoErrorKind::Other);
  EXPECT_EQ(io.text(), "probe output not understood: bad");
  const Error* inner = io.payload<Error>();
  // ASSERT ends the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*inner, probe);
  EXPECT_EQ(keel::core::to_io_error(Error::path_not_allowed()).kind(), IoErrorKind::Other);
}

}  // namespace
