#pragma once
// A real web server for the tests and the benchmark: nginx on a free
// loopback port, its configuration, logs and pid file in a temporary folder,
// stopped when the object goes (and by the kernel if this process dies).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline constexpr const char* NGINX_BIN = "/usr/sbin/nginx";

/// A port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

inline bool accepts_connections(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

/// nginx serving the files under `root` at http://127.0.0.1:port/.
class NginxServer {
 public:
  /// Starts nginx, or says why it could not (absent, failed to start).
  static std::expected<std::unique_ptr<NginxServer>, std::string> start(
      const std::filesystem::path& root) {
    if (::access(NGINX_BIN, X_OK) != 0) {
      return std::unexpected(std::string(NGINX_BIN) +
                             " is not installed: these tests need a real web server "
                             "(scripts/install-deps installs nginx-light)");
    }
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {  // a port taken in between: try another
      auto server = std::unique_ptr<NginxServer>(new NginxServer(root));
      why = server->launch();
      if (why.empty()) return server;
    }
    return std::unexpected(why);
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// Stops the server; later requests are refused.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string url(std::string_view name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
  }
  /// Lines of the access log: one per request served. nginx logs a request
  /// after its answer went out, so a client can be done before the line is
  /// written: this waits up to 5 s for `expected` lines, then reads them.
  std::vector<std::string> logged(std::size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::ifstream in(dir_ / "access.log");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= expected || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  /// The number of those lines.
  std::size_t requests_logged(std::size_t expected) const { return logged(expected).size(); }

 private:
  explicit NginxServer(std::filesystem::path root) : root_(std::move(root)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-nginx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }

  std::string slurp(const std::filesystem::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Writes the configuration, starts nginx and waits until it accepts.
  std::string launch() {
    port_ = free_loopback_port();
    const std::string d = dir_.string();
    {
      std::ofstream conf(dir_ / "nginx.conf");
      // One process, no privilege switch: served files need only be
      // readable by this user, and there are no workers to orphan.
      conf << "daemon off;\nmaster_process off;\n"
           << "pid " << d << "/nginx.pid;\n"
           << "error_log " << d << "/error.log info;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  access_log " << d
           << "/access.log;\n"
           // Every temporary folder in ours: the built-in ones are root's.
           << "  client_body_temp_path " << d << "/body;\n"
           << "  proxy_temp_path " << d << "/proxy;\n"
           << "  fastcgi_temp_path " << d << "/fastcgi;\n"
           << "  uwsgi_temp_path " << d << "/uwsgi;\n"
           << "  scgi_temp_path " << d << "/scgi;\n"
           << "  default_type application/octet-stream;\n"
           << "  keepalive_requests 100000;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port_ << ";\n"
           << "    root " << root_.string() << ";\n"
           << "  }\n"
           << "}\n";
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) std::_Exit(1);
      const std::string conf = d + "/nginx.conf", startup = d + "/startup.log";
      ::execl(NGINX_BIN, NGINX_BIN, "-p", d.c_str(), "-c", conf.c_str(), "-e", startup.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "nginx exited at start: " + slurp(dir_ / "startup.log") + slurp(dir_ / "error.log");
      }
      if (accepts_connections(port_)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return "nginx did not accept connections within 10 s: " + slurp(dir_ / "error.log");
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace test_support
