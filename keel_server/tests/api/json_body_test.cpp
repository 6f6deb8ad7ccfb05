/*
 * Checks which requests are taken as JSON and how the others are refused: 415 for the content
 * type, 400 for syntax, 422 for a body of the wrong shape. The table cases build a bare request
 * and call the readers directly, with no server. Status 0 in a table marks a body that must be
 * accepted.
 */
#include "keel/server/api/json_body.hpp"

#include <gtest/gtest.h>

namespace keel::server::api {

namespace http = transport::http;
namespace {

TEST(JsonBody, ContentTypesThatNameJson) {
  for (const char* t :
       {"application/json", "Application/JSON", "application/json; charset=utf-8",
        " application/json ;x=y", "application/vnd.api+json", "application/problem+json;q=1"}) {
    EXPECT_TRUE(is_json_content_type(t)) << t;
  }
  // Parameters after the semicolon don't count, so JSON named there is no help, and a `+json`
  // suffix needs a name before it.
  for (const char* t : {"", "text/json", "application/jsonx", "application/+json", "json",
                        "application/json-seq", "text/plain; application/json"}) {
    EXPECT_FALSE(is_json_content_type(t)) << t;
  }
}

TEST(JsonBody, RefusalsArePlainTextWithTheirStatus) {
  struct Case {
    const char* type;
    const char* body;
    unsigned status;
    const char* text;
  };
  // A null type sends no header at all. `{} {}` is a syntax error because text follows the first
  // value, while `[]` is valid JSON that the callback's begin_object turns down, hence 422.
  const Case cases[] = {
      {nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{} {}", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "[]", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "{}", 0, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (c.type != nullptr) req.headers.add("Content-Type", c.type);
    req.body = c.body;
    // An empty object only.
    auto r = read_json_body(req, [](core::json::Reader& reader) {
      // A false next_key alone could also mean a failed read, so failed() tells the object's end
      // from an error.
      std::string key;
      return reader.begin_object() && !reader.next_key(key) && !reader.failed();
    });
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.error().body.data().starts_with(c.text)) << r.error().body.data();
  }
}

TEST(JsonBody, AKeyGivenTwiceIsTheRecordsRefusalNotASyntaxError) {
  struct Case {
    const char* body;
    unsigned status;
    const char* text;
  };
  // The position is that of the second key's closing quote: in the first body that quote is
  // character 10, and after the newline in the second it is character 3.
  const Case cases[] = {
      {R"({"a":1,"a":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `a` at line 1 "
       "column 10"},
      {"{\"x\":[{\"b\":1,\n\"b\":2}]}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `b` at line 2 "
       "column 3"},
      // Syntax is judged first, over the whole text.
      {R"({"a":1,"a":2)", 400, "Failed to parse the request body as JSON: "},
      {R"({"a":1,"b":{"a":2}})", 0, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.headers.add("Content-Type", "application/json");
    req.body = c.body;
    auto doc = read_json_document(req);
    if (c.status == 0) {
      ASSERT_TRUE(doc) << c.body;
      // The same key at two depths is no duplicate, and the document must write back unchanged.
      EXPECT_EQ(core::json::write_compact(*doc), c.body);
      continue;
    }
    ASSERT_FALSE(doc) << c.body;
    EXPECT_EQ(doc.error().status, c.status) << c.body;
    EXPECT_EQ(doc.error().headers.get("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 422) {
      EXPECT_EQ(doc.error().body.data(), c.text);
    } else {
      EXPECT_TRUE(doc.error().body.data().starts_with(c.text)) << doc.error().body.data();
    }
  }
}

}  // namespace
}  // namespace keel::server::api
