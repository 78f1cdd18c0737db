#include "serve/server.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <new>

#include "serve/assets.hpp"
#include "serve/connections.hpp"
#include "serve/guard.hpp"

namespace mva::serve {

namespace {

// `r`, or the part of it that the request's Range header `range` selects
// where `r` takes one.
void send(httplib::Response& res, const Reply& r, std::string_view range = {}) {
  const auto part = r.ranged ? byte_range(range, r.body.size()) : ByteRange{};
  if (r.ranged) res.set_header("Accept-Ranges", "bytes");
  if (part.kind == ByteRange::Kind::Unsatisfiable) {
    res.set_header("Content-Range", fmt::format("bytes */{}", r.body.size()));
    send(res,
         error_reply(416, Error(fmt::format("range '{}' is outside the {} bytes of the payload",
                                            range, r.body.size()))));
    return;
  }
  res.set_header("Cache-Control", "no-store");
  if (!r.filename.empty())
    res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", r.filename));
  if (part.kind == ByteRange::Kind::Part) {
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes {}-{}/{}", part.first, part.last, r.body.size()));
    res.set_content(r.body.data() + part.first, part.last - part.first + 1, r.content_type.c_str());
    return;
  }
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

void refuse(httplib::Response& res, int status, std::string message) {
  send(res, error_reply(status, Error(std::move(message))));
}

Query query_of(const httplib::Request& req) {
  Query q;
  for (const auto& [name, value] : req.params) q.emplace(name, value);  // the first of each name
  return q;
}

}  // namespace

struct Server::Impl {
  const Explorer& explorer;
  ServerOptions options;
  HostCheck hosts;
  RateLimit rate;
  EventServer http;

  Impl(const Explorer& e, ServerOptions o)
      : explorer(e),
        options(std::move(o)),
        hosts(options.bind, options.allow_hosts),
        rate(options.requests_per_second, options.burst) {
    httplib::Headers headers;
    for (const auto& [name, value] : security_headers()) headers.emplace(name, value);
    http.set_default_headers(std::move(headers));
    // httplib's default options add SO_REUSEPORT, with which a second explorer
    // binds the port of a first one and the kernel shares the clients between
    // them: address reuse alone lets a restart bind at once, and nothing more.
    http.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_payload_max_length(MAX_BODY_LENGTH);
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    http.Get(".*",
             [this](const httplib::Request& req, httplib::Response& res) { route(req, res); });
    // Errors httplib finds itself (a bad request line, a Range past the end)
    // get the API's JSON form too.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          refuse(res, res.status, fmt::format("HTTP {}", res.status));
          return httplib::Server::HandlerResponse::Handled;
        }));
  }

  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    using enum httplib::Server::HandlerResponse;
    // httplib would apply a Range to any answer, errors too, building
    // several ranges whole in memory however many the header lists: send()
    // takes the header itself, for payloads only. The request is httplib's
    // own object, not a const one, so clearing its parsed ranges is sound.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.target.size() > MAX_TARGET_LENGTH) {
      refuse(res, 414, fmt::format("request target longer than {} bytes", MAX_TARGET_LENGTH));
      return Handled;
    }
    const std::string host = req.get_header_value("Host");
    if (!hosts.allows(host)) {
      refuse(res, 403,
             fmt::format("Host '{}' is not allowed: this explorer answers to localhost and {} "
                         "(mva serve --allow-host NAME adds a name)",
                         host, options.bind));
      return Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      refuse(res, 405, fmt::format("method {} not allowed: the explorer is read-only", req.method));
      return Handled;
    }
    if (!rate.admit(req.remote_addr, RateLimit::Clock::now())) {
      res.set_header("Retry-After", "1");
      refuse(res, 429, "too many requests: slow down");
      return Handled;
    }
    return Unhandled;
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.path.starts_with("/api/")) {
        auto reply = explorer.answer(req.path, query_of(req));
        if (reply) {
          send(res, *reply, req.get_header_value("Range"));
        } else {
          refuse(res, 404, fmt::format("no endpoint {}", req.path));
        }
        return;
      }
      const Asset* asset = find_asset(req.path);
      if (asset == nullptr) {
        refuse(res, 404, fmt::format("no page {}", req.path));
        return;
      }
      res.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                      std::string(asset->content_type).c_str());
    } catch (const std::bad_alloc&) {
      refuse(res, 503, "out of memory");
    }
  }
};

Server::Server(const Explorer& explorer, ServerOptions options)
    : impl_(std::make_unique<Impl>(explorer, std::move(options))) {}
Server::~Server() = default;

Result<int> Server::bind() {
  const auto& o = impl_->options;
  const int port = o.port == 0 ? impl_->http.bind_to_any_port(o.bind)
                               : (impl_->http.bind_to_port(o.bind, o.port) ? o.port : -1);
  if (port < 0) return fail(fmt::format("cannot listen on {} port {}", o.bind, o.port));
  impl_->http.widen_backlog();
  return port;
}

bool Server::run() {
  return impl_->http.listen_after_bind();
}

void Server::stop() {
  impl_->http.stop();
}

}  // namespace mva::serve
