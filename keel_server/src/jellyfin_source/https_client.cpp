#include "keel/server/jellyfin_source/https_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "keel/core/ascii.hpp"
#include "keel/core/log.hpp"
#include "keel/core/sync/wait_list.hpp"

namespace keel::server::jellyfin_source {

std::string_view http_error_phrase(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::InvalidRequest:
      return "the request cannot be sent";
    case HttpErrorKind::Connect:
      return "could not connect to the server";
    case HttpErrorKind::Certificate:
      return "the server's certificate is not trusted";
    case HttpErrorKind::Tls:
      return "the secure connection failed";
    case HttpErrorKind::TimedOut:
      return "the server did not answer in time";
    case HttpErrorKind::Transport:
      return "the connection to the server failed";
    case HttpErrorKind::Cancelled:
      return "the request was cancelled";
    case HttpErrorKind::Closed:
      return "the HTTP client has shut down";
    case HttpErrorKind::TooLarge:
      return "the answer is larger than allowed";
    case HttpErrorKind::Unproven:
      return "the connection has not shown who the server is";
  }
  return "the connection to the server failed";
}

namespace detail {

class Core;

// Why the step before sending held a request back.
enum class Refusal {
  None,
  Stale,     // the connection had bytes nobody asked for: try another one
  Unproven,  // the connection was never vouched for with the request's proof
  Resend,    // libcurl would send a request that may have arrived once more
};

// One request. Fields under the wait list's mutex are shared between the client's thread and
// the awaiting task; `easy`, `headers`, `deadline` and the sending state belong to the
// client's thread once the transfer has started.
struct Transfer final : core::sync_detail::WaitList {
  ~Transfer() override {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  std::weak_ptr<Core> core;
  std::string host;
  std::string body;  // kept alive for curl while the request is sent

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The core that runs it, for libcurl's callbacks.
  Core* runner = nullptr;
  std::optional<std::string> proof;
  std::optional<Vouching> vouching;
  std::string vouch_body;
  bool judged = false;
  bool tls = false;
  bool idempotent = true;
  bool sent = false;
  Refusal refusal = Refusal::None;
  int restarts = 0;

  // Under mutex().
  std::uint64_t connection = 0;
  bool head_done = false;
  unsigned status = 0;
  std::vector<HttpHeader> head;
  std::optional<HttpError> error;
  std::string buffer;
  bool ended = false;
  bool paused = false;
  bool released = false;

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    auto woken = take_all_locked();
    lock.unlock();
    complete(std::move(woken), {});
  }
  void abort();
  void resume();
  // On the client's thread: the body that vouches for the connection, judged as soon as it is
  // whole, while libcurl still holds the connection for this transfer.
  void take_vouch_bytes(std::string_view bytes);
  void judge();
};

namespace {

constexpr std::size_t kMaxBuffered = 4 << 20;
constexpr long kReadBuffer = 256L << 10;
constexpr std::size_t kMaxHeaders = 256;
// Connections given up for unasked bytes before a request gives up itself.
constexpr int kMaxRestarts = 4;
// A body that vouches for its connection is small ("/identity").
constexpr std::size_t kMaxVouchBody = 64 << 10;

// libcurl resends a request whose pooled connection turned out dead, even when the server may
// already have acted on it; only these methods may arrive twice.
bool idempotent_method(std::string_view method) {
  static constexpr std::string_view kIdempotent[] = {"GET",    "HEAD",    "PUT",
                                                     "DELETE", "OPTIONS", "TRACE"};
  return std::find(std::begin(kIdempotent), std::end(kIdempotent), method) != std::end(kIdempotent);
}

// True when the socket holds bytes (or its end) although no answer is awaited on it. An answer
// that ended before its bytes did leaves them there, and the next request would read them as
// its own answer.
bool unread(curl_socket_t fd) {
  char c = 0;
  const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// "address port" of one end of a connection, in one spelling for both sources.
std::optional<std::string> end_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return std::string(text) + " " + std::to_string(port);
}

std::optional<std::string> end_text(const char* ip, int port) {
  if (ip == nullptr || port <= 0 || port > 65535) return std::nullopt;
  sockaddr_storage a{};
  auto& in = reinterpret_cast<sockaddr_in&>(a);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
  if (::inet_pton(AF_INET, ip, &in.sin_addr) == 1) {
    a.ss_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (::inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
    a.ss_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    return std::nullopt;
  }
  return end_text(a);
}

// Both ends of a connected socket: "local address port | remote address port".
std::optional<std::string> ends_of(curl_socket_t fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t n = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return std::nullopt;
  n = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &n) != 0) return std::nullopt;
  auto l = end_text(local);
  auto r = end_text(remote);
  if (!l || !r) return std::nullopt;
  return *l + " | " + *r;
}

bool is_ctl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool valid_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return is_ctl(c) && c != '\t'; });
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is set
      return HttpErrorKind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpErrorKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transport;
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  std::unique_lock lock(t->mutex());
  if (t->released) return 0;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are forgotten.
    t->head.clear();
    t->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned v = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->status = v;
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->head_done = true;
      t->deadline.reset();
      t->wake_locked(lock);
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || t->head.size() >= kMaxHeaders) return line.size();
  t->head.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return line.size();
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::unique_lock lock(t->mutex());
  if (t->released) return 0;
  if (t->buffer.size() >= kMaxBuffered) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, n);
  t->wake_locked(lock);
  if (t->vouching && !t->judged) t->take_vouch_bytes({data, n});
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The multi handle and its thread. Commands from other threads queue here and run on the
// thread between rounds of curl's work.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ClientOptions options) : options_(std::move(options)) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  }
  ~Core() { curl_multi_cleanup(multi_); }

  void run() {
    pthread_setname_np(pthread_self(), "http-client");
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mu_);
        todo.swap(commands_);
        if (stopping_) break;
      }
      for (auto& fn : todo) fn();
      todo.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        finish(t, msg->data.result);
      }
      expire_heads();
      long wait_ms = 1000;
      curl_multi_timeout(multi_, &wait_ms);
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      if (auto next = next_deadline()) {
        const auto now = std::chrono::steady_clock::now();
        const auto left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        wait_ms = std::clamp<long>(static_cast<long>(left_ms), 0, wait_ms);
      }
      if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    // Shutting down: every open request learns it.
    for (auto& [easy, t] : std::map<CURL*, std::shared_ptr<Transfer>>(active_)) {
      fail(t, HttpErrorKind::Closed);
    }
  }

  // False when the client is shutting down (the command is dropped).
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      commands_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  // On the client's thread.
  void add(const std::shared_ptr<Transfer>& t) {
    t->runner = this;
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      std::unique_lock lock(t->mutex());
      t->error = HttpError{HttpErrorKind::Transport, t->host};
      t->wake_locked(lock);
      return;
    }
    active_[t->easy] = t;
  }

  // On the client's thread: ends the transfer (if still running) with `kind` for its waiters.
  void fail(const std::shared_ptr<Transfer>& t, HttpErrorKind kind) {
    if (!active_.contains(t->easy)) return;
    remove(t);
    std::unique_lock lock(t->mutex());
    if (!t->error && !t->ended) t->error = HttpError{kind, t->host};
    t->wake_locked(lock);
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    if (active_.contains(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  std::size_t connections_opened() const noexcept { return opened_.load(); }
  const ClientOptions& options() const noexcept { return options_; }

  // The sockets libcurl opens and closes through these, so each connection is known by an id
  // from its first byte to its end.
  void opened(curl_socket_t fd) {
    std::lock_guard lock(sockets_mu_);
    sockets_[fd] = Socket{next_socket_++};
  }
  void closed(curl_socket_t fd) {
    std::lock_guard lock(sockets_mu_);
    sockets_.erase(fd);
  }
  void vouch(std::uint64_t id, std::string proof) {
    std::lock_guard lock(sockets_mu_);
    for (auto& [fd, s] : sockets_) {
      if (s.id == id) s.proof = std::move(proof);
    }
  }
  bool idle(std::string_view proof) {
    std::lock_guard lock(sockets_mu_);
    return std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& entry) {
      const Socket& s = entry.second;
      return s.proof == proof && !s.busy && !s.spent;
    });
  }

  // On the client's thread, right before a request goes out on a connection (new or pooled):
  // false holds it back, with the reason in `t.refusal`.
  bool admit(Transfer& t, const std::optional<std::string>& ends) {
    if (t.sent && !t.idempotent) {
      t.refusal = Refusal::Resend;
      return false;
    }
    std::lock_guard lock(sockets_mu_);
    const auto it = ends ? find_locked(*ends) : sockets_.end();
    if (it == sockets_.end()) {
      // Not a connection of ours to tell apart: nothing that needs a proven one goes on it.
      if (t.proof) {
        t.refusal = Refusal::Unproven;
        return false;
      }
      t.sent = true;
      return true;
    }
    Socket& s = it->second;
    // A new TLS connection may still hold the server's session tickets, which are no answer.
    const bool reused = s.sends > 0;
    if (s.spent || ((reused || !t.tls) && unread(it->first))) {
      s.spent = true;
      t.refusal = Refusal::Stale;
      return false;
    }
    if (t.proof && s.proof != *t.proof) {
      t.refusal = Refusal::Unproven;
      return false;
    }
    ++s.sends;
    s.busy = true;
    t.sent = true;
    std::lock_guard tlock(t.mutex());
    t.connection = s.id;
    return true;
  }

 private:
  struct Socket {
    std::uint64_t id = 0;
    // Known once it has been looked for connected.
    std::optional<std::string> ends;
    std::string proof;
    // Bytes came after an answer: never used for a request again.
    bool spent = false;
    // A request was sent on it and its transfer has not ended.
    bool busy = false;
    int sends = 0;
  };

  std::map<curl_socket_t, Socket>::iterator find_locked(const std::string& ends) {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (!it->second.ends) it->second.ends = ends_of(it->first);
      if (it->second.ends == ends) return it;
    }
    return sockets_.end();
  }

  // After an answer ended: the connection it came on, back in the pool, is marked spent when
  // bytes follow the answer.
  void check_after(const std::shared_ptr<Transfer>& t) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD || !unread(fd)) {
      return;
    }
    std::lock_guard lock(sockets_mu_);
    if (auto it = sockets_.find(fd); it != sockets_.end()) it->second.spent = true;
  }

  // The request held back before sending goes out again, on another connection.
  bool restart(const std::shared_ptr<Transfer>& t) {
    count_connects(t);
    curl_multi_remove_handle(multi_, t->easy);
    t->refusal = Refusal::None;
    ++t->restarts;
    return curl_multi_add_handle(multi_, t->easy) == CURLM_OK;
  }

  void count_connects(const std::shared_ptr<Transfer>& t) {
    long n = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &n) == CURLE_OK && n > 0) {
      opened_ += static_cast<std::size_t>(n);
    }
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    count_connects(t);
    std::uint64_t connection = 0;
    {
      std::lock_guard lock(t->mutex());
      connection = t->connection;
    }
    if (connection != 0) {
      std::lock_guard lock(sockets_mu_);
      for (auto& [fd, s] : sockets_) {
        if (s.id == connection) s.busy = false;
      }
    }
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    const Refusal refusal = code == CURLE_ABORTED_BY_CALLBACK ? t->refusal : Refusal::None;
    if (refusal == Refusal::Stale && t->restarts < kMaxRestarts) {
      if (restart(t)) return;
    }
    if (code == CURLE_OK && t->head_done && t->vouching && !t->judged) t->judge();
    if (code == CURLE_OK) check_after(t);
    remove(t);
    std::unique_lock lock(t->mutex());
    if (code == CURLE_OK && t->head_done) {
      t->ended = true;
    } else if (refusal == Refusal::Unproven) {
      // Nothing was sent: the caller's to prove the connection, not a failure to log.
      if (!t->error) t->error = HttpError{HttpErrorKind::Unproven, t->host};
    } else if (!t->error) {
      const HttpErrorKind kind = code == CURLE_OK ? HttpErrorKind::Transport : kind_of(code);
      t->error = HttpError{kind, t->host};
      if (!t->released) {
        KEEL_DEBUG("http request failed kind={} host={}", http_error_phrase(kind), t->host);
      }
    }
    t->wake_locked(lock);
  }

  void expire_heads() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Transfer>> late;
    for (auto& [easy, t] : active_) {
      if (t->deadline && *t->deadline <= now) late.push_back(t);
    }
    for (auto& t : late) fail(t, HttpErrorKind::TimedOut);
  }

  std::optional<std::chrono::steady_clock::time_point> next_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> out;
    for (const auto& [easy, t] : active_) {
      if (t->deadline && (!out || *t->deadline < *out)) out = t->deadline;
    }
    return out;
  }

  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::atomic<std::size_t> opened_{0};
  // Written by libcurl's socket callbacks on the client's thread, read by `vouch` anywhere.
  std::mutex sockets_mu_;
  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t next_socket_ = 1;
};

