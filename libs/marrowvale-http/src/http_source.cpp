#include "marrowvale/http/http_source.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace marrowvale::http {

namespace {

using dat::Bytes;
using dat::IoError;

// A run of more blocks than this is fetched exactly into the caller's buffer
// and not cached: a large payload would only push out the index blocks.
constexpr std::uint64_t kMaxCachedRun = 4;
// Idle connections kept for reuse.
constexpr std::size_t kMaxIdleHandles = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "bytes A-B/T" or "bytes */T"; T may be "*" (unknown).
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  std::optional<std::uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  ContentRange cr;
  if (total != "*") {
    cr.total = parse_u64(total);
    if (!cr.total) return std::nullopt;
  }
  if (span != "*") {
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = parse_u64(span.substr(0, dash)), b = parse_u64(span.substr(dash + 1));
    if (!a || !b || *a > *b) return std::nullopt;
    cr.range = std::pair{*a, *b};
  }
  if (!cr.range && !cr.total) return std::nullopt;
  return cr;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What identifies one version of the archive on the server.
struct Validator {
  std::string etag;           // strong ETag, or empty
  std::string last_modified;  // or empty
  bool empty() const { return etag.empty() && last_modified.empty(); }
};

// The headers of the final answer (a redirect's headers are dropped when the
// next status line arrives) and what happened to its body.
struct Answer {
  long status = 0;
  std::string reason;
  std::string etag, last_modified, content_range;
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;
  bool overflow = false;           // more body than asked for
  bool refused = false;            // not a 206: body not read
  std::string range_problem;       // Content-Range did not match the request
  std::optional<ContentRange> cr;  // parsed Content-Range of a 206
};

// One request: the range asked for, where the body goes, what came back.
struct Exchange {
  std::uint64_t first = 0, last = 0;    // inclusive range asked for
  std::optional<std::uint64_t> length;  // the archive's length, once known
  std::span<std::uint8_t> dest;         // at least last - first + 1 bytes
  Answer answer;
  bool body_started = false;
  HttpCounters* counters = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line = trim(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    ex.answer = Answer{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const auto code = rest.substr(0, rest.find(' '));
      ex.answer.status = static_cast<long>(parse_u64(code).value_or(0));
      if (rest.size() > code.size()) ex.answer.reason = std::string(trim(rest.substr(code.size())));
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = lower(trim(line.substr(0, colon)));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name == "etag") {
    ex.answer.etag = value;
  } else if (name == "last-modified") {
    ex.answer.last_modified = value;
  } else if (name == "content-range") {
    ex.answer.content_range = value;
  } else if (name == "content-length") {
    ex.answer.content_length = parse_u64(value);
  }
  return n;
}

// The range a 206 must state for this request, or what is wrong with it.
std::string check_content_range(Exchange& ex) {
  auto& a = ex.answer;
  if (a.content_range.empty()) return "a 206 answer without Content-Range";
  a.cr = parse_content_range(a.content_range);
  if (!a.cr || !a.cr->range)
    return fmt::format("a malformed Content-Range \"{}\"", a.content_range);
  if (!a.cr->total)
    return fmt::format("a Content-Range without the archive's length \"{}\"", a.content_range);
  const std::uint64_t total = *a.cr->total;
  if (ex.length && total != *ex.length) {
    return fmt::format("a length of {} bytes where the archive had {} (replaced on the server?)",
                       total, *ex.length);
  }
  const std::uint64_t want_last = std::min(ex.last, total == 0 ? 0 : total - 1);
  if (total == 0 || a.cr->range->first != ex.first || a.cr->range->second != want_last) {
    return fmt::format("Content-Range \"{}\" for a request of bytes {}-{}", a.content_range,
                       ex.first, ex.last);
  }
  const std::uint64_t announced = want_last - ex.first + 1;
  if (a.content_length && *a.content_length != announced) {
    return fmt::format("Content-Length {} with Content-Range \"{}\"", *a.content_length,
                       a.content_range);
  }
  return {};
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  auto& a = ex.answer;
  // Counted before anything is refused: what the server made us take in.
  if (ex.counters != nullptr) ex.counters->bytes.fetch_add(n, std::memory_order_relaxed);
  if (!ex.body_started) {
    ex.body_started = true;
    // Only a 206 for exactly the bytes asked for is read; anything else
    // (a whole file, an error page) is cut off at its first piece.
    if (a.status != 206) {
      a.refused = true;
      return 0;
    }
    a.range_problem = check_content_range(ex);
    if (!a.range_problem.empty()) return 0;
  }
  if (n > ex.dest.size() - a.received) {
    a.overflow = true;
    return 0;
  }
  std::memcpy(ex.dest.data() + a.received, data, n);
  a.received += n;
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A failure of one attempt, and whether another attempt may help.
struct Failure {
  std::string what;
  bool retry = false;
};

class HttpSource final : public dat::FileExtPolyfill {
 public:
  HttpSource(std::string url, HttpOptions options)
      : url_(std::move(url)), options_(std::move(options)) {
    options_.block_size = std::max<std::uint32_t>(options_.block_size, 1);
    capacity_ = options_.cache_size / options_.block_size;
  }

  // The first request: block 0, which gives the length and the validator.
  std::expected<void, IoError> open() {
    Bytes first(options_.block_size);
    Exchange ex;
    ex.first = 0;
    ex.last = options_.block_size - 1;
    ex.dest = first;
    auto done = perform(ex, /*opening=*/true);
    if (!done) return std::unexpected(done.error());
    const Answer& a = ex.answer;
    if (a.status != 206) {
      length_ = 0;  // an empty file: nothing to fetch
    } else {
      length_ = *a.cr->total;
      first.resize(a.received);
      if (capacity_ > 0) put_block(0, std::make_shared<const Bytes>(std::move(first)));
    }
    if (!a.etag.empty() && a.etag.substr(0, 2) != "W/") validator_.etag = a.etag;
    validator_.last_modified = a.last_modified;
    return {};
  }

  std::expected<std::uint64_t, IoError> len_compat() const override { return length_; }

  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const override {
    if (buf.empty()) return {};
    if (offset > length_ || buf.size() > length_ - offset)
      return std::unexpected(IoError::unexpected_eof());
    const std::uint64_t bs = options_.block_size;
    const std::uint64_t end = offset + buf.size();
    std::uint64_t block = offset / bs;
    const std::uint64_t last_block = (end - 1) / bs;
    while (block <= last_block) {
      if (auto hit = get_block(block)) {
        copy_out(*hit, block, buf, offset);
        ++block;
        continue;
      }
      std::uint64_t run_end = block;  // inclusive
      while (run_end < last_block && !has_block(run_end + 1)) ++run_end;
      const std::uint64_t run_bytes_first = block * bs;
      // From the start, not as (run_end + 1) * bs: a claimed length near 2^64
      // would wrap that to 0 and the run to nonsense.
      const std::uint64_t run_bytes_end =
          run_bytes_first + std::min((run_end - block + 1) * bs, length_ - run_bytes_first);
      if (run_end - block + 1 > kMaxCachedRun || capacity_ == 0) {
        // Exactly the bytes wanted, straight into the caller's buffer.
        const std::uint64_t from = std::max(offset, run_bytes_first);
        const std::uint64_t to = std::min(end, run_bytes_end);
        auto got = fetch(from, to - 1, buf.subspan(from - offset, to - from));
        if (!got) return std::unexpected(got.error());
      } else {
        Bytes run(run_bytes_end - run_bytes_first);
        auto got = fetch(run_bytes_first, run_bytes_end - 1, run);
        if (!got) return std::unexpected(got.error());
        for (std::uint64_t b = block; b <= run_end; ++b) {
          const std::uint64_t at = (b - block) * bs;
          const std::uint64_t n = std::min<std::uint64_t>(bs, run.size() - at);
          auto piece =
              std::make_shared<const Bytes>(run.begin() + static_cast<std::ptrdiff_t>(at),
                                            run.begin() + static_cast<std::ptrdiff_t>(at + n));
          copy_out(*piece, b, buf, offset);
          put_block(b, std::move(piece));
        }
      }
      block = run_end + 1;
    }
    return {};
  }

 private:
  // Copies the part of block `b` that falls inside [offset, offset + buf.size()).
  void copy_out(const Bytes& data, std::uint64_t b, std::span<std::uint8_t> buf,
                std::uint64_t offset) const {
    const std::uint64_t bs = options_.block_size;
    const std::uint64_t from = std::max(offset, b * bs);
    const std::uint64_t to = std::min(offset + buf.size(), b * bs + data.size());
    if (to <= from) return;
    std::memcpy(buf.data() + (from - offset), data.data() + (from - b * bs), to - from);
  }

  std::shared_ptr<const Bytes> get_block(std::uint64_t b) const {
    std::lock_guard lock(cache_mutex_);
    auto it = index_.find(b);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  bool has_block(std::uint64_t b) const {
    std::lock_guard lock(cache_mutex_);
    return index_.contains(b);
  }
  void put_block(std::uint64_t b, std::shared_ptr<const Bytes> data) const {
    if (capacity_ == 0) return;
    std::lock_guard lock(cache_mutex_);
    if (auto it = index_.find(b); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return;  // fetched twice by racing readers: the same bytes
    }
    lru_.emplace_front(b, std::move(data));
    index_.emplace(b, lru_.begin());
    while (index_.size() > capacity_) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }

  // Reads bytes [first, last] into `dest`, retrying what a retry may mend.
  std::expected<void, IoError> fetch(std::uint64_t first, std::uint64_t last,
                                     std::span<std::uint8_t> dest) const {
    Exchange ex;
    ex.first = first;
    ex.last = last;
    ex.length = length_;
    ex.dest = dest;
    return perform(ex, false);
  }

  std::expected<void, IoError> perform(Exchange& ex, bool opening) const {
    std::string last_error;
    const unsigned attempts = options_.retries + 1;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(options_.retry_delay * (1u << std::min(attempt - 1, 10u)));
      }
      ex.answer = Answer{};
      ex.body_started = false;
      auto outcome = attempt_once(ex, opening);
      if (outcome) return {};
      last_error = std::move(outcome.error().what);
      if (!outcome.error().retry)
        return std::unexpected(IoError::other(fmt::format("{}: {}", url_, last_error)));
    }
    return std::unexpected(IoError::other(
        fmt::format("{}: {} (gave up after {} attempts)", url_, last_error, attempts)));
  }

  EasyHandle take_handle() const {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }
  void give_back(EasyHandle h) const {
    // Forgets this request's pointers; keeps the connection for the next one.
    curl_easy_reset(h.get());
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  std::expected<void, Failure> attempt_once(Exchange& ex, bool opening) const {
    EasyHandle h = take_handle();
    if (!h) return std::unexpected(Failure{"cannot start a request (out of memory)"});
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string range = fmt::format("{}-{}", ex.first, ex.last);
    HeaderList headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l != nullptr) {
        (void)headers.release();
        headers.reset(l);
      }
    };
    // A server that honours these answers 412 (If-Match) or 200 (If-Range)
    // once the archive changed; the validator check below catches the rest.
    if (!validator_.etag.empty()) {
      add_header("If-Match: " + validator_.etag);
      add_header("If-Range: " + validator_.etag);
    } else if (!validator_.last_modified.empty()) {
      add_header("If-Unmodified-Since: " + validator_.last_modified);
      add_header("If-Range: " + validator_.last_modified);
    }
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.transfer_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    ex.counters = options_.counters.get();
    if (ex.counters != nullptr) ex.counters->requests.fetch_add(1, std::memory_order_relaxed);
    const CURLcode rc = curl_easy_perform(c);
    give_back(std::move(h));
    return judge(ex, rc, errbuf, opening);
  }

