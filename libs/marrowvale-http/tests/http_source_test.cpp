// The HTTP source against a real server (nginx serving forged archives) and
// against a fault-injecting one: same bytes as the local file, few requests,
// and every fault an error that names the URL, bounded in time and bytes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "fault_server.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/http/http_source.hpp"
#include "nginx_server.hpp"
#include "test_support.hpp"

namespace {

namespace dat = marrowvale::dat;
namespace http = marrowvale::http;
namespace content = marrowvale::content;
namespace forge = marrowvale::forge;
using test_support::FaultReply;
using test_support::FaultRequest;
using test_support::FaultServer;
using test_support::NginxServer;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// Nothing here may go through a proxy: every server is on 127.0.0.1.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();

// An archive of `n` entries in two namespaces, payloads of 20 to 2000 bytes.
void write_archive(const std::filesystem::path& path, std::uint32_t n, std::uint32_t seed,
                   bool hints = false) {
  dat::MvaWriter w;
  w.set_lookup_hints(hints);
  forge::Rng rng(seed);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t size = rng.range(20, 2000);
    auto payload = test_support::noise_bytes(size / 2, seed + i);
    payload.resize(size, static_cast<std::uint8_t>(i));  // half noise, half compressible
    ASSERT_TRUE(w.add(i % 3 == 0 ? "eor/cell" : "eor/portal", 0x01000000 + i * 7, 1, payload));
  }
  ASSERT_TRUE(std::move(w).write(path));
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = NginxServer::start(root_.path());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  // Writes a.mva of `n` entries where the server serves it; its local reader.
  dat::DatResult<dat::MvaReader> served_archive(std::uint32_t n, std::uint32_t seed) {
    write_archive(root_ / "a.mva", n, seed);
    return dat::MvaReader::open(root_ / "a.mva");
  }
  // The same, opened over HTTP with blocks of `block_size`.
  dat::DatResult<dat::MvaReader> remote_archive(std::uint32_t n, std::uint32_t seed,
                                                std::uint32_t block_size) {
    write_archive(root_ / "a.mva", n, seed);
    http::HttpOptions options;
    options.block_size = block_size;
    return http::open_http_archive(server_->url("a.mva"), {}, options);
  }
  TempDir root_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(NginxTest, ReadsEveryEntryAsTheLocalFileDoes) {
  auto local = served_archive(3000, 1);
  ASSERT_TRUE(local);
  http::HttpOptions options;
  options.block_size = 4096;
  options.cache_size = 64 * 1024;  // far smaller than the archive: blocks are evicted
  auto remote = http::open_http_archive(server_->url("a.mva"), {}, options);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->file_len(), local->file_len());
  EXPECT_EQ(remote->header(), local->header());
  for (std::uint32_t i = 0; i < local->header().entry_count; ++i) {
    auto a = local->entry_at(i), b = remote->entry_at(i);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(*a, *b);
    auto pa = local->read_entry_data(*a), pb = remote->read_entry_data(*b);
    ASSERT_TRUE(pa && pb) << pb.error().message();
    ASSERT_EQ(*pa, *pb) << "entry " << i;
  }
  // A read that spans many blocks goes around the cache and still matches.
  dat::Bytes whole(local->file_len()), fetched(local->file_len());
  auto src = http::open_http_source(server_->url("a.mva"), options);
  ASSERT_TRUE(src);
  ASSERT_TRUE(dat::open_file_source(root_ / "a.mva").value()->read_exact_at_compat(whole, 0));
  ASSERT_TRUE((*src)->read_exact_at_compat(std::span(fetched).subspan(100), 100));
  EXPECT_TRUE(std::equal(whole.begin() + 100, whole.end(), fetched.begin() + 100));
  // Past the end: the end-of-file error, without a request.
  std::array<std::uint8_t, 2> two{};
  auto past = (*src)->read_exact_at_compat(two, whole.size() - 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), dat::IoErrorKind::UnexpectedEof);
}

