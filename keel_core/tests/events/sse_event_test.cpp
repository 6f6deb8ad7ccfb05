/*
 * Fixes the exact bytes of server-sent event frames: an `event:` line, one `data:` line of compact
 * JSON, and the blank line that ends the frame. Some tests compare the whole frame, others only
 * the JSON part, where number format or escaping is the point. Small builders supply constant ids,
 * so the expected text can be written out literally.
 */
#include "keel/core/events/sse_event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace keel::core {
namespace {

// Dereferenced unchecked, so the literal has to stay a valid id.
dto::ItemId item() { return *dto::ItemId::parse("i_abcdefghijklmnop"); }
dto::PartId part() { return *dto::PartId::parse("p_abcdefghijklmnop"); }

SseEvent job(float progress, JobEventKind kind = JobEventKind::Probe,
             JobEventState state = JobEventState::Running) {
  return SseEvent{SseEvent::Job{item(), part(), kind, state, progress}};
}

// The second revision is the largest 64-bit unsigned value. Passing it through a double or a
// signed integer would change its digits.
TEST(SseEvent, LibraryFrameBytes) {
  EXPECT_EQ(SseEvent{SseEvent::Library{7}}.to_frame(),
            "event: library\ndata: {\"revision\":7}\n\n");
  EXPECT_EQ(SseEvent{SseEvent::Library{18446744073709551615ULL}}.data_json(),
            "{\"revision\":18446744073709551615}");
}

// Progress has to be formatted as a 32-bit float: 0.1F widened to double would print as
// 0.10000000149011612. Whole values keep their `.0`, and NaN and both infinities become null.
TEST(SseEvent, JobProgressIsTheShortestF32) {
  struct Case {
    float progress;
    const char* text;
  };
  for (const Case& c : {Case{0.5F, "0.5"}, Case{1.0F, "1.0"}, Case{0.0F, "0.0"}, Case{0.1F, "0.1"},
                        Case{0.33333334F, "0.33333334"}, Case{std::nanf(""), "null"},
                        Case{std::numeric_limits<float>::infinity(), "null"},
                        Case{-std::numeric_limits<float>::infinity(), "null"}}) {
    // Adds the expected number to a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(job(c.progress).data_json(),
              std::string("{\"item_id\":\"i_abcdefghijklmnop\",\"part_id\":\"p_abcdefghijklmnop\","
                          "\"kind\":\"probe\",\"state\":\"running\",\"progress\":") +
                  c.text + "}");
  }
}

TEST(SseEvent, JobFrameNamesKindAndState) {
  EXPECT_EQ(job(1.0F, JobEventKind::Remux, JobEventState::Failed).to_frame(),
            "event: job\ndata: {\"item_id\":\"i_abcdefghijklmnop\",\"part_id\":"
            "\"p_abcdefghijklmnop\",\"kind\":\"remux\",\"state\":\"failed\",\"progress\":1.0}\n\n");
  struct K {
    JobEventKind kind;
    const char* text;
  };
  for (const K& k : {K{JobEventKind::Probe, "probe"}, K{JobEventKind::Thumb, "thumb"},
                     K{JobEventKind::Remux, "remux"}, K{JobEventKind::Audio, "audio"}}) {
    EXPECT_EQ(job_event_kind_text(k.kind), k.text);
  }
  struct S {
    JobEventState state;
    const char* text;
  };
  for (const S& s : {S{JobEventState::Queued, "queued"}, S{JobEventState::Running, "running"},
                     S{JobEventState::Done, "done"}, S{JobEventState::Failed, "failed"}}) {
    EXPECT_EQ(job_event_state_text(s.state), s.text);
  }
}

// A raw line feed in the reason would end the data line early and break the frame. JSON escaping
// turns it into a backslash and an `n`, so the text stays on one line.
TEST(SseEvent, ByeReasonStaysOnOneDataLine) {
  const std::string frame = SseEvent{SseEvent::Bye{"a \"quoted\"\nline\r\\end"}}.to_frame();
  EXPECT_EQ(frame, "event: bye\ndata: {\"reason\":\"a \\\"quoted\\\"\\nline\\r\\\\end\"}\n\n");
  // Exactly three line feeds: after the event line, after the data line, and the blank line.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 3);
  // A bare carriage return also counts as a line end in an event stream, so it must be escaped
  // too.
  EXPECT_EQ(frame.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace keel::core