namespace {

curl_socket_t open_socket(void* core, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Core*>(core)->opened(fd);
  return fd;
}

int close_socket(void* core, curl_socket_t fd) {
  static_cast<Core*>(core)->closed(fd);
  return ::close(fd);
}

int before_request(void* transfer, char* remote_ip, char* local_ip, int remote_port,
                   int local_port) {
  auto* t = static_cast<Transfer*>(transfer);
  const auto local = end_text(local_ip, local_port);
  const auto remote = end_text(remote_ip, remote_port);
  std::optional<std::string> ends;
  if (local && remote) ends = *local + " | " + *remote;
  return t->runner->admit(*t, ends) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

void Transfer::take_vouch_bytes(std::string_view bytes) {
  if (vouch_body.size() + bytes.size() > kMaxVouchBody) {
    judged = true;
    return;
  }
  vouch_body.append(bytes);
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0 && vouch_body.size() == static_cast<std::uint64_t>(length)) {
    judge();
  }
}

void Transfer::judge() {
  judged = true;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex());
    id = connection;
  }
  const bool vouched = vouching->check(vouch_body);
  if (id != 0) runner->vouch(id, vouched ? vouching->proof : std::string());
}

void Transfer::abort() {
  {
    std::lock_guard lock(mutex());
    released = true;
  }
  auto self = std::static_pointer_cast<Transfer>(shared_from_this());
  if (auto c = core.lock()) {
    c->post([c, self] { c->fail(self, HttpErrorKind::Cancelled); });
  }
}