TEST_F(NginxTest, ReadsAtBlockEdgesMatchTheFileForEveryCacheShape) {
  auto local = served_archive(500, 7);
  ASSERT_TRUE(local);
  const auto whole = test_support::read_file(root_ / "a.mva");
  const std::uint64_t len = whole.size();
  struct Shape {
    std::uint32_t block_size;
    std::uint64_t cache_size;
  };
  // Cached; a cache smaller than one block (no cache at all); a block size
  // that is no power of two, with room for two blocks only.
  for (const Shape shape : {Shape{4096, 64 * 1024}, Shape{4096, 100}, Shape{1000, 2000}}) {
    SCOPED_TRACE(::testing::Message()
                 << "block " << shape.block_size << ", cache " << shape.cache_size);
    http::HttpOptions options;
    options.block_size = shape.block_size;
    options.cache_size = shape.cache_size;
    auto src = http::open_http_source(server_->url("a.mva"), options);
    ASSERT_TRUE(src) << src.error().message();
    ASSERT_EQ((*src)->len_compat().value(), len);
    const std::uint64_t bs = shape.block_size;
    // offset, size: the first byte, across one block edge, across two, a
    // run of five blocks (past the cached-run bound), the very last byte,
    // the last block whole, everything; each twice, cold then warm.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads{
        {0, 1},           {bs - 1, 2},  {bs - 3, bs + 6},
        {bs + 1, 5 * bs}, {len - 1, 1}, {len - len % bs, len % bs},
        {0, len}};
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [offset, size] : reads) {
        if (size == 0) continue;
        dat::Bytes got(size);
        auto read = (*src)->read_exact_at_compat(got, offset);
        ASSERT_TRUE(read) << offset << "+" << size << ": " << read.error().message();
        ASSERT_TRUE(
            std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset << "+" << size << " pass " << pass;
      }
    }
    // Nothing to read at the end is no error; one byte more is.
    dat::Bytes none;
    EXPECT_TRUE((*src)->read_exact_at_compat(none, len));
    dat::Bytes one(1);
    auto past = (*src)->read_exact_at_compat(one, len);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), dat::IoErrorKind::UnexpectedEof);
  }
}

TEST_F(NginxTest, PointReadCostsAFewBlocksAndAWarmOneNothing) {
  auto local = served_archive(20000, 2);
  ASSERT_TRUE(local);
  http::HttpOptions options;
  options.counters = std::make_shared<http::HttpCounters>();
  auto remote = http::open_http_archive(server_->url("a.mva"), {}, options);
  ASSERT_TRUE(remote);
  // Opening: the first block (header) and the block of the namespace records.
  EXPECT_LE(options.counters->requests.load(), 2u);
  const std::uint32_t id = 0x01000000 + 12346 * 7;  // in eor/portal
  const auto before = options.counters->requests.load();
  auto cold = remote->get_file_in_namespace("eor/portal", id);
  ASSERT_TRUE(cold) << cold.error().message();
  EXPECT_EQ(*cold, local->get_file_in_namespace("eor/portal", id).value());
  const auto cold_requests = options.counters->requests.load() - before;
  // At most one request per probe that leaves the blocks already fetched,
  // plus the payload; the index of 13,333 records spans 13 blocks of 64 KiB.
  EXPECT_GE(cold_requests, 1u);
  EXPECT_LE(cold_requests, 7u);
  EXPECT_LT(options.counters->bytes.load(), local->file_len() / 4);
  const auto warm_before = options.counters->requests.load();
  ASSERT_EQ(remote->get_file_in_namespace("eor/portal", id).value(), *cold);
  EXPECT_EQ(options.counters->requests.load(), warm_before);
  EXPECT_EQ(server_->requests_logged(options.counters->requests.load()),
            options.counters->requests.load());
}

// The file ids of eor/portal's index records at `positions` within its slice.
std::vector<std::uint32_t> portal_ids(const dat::MvaReader& r,
                                      std::initializer_list<std::uint32_t> positions) {
  std::vector<std::uint32_t> ids;
  for (const auto& span : r.namespaces()) {
    if (span.namespace_.as_str() != "eor/portal") continue;
    for (const std::uint32_t p : positions)
      ids.push_back(r.entry_at(span.start_index + p)->file_id);
  }
  return ids;
}

// With hints: the open takes the first block, then the namespace records and
// the block after the index in one request for both ranges; a cold read takes
// the window of the index, exactly, then the payload; a read in a window read
// before takes only its payload.
TEST_F(NginxTest, HintedArchiveOpensInTwoRequestsAndReadsColdInTwo) {
  write_archive(root_ / "a.mva", 20000, 2, true);
  auto local = dat::MvaReader::open(root_ / "a.mva");
  ASSERT_TRUE(local);
  http::HttpOptions options;
  options.counters = std::make_shared<http::HttpCounters>();
  auto remote = http::open_http_archive(server_->url("a.mva"), {}, options);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE(remote->has_lookup_hints());
  EXPECT_EQ(options.counters->requests.load(), 2u);
  // Positions 5 and 6 share window 0; 64 × 100 + 63 is the last of a window
  // (read with the record after it); the last record ends the last window.
  const auto ids = portal_ids(*local, {5, 6400 + 63, 13332, 6});
  ASSERT_EQ(ids.size(), 4u);
  constexpr std::uint64_t kWindowBytes = 65 * dat::MVA_ENTRY_SIZE;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(k);
    const auto entry = local->find_entry_in_namespace("eor/portal", ids[k]).value();
    const auto requests = options.counters->requests.load();
    const auto bytes = options.counters->bytes.load();
    auto got = remote->get_file_in_namespace("eor/portal", ids[k]);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, local->read_entry_data(entry).value());
    const bool warm = k == 3;  // window 0 was read for position 5
    EXPECT_EQ(options.counters->requests.load() - requests, warm ? 1u : 2u);
    const auto index_bytes = options.counters->bytes.load() - bytes - entry.comp_size;
    EXPECT_LE(index_bytes, warm ? 0 : kWindowBytes);
  }
  EXPECT_EQ(server_->requests_logged(options.counters->requests.load()),
            options.counters->requests.load());
}

