#pragma once
// Archives read over HTTP(S) range requests: a positional-read source that
// fetches fixed-size blocks through a bounded cache, so an index search and
// its neighbouring payloads cost a few small requests, never the whole file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/positional_source.hpp"

namespace marrowvale::http {

/// Requests made and body bytes received by a source (refused bodies
/// included, up to where they were cut off); shared, so a caller
/// can watch a source it has handed to a reader.
struct HttpCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
};

/// How an HTTP source fetches, caches and gives up.
struct HttpOptions {
  /// Bytes fetched per block; every request asks for whole blocks.
  std::uint32_t block_size = 64 * 1024;
  /// Bytes of blocks kept, least recently used dropped first.
  std::uint64_t cache_size = std::uint64_t{8} << 20;
  /// Time to set up a connection, per attempt.
  std::chrono::milliseconds connect_timeout{10'000};
  /// Time for a whole request, answer included, per attempt.
  std::chrono::milliseconds transfer_timeout{60'000};
  /// Redirects followed per request.
  unsigned max_redirects = 5;
  /// Extra attempts after a 5xx answer or a connection broken off.
  unsigned retries = 2;
  /// Pause before the first retry, doubled for each further one.
  std::chrono::milliseconds retry_delay{200};
  /// When set, counts what the source transfers.
  std::shared_ptr<HttpCounters> counters;
};

/// Opens `url` for range reads: one request learns the length and the
/// validator (ETag and Last-Modified) and caches the first block. Every
/// later answer must carry the same validator and length, so an archive
/// replaced on the server fails the read instead of mixing two versions.
/// ETags are compared weakly; only a strong one is sent back (If-Match,
/// If-Range), else the date (If-Unmodified-Since, If-Range). A validator is
/// kept only when well-formed: an entity tag of at most 256 bytes, a date in
/// the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"). (A server that
/// sends neither, or only malformed ones, can be held to the length only.)
/// Safe for concurrent reads: a lock guards only the cache, never a request.
[[nodiscard]] std::expected<std::unique_ptr<dat::FileExtPolyfill>, dat::IoError> open_http_source(
    const std::string& url, const HttpOptions& options = {});

/// Opens the archive at `url` as MvaReader::open does a file; a failure to
/// reach it is an Io error whose text names the URL.
[[nodiscard]] dat::DatResult<dat::MvaReader> open_http_archive(const std::string& url,
                                                               dat::ReadOptions limits = {},
                                                               const HttpOptions& options = {});

/// An opener of http:// and https:// URLs with `options`, for a content
/// repository's `MountOptions::open_url`: linking this library is what lets
/// a program mount URLs. Safe to call from several threads at once.
[[nodiscard]] std::function<dat::DatResult<dat::MvaReader>(const std::string&,
                                                           const dat::ReadOptions&)>
url_opener(HttpOptions options = {});

}  // namespace marrowvale::http
