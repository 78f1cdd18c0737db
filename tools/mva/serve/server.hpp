#pragma once
// The explorer over HTTP: routes requests to the JSON API and the page's
// files, after the guards (Host check, bounds, rate). Only GET and HEAD.

#include <memory>
#include <string>
#include <vector>

#include "context.hpp"
#include "serve/explorer.hpp"
#include "serve/guard.hpp"

namespace mva::serve {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;  ///< 0: any free port
  std::vector<std::string> allow_hosts;
  /// Requests per second per client address on average, and at once.
  double requests_per_second = DEFAULT_RATE;
  double burst = 2 * DEFAULT_RATE;
};

class Server {
 public:
  /// `explorer` must outlive the server.
  Server(const Explorer& explorer, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds the address and port; the port bound.
  Result<int> bind();
  /// Serves until stop(); false when serving failed.
  bool run();
  /// Ends run(); safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mva::serve