TEST_F(NginxTest, ConcurrentReadersGetTheirOwnBytes) {
  auto local = served_archive(4000, 3);
  ASSERT_TRUE(local);
  http::HttpOptions options;
  options.block_size = 2048;
  options.cache_size = 16 * 2048;
  auto remote = http::open_http_archive(server_->url("a.mva"), {}, options);
  ASSERT_TRUE(remote);
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      forge::Rng rng(static_cast<std::uint64_t>(t) + 10);
      for (int k = 0; k < 150; ++k) {
        const std::uint32_t i = rng.below(4000);
        const char* ns = i % 3 == 0 ? "eor/cell" : "eor/portal";
        auto got = remote->get_file_in_namespace(ns, 0x01000000 + i * 7);
        if (!got) {
          ++failures;
          continue;
        }
        if (*got != local->get_file_in_namespace(ns, 0x01000000 + i * 7).value()) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(NginxTest, AnArchiveReplacedOnTheServerFailsItsReads) {
  auto remote = remote_archive(5000, 4, 4096);
  ASSERT_TRUE(remote);
  TempDir kept;
  std::filesystem::copy_file(root_ / "a.mva", kept / "old.mva");
  auto old = dat::MvaReader::open(kept / "old.mva");
  ASSERT_TRUE(old);
  // The same size and shape, other bytes, another modification time: a
  // reader that mixed the two would serve wrong payloads without a sign.
  write_archive(root_ / "b.mva", 5000, 5);
  std::filesystem::last_write_time(
      root_ / "b.mva", std::filesystem::last_write_time(root_ / "a.mva") + std::chrono::seconds(5));
  std::filesystem::rename(root_ / "b.mva", root_ / "a.mva");
  int changed = 0;
  for (std::uint32_t i = 1; i < 5000; i += 97) {
    const char* ns = i % 3 == 0 ? "eor/cell" : "eor/portal";
    auto got = remote->get_file_in_namespace(ns, 0x01000000 + i * 7);
    if (got) {  // served from blocks fetched before the change: the old bytes
      EXPECT_EQ(*got, old->get_file_in_namespace(ns, 0x01000000 + i * 7).value());
      continue;
    }
    const std::string text = got.error().message();
    EXPECT_NE(text.find(server_->url("a.mva")), std::string::npos) << text;
    EXPECT_NE(text.find("archive changed on the server"), std::string::npos) << text;
    ++changed;
  }
  EXPECT_GT(changed, 0);
}

TEST_F(NginxTest, StoppedServerFailsAtOnceNamingTheUrl) {
  auto remote = remote_archive(2000, 6, 1024);
  ASSERT_TRUE(remote);
  server_->stop();
  const auto t0 = Clock::now();
  auto got = remote->get_file_in_namespace("eor/portal", 0x01000000 + 1000 * 7);
  ASSERT_FALSE(got);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  const std::string text = got.error().message();
  EXPECT_NE(text.find(server_->url("a.mva") + ": cannot connect"), std::string::npos) << text;
}

TEST_F(NginxTest, MissingAndEmptyFiles) {
  auto missing = http::open_http_archive(server_->url("nothing.mva"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(server_->url("nothing.mva") + ": server answered 404"),
            std::string::npos)
      << missing.error().message();
  test_support::write_file(root_ / "empty.mva", {});
  auto empty = http::open_http_source(server_->url("empty.mva"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->len_compat().value(), 0u);
  auto reader = http::open_http_archive(server_->url("empty.mva"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "IO error: failed to fill whole buffer");
}

TEST_F(NginxTest, RepositoryStacksUrlsAndPathsFirstOnTop) {
  TempDir local;
  ASSERT_TRUE(forge::write_sample_archive(local / "base.mva", 1, 1));
  ASSERT_TRUE(forge::write_sample_archive(root_ / "patch.mva", 2, 1));
  const auto base_gen = dat::MvaReader::open(local / "base.mva")
                            .value()
                            .get_file_in_namespace("eor/portal", 0x0E000002)
                            .value();
  const auto patch_gen = dat::MvaReader::open(root_ / "patch.mva")
                             .value()
                             .get_file_in_namespace("eor/portal", 0x0E000002)
                             .value();
  ASSERT_NE(base_gen, patch_gen);
  const std::vector<std::string> url_on_top{server_->url("patch.mva"),
                                            (local / "base.mva").string()};
  const content::MountOptions with_http{.open_url = http::url_opener()};
  auto repo = content::ContentRepository::from_sources(url_on_top, with_http);
  ASSERT_TRUE(repo) << repo.error().long_form();
  ASSERT_EQ(repo->mounts().size(), 2u);
  EXPECT_EQ(repo->read_asset_bytes({"eor/portal", 0x0E000002}, "char gen").value(), patch_gen);
  EXPECT_TRUE(repo->read_asset<dat::CharGen>("character generator table"));
  const std::vector<std::string> path_on_top{local.path().string(), server_->url("patch.mva")};
  auto flipped = content::ContentRepository::from_sources(path_on_top, with_http);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->read_asset_bytes({"eor/portal", 0x0E000002}, "char gen").value(), base_gen);
  // A named URL that cannot be mounted fails the mount, naming it.
  const std::vector<std::string> bad{server_->url("absent.mva")};
  auto failed = content::ContentRepository::from_sources(bad, with_http);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().long_form().find(server_->url("absent.mva")), std::string::npos);
}

// ---- faults ----

const std::string kData = [] {
  auto b = test_support::noise_bytes(300 * 1024, 9);
  return std::string(b.begin(), b.end());
}();

struct FaultCase {
  const char* name;
  test_support::FaultHandler handler;
  std::string expected;  // in the error text, after "URL: "
  int max_requests;      // requests made: the retry and redirect bounds, exactly
  bool fails_at_open = true;
};

http::HttpOptions fault_options() {
  http::HttpOptions o;
  o.block_size = 16 * 1024;
  o.connect_timeout = std::chrono::milliseconds(1000);
  o.transfer_timeout = std::chrono::milliseconds(700);
  o.retry_delay = std::chrono::milliseconds(10);
  o.counters = std::make_shared<http::HttpCounters>();
  return o;
}

std::vector<FaultCase> fault_cases() {
  using test_support::http_answer;
  using test_support::serve_range;
  const std::string len = std::to_string(kData.size());
  return {
      {"ignores Range: the whole file",
       [](const FaultRequest&) {
         return FaultReply{http_answer(200, "OK", "Content-Length: 67108864\r\n", ""), 64u << 20};
       },
       "server ignored the request for bytes 0-16383 and answered 200 OK with the whole file", 1},
      {"malformed Content-Range",
       [](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes zero-ten/100\r\n", "0123456789a")};
       },
       "server sent a malformed Content-Range \"bytes zero-ten/100\"", 1},
      {"Content-Range of other bytes",
       [len](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes 10-16393/" + len + "\r\n",
                                       std::string_view(kData).substr(10, 16384))};
       },
       "server sent Content-Range \"bytes 10-16393/" + len + "\" for a request of bytes 0-16383",
       1},
      {"206 without Content-Range",
       [](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content", "", kData.substr(0, 16384))};
       },
       "server sent a 206 answer without Content-Range", 1},
      {"Content-Range without a length",
       [](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content", "Content-Range: bytes 0-16383/*\r\n",
                                       kData.substr(0, 16384))};
       },
       "server sent a Content-Range without the archive's length", 1},
      {"body shorter than announced",
       [len](const FaultRequest&) {
         return FaultReply{
             http_answer(206, "Partial Content",
                         "Content-Range: bytes 0-16383/" + len + "\r\nContent-Length: 16384\r\n",
                         kData.substr(0, 1000))};
       },
       "answer ended after 1000 of the 16384 body bytes announced", 1},
      {"Content-Range without the bytes sent",
       [len](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes */" + len + "\r\n",
                                       kData.substr(0, 16384))};
       },
       "server sent a malformed Content-Range \"bytes */" + len + "\"", 1},
      {"Content-Range with a negative start",
       [len](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes -0-16383/" + len + "\r\n",
                                       kData.substr(0, 16384))};
       },
       "server sent a malformed Content-Range \"bytes -0-16383/" + len + "\"", 1},
      {"Content-Range length past 64 bits",
       [](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes 0-16383/18446744073709551616\r\n",
                                       kData.substr(0, 16384))};
       },
       "server sent a malformed Content-Range \"bytes 0-16383/18446744073709551616\"", 1},
      {"Content-Length disagrees with Content-Range",
       [len](const FaultRequest&) {
         return FaultReply{http_answer(206, "Partial Content",
                                       "Content-Range: bytes 0-16383/" + len + "\r\n",
                                       kData.substr(0, 20000))};
       },
       "server sent Content-Length 20000 with Content-Range \"bytes 0-16383/" + len + "\"", 1},
      {"body longer than asked, no Content-Length",
       [len](const FaultRequest&) {
         return FaultReply{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16383/" + len +
                               "\r\nConnection: close\r\n\r\n" + kData.substr(0, 16384),
                           1u << 20};
       },
       "server sent more than the bytes 0-16383 asked for", 1},
      {"redirect to another scheme",
       [](const FaultRequest&) {
         return FaultReply{http_answer(302, "Found", "Location: ftp://127.0.0.1:1/a.mva\r\n", "")};
       },
       "request failed", 1},
      {"not found",
       [](const FaultRequest&) { return FaultReply{http_answer(404, "Not Found", "", "gone")}; },
       "server answered 404 Not Found to a request for bytes 0-16383", 1},
      {"range not satisfiable",
       [](const FaultRequest&) {
         return FaultReply{
             http_answer(416, "Range Not Satisfiable", "Content-Range: bytes */99\r\n", "")};
       },
       "server answered 416 Range Not Satisfiable to a request for bytes 0-16383", 1},
      {"server error, every time",
       [](const FaultRequest&) {
         return FaultReply{http_answer(503, "Service Unavailable", "", "busy")};
       },
       "server answered 503 Service Unavailable to a request for bytes 0-16383 (gave up after 3 "
       "attempts)",
       3},
      {"connection reset, every time",
       [](const FaultRequest&) {
         return FaultReply{"", 0, false, true};
       },
       "connection broken off", 3},
      {"redirect loop",
       [](const FaultRequest& r) {
         return FaultReply{http_answer(302, "Found", "Location: " + r.target + "x\r\n", "")};
       },
       "more than 5 redirects", 6},
      {"silent server",
       [](const FaultRequest&) {
         return FaultReply{"", 0, true};
       },
       "timed out", 1},
      {"length changes after opening",
       [](const FaultRequest& r) {
         auto data = r.index == 0 ? kData : kData + "more";
         return serve_range(r, data);
       },
       "server sent a length of " + std::to_string(kData.size() + 4) +
           " bytes where the archive had " + len + " (replaced on the server?)",
       2, false},
      {"ETag changes after opening",
       [](const FaultRequest& r) {
         return serve_range(r, kData, r.index == 0 ? "\"v1\"" : "\"v2\"");
       },
       "archive changed on the server since it was opened (ETag \"v1\" is now \"v2\")", 2, false},
      {"weak ETag changes after opening",
       [](const FaultRequest& r) {
         return serve_range(r, kData, r.index == 0 ? "W/\"v1\"" : "W/\"v2\"");
       },
       "archive changed on the server since it was opened (ETag W/\"v1\" is now W/\"v2\")", 2,
       false},
      {"ETag turns into one with a bare CR",
       [](const FaultRequest& r) {
         return serve_range(r, kData, r.index == 0 ? "\"v1\"" : "\"v2\rX-Injected:1\"");
       },
       // Not echoed: the message would carry the CR to whoever prints it.
       "archive changed on the server since it was opened (ETag \"v1\" is now malformed)", 2,
       false},
      {"If-Range honoured: the whole new file",
       [](const FaultRequest& r) {
         if (r.index == 0) return serve_range(r, kData);
         return FaultReply{http_answer(200, "OK", "ETag: \"v2\"\r\n", kData)};
       },
       "archive changed on the server since it was opened (ETag \"v1\" is now \"v2\")", 2, false},
      {"If-Match honoured: 412",
       [](const FaultRequest& r) {
         if (r.index == 0) return serve_range(r, kData);
         return FaultReply{http_answer(412, "Precondition Failed", "", "")};
       },
       "archive changed on the server since it was opened (answered 412 Precondition Failed)", 2,
       false},
  };
}

