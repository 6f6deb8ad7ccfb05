/*
 * Pins the self-test's pure steps without opening a socket: raw answer bytes go through
 * parse_response to a status and body or an error text, and plain status values go through the
 * check functions to pass, fail or skipped rows. Expected texts are compared whole, so rewording a
 * message, even by a space, breaks a test here. Inputs are built by hand in each test and no state
 * is shared between them, so they can run in any order.
 */
#include "keel/gui/selftest/checks.hpp"

#include <gtest/gtest.h>

namespace keel::gui::selftest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = core::ServerState::Kind;

// The three error texts show the order of the steps. The end of the head is looked for first, then
// the head must be text, then the status is read. So "\r\n\r\n" passes the first step with an
// empty head and fails only at the status, while the \xff row fails as text although its status
// line is good.
TEST(ParseResponse, StatusLinesAndBodies) {
  struct Case {
    std::string bytes;
    tl::expected<ParsedResponse, std::string> want;
  };
  // The status is 16 bits wide, which is why the table's 70000, above 65535, must be an error and
  // not wrap to 4464.
  const auto ok = [](std::uint16_t status, std::string body) {
    return tl::expected<ParsedResponse, std::string>(ParsedResponse{status, std::move(body)});
  };
  // tl::unexpect builds the error string in place, so the text cannot be taken for a value.
  const auto err = [](const char* text) {
    return tl::expected<ParsedResponse, std::string>(tl::unexpect, text);
  };
  // The number may carry a plus sign ("+404" gives 404) but not a minus sign, and a sign without
  // digits is no number. The reason phrase may be missing. A head with no "\r\n\r\n" after it is
  // refused even when its status line is complete.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", ok(200, "{}")},
      {"HTTP/1.0 200 OK\r\n\r\nbody", ok(200, "body")},
      {"HTTP/1.1 +404 Not Found\r\n\r\n", ok(404, "")},
      {"HTTP/1.1 200\r\n\r\n", ok(200, "")},
      // Content-Length is not looked at: the connection's end is the body's end.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nlonger", ok(200, "longer")},
      {"HTTP/1.1 200 OK\r\n\r\n\r\n\r\n", ok(200, "\r\n\r\n")},
      {"", err("the answer is not an HTTP response")},
      {"\r\n\r", err("the answer is not an HTTP response")},
      {"HTTP/1.1 200 OK\r\nno end of head", err("the answer is not an HTTP response")},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", err("the answer has no text head")},
      {"HTTP/2 200\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.1 70000 Big\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.1 -1 Minus\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.1 + Sign\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.1\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.\r\n\r\n", err("the answer has no HTTP status")},
      {"HTTP/1.1 2x0 OK\r\n\r\n", err("the answer has no HTTP status")},
      {"\r\n\r\n", err("the answer has no HTTP status")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_response(c.bytes), c.want) << c.bytes;
}