void Transfer::resume() {
  auto self = std::static_pointer_cast<Transfer>(shared_from_this());
  if (auto c = core.lock()) c->post([c, self] { c->resume(self); });
}

class Engine {
 public:
  explicit Engine(ClientOptions options) : core_(std::make_shared<Core>(std::move(options))) {
    thread_ = std::thread([c = core_] { c->run(); });
  }
  ~Engine() {
    core_->stop();
    thread_.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  tl::expected<std::shared_ptr<Transfer>, HttpError> prepare(HttpRequest& req) const;
  bool start(const std::shared_ptr<Transfer>& t) const {
    auto c = core_;
    return c->post([c, t] { c->add(t); });
  }
  std::size_t connections_opened() const noexcept { return core_->connections_opened(); }
  bool idle(std::string_view proof) const { return core_->idle(proof); }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

tl::expected<std::shared_ptr<Transfer>, HttpError> Engine::prepare(HttpRequest& req) const {
  // The host for messages comes from the parsed URL; a URL that does not parse names none.
  std::string host;
  CURLU* url = curl_url();
  const auto refuse = [&] {
    curl_url_cleanup(url);
    return tl::make_unexpected(HttpError{HttpErrorKind::InvalidRequest, host});
  };
  if (url == nullptr) return refuse();
  if (req.url.find('\0') != std::string::npos ||
      curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return refuse();
  }
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
  curl_free(part);
  part = nullptr;
  std::string scheme;
  if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
  curl_free(part);
  part = nullptr;
  // Credentials in a URL would travel in every log line and error that names the URL.
  const bool user = curl_url_get(url, CURLUPART_USER, &part, 0) == CURLUE_OK;
  curl_free(part);
  part = nullptr;
  const bool pass = curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK;
  curl_free(part);
  if (user || pass || (scheme != "http" && scheme != "https") || host.empty() ||
      !valid_token(req.method)) {
    return refuse();
  }
  for (const auto& h : req.headers) {
    if (!valid_token(h.name) || !valid_value(h.value)) return refuse();
  }

  auto t = std::make_shared<Transfer>();
  t->core = core_;
  t->host = host;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return refuse();

  CURL* e = t->easy;
  const ClientOptions& o = core_->options();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_url_cleanup(url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // No protocol offered in the handshake, so a server cannot pick HTTP/2.
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_bundle.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS,
                   static_cast<long>(o.happy_eyeballs.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Plex and Jellyfin servers are usually on the home network: no proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Media bodies are relayed piece by piece: larger reads mean fewer hand-overs per byte.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBuffer);

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, core_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, core_.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &before_request);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  t->tls = scheme == "https";
  t->idempotent = idempotent_method(req.method);
  t->proof = std::move(req.proof);
  t->vouching = std::move(req.vouching);
  // A request that is not idempotent is never sent twice (`admit` refuses libcurl's resend).
  // Without a proof it gets a connection of its own, so that libcurl's resend after a dead
  // pooled connection does not fail it; one with a proof needs a pooled, proven connection.
  if (!t->idempotent && !t->proof) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body || req.method == "POST") {
      t->body = req.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool typed = false;
  for (const auto& h : req.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
    typed = typed || core::ascii::iequals(h.name, "Content-Type");
  }
  // libcurl labels every POSTFIELDS body (an empty one too) as a form; a request without a
  // body has no type, and a body's type is the caller's to give.
  if (!typed) t->headers = curl_slist_append(t->headers, "Content-Type:");
  // No "Expect: 100-continue" round trip before a body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (req.head_timeout) t->deadline = std::chrono::steady_clock::now() + *req.head_timeout;
  return t;
}

}  // namespace detail

HttpBody& HttpBody::operator=(HttpBody&& other) noexcept {
  if (this != &other) {
    release();
    t_ = std::move(other.t_);
  }
  return *this;
}

HttpBody::~HttpBody() { release(); }

void HttpBody::release() noexcept {
  if (!t_) return;
  bool open = false;
  {
    std::lock_guard lock(t_->mutex());
    open = !t_->ended && !t_->error;
  }
  if (open) t_->abort();
  t_.reset();
}

boost::asio::awaitable<tl::expected<std::string, HttpError>> HttpBody::read_some() {
  std::string out;
  auto got = co_await read_some(out);
  if (!got) co_return tl::make_unexpected(std::move(got.error()));
  co_return out;
}

boost::asio::awaitable<tl::expected<void, HttpError>> HttpBody::read_some(std::string& out) {
  out.clear();
  auto t = t_;
  if (!t) co_return tl::make_unexpected(HttpError{HttpErrorKind::Closed, {}});
  auto ready = [&t] { return !t->buffer.empty() || t->ended || t->error.has_value(); };
  try {
    co_await t->wait(ready);
  } catch (const boost::system::system_error&) {
    co_return tl::make_unexpected(HttpError{HttpErrorKind::Cancelled, t->host});
  }
  bool resume = false;
  std::optional<HttpError> failed;
  {
    std::lock_guard lock(t->mutex());
    if (!t->buffer.empty()) {
      // The transfer keeps filling the caller's old buffer, whose memory is already there.
      out.swap(t->buffer);
      resume = t->paused;
      t->paused = false;
    } else if (t->error) {
      failed = t->error;
    }
  }
  if (failed) co_return tl::make_unexpected(std::move(*failed));
  if (resume) t->resume();
  co_return tl::expected<void, HttpError>{};
}

boost::asio::awaitable<tl::expected<std::string, HttpError>> HttpBody::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return piece;
    if (piece->empty()) co_return all;
    if (all.size() + piece->size() > limit) {
      const std::string host = t_ ? t_->host : std::string();
      release();
      co_return tl::make_unexpected(HttpError{HttpErrorKind::TooLarge, host});
    }
    all += *piece;
  }
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (core::ascii::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options)
    : engine_(std::make_shared<detail::Engine>(std::move(options))) {}