TEST(HttpFaults, EachFaultIsAnErrorNamingTheUrlBoundedInTimeAndBytes) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    FaultServer server(c.handler);
    auto options = fault_options();
    const auto t0 = Clock::now();
    std::string text;
    auto source = http::open_http_source(server.url(), options);
    if (c.fails_at_open) {
      ASSERT_FALSE(source);
      text = source.error().message();
    } else {
      ASSERT_TRUE(source) << source.error().message();
      dat::Bytes buf(100);
      auto read = (*source)->read_exact_at_compat(buf, 200 * 1024);  // an uncached block
      ASSERT_FALSE(read);
      text = read.error().message();
    }
    EXPECT_EQ(text.rfind(server.url() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(server.requests(), c.max_requests);
    // Time: one transfer time-out at most, plus retries and their pauses.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    // Bytes: never more than what was asked for, whatever the server sends.
    EXPECT_LE(options.counters->bytes.load(), 2 * 16 * 1024u) << text;
    // The rest of a refused body stays unread: the server fills the socket
    // buffers, no more, before the connection is gone.
    EXPECT_LT(server.filler_sent(), 16u << 20);
  }
}

TEST(HttpFaults, RetriesMendPassingFaultsAndRedirectsAreFollowed) {
  // Each with the requests it takes: two answers (open, one read), plus the
  // failed attempt or the redirect of each.
  const std::vector<std::tuple<const char*, test_support::FaultHandler, int>> cases{
      {"503 then the answer",
       [](const FaultRequest& r) {
         if (r.index == 0)
           return FaultReply{test_support::http_answer(503, "Service Unavailable", "", "")};
         return test_support::serve_range(r, kData);
       },
       3},
      {"reset then the answer",
       [](const FaultRequest& r) {
         if (r.index == 0) return FaultReply{"", 0, false, true};
         return test_support::serve_range(r, kData);
       },
       3},
      {"chunked answers",
       [](const FaultRequest& r) {
         // The sound answer's body, re-sent in chunks of 1000 bytes.
         return FaultReply{test_support::chunked(test_support::serve_range(r, kData).bytes)};
       },
       2},
      {"one redirect",
       [](const FaultRequest& r) {
         if (r.target == "/a.mva")
           return FaultReply{test_support::http_answer(301, "Moved", "Location: /b.mva\r\n", "")};
         return test_support::serve_range(r, kData);
       },
       4},
  };
  for (const auto& [name, handler, requests] : cases) {
    SCOPED_TRACE(name);
    FaultServer server(handler);
    auto source = http::open_http_source(server.url(), fault_options());
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ((*source)->len_compat().value(), kData.size());
    dat::Bytes buf(5000);
    ASSERT_TRUE((*source)->read_exact_at_compat(buf, 250 * 1024));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), kData.substr(250 * 1024, buf.size()));
    EXPECT_EQ(server.requests(), requests);
  }
}

