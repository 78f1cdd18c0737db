#pragma once
// What keeps the explorer to the person who started it: the Host check
// against DNS rebinding, request bounds, a rate bound per client, and the
// headers every response carries (the content security policy).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mva::serve {

/// The longest request target served; a page's queries are far shorter.
inline constexpr std::size_t MAX_TARGET_LENGTH = 2048;
/// The largest request body read: the API takes none.
inline constexpr std::size_t MAX_BODY_LENGTH = 1024;

/// Requests per second per client address, by default: a page view costs a few.
inline constexpr double DEFAULT_RATE = 200;

/// Whether `address` (as --bind takes it) is a loopback address or "localhost".
bool is_loopback(std::string_view address);

/// The names a request's Host header may give: "localhost", the bound
/// address, and those allowed by --allow-host. A page of another site that
/// a rebound DNS name points here sends its own name, and is refused.
class HostCheck {
 public:
  HostCheck(std::string bound_address, std::vector<std::string> allowed);
  /// Whether `host`, a Host header with or without its port, names the explorer.
  bool allows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, without brackets
};

/// A token bucket per client address: `per_second` requests on average,
/// `burst` at once. Tracks at most `max_clients` addresses, forgetting the
/// idlest when full, so the table does not grow with the clients seen.
/// Safe for concurrent use.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(double per_second, double burst, std::size_t max_clients = 1024);
  /// Whether a request of `client` at `now` is admitted (and counted).
  bool admit(const std::string& client, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point seen;
  };
  double per_second_, burst_;
  std::size_t max_clients_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

/// The part of a body of `size` bytes that a Range header selects. One range
/// is honoured; a header with several, another unit or bad syntax is ignored
/// (the whole body), as HTTP lets a server do.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0, last = 0;  ///< of a Part, both included
};
ByteRange byte_range(std::string_view header, std::uint64_t size);

/// The headers of every response: a content security policy that allows
/// only the explorer's own scripts and styles (no inline script), no
/// framing, no sniffing, no referrer.
std::span<const std::pair<std::string_view, std::string_view>> security_headers();

}  // namespace mva::serve
