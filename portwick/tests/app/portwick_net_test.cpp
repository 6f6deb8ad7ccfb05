// The real program, started as the server starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keel/jobs/process/capture.hpp"
#include "keel/jobs/process/live_child.hpp"
#include "portwick/testing/frame_client.hpp"
#include "portwick/testing/portwick_process.hpp"

namespace portwick {
namespace {

namespace process = keel::jobs::process;
using testing::FrameClient;
using testing::PortwickProcess;

constexpr const char* kToken = "4f1c0a9e7b3d2c65a8e1f0b2c3d4e5f6";

PortwickProcess start() {
  auto p = PortwickProcess::start(PORTWICK_EXE, kToken);
  if (!p) throw std::runtime_error(p.error());
  return std::move(*p);
}

TEST(PortwickProgram, WithoutATokenItSaysSoAndExitsTwo) {
  const std::vector<std::vector<std::string>> envs = {{}, {"VORELAN_PORTWICK_TOKEN="}};
  for (const auto& env : envs) {
    process::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = process::capture(process::Command{PORTWICK_EXE, {}, {}, env}, options);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->status.code, 2);
    EXPECT_EQ(run->stderr_bytes, "no token\n");
    EXPECT_EQ(run->stdout_bytes, "");
  }
}

TEST(PortwickProgram, AnEmptyStandardInputEndsItAtOnce) {
  process::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto run = process::capture(
      process::Command{PORTWICK_EXE, {}, {}, {{std::string("VORELAN_PORTWICK_TOKEN=") + kToken}}},
      options);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0);
  // The lifeline is watched before the line is written, so the end may come first.
  if (!run->stdout_bytes.empty()) {
    EXPECT_TRUE(testing::listening_port(run->stdout_bytes)) << run->stdout_bytes;
  }
  EXPECT_EQ(run->stderr_bytes, "");
}

TEST(PortwickProgram, ListeningLineIsReadAsTheServerDoes) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"listening 127.0.0.1:4321\n", 4321},          {"listening 127.0.0.1:65535\n", 65535},
      {"listening 127.0.0.1:4321", std::nullopt},    {"listening 127.0.0.1:0\n", std::nullopt},
      {"listening 127.0.0.1:+1\n", std::nullopt},    {"listening 0.0.0.0:4321\n", std::nullopt},
      {"listening 127.0.0.1:65536\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::listening_port(c.line), c.port) << c.line;
}

TEST(PortwickProgram, HellosAreAnsweredOrRefused) {
  auto portwick = start();
  EXPECT_EQ(portwick.address(), "127.0.0.1:" + std::to_string(portwick.port()));
  {
    // The right token and an empty offer: the JSON reader's error comes back.
    FrameClient client(portwick.port());
    client.send_hello(kToken, "");
    auto error = client.read();
    ASSERT_TRUE(error) << error.error().text();
    EXPECT_EQ(error->type, FrameType::Error);
    EXPECT_NE(error->payload.find("EOF while parsing a value"), std::string::npos)
        << error->payload;
    EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
  }
  {
    FrameClient client(portwick.port());
    client.send_hello(kToken, R"({"type":"hello","sdp":"v=0"})");
    auto error = client.read();
    ASSERT_TRUE(error) << error.error().text();
    EXPECT_EQ(error->type, FrameType::Error);
    EXPECT_NE(error->payload.find("unknown variant `hello`"), std::string::npos);
  }
  for (std::string token : {std::string(kToken).substr(1), std::string(kToken) + "0"}) {
    FrameClient client(portwick.port());
    client.send_hello(token, R"({"type":"offer","sdp":"v=0"})");
    EXPECT_EQ(client.read().error().code, FrameErrc::EndOfStream);
  }
  portwick.close_stdin();
  EXPECT_EQ(portwick.wait().code, 0);
}

TEST(PortwickProgram, ClosingStandardInputEndsItWhileLinksAreOpen) {
  auto portwick = start();
  FrameClient waiting(portwick.port());
  FrameClient other(portwick.port());
  other.send_raw(encode_frame(FrameType::Hello, "x").substr(0, 3));
  portwick.close_stdin();
  EXPECT_EQ(portwick.wait().code, 0);
  EXPECT_EQ(waiting.read().error().code, FrameErrc::EndOfStream);
}

TEST(PortwickProgram, EndsWhenItsParentIsKilled) {
  // Orphans come to this process, so Portwick's exit status can be read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  process::LiveOptions options;
  options.stdio_pipes = true;
  auto middle = process::LiveChild::start(
      process::Command{PORTWICK_MIDDLE_EXE, {PORTWICK_EXE, kToken}, {}, {}}, options);
  ASSERT_TRUE(middle) << middle.error().text();
  auto out = middle->take_stdout();
  std::string line;
  char c = 0;
  while ((line.empty() || line.back() != '\n') && ::read(out.get(), &c, 1) == 1) line += c;
  int pid = 0;
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %u", &pid, &port), 2) << line;
  {
    // It is up and serving before its parent goes.
    FrameClient client(static_cast<std::uint16_t>(port));
    client.send_hello(kToken, "");
    ASSERT_TRUE(client.read());
  }
  EXPECT_EQ(middle->kill_and_wait().signal, SIGKILL);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(r, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace portwick