// A server that answers a request for several ranges with the first alone:
// the open of a hinted archive costs one request more, and reads as well.
TEST(HttpFaults, OneRangeAnswersCostTheHintedOpenOneRequestMore) {
  TempDir dir;
  write_archive(dir / "a.mva", 3000, 4, true);
  const dat::Bytes file = test_support::read_file(dir / "a.mva");
  const std::string data(file.begin(), file.end());
  FaultServer server([&](const FaultRequest& r) { return test_support::serve_range(r, data); });
  auto options = fault_options();
  options.block_size = 4096;  // far from the metadata and the hints
  auto remote = http::open_http_archive(server.url(), {}, options);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE(remote->has_lookup_hints());
  EXPECT_EQ(server.requests(), 3);
  auto local = dat::MvaReader::open(dir / "a.mva");
  for (const std::uint32_t id : portal_ids(*local, {0, 100, 1999}))
    EXPECT_EQ(remote->get_file_in_namespace("eor/portal", id).value(),
              local->get_file_in_namespace("eor/portal", id).value());
}

TEST(HttpFaults, LaterRequestsCarryTheFirstAnswersValidator) {
  // Each case: the validator headers of the first answer, and the condition
  // headers every later request must carry: a strong ETag, else the date,
  // else none (a weak ETag is compared with later answers, never sent).
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  struct Case {
    const char* name;
    std::string answer_headers;
    std::map<std::string, std::string> sent;  // if-match, if-range, if-unmodified-since
  };
  const std::vector<Case> cases{
      {"strong ETag and Last-Modified",
       "ETag: \"v1\"\r\nLast-Modified: " + date + "\r\n",
       {{"if-match", "\"v1\""}, {"if-range", "\"v1\""}}},
      {"weak ETag and Last-Modified",
       "ETag: W/\"v1\"\r\nLast-Modified: " + date + "\r\n",
       {{"if-unmodified-since", date}}},
      {"Last-Modified only",
       "Last-Modified: " + date + "\r\n",
       {{"if-unmodified-since", date}, {"if-range", date}}},
      {"neither", "", {}},
      // Only a well-formed validator of bounded length is kept; any other is
      // treated as absent, never echoed into a request.
      {"weak ETag only", "ETag: W/\"v1\"\r\n", {}},
      {"ETag with a bare CR", "ETag: \"v1\rX-Injected:1\"\r\n", {}},
      {"ETag with a bare CR and Last-Modified",
       "ETag: \"v1\rX-Injected:1\"\r\nLast-Modified: " + date + "\r\n",
       {{"if-unmodified-since", date}, {"if-range", date}}},
      {"ETag of 90 kB", "ETag: \"" + std::string(90 * 1024, 'e') + "\"\r\n", {}},
      {"ETag without quotes", "ETag: v1\r\n", {}},
      {"Last-Modified with a bare CR", "Last-Modified: " + date + "\rX-Injected:1\r\n", {}},
      {"Last-Modified not a date", "Last-Modified: yesterday\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> seen;  // condition headers per request
    FaultServer server([&](const FaultRequest& r) {
      std::map<std::string, std::string> conditions;
      for (const char* name : {"if-match", "if-range", "if-unmodified-since", "if-none-match"})
        if (auto it = r.headers.find(name); it != r.headers.end()) conditions[name] = it->second;
      {
        std::lock_guard lock(mutex);
        seen.push_back(conditions);
      }
      const std::uint64_t first = r.range->first;
      const std::uint64_t last = std::min<std::uint64_t>(r.range->second, kData.size() - 1);
      return FaultReply{test_support::http_answer(
          206, "Partial Content",
          c.answer_headers + "Content-Range: bytes " + std::to_string(first) + "-" +
              std::to_string(last) + "/" + std::to_string(kData.size()) + "\r\n",
          std::string_view(kData).substr(first, last - first + 1))};
    });
    auto source = http::open_http_source(server.url(), fault_options());
    ASSERT_TRUE(source) << source.error().message();
    dat::Bytes buf(100);
    ASSERT_TRUE((*source)->read_exact_at_compat(buf, 100 * 1024));
    ASSERT_TRUE((*source)->read_exact_at_compat(buf, 250 * 1024));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].empty());  // the first request has nothing to compare with
    EXPECT_EQ(seen[1], c.sent);
    EXPECT_EQ(seen[2], c.sent);
  }
}

