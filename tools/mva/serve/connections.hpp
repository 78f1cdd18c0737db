#pragma once
// The explorer's connections held in one event loop while a request arrives
// and while its answer leaves, so that a slow client costs a connection and
// never one of the workers, which only answer requests already whole.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace mva::serve {

struct ConnectionLimits {
  /// Connections held at once, and from one client address. Past them the
  /// oldest connection still waiting for its request (of that address, or of
  /// any when the server is full) makes room, or the new one is closed.
  std::size_t max_connections = 512;
  std::size_t max_per_address = 16;
  /// A connection's turn to send a request (from its accept, or the end of
  /// the answer before): the first byte must come within `first_byte`, or
  /// `idle` once it has had an answer, and the whole request within
  /// `request_deadline`.
  std::chrono::milliseconds first_byte{2'000};
  std::chrono::milliseconds idle{5'000};
  std::chrono::milliseconds request_deadline{10'000};
  /// An answer must have left within this of its first byte, and some of it
  /// within each `stall` on the way.
  std::chrono::milliseconds answer_deadline{30'000};
  std::chrono::milliseconds stall{5'000};
  /// Bytes of answers held at once, all connections together: past it, whole
  /// requests wait for answers to leave before a worker takes them.
  std::size_t max_answer_bytes = std::size_t{128} << 20;
  /// The largest request head and body held; a longer head closes the connection.
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 1024;
  /// Requests answered on one connection before it is closed.
  std::size_t max_requests = 100;
  /// Threads that answer whole requests.
  unsigned workers = 8;
};

/// An httplib server whose connections wait in an event loop: its handlers,
/// guards and options apply as on httplib's own, and its workers see only
/// requests that have arrived whole, whose answers they leave to the loop.
class EventServer final : public httplib::Server {
 public:
  explicit EventServer(ConnectionLimits limits = {});
  ~EventServer() override;
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  /// After binding: lets the kernel queue as many connections as it allows
  /// (httplib asks for 5, and a burst of clients past them is dropped).
  void widen_backlog();

 private:
  // Called for each accepted socket on the listening thread: hands it to the loop.
  bool process_and_close_socket(socket_t sock) override;

  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace mva::serve
