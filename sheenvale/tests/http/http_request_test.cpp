/*
 * Feeds raw request heads straight to answer() without a socket and compares the reply text and
 * the parsed request. Echo keeps the last request its handler received, so a test calls answer()
 * first and reads seen afterwards. An empty result from answer() stands for a connection closed in
 * silence, as opposed to a 400, 404 or 405 reply.
 */
#include <gtest/gtest.h>

#include "sheenvale/http/http_server.hpp"

namespace sheenvale {
namespace {

using http_detail::answer;
using http_detail::decode_piece;

// Answers every request with what the handler saw, so tests can read the parse back.
struct Echo {
  HTTPRequest seen;
  int status = 200;
  HTTPHandler handler() {
    // The lambda points at this Echo, which must outlive it; a later change of status affects
    // handlers already made.
    return [this](const HTTPRequest& r) {
      seen = r;
      return HTTPResponse::text(status, "hello\n");
    };
  }
};

TEST(HttpRequest, QueryPieces) {
  Echo echo;
  // A repeated key keeps its last value, a key without "=" gets an empty value, the empty piece
  // between && is dropped, and only the first "=" splits, so k=b=c gives b=c. That leaves six
  // keys, the empty one among them.
  auto reply = answer("GET /v1/x?a=1&a=2&flag&&k=b=c&=x&sp=a+b%20c&bad=%zz+1 HTTP/1.1\r\n\r\n",
                      "127.0.0.1:5", echo.handler());
  ASSERT_TRUE(reply);
  const auto& q = echo.seen.query;
  EXPECT_EQ(q.at("a"), "2");
  EXPECT_EQ(q.at("flag"), "");
  EXPECT_EQ(q.at("k"), "b=c");
  EXPECT_EQ(q.at(""), "x");
  EXPECT_EQ(q.at("sp"), "a b c");
  EXPECT_EQ(q.at("bad"), "%zz+1");
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(echo.seen.path, "/v1/x");
  EXPECT_EQ(echo.seen.method, "GET");
  EXPECT_EQ(echo.seen.peer, "127.0.0.1:5");
}

TEST(HttpRequest, DecodePiece) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding is all or nothing: a bad or cut-off escape, or a result that is not UTF-8 such as
  // %FF, returns the piece unchanged, plus signs included.
  for (Case c :
       {Case{"a+b%20c", "a b c"}, Case{"%zz+1", "%zz+1"}, Case{"%4", "%4"},
        Case{"%C3%A9", "\xC3\xA9"}, Case{"%FF+x", "%FF+x"}, Case{"plain", "plain"}, Case{"", ""}}) {
    EXPECT_EQ(decode_piece(c.in), c.out) << c.in;
  }
}

TEST(HttpRequest, FixedAnswers) {
  Echo echo;
  struct Case {
    const char* request;
    const char* start;
    const char* body;
  };
  // Method names are case-sensitive, so "get" is refused just as DELETE is.
  for (Case c : {
           Case{"GET\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request\n"},
           Case{"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n",
                "GET, HEAD or POST only\n"},
           Case{"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n",
                "GET, HEAD or POST only\n"},
           // An escaped "/" inside a segment must not be able to change the route.
           Case{"GET /v1/enhanced/a%2Fb/init.mp4 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
                "not found\n"},
       }) {
    auto reply = answer(c.request, "p", echo.handler());
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->rfind(c.start, 0), 0u) << *reply;
    EXPECT_TRUE(reply->ends_with(std::string("\r\n\r\n") + c.body)) << *reply;
    EXPECT_NE(reply->find("Content-Type: text/plain\r\n"), std::string::npos);
  }
}

TEST(HttpRequest, HeadAndHeaders) {
  Echo echo;
  auto reply = answer("HEAD /a%20b HTTP/1.1\r\nHost: x\r\n\r\n", "p", echo.handler());
  ASSERT_TRUE(reply);
  // HEAD reports the 6 bytes of the handler's body but ends at the blank line.
  EXPECT_EQ(*reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(echo.seen.path, "/a b");
  echo.status = 503;
  reply = answer("POST /x HTTP/1.1\r\n\r\n", "p", echo.handler());
  EXPECT_EQ(*reply,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nRetry-After: 1\r\n\r\nhello\n");
}

TEST(HttpRequest, ClosedWithoutAnswer) {
  Echo echo;
  EXPECT_FALSE(answer("GET / HTTP/1.1\r\n\xFF\r\n\r\n", "p", echo.handler()));
  // An empty request line is met with silence, though a lone GET gets a 400.
  EXPECT_FALSE(answer("\r\n\r\n", "p", echo.handler()));
}

TEST(HttpRequest, ReasonPhrases) {
  struct Case {
    int status;
    const char* phrase;
  };
  // Codes without a phrase of their own, here 206 and 416, fall back to "Status".
  for (Case c : {Case{200, "OK"}, Case{400, "Bad Request"}, Case{404, "Not Found"},
                 Case{405, "Method Not Allowed"}, Case{409, "Conflict"},
                 Case{503, "Service Unavailable"}, Case{206, "Status"}, Case{416, "Status"}}) {
    EXPECT_EQ(reason(c.status), c.phrase);
  }
}

}  // namespace
}  // namespace sheenvale