TEST(HttpFaults, HeaderLinesAfterTheBodyAreIgnored) {
  // Chunked 206 answers with a trailer after the body. A line that reads as
  // a status line there is no new answer, and a trailer ETag no new version:
  // the answer is the sound 206 before it. (libcurl refuses a trailer line
  // without a colon itself, so these carry one.)
  for (const std::string trailer : {"HTTP/1.1 200 OK: x\r\n", "HTTP/1.1 206 Partial Content: x\r\n",
                                    "HTTP/1.1 206:\r\n", "ETag: \"v2\"\r\n"}) {
    SCOPED_TRACE(trailer);
    FaultServer server([&](const FaultRequest& r) {
      return FaultReply{test_support::chunked(test_support::serve_range(r, kData).bytes, trailer)};
    });
    auto source = http::open_http_source(server.url(), fault_options());
    if (!source) {
      ADD_FAILURE() << source.error().message();
      continue;
    }
    EXPECT_EQ((*source)->len_compat().value(), kData.size());
    dat::Bytes buf(5000);
    auto read = (*source)->read_exact_at_compat(buf, 250 * 1024);
    if (!read) {
      ADD_FAILURE() << read.error().message();
      continue;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.end()), kData.substr(250 * 1024, buf.size()));
    EXPECT_EQ(server.requests(), 2);
  }
}