  std::expected<void, Failure> judge(Exchange& ex, CURLcode rc, const char* errbuf,
                                     bool opening) const {
    const Answer& a = ex.answer;
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    const std::string asked = fmt::format("bytes {}-{}", ex.first, ex.last);
    if (!a.range_problem.empty())
      return std::unexpected(Failure{fmt::format("server sent {}", a.range_problem)});
    if (a.overflow) {
      return std::unexpected(Failure{fmt::format("server sent more than the {} asked for", asked)});
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && a.refused)) {
      switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
          return std::unexpected(Failure{fmt::format("cannot connect: {}", detail)});
        case CURLE_OPERATION_TIMEDOUT:
          return std::unexpected(Failure{fmt::format("timed out: {}", detail)});
        case CURLE_TOO_MANY_REDIRECTS:
          return std::unexpected(
              Failure{fmt::format("more than {} redirects", options_.max_redirects)});
        case CURLE_PARTIAL_FILE:
          return std::unexpected(Failure{
              fmt::format("answer ended after {} of the {} body bytes announced", a.received,
                          a.content_length ? fmt::to_string(*a.content_length) : "?")});
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
          return std::unexpected(Failure{fmt::format("connection broken off: {}", detail), true});
        default:
          return std::unexpected(Failure{fmt::format("request failed: {}", detail)});
      }
    }
    const std::string answered =
        fmt::format("{}{}{}", a.status, a.reason.empty() ? "" : " ", a.reason);
    if (a.status == 206) {
      if (!ex.body_started) {
        // A 206 with no body at all still has to state its range.
        auto problem = check_content_range(ex);
        if (!problem.empty())
          return std::unexpected(Failure{fmt::format("server sent {}", problem)});
      }
      const std::uint64_t want = a.cr->range->second - a.cr->range->first + 1;
      if (a.received != want) {
        return std::unexpected(Failure{fmt::format(
            "answer ended after {} of the {} bytes announced for {}", a.received, want, asked)});
      }
      if (auto changed = changed_version(a); !changed.empty())
        return std::unexpected(Failure{changed});
      return {};
    }
    // An empty file has no range to send: servers answer 416 "bytes */0",
    // or 200 with an empty body.
    if (a.status == 416 && opening) {
      auto cr = parse_content_range(a.content_range);
      if (cr && cr->total && *cr->total == 0) return {};
    }
    if (a.status == 200 && opening && a.content_length == 0 && !ex.body_started) return {};
    if (a.status == 200) {
      // If-Range sends the whole file once the version changed: say that.
      if (auto changed = changed_version(a); !opening && !changed.empty())
        return std::unexpected(Failure{changed});
      return std::unexpected(Failure{fmt::format(
          "server ignored the request for {} and answered {} with the whole file; refused "
          "(range requests are required)",
          asked, answered)});
    }
    if (a.status == 412) {
      return std::unexpected(Failure{fmt::format(
          "archive changed on the server since it was opened (answered {})", answered)});
    }
    if (a.status >= 500 && a.status <= 599) {
      return std::unexpected(
          Failure{fmt::format("server answered {} to a request for {}", answered, asked), true});
    }
    return std::unexpected(
        Failure{fmt::format("server answered {} to a request for {}", answered, asked)});
  }

  // Why this answer is not of the version opened, or empty.
  std::string changed_version(const Answer& a) const {
    if (!validator_.etag.empty() && a.etag != validator_.etag) {
      return fmt::format("archive changed on the server since it was opened (ETag {} is now {})",
                         validator_.etag, a.etag.empty() ? "absent" : a.etag);
    }
    if (!validator_.last_modified.empty() && a.last_modified != validator_.last_modified) {
      return fmt::format(
          "archive changed on the server since it was opened (Last-Modified {} is now {})",
          validator_.last_modified, a.last_modified.empty() ? "absent" : a.last_modified);
    }
    return {};
  }

  std::string url_;
  HttpOptions options_;
  std::uint64_t length_ = 0;
  Validator validator_;
  std::uint64_t capacity_ = 0;  // blocks

  mutable std::mutex cache_mutex_;  // guards lru_ and index_ only
  mutable std::list<std::pair<std::uint64_t, std::shared_ptr<const Bytes>>> lru_;
  mutable std::unordered_map<std::uint64_t, decltype(lru_)::iterator> index_;

  mutable std::mutex pool_mutex_;  // guards idle_ only
  mutable std::vector<EasyHandle> idle_;
};

}  // namespace

bool is_url(std::string_view source) {
  const std::string head = lower(source.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

std::expected<std::unique_ptr<dat::FileExtPolyfill>, dat::IoError> open_http_source(
    const std::string& url, const HttpOptions& options) {
  init_curl_once();
  auto source = std::make_unique<HttpSource>(url, options);
  if (auto opened = source->open(); !opened) return std::unexpected(opened.error());
  return source;
}

dat::DatResult<dat::MvaReader> open_http_archive(const std::string& url, dat::ReadLimits limits,
                                                 const HttpOptions& options) {
  auto source = open_http_source(url, options);
  // The source's errors name the URL already.
  if (!source) return std::unexpected(dat::DatError(std::move(source).error()));
  return dat::MvaReader::from_source(std::move(*source), limits);
}

std::function<dat::DatResult<dat::MvaReader>(const std::string&, const dat::ReadLimits&)>
url_opener(HttpOptions options) {
  return [options = std::move(options)](const std::string& url, const dat::ReadLimits& limits) {
    return open_http_archive(url, limits, options);
  };
}

}  // namespace marrowvale::http
