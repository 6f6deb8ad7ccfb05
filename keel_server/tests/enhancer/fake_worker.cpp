// A stand-in for the enhancer worker in tests. "--probe" prints $FAKE_WORKER_PROBE (or a
// default line), after $FAKE_WORKER_PROBE_MS milliseconds when that is set. Otherwise it takes
// the worker's command line, watches its parent and serves /v1/enhanced/<key>/<file> from
// $FAKE_WORKER_DIR, one request per connection. The file named
// by $FAKE_WORKER_CONTROL, read at start and for every request, holds a mode (each request line
// is appended to $FAKE_WORKER_LOG when set; the status route answers status.json of the folder
// when there is one):
//   ok | slow (answers after 2 s) | 409 | 503 | die (exits at start) | drop (closes without an
//   answer) | huge (announces a 100 MB body) | short (announces 1000 bytes, sends 3) |
//   late:<ms> (listens only after that long)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keel/jobs/process/live_child.hpp"

namespace {

// A variable that is not set and one set to nothing both come back empty, so callers test with
// empty() alone.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the control file afresh on each call, which lets a test change the behaviour of a worker
// that is already running. Reading stops at the first blank or line end; a missing or empty file
// means "ok".
std::string mode() {
  std::ifstream in(env("FAKE_WORKER_CONTROL"));
  std::string m;
  in >> m;
  return m.empty() ? "ok" : m;
}

// send() may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that has gone into an error return; without it SIGPIPE would end the whole
// worker. The rest of the data is then dropped silently.
void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Content-Length is the size of the body even for HEAD, where the body itself is held back. The
// extra text goes straight between two header lines, so it must consist of whole lines that each
// end in CR LF.
void answer(int fd, int status, const std::string& reason, const std::string& type,
            const std::string& body, bool head, const std::string& extra = "") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
  send_all(fd, out);
  if (!head) send_all(fd, body);
}

// The name is compared without regard to case and must be followed at once by the colon. The first
// match wins, and "Range: bytes=0-99" with its trailing CR gives "bytes=0-99".
std::string header(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  return "";
}

