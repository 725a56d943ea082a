#pragma once
// A misbehaving device on 127.0.0.1 for the request bridge and socket tests. Every connection it
// accepts runs the same script of steps: read the request head, send bytes, trickle them, pause,
// answer a WebSocket handshake, reset or close the connection. After the last step it holds the
// connection and waits for the client to let go, and records when that happened. Every wait is
// bounded and the front stops with the test.
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fault_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Step {
  enum class Kind {
    read_head,          // read the request up to its blank line
    send,               // send `bytes`
    trickle,            // send `bytes` one at a time, `ms` apart
    pause,              // wait `ms`
    repeat,             // send `bytes` every `ms`, `count` times
    flood,              // send `bytes` again and again without pause for `ms`
    accept_websocket,   // answer the handshake read last with a 101 and a valid accept key
    answer_websocket,   // send `bytes` with "{accept}" replaced by the valid accept key of the last head
    reset,              // close with a reset (RST), ending the script
    close,              // close normally (FIN), ending the script
  };
  Kind kind;
  std::string bytes;
  int ms = 0;
  int count = 0;
};

inline Step read_head() { return {Step::Kind::read_head, {}}; }
inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step trickle(std::string bytes, int ms) { return {Step::Kind::trickle, std::move(bytes), ms}; }
inline Step pause(int ms) { return {Step::Kind::pause, {}, ms}; }
inline Step repeat(std::string bytes, int ms, int count) { return {Step::Kind::repeat, std::move(bytes), ms, count}; }
inline Step flood(std::string bytes, int ms) { return {Step::Kind::flood, std::move(bytes), ms}; }
inline Step accept_websocket() { return {Step::Kind::accept_websocket, {}}; }
inline Step answer_websocket(std::string templ) { return {Step::Kind::answer_websocket, std::move(templ)}; }
inline Step reset() { return {Step::Kind::reset, {}}; }
inline Step close() { return {Step::Kind::close, {}}; }

// A server frame (never masked) with the given first byte (FIN and opcode) and payload.
inline std::string frame(unsigned char fin_opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(fin_opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return out + payload;
}
inline std::string text_frame(const std::string& payload) { return frame(0x81, payload); }

// `unit` again and again, until at least `bytes` long: one send of a flood.
inline std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

class FaultFront {
 public:
  explicit FaultFront(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("fault front: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("fault front: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FaultFront() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return accepted_.load(); }
  // Every request head read so far, in the order read.
  std::vector<std::string> heads() const {
    std::lock_guard hold(lock_);
    return heads_;
  }

  // Waits until every connection accepted so far has been let go by the client (or ended by the
  // script), at most `limit`. True when all were.
  bool all_released(milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard hold(lock_);
        bool all = true;
        for (const auto& r : released_) all = all && r.has_value();
        if (all) return true;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::size_t index;
      {
        std::lock_guard hold(lock_);
        index = released_.size();
        released_.emplace_back();
      }
      ++accepted_;
      workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  bool wait(int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (Clock::now() < until)
      if (stop_) return false;
      else std::this_thread::sleep_for(std::min(milliseconds(20), std::chrono::duration_cast<milliseconds>(until - Clock::now()) + milliseconds(1)));
    return !stop_;
  }

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The request head, or nothing when the client went away or the front stopped.
  std::optional<std::string> read_request_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return std::nullopt;
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  static std::string accept_key(const std::string& head) {
    std::string key;
    const std::string name = "sec-websocket-key:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    if (auto at = lower.find(name); at != std::string::npos) {
      auto start = head.find_first_not_of(' ', at + name.size());
      key = head.substr(start, head.find("\r\n", start) - start);
    }
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    guint8 digest[20];
    gsize size = sizeof digest;
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()), static_cast<gssize>(joined.size()));
    g_checksum_get_digest(sha1, digest, &size);
    g_checksum_free(sha1);
    gchar* encoded = g_base64_encode(digest, size);
    std::string out = encoded;
    g_free(encoded);
    return out;
  }

  void mark_released(std::size_t index) {
    std::lock_guard hold(lock_);
    released_[index] = Clock::now();
  }

  void serve(int fd, std::size_t index) {
    std::string head;
    bool ended = false;
    for (const Step& step : script_) {
      if (stop_) break;
      bool ok = true;
      switch (step.kind) {
        case Step::Kind::read_head: {
          auto got = read_request_head(fd);
          ok = got.has_value();
          if (got) {
            head = *got;
            std::lock_guard hold(lock_);
            heads_.push_back(head);
          }
          break;
        }
        case Step::Kind::send:
          ok = send_all(fd, step.bytes);
          break;
        case Step::Kind::trickle:
          for (char c : step.bytes) {
            ok = send_all(fd, std::string(1, c)) && wait(step.ms);
            if (!ok) break;
          }
          break;
        case Step::Kind::pause:
          ok = wait(step.ms);
          break;
        case Step::Kind::repeat:
          for (int i = 0; ok && i < step.count; ++i) ok = send_all(fd, step.bytes) && wait(step.ms);
          break;
        case Step::Kind::flood: {
          const auto until = Clock::now() + milliseconds(step.ms);
          while (ok && !stop_ && Clock::now() < until) ok = send_all(fd, step.bytes);
          break;
        }
        case Step::Kind::accept_websocket:
          ok = send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept_key(head) + "\r\n\r\n");
          break;
        case Step::Kind::answer_websocket: {
          std::string bytes = step.bytes;
          if (auto at = bytes.find("{accept}"); at != std::string::npos) bytes.replace(at, 8, accept_key(head));
          ok = send_all(fd, bytes);
          break;
        }
        case Step::Kind::reset: {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ended = true;
          break;
        }
        case Step::Kind::close:
          ended = true;
          break;
      }
      if (!ok || ended) break;
    }
    if (!ended) {
      // Hold the connection, reading and dropping what comes, until the client closes it.
      char buf[4096];
      const auto deadline = Clock::now() + std::chrono::seconds(90);
      while (!stop_ && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
    }
    mark_released(index);
    ::close(fd);
  }

  std::vector<Step> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex lock_;
  std::vector<std::optional<Clock::time_point>> released_;
  std::vector<std::string> heads_;
};

}  // namespace fault_test