boost::asio::awaitable<tl::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  auto engine = engine_;
  auto prepared = engine->prepare(request);
  if (!prepared) co_return tl::make_unexpected(prepared.error());
  auto t = std::move(*prepared);
  if (!engine->start(t)) co_return tl::make_unexpected(HttpError{HttpErrorKind::Closed, t->host});
  auto ready = [&t] { return t->head_done || t->error.has_value(); };
  try {
    co_await t->wait(ready);
  } catch (const boost::system::system_error&) {
    t->abort();
    co_return tl::make_unexpected(HttpError{HttpErrorKind::Cancelled, t->host});
  }
  std::optional<HttpError> failed;
  unsigned status = 0;
  std::vector<HttpHeader> head;
  {
    std::lock_guard lock(t->mutex());
    if (t->head_done) {
      status = t->status;
      head = std::move(t->head);
    } else {
      failed = t->error;
    }
  }
  if (failed) co_return tl::make_unexpected(std::move(*failed));
  co_return HttpResponse{status, std::move(head), HttpBody(std::move(t))};
}

bool HttpClient::has_idle(std::string_view proof) const { return engine_->idle(proof); }

std::size_t HttpClient::connections_opened() const noexcept {
  return engine_->connections_opened();
}

HttpClient https_client() { return HttpClient(ClientOptions{}); }
HttpClient https_client(ClientOptions options) { return HttpClient(std::move(options)); }

}  // namespace keel::server::jellyfin_source
