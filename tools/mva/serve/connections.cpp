#include "serve/connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mva::serve {

namespace {

using Clock = std::chrono::steady_clock;

// The address and port of one end of a socket, as text.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  ip.clear();
  port = 0;
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The body length a request head announces, 0 without one. A length that is
// not a number or is past `max_body` counts as none: httplib, reading the
// head, refuses it itself.
std::size_t announced_body(std::string_view head, std::size_t max_body) {
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (!starts_with_nocase(line, "content-length:")) continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || n > max_body) return 0;
    return n;
  }
  return 0;
}

constexpr std::size_t kIncomplete = 0;
constexpr std::size_t kNever = std::string_view::npos;

// Where the first request of `in` ends (its head and announced body):
// kIncomplete while some of it is still to come, kNever when its head is
// longer than the limit.
std::size_t request_end(std::string_view in, const ConnectionLimits& limits) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return in.size() > limits.max_head ? kNever : kIncomplete;
  if (head_end + 4 > limits.max_head) return kNever;
  const std::size_t end =
      head_end + 4 + announced_body(in.substr(0, head_end + 2), limits.max_body);
  return in.size() < end ? kIncomplete : end;
}

// One whole request as httplib reads it, and its answer gathered for the loop
// to send: a worker never waits on the client.
class HeldStream final : public httplib::Stream {
 public:
  HeldStream(std::string_view request, std::string& answer, int fd)
      : request_(request), answer_(answer), fd_(fd) {}

  bool is_readable() const override { return at_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size() - at_);
    std::memcpy(ptr, request_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    answer_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  std::string_view request_;
  std::size_t at_ = 0;
  std::string& answer_;
  int fd_;
};

// Answers every accepted socket's requests through EventServer's own
// override, at once on the listening thread: the override only hands the
// socket to the loop.
class Inline final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

struct EventServer::Loop {
  struct Connection {
    int fd = -1;
    std::string address;
    enum class State { reading, working, writing } state = State::reading;
    std::string in;  // received, not yet answered
    std::string out;
    std::size_t sent = 0;
    Clock::time_point deadline;
    std::size_t served = 0;
    bool close_after = false;
  };
  struct Job {
    Connection* connection;
    std::string request;
    bool last;
  };
  struct Done {
    Connection* connection;
    std::string answer;
    bool close;
  };

  EventServer& server;
  ConnectionLimits limits;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards incoming, jobs and done
  std::condition_variable work;
  std::vector<int> incoming;
  std::deque<Job> jobs;
  std::vector<Done> done;

  // The loop thread's own.
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::unordered_map<std::string, std::size_t> per_address;

  std::vector<std::thread> workers;
  std::thread loop;

  Loop(EventServer& s, ConnectionLimits l) : server(s), limits(l) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop = std::thread([this] {
      quiet_signals();
      run();
    });
    for (unsigned i = 0; i < std::max(1U, limits.workers); ++i) {
      workers.emplace_back([this] {
        quiet_signals();
        answer_requests();
      });
    }
  }