TEST(HttpFaults, ReadsAtTheEndOfAHugeClaimedLengthStayInTheRequest) {
  // A server may claim any length; blocks near 2^64 must not wrap around
  // into a request (or a buffer) of the wrong size.
  constexpr std::uint64_t kHuge = ~std::uint64_t{0};
  FaultServer server([](const FaultRequest& r) {
    const std::uint64_t first = r.range->first;
    const std::uint64_t last = std::min(r.range->second, kHuge - 1);
    if (last < first || last - first >= 1u << 20)
      return FaultReply{test_support::http_answer(416, "Range Not Satisfiable", "", "")};
    return FaultReply{test_support::http_answer(
        206, "Partial Content",
        "ETag: \"v1\"\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(last) + "/" + std::to_string(kHuge) + "\r\n",
        std::string(last - first + 1, 'z'))};
  });
  auto source = http::open_http_source(server.url(), fault_options());
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ((*source)->len_compat().value(), kHuge);
  dat::Bytes buf(100);
  auto read = (*source)->read_exact_at_compat(buf, kHuge - buf.size());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), 'z'));
  EXPECT_EQ(server.requests(), 2);
}

// A header's sizes are claims until the reader has checked them: one that
// claims 64 MiB of namespace records (the file holds no such thing) is
// refused at open without a request, or a buffer, of that size.
TEST(HttpFaults, AClaimedMetadataSizeIsCheckedBeforeItIsFetched) {
  constexpr std::uint64_t kClaimed = 64 << 20;
  std::string header(24, '\0');
  std::memcpy(header.data(), "MVA\0", 4);
  header[4] = 2;                                     // version
  const std::uint64_t index_offset = 24 + kClaimed;  // no entries
  for (std::size_t k = 0; k < 8; ++k) header[12 + k] = static_cast<char>(index_offset >> (8 * k));
  for (std::size_t k = 0; k < 4; ++k) header[20 + k] = static_cast<char>(kClaimed >> (8 * k));
  const std::uint64_t length = index_offset + 100;  // bytes after the index: fetched at open
  std::mutex mutex;
  std::uint64_t widest = 0;  // the longest range any request asked for
  FaultServer server([&](const FaultRequest& r) {
    std::string ranges = r.headers.at("range").substr(6);  // after "bytes="
    std::uint64_t first = 0, last = 0;
    bool several = false;
    for (std::size_t at = 0; at < ranges.size();) {
      const auto end = std::min(ranges.find(',', at), ranges.size());
      const std::string one = ranges.substr(at, end - at);
      first = std::stoull(one.substr(0, one.find('-')));
      last = std::min<std::uint64_t>(std::stoull(one.substr(one.find('-') + 1)), length - 1);
      several = several || at > 0;
      const std::lock_guard lock(mutex);
      widest = std::max(widest, last - first + 1);
      at = end + 1;
    }
    if (several || last - first >= 1u << 20)
      return FaultReply{test_support::http_answer(416, "Range Not Satisfiable", "", "")};
    std::string body(last - first + 1, '\0');
    for (std::uint64_t at = first; at < std::min<std::uint64_t>(last + 1, 24); ++at)
      body[at - first] = header[at];
    return FaultReply{test_support::http_answer(
        206, "Partial Content",
        "ETag: \"v1\"\r\nContent-Range: bytes " + std::to_string(first) + "-" +
            std::to_string(last) + "/" + std::to_string(length) + "\r\n",
        body)};
  });
  const auto options = fault_options();
  auto opened = http::open_http_archive(server.url(), {}, options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), dat::DatError::Kind::Corruption) << opened.error().message();
  EXPECT_NE(opened.error().message().find("metadata size mismatch"), std::string::npos)
      << opened.error().message();
  const std::lock_guard lock(mutex);
  EXPECT_LE(widest, options.cache_size);
}

