/*
 * Gives the serve command its request checks: a loopback test for the bind address, a Host
 * allowlist, a token bucket per client address, a parser for one-range Range headers, and a fixed
 * set of response headers. HostCheck and is_loopback share the lowering and unbracketing helpers,
 * so "[::1]", "::1" and "LOCALHOST" compare alike. RateLimit holds its only mutable state behind a
 * mutex. byte_range never throws, and falls back to Whole on anything it does not parse.
 */
#include "serve/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace mva::serve {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127; only ASCII letters
  // change.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "[::1]" -> "::1"; anything else as it is.
std::string_view unbracket(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// A Host header without its port: "[::1]:8080" -> "::1", "localhost:80" -> "localhost".
std::string_view host_name(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // An opening bracket with no closing one gives an empty name, which allows() refuses.
    return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

bool is_loopback(std::string_view address) {
  const std::string a(unbracket(address));
  if (lower(a) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

HostCheck::HostCheck(std::string bound_address, std::vector<std::string> allowed) {
  names_.push_back("localhost");
  // The bound address is stored unbracketed, so binding "[::1]" matches a Host of "[::1]:8080"
  // once host_name strips it.
  names_.push_back(lower(unbracket(bound_address)));
  for (const auto& a : allowed) names_.push_back(lower(unbracket(a)));
}

bool HostCheck::allows(std::string_view host) const {
  const std::string name = lower(host_name(host));
  // Refusing empty names first means an empty entry in names_ can never match a missing or
  // malformed Host.
  if (name.empty()) return false;
  return std::ranges::find(names_, name) != names_.end();
}

RateLimit::RateLimit(double per_second, double burst, std::size_t max_clients)
    : per_second_(per_second), burst_(burst), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

bool RateLimit::admit(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(client);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_clients_) {
      // Evicts the bucket with the oldest seen time, found by a linear scan under the lock.
      buckets_.erase(std::ranges::min_element(buckets_, {},
                                              [](const auto& entry) { return entry.second.seen; }));
    }
    // A new client starts with a full burst of tokens.
    it = buckets_.emplace(client, Bucket{burst_, now}).first;
  }
  auto& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.seen).count();
  // Negative elapsed time is clamped to zero and the total is capped at burst: at 200 per second,
  // 10 ms adds 2 tokens.
  b.tokens = std::min(burst_, b.tokens + std::max(elapsed, 0.0) * per_second_);
  // seen moves even on a refusal, so refill always counts from the latest request.
  b.seen = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

ByteRange byte_range(std::string_view header, std::uint64_t size) {
  using enum ByteRange::Kind;
  constexpr std::string_view UNIT = "bytes=";
  // The unit is matched case-insensitively, so "Bytes=" counts; any other unit gives Whole.
  if (header.size() < UNIT.size() || lower(header.substr(0, UNIT.size())) != UNIT) return {};
  const std::string_view wanted = header.substr(UNIT.size());
  const auto dash = wanted.find('-');
  if (dash == std::string_view::npos || wanted.find(',') != std::string_view::npos) return {};
  // Digits only; a number too large for 64 bits is past any body.
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint64_t n = 0;
    const auto parsed = std::from_chars(s.data(), s.data() + s.size(), n);
    // An overflowing number becomes the maximum, so a huge start is Unsatisfiable rather than
    // ignored.
    return parsed.ec == std::errc::result_out_of_range ? std::numeric_limits<std::uint64_t>::max()
                                                       : n;
  };
  const std::string_view from = wanted.substr(0, dash), to = wanted.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    const auto n = number(to);
    if (!n) return {};
    if (*n == 0 || size == 0) return {Unsatisfiable};
    // Suffix form: "bytes=-500" on 1000 bytes gives 500..999, and a suffix longer than the body
    // gives 0..999.
    return {Part, size - std::min(*n, size), size - 1};
  }
  const auto first = number(from);
  if (!first) return {};
  auto last = std::numeric_limits<std::uint64_t>::max();
  if (!to.empty()) {
    const auto n = number(to);
    // A last byte before the first byte makes the header ignored, so the whole body is sent.
    if (!n || *n < *first) return {};
    last = *n;
  }
  if (*first >= size) return {Unsatisfiable};
  // An open or overlong end is clamped: "bytes=10-" on 100 bytes gives 10..99.
  return {Part, *first, std::min(last, size - 1)};
}

std::span<const std::pair<std::string_view, std::string_view>> security_headers() {
  // Static storage keeps the returned span valid for the life of the program.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> HEADERS{{
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  }};
  return HEADERS;
}

}  // namespace mva::serve