// A body counts only once its zero-size chunk has been read, so an answer cut off between chunks
// is damaged and not merely short. Every kind of damage gives the same error text.
TEST(ParseResponse, ChunkedBodies) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    std::optional<std::string> want;  // none: damaged
  };
  // Sizes are hexadecimal, may have spaces around them, and end at a semicolon. In the "+3" row, 3
  // takes "abc", two bytes are skipped, 1 takes "d", and 0 ends the body, so the trailer is
  // ignored and "abcd" is left. For the sizes near 2^64, adding the two bytes after a chunk turns
  // fffffffffffffffe into 0, which would pass a naive comparison with the bytes left.
  const Case cases[] = {
      {head, "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {head, "5\r\nhello\r\n", std::nullopt},
      {head, "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {head, " 5 ;x\r\nhello\r\n0\r\n", "hello"},
      {head, "+3\r\nabc\r\n1\r\nd\r\n0\r\ntrailer: x\r\n\r\n", "abcd"},
      {head, "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {head, "a\r\n0123456789XX0\r\n", "0123456789"},  // the two bytes after a chunk go unread
      {head, "0\r\n", ""},
      {head, "", std::nullopt},
      {head, "5\r\nhel", std::nullopt},
      {head, "5\r\nhello", std::nullopt},
      {head, "5\r\nhello\r", std::nullopt},
      {head, "g\r\nx\r\n0\r\n", std::nullopt},
      {head, "\r\nx\r\n0\r\n", std::nullopt},
      {head, "+\r\n0\r\n", std::nullopt},
      {head, "\xff\r\n0\r\n", std::nullopt},
      {head, "00000000000000005\r\nhello\r\n0\r\n", std::nullopt},  // 17 digits
      // Sizes near 2^64 must not wrap the bounds check.
      {head, "ffffffffffffffff\r\nab\r\n0\r\n", std::nullopt},
      {head, "fffffffffffffffe\r\nab\r\n0\r\n", std::nullopt},
      {head, "FFFFFFFFFFFFFFFD\r\nabc\r\n0\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", "2\r\nhi\r\n0\r\n", "hi"},
      {"HTTP/1.1 200 OK\r\nX: 1\r\nTRANSFER-ENCODING:CHUNKED\r\n\r\n", "2\r\nhi\r\n0\r\n", "hi"},
      // Not chunked: the raw bytes are the body.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\n", "2\r\nhi\r\n0\r\n",
       "2\r\nhi\r\n0\r\n"},
      {"HTTP/1.1 200 OK\r\nx-note: chunked\r\n\r\n", "raw", "raw"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:\r\n\r\n", "raw", "raw"},
  };
  // Head and body are joined only here, so the messages can show the body alone, the part that
  // tells most rows apart.
  for (const auto& c : cases) {
    const auto got = parse_response(c.head + c.body);
    if (c.want) {
      // got.error() is evaluated only when the assertion fails, which matters because reading the
      // error of a result that holds a value is not allowed.
      ASSERT_TRUE(got.has_value()) << c.body << " " << got.error();
      EXPECT_EQ(got->body, *c.want) << c.body;
    } else {
      const tl::expected<ParsedResponse, std::string> damaged(tl::unexpect,
                                                              "the chunked body is damaged");
      EXPECT_EQ(got, damaged) << c.body;
    }
  }
}

// Skipped checks count neither as passed nor in the total: one pass, one failure and one skipped
// row give "1 of 2 checks failed". An empty report reads as zero passed, and only the count 1
// takes the singular.
TEST(SelfTestReport, Summary) {
  const auto p = Check::pass("a", "");
  const auto f = Check::fail("b", "");
  const auto s = Check::skipped("c", "");
  struct Case {
    std::vector<Check> checks;
    const char* summary;
  };
  const Case cases[] = {
      {{}, "0 checks passed"},
      {{p}, "1 check passed"},
      {{p, s}, "1 check passed"},
      {{p, p, p, p, p, p, p, p, p, p, s}, "10 checks passed"},
      {{p, f, s}, "1 of 2 checks failed"},
      {{f, f, s, s}, "2 of 2 checks failed"},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((SelfTestReport{c.checks, 0}.summary()), c.summary);
  }
  EXPECT_EQ(outcome_text(CheckOutcome::Pass), "pass");
  EXPECT_EQ(outcome_text(CheckOutcome::Fail), "fail");
  EXPECT_EQ(outcome_text(CheckOutcome::Skipped), "skipped");
}

// Each row is judged from its own field, so they can disagree: a server still Starting fails the
// first row while its known address passes the second.
TEST(SelfTestChecks, ServerStateListenerAndAdvertisement) {
  const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 47800);
  const tcp::endpoint v6(asio::ip::make_address("::1"), 47800);
  struct Case {
    core::ServerState state;
    std::optional<tcp::endpoint> address;
    // `advertise` is the user's setting and `advertising` is what the server reports. The setting
    // wins: when it is off the row is skipped, even if the server reports that it is advertising.
    bool advertise;
    bool advertising;
    std::vector<Check> want;
  };
  const Case cases[] = {
      {{Kind::Running, {}},
       v4,
       true,
       true,
       {Check::pass("Server is running", "started"),
        Check::pass("Listening on TCP", "127.0.0.1:47800"),
        Check::pass("Bonjour advertisement", "the headset can find this Mac")}},
      {core::ServerState::failed("Could not listen on TCP port 47800"),
       std::nullopt,
       true,
       false,
       {Check::fail("Server is running", "Could not listen on TCP port 47800"),
        Check::fail("Listening on TCP", "no TCP listener"),
        Check::fail("Bonjour advertisement", "not advertised")}},
      {{Kind::Starting, {}},
       v6,
       false,
       true,
       {Check::fail("Server is running", "state: Starting"),
        Check::pass("Listening on TCP", "[::1]:47800"),
        Check::skipped("Bonjour advertisement", "turned off in Settings")}},
      {{Kind::Stopped, {}},
       std::nullopt,
       false,
       false,
       {Check::fail("Server is running", "state: Stopped"),
        Check::fail("Listening on TCP", "no TCP listener"),
        Check::skipped("Bonjour advertisement", "turned off in Settings")}},
      {{Kind::Stopping, {}},
       v4,
       true,
       true,
       {Check::fail("Server is running", "state: Stopping"),
        Check::pass("Listening on TCP", "127.0.0.1:47800"),
        Check::pass("Bonjour advertisement", "the headset can find this Mac")}},
  };
  for (const auto& c : cases) {
    server::ServerStatus status;
    status.state = c.state;
    status.address = c.address;
    status.advertising = c.advertising;
    core::Settings settings;
    settings.network.advertise_bonjour = c.advertise;
    // The first wanted detail differs in every case, so it names the failing one.
    EXPECT_EQ(server_checks(status, settings), c.want) << c.want[0].detail;
  }
}

TEST(SelfTestChecks, TheAddressAskedAndTheRequest) {
  const auto ep = [](const char* ip, std::uint16_t port) {
    return tcp::endpoint(asio::ip::make_address(ip), port);
  };
  // A wildcard address is one to listen on, not one to ask, so it becomes the loopback address of
  // the same family with its port kept. A specific address is left as it is.
  EXPECT_EQ(address_to_ask(ep("0.0.0.0", 47800)), ep("127.0.0.1", 47800));
  EXPECT_EQ(address_to_ask(ep("::", 47801)), ep("::1", 47801));
  EXPECT_EQ(address_to_ask(ep("192.168.1.4", 47800)), ep("192.168.1.4", 47800));
  // The brackets keep the port's colon apart from those of the IPv6 address.
  EXPECT_EQ(address_text(ep("fe80::1", 9)), "[fe80::1]:9");
  // "Connection: close" is needed because the exchange reads until the server closes. "identity"
  // asks for an uncompressed body, as parse_response undoes chunks but not gzip.
  EXPECT_EQ(request_text("/v1/hello", ep("127.0.0.1", 47800)),
            "GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:47800\r\nConnection: close\r\n"
            "Accept-Encoding: identity\r\nX-Client-Name: self-test\r\n\r\n");
  EXPECT_EQ(time_limit_text(std::chrono::seconds(5)), "no answer within 5 s");
  EXPECT_EQ(time_limit_text(std::chrono::milliseconds(250)), "no answer within 0.25 s");
}

TEST(SelfTestChecks, LibraryFolders) {
  using server::FolderProblem;
  struct Case {
    std::vector<FolderProblem> folders;
    Check want;
  };
  const char* kName = "Library folders can be read";
  // A folder without a problem text is readable. One unreadable folder fails the whole row, and
  // the detail then lists only the bad ones, so "/ok" does not appear.
  const Case cases[] = {
      {{}, Check::skipped(kName, "no folders added yet")},
      {{{"/films", std::nullopt}}, Check::pass(kName, "1 folder")},
      {{{"/films", std::nullopt}, {"/vr", std::nullopt}}, Check::pass(kName, "2 folders")},
      {{{"/films", "entity not found"}, {"/ok", std::nullopt}, {"/vr", "permission denied"}},
       Check::fail(kName, "/films: entity not found; /vr: permission denied")},
  };
  for (const auto& c : cases) {
    server::ServerStatus status;
    status.folders = c.folders;
    EXPECT_EQ(folders_check(status), c.want);
  }
}

TEST(SelfTestChecks, Tools) {
  jobs::tools::LocatedTool found;
  found.path = "/usr/bin/ffprobe";
  found.version = "ffprobe version 5.1.6-0+deb12u1";
  found.source = jobs::tools::ToolSource::Configured;
  jobs::tools::LocatedTool bundled = found;
  bundled.source = jobs::tools::ToolSource::AppFolder;
  jobs::tools::LocatedTool system = found;
  system.source = jobs::tools::ToolSource::System;
  // A default-made tool means it was looked for and not found, which fails. std::nullopt means
  // that no search has finished, which is only skipped.
  const jobs::tools::LocatedTool missing;
  EXPECT_EQ(tool_check("ffprobe", found),
            Check::pass("ffprobe", "/usr/bin/ffprobe (ffprobe version 5.1.6-0+deb12u1, Settings)"));
  EXPECT_EQ(tool_check("ffprobe", bundled).detail,
            "/usr/bin/ffprobe (ffprobe version 5.1.6-0+deb12u1, bundled with the app)");
  EXPECT_EQ(tool_check("ffprobe", system).detail,
            "/usr/bin/ffprobe (ffprobe version 5.1.6-0+deb12u1, system)");
  EXPECT_EQ(tool_check("ffprobe", missing),
            Check::fail("ffprobe", "not found: install ffmpeg or set its path in Settings"));
  EXPECT_EQ(tool_check("ffmpeg", std::nullopt), Check::skipped("ffmpeg", "not looked for yet"));
  EXPECT_EQ(network_permission_check(),
            Check::skipped("macOS network permission",
                           "macOS asks on the first launch; see Transport for the settings"));
}

}  // namespace
}  // namespace keel::gui::selftest