TEST(HttpFaults, ConnectionRefusedAndReadLimitsApply) {
  const int port = test_support::free_loopback_port();  // nobody listens there
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.mva";
  const auto t0 = Clock::now();
  auto refused = http::open_http_archive(url);
  ASSERT_FALSE(refused);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(refused.error().message().rfind("IO error: " + url + ": cannot connect", 0), 0u)
      << refused.error().message();

  // The reader's limits hold for a remote archive: a payload over the limit is
  // refused before a byte of it is fetched.
  TempDir dir;
  dat::MvaWriter w;
  w.set_compress(false);
  ASSERT_TRUE(w.add("eor/portal", 1, 1, test_support::noise_bytes(200 * 1024, 1)));
  ASSERT_TRUE(std::move(w).write(dir / "big.mva"));
  const auto bytes = test_support::read_file(dir / "big.mva");
  const std::string data(bytes.begin(), bytes.end());
  FaultServer server([&](const FaultRequest& r) { return test_support::serve_range(r, data); });
  auto options = fault_options();
  dat::ReadOptions limits;
  limits.max_payload_size = 100 * 1024;
  auto reader = http::open_http_archive(server.url(), limits, options);
  ASSERT_TRUE(reader) << reader.error().message();
  const auto fetched = options.counters->bytes.load();
  auto got = reader->get_file_in_namespace("eor/portal", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), dat::DatError::Kind::LimitExceeded) << got.error().message();
  EXPECT_LT(options.counters->bytes.load() - fetched, 64 * 1024u);
}

}  // namespace
