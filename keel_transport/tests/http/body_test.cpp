#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keel/transport/http/message.hpp"

namespace http = keel::transport::http;

namespace {

// Each hook writes its number and how the body ended.
void hooked(http::Body& body, int hooks, std::vector<std::string>& seen) {
  for (int i = 0; i < hooks; ++i) {
    body.on_end([i, &seen](http::BodyEnd end) {
      seen.push_back(std::to_string(i) + (end == http::BodyEnd::Complete ? "c" : "d"));
    });
  }
}

TEST(Body, EndHooksRunOnceInTheOrderAddedHoweverTheBodyEnds) {
  struct Case {
    const char* name;
    int hooks;
    bool finish;       // finished as complete, else dropped with the body
    bool moved;        // the body is moved into another before it ends
    const char* seen;  // the hooks' record, joined by spaces
  };
  const Case cases[] = {
      {"one, finished", 1, true, false, "0c"},
      {"three, finished", 3, true, false, "0c 1c 2c"},
      {"two, dropped", 2, false, false, "0d 1d"},
      {"three, moved then finished", 3, true, true, "0c 1c 2c"},
      {"one, moved then dropped", 1, false, true, "0d"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    {
      http::Body body = http::Body::text("x");
      hooked(body, c.hooks, seen);
      http::Body other;
      http::Body& ending = c.moved ? (other = std::move(body)) : body;
      if (c.finish) {
        ending.finish(http::BodyEnd::Complete);
        ending.finish(http::BodyEnd::Failed);  // a second end reports nothing
      }
    }
    std::string joined;
    for (const auto& s : seen) joined += (joined.empty() ? "" : " ") + s;
    EXPECT_EQ(joined, c.seen) << c.name;
  }
}

TEST(Body, AHookAddedAfterTheEndLearnsTheNextEnd) {
  std::vector<std::string> seen;
  http::Body body = http::Body::text("x");
  hooked(body, 1, seen);
  body.finish(http::BodyEnd::Complete);
  body.on_end([&seen](http::BodyEnd) { seen.push_back("late"); });
  body.finish(http::BodyEnd::Complete);
  EXPECT_EQ(seen, (std::vector<std::string>{"0c", "late"}));
}

TEST(Body, ASharedTextIsTheBodyOfEveryAnswerThatCarriesIt) {
  const auto text = std::make_shared<const std::string>(R"({"protocol":1})");
  http::Response first = http::Response::json(text);
  http::Response second = http::Response::json(text);
  for (const http::Response* r : {&first, &second}) {
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r->headers.size(), 1u);
    EXPECT_FALSE(r->body.is_stream());
    EXPECT_EQ(r->body.data(), *text);
    EXPECT_EQ(r->body.size(), text->size());
    // Not a copy: both read the one text.
    EXPECT_EQ(r->body.data().data(), text->data());
  }
  // A moved body takes the text along.
  http::Body moved = std::move(first.body);
  EXPECT_EQ(moved.data(), *text);
}

}  // namespace
