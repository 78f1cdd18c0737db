// The HTTP source: composes the pieces in this folder (the block cache, the
// handle pool, the answer judge, the validator) into a positional-read
// source, with the retry loop.

#include "marrowvale/http/http_source.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "answer_judge.hpp"
#include "block_cache.hpp"
#include "handle_pool.hpp"
#include "validator.hpp"

namespace marrowvale::http {

namespace {

using dat::Bytes;
using dat::IoError;
using detail::Answer;
using detail::BlockCache;
using detail::EasyHandle;
using detail::Failure;
using detail::HandlePool;
using detail::Request;
using detail::Validator;

// A run of more blocks than this is fetched exactly into the caller's buffer
// and not cached: a large payload would only push out the index blocks.
constexpr std::uint64_t kMaxCachedRun = 4;
// Idle connections kept for reuse.
constexpr std::size_t kMaxIdleHandles = 8;
// Exactly fetched ranges may take this share of the cache's bytes (1/4).
constexpr std::uint64_t kPieceShare = 4;
// Room for the boundary and header lines of one part of a multipart answer.
constexpr std::uint64_t kMultipartOverhead = 512;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// One attempt at a request, as libcurl's callbacks see it: the range asked
// for, where the body goes, what came back.
struct Exchange {
  Request request;
  std::string several;           // "A-B,C-D": several ranges at once, instead of `request`'s
  std::span<std::uint8_t> dest;  // at least last - first + 1 bytes, or a multipart answer
  Answer answer;
  CURL* handle = nullptr;
  HttpCounters* counters = nullptr;
};

long response_code(CURL* c) {
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  detail::read_header_line(ex.answer, std::string_view(data, n));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  auto& a = ex.answer;
  // Counted before anything is refused: what the server made us take in.
  if (ex.counters != nullptr) ex.counters->bytes.fetch_add(n, std::memory_order_relaxed);
  if (!a.body_started) {
    a.body_started = true;
    detail::settle_status(a, response_code(ex.handle));
    // Only a 206 for exactly the bytes asked for is read; anything else
    // (a whole file, an error page) is cut off at its first piece.
    if (a.status != 206) {
      a.refused = true;
      return 0;
    }
    // Several ranges come as parts, split once the body is whole.
    if (auto stated = detail::check_content_range(ex.request, a); ex.several.empty() && !stated) {
      a.range_problem = std::move(stated).error();
      return 0;
    }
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

// Ranges fetched exactly (the metadata and the block after the index fetched
// at open, index windows) by their first byte, the oldest dropped first
// beyond a budget of bytes. Safe for concurrent use: one mutex guards all.
class PieceCache {
 public:
  explicit PieceCache(std::uint64_t budget) : budget_(budget) {}

  // Copies [offset, offset + buf.size()) out of one piece that holds it all.
  bool copy(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    const std::lock_guard lock(mutex_);
    auto it = pieces_.upper_bound(offset);
    if (it == pieces_.begin()) return false;
    --it;
    const Bytes& data = *it->second;
    const std::uint64_t skip = offset - it->first;
    if (skip > data.size() || buf.size() > data.size() - skip) return false;
    std::memcpy(buf.data(), data.data() + skip, buf.size());
    return true;
  }
  // The most bytes one piece may hold.
  std::uint64_t budget() const { return budget_; }
  void put(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.size() > budget_) return;
    auto piece = std::make_shared<const Bytes>(data.begin(), data.end());
    const std::lock_guard lock(mutex_);
    if (pieces_.contains(offset)) return;
    pieces_.emplace(offset, std::move(piece));
    order_.push_back(offset);
    held_ += data.size();
    while (held_ > budget_) {
      const auto oldest = pieces_.find(order_.front());
      held_ -= oldest->second->size();
      pieces_.erase(oldest);
      order_.pop_front();
    }
  }

 private:
  const std::uint64_t budget_;
  mutable std::mutex mutex_;  // guards the three below
  std::map<std::uint64_t, std::shared_ptr<const Bytes>> pieces_;
  std::deque<std::uint64_t> order_;  // first bytes, oldest first
  std::uint64_t held_ = 0;
};

// The source: reads through the block cache, fetches what is missing in
// runs of blocks, and retries what a retry may mend. Safe for concurrent
// reads: the cache and the pool lock for themselves, and nothing else
// changes after open().
class HttpSource final : public dat::FileExtPolyfill {
 public:
  HttpSource(std::string url, HttpOptions options)
      : url_(std::move(url)),
        options_(std::move(options)),
        cache_(options_.cache_size / std::max<std::uint32_t>(options_.block_size, 1)),
        pieces_(options_.cache_size / kPieceShare),
        pool_(kMaxIdleHandles) {
    options_.block_size = std::max<std::uint32_t>(options_.block_size, 1);
  }

  // The first request: block 0, which gives the length and the validator.
  std::expected<void, IoError> open() {
    Bytes first(options_.block_size);
    Exchange ex;
    ex.request.first = 0;
    ex.request.last = options_.block_size - 1;
    ex.request.opening = true;
    ex.dest = first;
    auto length = perform(ex);
    if (!length) return std::unexpected(length.error());
    const Answer& a = ex.answer;
    length_ = *length;  // 0 for an empty file: nothing to fetch
    if (a.status == 206) {
      first.resize(a.received);
      cache_.put(0, std::make_shared<const Bytes>(std::move(first)));
    }
    validator_ = Validator::from_answer(a.etag, a.last_modified);
    return {};
  }

  std::expected<std::uint64_t, IoError> len_compat() const override { return length_; }

  // Fetches just these bytes unless every block of them is cached.
  std::expected<void, IoError> read_exact_range_at(std::span<std::uint8_t> buf,
                                                   std::uint64_t offset, bool keep) const override {
    if (buf.empty()) return {};
    if (offset > length_ || buf.size() > length_ - offset)
      return std::unexpected(IoError::unexpected_eof());
    if (pieces_.copy(buf, offset) || blocks_cached(offset, buf.size()))
      return read_exact_at_compat(buf, offset);
    auto got = fetch(offset, offset + buf.size() - 1, buf);
    if (!got) return std::unexpected(got.error());
    if (keep) pieces_.put(offset, buf);
    return {};
  }

  // Ranges not held yet: several in one request, when the server answers
  // that with their parts, else one request each.
  void prefetch(std::span<const Range> ranges) const override {
    std::vector<Range> wanted;
    for (const Range& r : ranges) {
      if (r.length == 0 || r.offset > length_ || r.length > length_ - r.offset) continue;
      // The reader names these ranges before it has checked the sizes they
      // come from: one the cache would not keep is left to the reads that
      // follow, which fetch what the checks let through.
      if (r.length > pieces_.budget()) continue;
      if (blocks_cached(r.offset, r.length)) continue;
      wanted.push_back(r);
    }
    if (wanted.size() > 1) fetch_several(wanted);
    for (const Range& r : wanted) {
      Bytes piece(r.length);
      if (pieces_.copy(piece, r.offset)) continue;
      if (fetch(r.offset, r.offset + r.length - 1, piece)) pieces_.put(r.offset, piece);
    }
  }

  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const override {
    if (buf.empty()) return {};
    if (offset > length_ || buf.size() > length_ - offset)
      return std::unexpected(IoError::unexpected_eof());
    if (pieces_.copy(buf, offset)) return {};
    const std::uint64_t bs = options_.block_size;
    const std::uint64_t end = offset + buf.size();
    std::uint64_t block = offset / bs;
    const std::uint64_t last_block = (end - 1) / bs;
    while (block <= last_block) {
      if (auto hit = cache_.get(block)) {
        copy_out(*hit, block, buf, offset);
        ++block;
        continue;
      }
      std::uint64_t run_end = block;  // inclusive
      while (run_end < last_block && !cache_.contains(run_end + 1)) ++run_end;
      const std::uint64_t run_bytes_first = block * bs;
      // From the start, not as (run_end + 1) * bs: a claimed length near 2^64
      // would wrap that to 0 and the run to nonsense.
      const std::uint64_t run_bytes_end =
          run_bytes_first + std::min((run_end - block + 1) * bs, length_ - run_bytes_first);
      if (run_end - block + 1 > kMaxCachedRun || cache_.capacity() == 0) {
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
          cache_.put(b, std::move(piece));
        }
      }
      block = run_end + 1;
    }
    return {};
  }

 private:
  bool blocks_cached(std::uint64_t offset, std::uint64_t len) const {
    const std::uint64_t bs = options_.block_size;
    for (std::uint64_t b = offset / bs; b <= (offset + len - 1) / bs; ++b)
      if (!cache_.contains(b)) return false;
    return true;
  }

  // One attempt at all of `ranges` in one request; keeps the parts of an
  // answer that splits whole. Anything else is left to single requests.
  void fetch_several(std::span<const Range> ranges) const {
    Exchange ex;
    std::uint64_t room = kMultipartOverhead;
    for (const Range& r : ranges) {
      if (!ex.several.empty()) ex.several += ',';
      ex.several += fmt::format("{}-{}", r.offset, r.offset + r.length - 1);
      room += r.length + kMultipartOverhead;
    }
    Bytes body(room);
    ex.request.length = length_;
    ex.dest = body;
    const CURLcode rc = send(ex);
    const Answer& a = ex.answer;
    if (rc != CURLE_OK || a.status != 206 || a.overflow ||
        !validator_.changed(a.etag, a.last_modified).empty())
      return;
    const auto parts = detail::split_byteranges(a, std::span(body).first(a.received), length_);
    if (!parts) return;
    for (const auto& part : *parts) pieces_.put(part.first, part.data);
  }

  // Copies the part of block `b` that falls inside [offset, offset + buf.size()).
  void copy_out(const Bytes& data, std::uint64_t b, std::span<std::uint8_t> buf,
                std::uint64_t offset) const {
    const std::uint64_t bs = options_.block_size;
    const std::uint64_t from = std::max(offset, b * bs);
    const std::uint64_t to = std::min(offset + buf.size(), b * bs + data.size());
    if (to <= from) return;
    std::memcpy(buf.data() + (from - offset), data.data() + (from - b * bs), to - from);
  }

  // Reads bytes [first, last] into `dest`, retrying what a retry may mend.
  std::expected<std::uint64_t, IoError> fetch(std::uint64_t first, std::uint64_t last,
                                              std::span<std::uint8_t> dest) const {
    Exchange ex;
    ex.request.first = first;
    ex.request.last = last;
    ex.request.length = length_;
    ex.dest = dest;
    return perform(ex);
  }

  // The retry loop: the archive's length the accepted answer states, or the
  // last failure, naming the URL.
  std::expected<std::uint64_t, IoError> perform(Exchange& ex) const {
    std::string last_error;
    const unsigned attempts = options_.retries + 1;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(options_.retry_delay * (1u << std::min(attempt - 1, 10u)));
      }
      ex.answer = Answer{};
      auto outcome = attempt_once(ex);
      if (outcome) return *outcome;
      last_error = std::move(outcome.error().what);
      if (!outcome.error().retry)
        return std::unexpected(IoError::other(fmt::format("{}: {}", url_, last_error)));
    }
    return std::unexpected(IoError::other(
        fmt::format("{}: {} (gave up after {} attempts)", url_, last_error, attempts)));
  }