void serve(int fd) {
  std::string head;
  char buf[4096];
  // The head may arrive in pieces, so reading goes on until the blank line. The size bound stops a
  // client that never sends one.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Read once per request, so that every branch below sees the same mode even if a test rewrites
  // the file meanwhile.
  const std::string m = mode();
  if (const std::string log = env("FAKE_WORKER_LOG"); !log.empty()) {
    std::ofstream(log, std::ios::app) << head.substr(0, head.find("\r\n")) << "\n";
  }
  if (m == "drop") {
    ::close(fd);
    return;
  }
  // Only delays: no mode branch below matches "slow", so the request is then answered as usual.
  if (m == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
  std::istringstream line(head);
  std::string method, target;
  line >> method >> target;
  const bool is_head = method == "HEAD";
  if (m == "huge") {
    // Three bytes follow the large announced length, and then the connection ends like any other.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nabc");
  } else if (m == "short") {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
  } else if (m == "409") {
    answer(fd, 409, "Conflict", "text/plain", "Another title or setting is playing now.\n",
           is_head);
  } else if (m == "503") {
    answer(fd, 503, "Service Unavailable", "text/plain", "still preparing the title\n", is_head,
           "Retry-After: 1\r\n");
  } else if (target == "/v1/enhanced/echo" || target.rfind("/v1/enhanced/echo?", 0) == 0) {
    // The request head comes back as the body, so a test can check exactly what the client put on
    // the wire.
    answer(fd, 200, "OK", "text/plain", head, is_head);
  } else if (target.rfind("/v1/enhanced/status", 0) == 0) {
    // If the file cannot be opened the body stays empty, which selects the fixed answer below.
    std::ifstream in(std::filesystem::path(env("FAKE_WORKER_DIR")) / "status.json");
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    answer(fd, 200, "OK", "", body.empty() ? "{\"running\":false}" : body, is_head);
  } else {
    // /v1/enhanced/<key>/<file> or /v1/enhanced/<key>/seg/<n>
    std::string path = target.substr(0, target.find('?'));
    // "/v1/enhanced/" is 13 characters long. "/v1/enhanced/i_x/seg/0.m4s" leaves "i_x/seg/0.m4s",
    // then "seg/0.m4s", and ends as "seg0.m4s". The key is cut off without being checked.
    std::string rest = path.size() > 13 ? path.substr(13) : "";
    auto slash = rest.find('/');
    std::string file = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (file.rfind("seg/", 0) == 0) {
      std::string n = file.substr(4);
      // "seg/0" and "seg/0.m4s" thus name the same file.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".m4s") == 0) n.resize(n.size() - 4);
      file = "seg" + n + ".m4s";
    }
    std::ifstream in(std::filesystem::path(env("FAKE_WORKER_DIR")) / file, std::ios::binary);
    // A name that still holds a slash gets 404, as does an empty one, which would otherwise stand
    // for the folder itself.
    if (file.empty() || file.find('/') != std::string::npos || !in) {
      answer(fd, 404, "Not Found", "text/plain", "no such file\n", is_head);
    } else {
      std::string body;
      in.seekg(0, std::ios::end);
      body.resize(static_cast<std::size_t>(in.tellg()));
      in.seekg(0);
      in.read(body.data(), static_cast<std::streamsize>(body.size()));
      std::string type = file.size() > 5 && file.compare(file.size() - 5, 5, ".m3u8") == 0
                             ? "application/vnd.apple.mpegurl"
                             : "video/mp4";
      const std::string range = header(head, "Range");
      unsigned long long a = 0, b = 0;
      // Only a range with both ends is honoured; "bytes=5-" or no header at all falls through to
      // the whole file with 200.
      if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b) {
        if (a >= body.size()) {
          answer(fd, 416, "Range Not Satisfiable", "", "", is_head,
                 "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n");
        } else {
          // Here a is below the size, so the body is not empty and size - 1 cannot wrap. For a
          // 10-byte body "bytes=4-99" becomes 4 to 9: six bytes.
          b = std::min<unsigned long long>(b, body.size() - 1);
          answer(fd, 206, "Partial Content", type, body.substr(a, b - a + 1), is_head,
                 "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                     std::to_string(body.size()) + "\r\n");
        }
      } else {
        answer(fd, 200, "OK", type, body, is_head);
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // After the half-close, waits for the client to close too. Closing with unread input could make
  // the kernel reset the connection and cost the client the end of its answer.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--probe") {
    if (const std::string ms = env("FAKE_WORKER_PROBE_MS"); !ms.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
    }
    const std::string probe = env("FAKE_WORKER_PROBE");
    std::puts(probe.empty() ? "probe ok: Test GPU VideoToolbox HEVC Main10 ready" : probe.c_str());
    return 0;
  }
  std::string bind = "127.0.0.1";
  int port = -1;
  pid_t parent = 0;
  std::string companion;
  // Options come in pairs of name and value; unknown pairs are skipped, and the last of a repeated
  // option counts.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--bind") bind = args[i + 1];
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
    if (args[i] == "--companion") companion = args[i + 1];
    if (args[i] == "--parent-pid") parent = std::stoi(args[i + 1]);
  }
  // Printed before the checks, so even a worker that exits at once leaves its line. The link test
  // searches for these fields in this order.
  std::fprintf(stderr, "fake worker pid=%d port=%d companion=%s parent=%d cwd=%s\n", getpid(), port,
               companion.c_str(), parent, std::filesystem::current_path().string().c_str());
  if (port <= 0 || parent <= 0) return 2;
  // The watch starts before any "late" wait, so a worker that does not listen yet still ends with
  // its parent.
  if (!keel::jobs::process::watch_parent(parent)) return 3;
  const std::string m = mode();
  // Leaves before a socket exists. The exit codes 2, 3, 4 and 7 tell the early ends apart.
  if (m == "die") return 7;
  if (m.rfind("late:", 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(m.substr(5))));
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a new worker take the port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, bind.c_str(), &a.sin_addr);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) {
    std::perror("fake worker: listen");
    return 4;
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One detached thread per connection, so a slow answer does not hold up the others.
    std::thread(serve, fd).detach();
  }
}