  // The process's signals are taken by whichever thread waits for them, never
  // by these, whenever they were started.
  static void quiet_signals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }

  ~Loop() {
    stopping = true;
    {
      const std::lock_guard lock(mutex);
      work.notify_all();
    }
    wake();
    for (auto& w : workers) w.join();
    loop.join();
    for (const auto& [fd, c] : connections) ::close(fd);
    for (int fd : incoming) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  void admit(int fd) {
    {
      const std::lock_guard lock(mutex);
      incoming.push_back(fd);
    }
    wake();
  }

  // ---- the workers ----

  void answer_requests() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::string answer;
      bool closed = false;
      HeldStream stream(job.request, answer, job.connection->fd);
      const bool kept = server.process_request(stream, job.last, closed, nullptr);
      {
        const std::lock_guard lock(mutex);
        done.push_back({job.connection, std::move(answer), closed || !kept || job.last});
      }
      wake();
    }
  }

  // ---- the loop ----

  void close_connection(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    if (auto a = per_address.find(it->second->address); a != per_address.end() && --a->second == 0)
      per_address.erase(a);
    ::close(fd);
    connections.erase(it);
  }

  void take_incoming(Clock::time_point now) {
    std::vector<int> fds;
    {
      const std::lock_guard lock(mutex);
      fds.swap(incoming);
    }
    for (int fd : fds) {
      std::string ip;
      int port = 0;
      address_of(fd, true, ip, port);
      auto& count = per_address[ip];
      if (connections.size() >= limits.max_connections || count >= limits.max_per_address) {
        if (count == 0) per_address.erase(ip);
        ::close(fd);
        continue;
      }
      ++count;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->address = std::move(ip);
      c->deadline = now + limits.request_deadline;
      connections.emplace(fd, std::move(c));
    }
  }

  void take_done(Clock::time_point now) {
    std::vector<Done> finished;
    {
      const std::lock_guard lock(mutex);
      finished.swap(done);
    }
    for (auto& d : finished) {
      Connection& c = *d.connection;
      c.out = std::move(d.answer);
      c.sent = 0;
      c.close_after = d.close || ++c.served >= limits.max_requests;
      c.state = Connection::State::writing;
      c.deadline = now + limits.answer_deadline;
      if (c.out.empty() && c.close_after) close_connection(c.fd);
    }
  }

  // Hands the connection's first request to a worker once it is whole; false
  // when the connection is to close.
  bool dispatch(Connection& c) {
    const std::size_t end = request_end(c.in, limits);
    if (end == kNever) return false;
    if (end == kIncomplete) return true;
    Job job{&c, c.in.substr(0, end), c.served + 1 >= limits.max_requests};
    c.in.erase(0, end);
    c.state = Connection::State::working;
    {
      const std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    work.notify_one();
    return true;
  }

  // What arrived; false when the connection is to close.
  bool receive(Connection& c) {
    char buffer[16 * 1024];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    c.in.append(buffer, static_cast<std::size_t>(n));
    return dispatch(c);
  }

  // What can leave; false when the connection is to close.
  bool send_answer(Connection& c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<std::size_t>(n);
    }
    if (c.close_after) return false;
    c.out = std::string();
    c.state = Connection::State::reading;
    c.deadline = now + limits.request_deadline;
    return dispatch(c);  // a request sent before the answer left may be whole already
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stopping) {
      auto now = Clock::now();
      take_incoming(now);
      take_done(now);
      polled.assign(1, pollfd{wake_fd, POLLIN, 0});
      auto next = now + std::chrono::seconds(1);
      for (const auto& [fd, c] : connections) {
        if (c->state == Connection::State::working) continue;
        const short events = c->state == Connection::State::reading ? POLLIN : POLLOUT;
        polled.push_back(pollfd{fd, events, 0});
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 &&
          errno != EINTR)
        continue;
      if (polled[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
      }
      now = Clock::now();
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        auto it = connections.find(polled[i].fd);
        if (it == connections.end()) continue;
        Connection& c = *it->second;
        const bool keep = c.state == Connection::State::reading ? receive(c) : send_answer(c, now);
        if (!keep) close_connection(c.fd);
      }
      // The slow: whatever has not arrived or left by its deadline is closed.
      std::vector<int> late;
      for (const auto& [fd, c] : connections) {
        if (c->state != Connection::State::working && c->deadline <= now) late.push_back(fd);
      }
      for (int fd : late) close_connection(fd);
    }
  }
};

EventServer::EventServer(ConnectionLimits limits) : loop_(std::make_unique<Loop>(*this, limits)) {
  // httplib takes the queue as a pointer it owns and deletes.
  new_task_queue = [] { return std::make_unique<Inline>().release(); };
  // What the answers' Keep-Alive headers promise.
  set_keep_alive_max_count(limits.max_requests);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.request_deadline).count());
}

EventServer::~EventServer() = default;

bool EventServer::process_and_close_socket(socket_t sock) {
  loop_->admit(sock);
  return true;
}

}  // namespace mva::serve