  std::expected<std::uint64_t, Failure> attempt_once(Exchange& ex) const {
    std::string detail;
    const CURLcode rc = send(ex, &detail);
    if (rc == CURLE_OUT_OF_MEMORY && detail.empty())
      return std::unexpected(Failure{"cannot start a request (out of memory)"});
    return detail::judge(ex.request, ex.answer, rc, detail, validator_, options_.max_redirects);
  }

  // Makes one request; libcurl's result, and its error text in `detail`.
  CURLcode send(Exchange& ex, std::string* detail = nullptr) const {
    EasyHandle h = pool_.take();
    if (!h) return CURLE_OUT_OF_MEMORY;
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string range =
        ex.several.empty() ? fmt::format("{}-{}", ex.request.first, ex.request.last) : ex.several;
    HeaderList headers;
    // A server that honours these answers 412 (If-Match) or 200 (If-Range)
    // once the archive changed; the judge's validator check catches the rest.
    for (const auto& line : validator_.condition_headers()) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l != nullptr) {
        (void)headers.release();
        headers.reset(l);
      }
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
    ex.handle = c;
    ex.counters = options_.counters.get();
    if (ex.counters != nullptr) ex.counters->requests.fetch_add(1, std::memory_order_relaxed);
    const CURLcode rc = curl_easy_perform(c);
    // The status is libcurl's, never a header line's.
    detail::settle_status(ex.answer, response_code(c));
    ex.handle = nullptr;
    pool_.give_back(std::move(h));
    if (detail != nullptr)
      *detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return rc;
  }

  std::string url_;
  HttpOptions options_;
  std::uint64_t length_ = 0;
  Validator validator_;
  mutable BlockCache cache_;
  mutable PieceCache pieces_;
  mutable HandlePool pool_;
};

}  // namespace

std::expected<std::unique_ptr<dat::FileExtPolyfill>, dat::IoError> open_http_source(
    const std::string& url, const HttpOptions& options) {
  init_curl_once();
  auto source = std::make_unique<HttpSource>(url, options);
  if (auto opened = source->open(); !opened) return std::unexpected(opened.error());
  return source;
}

dat::DatResult<dat::MvaReader> open_http_archive(const std::string& url, dat::ReadOptions limits,
                                                 const HttpOptions& options) {
  auto source = open_http_source(url, options);
  // The source's errors name the URL already.
  if (!source) return std::unexpected(dat::DatError(std::move(source).error()));
  return dat::MvaReader::from_source(std::move(*source), limits);
}

std::function<dat::DatResult<dat::MvaReader>(const std::string&, const dat::ReadOptions&)>
url_opener(HttpOptions options) {
  return [options = std::move(options)](const std::string& url, const dat::ReadOptions& limits) {
    return open_http_archive(url, limits, options);
  };
}

}  // namespace marrowvale::http
