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

// Whether `s` starts with `prefix` (lower case) in any case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

// Where the first request of a connection's bytes ends, and whether the
// connection must close after its answer.
struct Framing {
  enum class Kind { incomplete, whole, never } kind = Kind::incomplete;
  std::size_t end = 0;
  bool last = false;
};

// A request that announces a body (the API reads none) is answered and its
// connection closed, so that no byte of the body, however its length is
// stated or misstated, is ever taken for a request of its own. One whose
// head is longer than the limit is never whole.
Framing frame(std::string_view in, const ConnectionLimits& limits) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return {in.size() > limits.max_head ? Framing::Kind::never : Framing::Kind::incomplete, 0,
            false};
  }
  const std::size_t head_size = head_end + 4;
  if (head_size > limits.max_head) return {Framing::Kind::never, 0, false};
  std::string_view head = in.substr(0, head_end + 2);
  std::size_t lengths = 0, body = 0;
  bool unframed = false;  // a Transfer-Encoding, or a length that is not one number in bounds
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (starts_with_nocase(line, "transfer-encoding:")) unframed = true;
    if (!starts_with_nocase(line, "content-length:")) continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), body);
    if (ec != std::errc() || stop != value.data() + value.size() || body > limits.max_body)
      unframed = true;
    ++lengths;
  }
  if (unframed || lengths > 1) return {Framing::Kind::whole, head_size, true};
  if (lengths == 0 || body == 0) return {Framing::Kind::whole, head_size, false};
  if (in.size() < head_size + body) return {};
  return {Framing::Kind::whole, head_size + body, true};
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
    // reading: waiting for its request; queued: whole, waiting for room for
    // its answer; working: with a worker; writing: its answer leaving.
    enum class State { reading, queued, working, writing } state = State::reading;
    std::string in;       // received, not yet answered
    std::string request;  // a queued request
    bool request_last = false;
    std::string out;
    std::size_t sent = 0;
    Clock::time_point turn;      // when its turn to send a request began
    Clock::time_point answered;  // when its answer began to leave
    Clock::time_point progress;  // when a byte of it last left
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
  std::deque<Connection*> queued;  // never closed while queued
  std::size_t answer_bytes = 0;    // of the answers held by writing connections
  std::size_t working = 0;

  std::vector<std::thread> workers;
  std::thread loop;

  Loop(EventServer& s, ConnectionLimits l) : server(s), limits(l) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The process's signals go to whichever thread waits for them, never to
    // these: they start with every signal blocked, as a thread inherits the
    // mask of the one that starts it (blocking them once running would leave
    // a moment in which a signal could land on one and end the process).
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    loop = std::thread([this] { run(); });
    for (unsigned i = 0; i < std::max(1U, limits.workers); ++i)
      workers.emplace_back([this] { answer_requests(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

  // What the connection waits for must happen by then.
  Clock::time_point deadline(const Connection& c) const {
    switch (c.state) {
      case Connection::State::reading:
        if (!c.in.empty()) return c.turn + limits.request_deadline;
        return c.turn + (c.served == 0 ? limits.first_byte : limits.idle);
      case Connection::State::writing:
        return std::min(c.answered + limits.answer_deadline, c.progress + limits.stall);
      case Connection::State::queued:
      case Connection::State::working:
        break;
    }
    return Clock::time_point::max();
  }

  void close_connection(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    const Connection& c = *it->second;
    if (c.state == Connection::State::writing) answer_bytes -= c.out.size();
    if (auto a = per_address.find(c.address); a != per_address.end() && --a->second == 0)
      per_address.erase(a);
    ::close(fd);
    connections.erase(it);
  }

  // Makes room by closing the connection that has waited longest for its
  // request (of `address`, or of any when empty); false when none waits.
  bool make_room(const std::string* address) {
    Connection* oldest = nullptr;
    for (const auto& [fd, c] : connections) {
      if (c->state != Connection::State::reading) continue;
      if (address != nullptr && c->address != *address) continue;
      if (oldest == nullptr || c->turn < oldest->turn) oldest = c.get();
    }
    if (oldest == nullptr) return false;
    close_connection(oldest->fd);
    return true;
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
      const auto count = per_address.find(ip);
      if ((count != per_address.end() && count->second >= limits.max_per_address &&
           !make_room(&ip)) ||
          (connections.size() >= limits.max_connections && !make_room(nullptr))) {
        ::close(fd);
        continue;
      }
      ++per_address[ip];
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->address = std::move(ip);
      c->turn = now;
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
      --working;
      Connection& c = *d.connection;
      c.out = std::move(d.answer);
      c.sent = 0;
      c.close_after = d.close || ++c.served >= limits.max_requests;
      c.state = Connection::State::writing;
      c.answered = c.progress = now;
      answer_bytes += c.out.size();
      if (c.out.empty() && c.close_after) close_connection(c.fd);
    }
  }

  // Hands queued requests to the workers while the answers held leave room.
  void start_queued() {
    while (!queued.empty() && (answer_bytes < limits.max_answer_bytes ||
                               (answer_bytes == 0 && working == 0))) {
      Connection& c = *queued.front();
      queued.pop_front();
      c.state = Connection::State::working;
      ++working;
      {
        const std::lock_guard lock(mutex);
        jobs.push_back({&c, std::move(c.request), c.request_last});
      }
      work.notify_one();
    }
  }

  // Queues the connection's first request once it is whole; false when the
  // connection is to close.
  bool take_request(Connection& c) {
    const Framing f = frame(c.in, limits);
    if (f.kind == Framing::Kind::never) return false;
    if (f.kind == Framing::Kind::incomplete) return true;
    c.request = c.in.substr(0, f.end);
    c.request_last = f.last || c.served + 1 >= limits.max_requests;
    // Nothing after a request that closes the connection is read as another.
    if (c.request_last) {
      c.in.clear();
    } else {
      c.in.erase(0, f.end);
    }
    c.state = Connection::State::queued;
    queued.push_back(&c);
    return true;
  }

  // What arrived; false when the connection is to close.
  bool receive(Connection& c) {
    char buffer[16 * 1024];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    c.in.append(buffer, static_cast<std::size_t>(n));
    return take_request(c);
  }

  // What can leave; false when the connection is to close.
  bool send_answer(Connection& c, Clock::time_point now) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.sent += static_cast<std::size_t>(n);
      c.progress = now;
    }
    if (c.close_after) return false;
    answer_bytes -= c.out.size();
    c.out = std::string();
    c.state = Connection::State::reading;
    c.turn = now;
    return take_request(c);  // a request sent before the answer left may be whole already
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stopping) {
      auto now = Clock::now();
      take_incoming(now);
      take_done(now);
      start_queued();
      polled.assign(1, pollfd{wake_fd, POLLIN, 0});
      auto next = now + std::chrono::seconds(1);
      for (const auto& [fd, c] : connections) {
        if (c->state == Connection::State::reading) {
          polled.push_back(pollfd{fd, POLLIN, 0});
        } else if (c->state == Connection::State::writing) {
          polled.push_back(pollfd{fd, POLLOUT, 0});
        }
        next = std::min(next, deadline(*c));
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
      // The slow: what has not arrived or left in its time is closed.
      std::vector<int> late;
      for (const auto& [fd, c] : connections) {
        if (deadline(*c) <= now) late.push_back(fd);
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
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
}

EventServer::~EventServer() = default;

void EventServer::widen_backlog() {
  // Listening again on a listening socket changes only its backlog.
  if (const socket_t sock = svr_sock_; sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

bool EventServer::process_and_close_socket(socket_t sock) {
  loop_->admit(sock);
  return true;
}

}  // namespace mva::serve
