#pragma once
// A misbehaving web server on a loopback socket, in a thread: each request
// (one per connection) is answered by a handler that may lie about ranges,
// cut bodies short, hang, or send far more than asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace test_support {

struct FaultRequest {
  std::string target;
  std::map<std::string, std::string> headers;  ///< names lower-case
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  int index = 0;  ///< 0 for the first request the server saw
};

struct FaultReply {
  std::string bytes;         ///< status line, headers and body as sent
  std::uint64_t filler = 0;  ///< then this many more body bytes, while the client reads
  bool hang = false;         ///< send nothing until the client gives up
  bool close_now = false;    ///< close without answering (a reset)
};

using FaultHandler = std::function<FaultReply(const FaultRequest&)>;

/// An answer with `status`, extra header lines and `body` (Content-Length set
/// to its size unless a header line gives one).
inline std::string http_answer(int status, std::string_view reason, std::string_view headers,
                               std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += headers;
  if (headers.find("Content-Length:") == std::string_view::npos)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

/// A correct 206 of `data` for the request's range, with `etag`.
inline FaultReply serve_range(const FaultRequest& r, const std::string& data,
                              const std::string& etag = "\"v1\"") {
  if (!r.range) return {http_answer(200, "OK", "ETag: " + etag + "\r\n", data)};
  const std::uint64_t first = r.range->first;
  if (first >= data.size())
    return {http_answer(416, "Range Not Satisfiable",
                        "Content-Range: bytes */" + std::to_string(data.size()) + "\r\n", "")};
  const std::uint64_t last = std::min<std::uint64_t>(r.range->second, data.size() - 1);
  return {http_answer(206, "Partial Content",
                      "ETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                          std::to_string(last) + "/" + std::to_string(data.size()) + "\r\n",
                      std::string_view(data).substr(first, last - first + 1))};
}

/// `answer` (as http_answer makes it) re-sent with its body in chunks of
/// `piece` bytes, then `trailers` (whole lines, CRLF included) after the last
/// chunk: what a server that streams its answers sends.
inline std::string chunked(const std::string& answer, std::string_view trailers = "",
                           std::size_t piece = 1000) {
  const auto split = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, split + 2);
  const std::string body = answer.substr(split + 4);
  if (const auto cl = head.find("Content-Length:"); cl != std::string::npos)
    head.erase(cl, head.find("\r\n", cl) - cl + 2);
  head += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    head += size + part + "\r\n";
  }
  return head + "0\r\n" + std::string(trailers) + "\r\n";
}

class FaultServer {
 public:
  explicit FaultServer(FaultHandler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  ~FaultServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string url(std::string_view path = "a.mva") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  int requests() const { return requests_.load(); }
  /// Body bytes of `filler` the server managed to hand to the socket.
  std::uint64_t filler_sent() const { return filler_sent_.load(); }

 private:
  bool wait(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void loop() {
    while (!stop_) {
      if (!wait(listen_fd_, POLLIN, 20)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  std::optional<FaultRequest> read_request(int fd) {
    std::string head;
    char buf[4096];
    // Up to 1 MiB: a huge header the client echoes back is seen whole.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (std::size_t{1} << 20)) {
      if (stop_ || !wait(fd, POLLIN, 5000)) return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      head.append(buf, static_cast<std::size_t>(n));
    }
    FaultRequest r;
    const auto first_sp = head.find(' ');
    r.target = head.substr(first_sp + 1, head.find(' ', first_sp + 1) - first_sp - 1);
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (auto it = r.headers.find("range"); it != r.headers.end()) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(it->second.c_str(), "bytes=%llu-%llu", &a, &b) == 2) r.range = {a, b};
    }
    r.index = requests_.fetch_add(1);
    return r;
  }

  void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      if (!wait(fd, POLLOUT, 2000)) return;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) return;
    const FaultReply reply = handler_(*request);
    if (reply.close_now) {
      linger l{1, 0};  // an RST, as a crashed server or a proxy would send
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    if (reply.hang) {
      // Until the client hangs up (recv gives 0) or the test ends.
      char c;
      while (!stop_) {
        if (wait(fd, POLLIN, 20) && ::recv(fd, &c, 1, 0) <= 0) return;
      }
      return;
    }
    send_all(fd, reply.bytes);
    const std::string chunk(64 * 1024, 'x');
    for (std::uint64_t left = reply.filler; left > 0 && !stop_;) {
      if (!wait(fd, POLLOUT, 2000)) return;  // the client stopped reading
      const ssize_t n =
          ::send(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) return;
      filler_sent_ += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  }

  FaultHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> filler_sent_{0};
  std::thread thread_;
};

}  // namespace test_support
