// Point reads from an archive served by nginx over loopback: requests and
// bytes per cold and warm read against the archive's size, and reads per
// second against the local file source; then the same set written with
// lookup hints beside it, each request held back 50 ms by a proxy for the
// time to a first record; then both signed, read under a required signature.
// Prints Markdown sections.
//
// usage: marrowvale_http_bench [WORKDIR]   (MARROWVALE_BENCH_ENTRIES, default 100000)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "delay_proxy.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/http/http_source.hpp"
#include "nginx_server.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace http = marrowvale::http;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kNamespaces[] = {"eor/portal", "eor/cell", "marrowvale/core"};

struct Key {
  const char* ns;
  std::uint32_t id;
};

// Payload sizes log-normal around 1 KiB, half words, half noise, as in the
// main benchmark set; returns the keys written.
std::vector<Key> write_set(const fs::path& path, std::size_t n, bool hints = false,
                           const dat::SigningKey* sign = nullptr) {
  // Seeding from n alone makes the set depend only on its size: the plain, hinted and signed sets
  // written with the same n hold the same keys and payloads. That is why main can read all of them
  // with one sample and check only the count.
  std::mt19937_64 rng(42 + n);
  // The log-mean is ln 1024, so the median size is 1 KiB. Draws are then clamped to between 16
  // bytes and 256 KiB.
  std::lognormal_distribution<double> size_dist(std::log(1024.0), 1.2);
  marrowvale::forge::Rng words(7);
  // A repeated (namespace, id) pair is skipped without writing anything, so the loop draws until
  // it has n distinct keys. The skipped draws still advance rng.
  std::set<std::pair<int, std::uint32_t>> seen;
  std::vector<Key> keys;
  auto w = dat::MvaStreamWriter::create(path);
  if (!w) std::abort();
  w->set_lookup_hints(hints);
  w->set_signing_key(sign);
  dat::Bytes payload;
  while (keys.size() < n) {
    const int ns = static_cast<int>(rng() % 3);
    const auto id = static_cast<std::uint32_t>(rng());
    if (!seen.emplace(ns, id).second) continue;
    const auto size = static_cast<std::size_t>(std::clamp(size_dist(rng), 16.0, 256.0 * 1024));
    payload.clear();
    // Only even positions get words. Words are appended until the payload reaches at least the
    // drawn size, and the resize below cuts the last word. For odd positions this loop does not
    // run, and the resize zero-fills a payload that is then overwritten with random bytes.
    while (keys.size() % 2 == 0 && payload.size() < size) {
      const std::string word = words.word(1, 3) + ' ';
      payload.insert(payload.end(), word.begin(), word.end());
    }
    payload.resize(size);
    if (keys.size() % 2 == 1)
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    if (!w->add(kNamespaces[ns], id, 0, payload)) std::abort();
    keys.push_back({kNamespaces[ns], id});
  }
  if (!std::move(*w).finish()) std::abort();
  return keys;
}

// Per-read averages, so both figures can be fractional.
struct Cost {
  double requests = 0, bytes = 0;
};

// Binary units with one decimal above 1 KiB: 1536 gives "1.5 KiB", 3 MiB gives "3.0 MiB", 900
// gives "900 B".
std::string human(double bytes) {
  if (bytes >= 1 << 20) return fmt::format("{:.1f} MiB", bytes / (1 << 20));
  if (bytes >= 1 << 10) return fmt::format("{:.1f} KiB", bytes / (1 << 10));
  return fmt::format("{:.0f} B", bytes);
}

// 12345.6 as "12,346".
std::string grouped(double v) {
  // A comma goes before digit i when the number of digits from i to the end is a multiple of
  // three. For "12346" (five digits) that is true at i = 2, giving "12,346".
  std::string digits = fmt::format("{:.0f}", v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Any failure to open ends the process with status 1 after printing the error, so callers get a
// reader or never return.
dat::MvaReader open_remote(const std::string& url, const http::HttpOptions& options,
                           const dat::ReadOptions& limits = {}) {
  auto r = http::open_http_archive(url, limits, options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Reads per second over `keys`, cycling, for about `seconds`.
double rate(const dat::MvaReader& reader, const std::vector<Key>& keys, double seconds) {
  std::size_t done = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  // The clock is checked only after each batch of 256 reads, to keep its cost out of the rate. The
  // last batch always completes, so the run can exceed `seconds`; dividing by the measured elapsed
  // time keeps the rate right.
  while (elapsed < seconds) {
    for (int k = 0; k < 256; ++k, ++done) {
      const Key& key = keys[done % keys.size()];
      if (!reader.get_file_in_namespace(key.ns, key.id)) std::abort();
    }
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return static_cast<double>(done) / elapsed;
}

// A file source that counts its reads, for the index reads of a lookup.
class CountingSource final : public dat::FileExtPolyfill {
 public:
  // Takes ownership of the wrapped source and forwards every call. Only reads are counted; asking
  // for the length costs nothing here.
  explicit CountingSource(std::unique_ptr<dat::FileExtPolyfill> inner) : inner_(std::move(inner)) {}
  std::expected<std::uint64_t, dat::IoError> len_compat() const override {
    return inner_->len_compat();
  }
  std::expected<void, dat::IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                         std::uint64_t offset) const override {
    ++reads;
    bytes += buffer.size();
    return inner_->read_exact_at_compat(buffer, offset);
  }
  // Mutable because the counted reads arrive through const methods. They are plain integers, so
  // the source is meant for one thread. Callers take snapshots before and after a step and use the
  // difference.
  mutable std::uint64_t reads = 0, bytes = 0;

 private:
  std::unique_ptr<dat::FileExtPolyfill> inner_;
};

// Drops the archive's pages from the page cache (its own, not the machine's).
void drop_file_cache(const fs::path& path) {
  // fdatasync first, so that no dirty pages of the file remain for the advice to leave in place.
  // Offset 0 with length 0 covers the whole file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Takes the vector by value, so sorting leaves the caller's copy as it was. Empty gives 0; an even
// count averages the middle two, so {1, 3, 4, 9} gives 3.5.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The figures of one layout, hinted or plain.
struct LayoutFigures {
  // open and read are per-read means over the cold reads.
  Cost open, read;
  double index_bytes = 0;  // bytes per cold read that are not the payload's
  double delayed_ms = 0;   // open and first record through the proxy, median
  double delayed_requests = 0;
  double local_us = 0;  // local cold open and read, page cache dropped, median
  double local_index_reads = 0, local_index_bytes = 0;  // per lookup
  double hint_share = 0;                                // block bytes over index bytes
  std::vector<std::uint64_t> cold_per_read;             // requests of each cold read
};

// Opening and one read of each of 200 keys, each on a fresh source, read
// under `limits`; `local` is the same archive, for the payloads' sizes.
struct ColdReads {
  Cost open, read;
  double index_bytes = 0;               // bytes per read that are not the payload's
  std::vector<std::uint64_t> per_read;  // requests of each read, by key
};
ColdReads cold_reads(const dat::MvaReader& local, const std::string& url,
                     const std::vector<Key>& sample, const dat::ReadOptions& limits = {}) {
  // One set of counters serves all 200 iterations. Each iteration takes a snapshot before opening
  // (r0, b0) and after opening (r1, b1). Open costs r1 - r0; the read costs whatever the counters
  // gained after r1.
  ColdReads f;
  http::HttpOptions options;
  options.counters = std::make_shared<http::HttpCounters>();
  auto& c = *options.counters;
  // The sample must hold at least this many keys; main passes 4000.
  constexpr std::size_t kCold = 200;
  for (std::size_t i = 0; i < kCold; ++i) {
    const auto r0 = c.requests.load(), b0 = c.bytes.load();
    // A new reader per key, so nothing fetched for an earlier key can serve this one.
    auto reader = open_remote(url, options, limits);
    const auto r1 = c.requests.load(), b1 = c.bytes.load();
    if (!reader.get_file_in_namespace(sample[i].ns, sample[i].id)) std::abort();
    // The local reader supplies the entry's comp_size, which is subtracted from the read's bytes
    // to leave the index and surrounding block bytes.
    const auto entry = local.find_entry_in_namespace(sample[i].ns, sample[i].id).value();
    // Adding each difference times 1/200 builds the mean directly.
    const double k = 1.0 / kCold;
    f.open.requests += static_cast<double>(r1 - r0) * k;
    f.open.bytes += static_cast<double>(b1 - b0) * k;
    f.read.requests += static_cast<double>(c.requests.load() - r1) * k;
    f.read.bytes += static_cast<double>(c.bytes.load() - b1) * k;
    f.index_bytes += (static_cast<double>(c.bytes.load() - b1) - entry.comp_size) * k;
    // Kept in sample order, so two runs over the same sample can be compared key by key.
    f.per_read.push_back(c.requests.load() - r1);
  }
  return f;
}

LayoutFigures measure_layout(const fs::path& archive, const std::string& url,
                             const std::string& delayed_url, const std::vector<Key>& sample) {
  LayoutFigures f;
  auto local = dat::MvaReader::open(archive);
  if (!local) std::abort();
  // The index is taken as entry_count entries of MVA_ENTRY_SIZE each, and the extension's size is
  // given as a fraction of that.
  f.hint_share = static_cast<double>(local->extension_size()) /
                 (static_cast<double>(local->header().entry_count) * dat::MVA_ENTRY_SIZE);
  const ColdReads cold = cold_reads(*local, url, sample);
  f.cold_per_read = cold.per_read;
  f.open = cold.open;
  f.read = cold.read;
  f.index_bytes = cold.index_bytes;
  http::HttpOptions options;
  // Separate counters from the cold runs, so delayed requests are counted on their own.
  options.counters = std::make_shared<http::HttpCounters>();
  auto& c = *options.counters;
  // Open and the first record, each request held back 50 ms.
  constexpr std::size_t kDelayed = 15;
  std::vector<double> ms;
  // Uses the first 15 sample keys. Each run opens through the proxy and reads one record, with the
  // timer spanning both.
  for (std::size_t i = 0; i < kDelayed; ++i) {
    const auto r0 = c.requests.load();
    const auto t0 = Clock::now();
    auto reader = open_remote(delayed_url, options);
    if (!reader.get_file_in_namespace(sample[i].ns, sample[i].id)) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.delayed_requests += static_cast<double>(c.requests.load() - r0) / kDelayed;
  }
  f.delayed_ms = median(ms);
  // Local: the archive's pages dropped, then open and one read.
  constexpr std::size_t kLocal = 15;
  std::vector<double> us;
  for (std::size_t i = 0; i < kLocal; ++i) {
    // Pages are dropped before the timer starts, so the timing covers opening the file source,
    // building the reader, the lookup and reading the payload, all from disk.
    drop_file_cache(archive);
    const auto t0 = Clock::now();
    auto source = dat::open_file_source(archive);
    if (!source) std::abort();
    auto counting = std::make_unique<CountingSource>(std::move(*source));
    // Raw pointer taken before ownership moves into the reader. It stays valid while the reader
    // lives, which is the rest of this iteration.
    const CountingSource* counted = counting.get();
    auto reader = dat::MvaReader::from_source(std::move(counting));
    if (!reader) std::abort();
    // The snapshot comes after from_source, so reads made while opening are left out. Only the
    // lookup's reads fall between it and the next counter reads; the payload read after them is
    // not counted.
    const auto reads = counted->reads, bytes = counted->bytes;
    const auto entry = reader->find_entry_in_namespace(sample[i].ns, sample[i].id);
    if (!entry) std::abort();
    f.local_index_reads += static_cast<double>(counted->reads - reads) / kLocal;
    f.local_index_bytes += static_cast<double>(counted->bytes - bytes) / kLocal;
    if (!reader->read_entry_data(*entry)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f.local_us = median(us);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  const char* env = std::getenv("MARROWVALE_BENCH_ENTRIES");
  const std::size_t n = env ? static_cast<std::size_t>(std::atoll(env)) : 100000;
  // The work directory is reused and never removed; each run overwrites its archives.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "mv-http-bench";
  fs::create_directories(work);
  const fs::path archive = work / "set.mva";
  const auto keys = write_set(archive, n);
  auto server = test_support::NginxServer::start(work);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::string url = (*server)->url("set.mva");
  const auto file_size = static_cast<double>(fs::file_size(archive));

  // The fixed seed gives the same 4000 keys each run. They are drawn with replacement, so a key
  // can appear more than once.
  std::mt19937_64 rng(5);
  std::vector<Key> sample;
  for (int i = 0; i < 4000; ++i) sample.push_back(keys[rng() % keys.size()]);

  http::HttpOptions options;
  options.counters = std::make_shared<http::HttpCounters>();
  auto& c = *options.counters;
  // Returns the requests and bytes the shared counters gained while step ran.
  auto measure = [&](auto&& step) {
    const auto r0 = c.requests.load(), b0 = c.bytes.load();
    step();
    return Cost{static_cast<double>(c.requests.load() - r0),
                static_cast<double>(c.bytes.load() - b0)};
  };

  // Opening, then one read of a random key with nothing cached but what
  // opening fetched: each on a fresh source, for the default and two other
  // block sizes.
  constexpr std::size_t kCold = 200;
  struct ColdCost {
    std::uint32_t block_size;
    Cost open, read;
  };
  std::vector<ColdCost> colds;
  // The default block size comes first, so colds[0] supplies the open and cold rows of the main
  // table.
  for (const std::uint32_t block_size : {64u * 1024, 16u * 1024, 256u * 1024}) {
    // The copy shares options' counters, which measure reads through c.
    http::HttpOptions sized = options;
    sized.block_size = block_size;
    ColdCost cc{block_size, {}, {}};
    for (std::size_t i = 0; i < kCold; ++i) {
      // Optional so the reader can be built inside one measured lambda and read in the next.
      std::optional<dat::MvaReader> reader;
      const Cost o = measure([&] { reader.emplace(open_remote(url, sized)); });
      const Cost r = measure([&] {
        if (!reader->get_file_in_namespace(sample[i].ns, sample[i].id)) std::abort();
      });
      cc.open.requests += o.requests / static_cast<double>(kCold);
      cc.open.bytes += o.bytes / static_cast<double>(kCold);
      cc.read.requests += r.requests / static_cast<double>(kCold);
      cc.read.bytes += r.bytes / static_cast<double>(kCold);
    }
    colds.push_back(cc);
  }
  // Warm: the same key again; and random keys once 2,000 reads warmed the cache.
  auto warm_reader = open_remote(url, options);
  // One unmeasured read first, so the measured repeat finds this key's data already fetched.
  if (!warm_reader.get_file_in_namespace(sample[0].ns, sample[0].id)) std::abort();
  const Cost again = measure([&] {
    if (!warm_reader.get_file_in_namespace(sample[0].ns, sample[0].id)) std::abort();
  });
  // Reads sample[0..1999] to fill the cache. The measured pass then reads sample[2000..3999] and
  // is divided by 2000; some of those keys may repeat earlier ones.
  for (std::size_t i = 0; i < 2000; ++i)
    if (!warm_reader.get_file_in_namespace(sample[i].ns, sample[i].id)) std::abort();
  Cost warm = measure([&] {
    for (std::size_t i = 2000; i < 4000; ++i)
      if (!warm_reader.get_file_in_namespace(sample[i].ns, sample[i].id)) std::abort();
  });
  warm.requests /= 2000;
  warm.bytes /= 2000;

  auto local = dat::MvaReader::open(archive);
  if (!local) return 1;
  const double local_rate = rate(*local, sample, 2.0);
  // Measured after the warm reads above, so this reader starts with a full cache.
  const double warm_rate = rate(warm_reader, sample, 2.0);
  http::HttpOptions uncached;
  // A fresh options object: cache off, default block size, no counters.
  uncached.cache_size = 0;
  // The temporary reader lives until rate returns.
  const double uncached_rate = rate(open_remote(url, uncached), sample, 2.0);

  std::printf("\n## Point reads over HTTP (nginx on loopback)\n\n");
  std::printf(
      "Archive: %zu entries, %s; default options (64 KiB blocks, 8 MiB cache). Cold: a\n"
      "fresh source per read, %d random keys; warm: random keys after 2,000 reads.\n\n",
      n, human(file_size).c_str(), static_cast<int>(kCold));
  std::printf("| read | requests | bytes | share of the archive |\n|---|---|---|---|\n");
  // Prints the costs with bytes also as a percentage of the archive's file size.
  auto row = [&](const char* what, const Cost& k) {
    std::printf("| %s | %.2f | %s | %.4f%% |\n", what, k.requests, human(k.bytes).c_str(),
                100.0 * k.bytes / file_size);
  };
  row("open (header, namespaces)", colds[0].open);
  row("cold point read", colds[0].read);
  row("warm point read, random key", warm);
  row("warm point read, same key again", again);
  std::printf("\nCold point read by block size (opening costs two blocks):\n\n");
  std::printf("| block size | requests | bytes | share of the archive |\n|---|---|---|---|\n");
  for (const auto& cc : colds) {
    std::printf("| %s | %.2f | %s | %.4f%% |\n", human(cc.block_size).c_str(), cc.read.requests,
                human(cc.read.bytes).c_str(), 100.0 * cc.read.bytes / file_size);
  }
  // Reads per second follow the machine's load; say what it was.
  double load = 0;
  // The first field of /proc/loadavg is the one-minute load average. If the file can't be read or
  // parsed, 0 is printed.
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf(
      "\nOne thread, the same 4,000 random keys cycled for 2 s each; load average %.1f on %u "
      "cores.\n",
      load, std::thread::hardware_concurrency());
  std::printf("\n| source | reads/s | vs local file |\n|---|---|---|\n");
  std::printf("| local file (pread) | %s | 1.00x |\n", grouped(local_rate).c_str());
  std::printf("| HTTP, 8 MiB cache | %s | %.3fx |\n", grouped(warm_rate).c_str(),
              warm_rate / local_rate);
  std::printf("| HTTP, no cache | %s | %.3fx |\n", grouped(uncached_rate).c_str(),
              uncached_rate / local_rate);

  // The same set with lookup hints, served beside it.
  const fs::path hinted = work / "set-hinted.mva";
  if (write_set(hinted, n, true).size() != keys.size()) return 1;
  const auto port = static_cast<std::uint16_t>(
      std::stoul(url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1)));
  bench::DelayProxy proxy(port, std::chrono::milliseconds(50));
  // Port 0 means the proxy could not listen, and the run stops.
  if (proxy.port() == 0) return 1;
  const std::string delayed = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
  // Both layouts get the same sample, so their cold_per_read lists line up key by key.
  const LayoutFigures plain = measure_layout(archive, url, delayed + "set.mva", sample);
  const LayoutFigures hint =
      measure_layout(hinted, (*server)->url("set-hinted.mva"), delayed + "set-hinted.mva", sample);
  std::printf("\n## Lookup hints: hinted and plain layouts side by side\n\n");
  std::printf(
      "The same %zu entries written plain and with `--hints`, served by the same nginx on\n"
      "loopback; default HTTP options. Cold: a fresh source per read, 200 random keys. Delayed: a\n"
      "proxy in the benchmark holds each request back 50 ms (answers and connecting are not\n"
      "delayed); 15 runs, median. Local: the archive's pages dropped from the page cache\n"
      "(`posix_fadvise`), then open and one read; 15 runs, median; index reads are the reads of\n"
      "the lookup itself, after open.\n\n",
      n);
  std::printf("| figure | plain | hinted | goal (hinted) |\n|---|---|---|---|\n");
  std::printf("| requests to open | %.2f | %.2f | at most 2 |\n", plain.open.requests,
              hint.open.requests);
  std::printf("| bytes to open | %s | %s | |\n", human(plain.open.bytes).c_str(),
              human(hint.open.bytes).c_str());
  std::printf("| requests per cold point read | %.2f | %.2f | at most 2 |\n", plain.read.requests,
              hint.read.requests);
  std::printf("| bytes per cold point read | %s | %s | |\n", human(plain.read.bytes).c_str(),
              human(hint.read.bytes).c_str());
  std::printf("| of which not the payload (index, blocks around) | %s | %s | at most 8 KiB |\n",
              human(plain.index_bytes).c_str(), human(hint.index_bytes).c_str());
  std::printf(
      "| open + first record, each request delayed 50 ms | %.0f ms (%.1f requests) | "
      "%.0f ms (%.1f requests) | at most 200 ms plus the connection |\n",
      plain.delayed_ms, plain.delayed_requests, hint.delayed_ms, hint.delayed_requests);
  std::printf(
      "| local cold open + point read (page cache dropped) | %.2f ms | %.2f ms | no worse |\n",
      plain.local_us / 1000, hint.local_us / 1000);
  std::printf("| local index reads per lookup | %.2f (%s) | %.2f (%s) | |\n",
              plain.local_index_reads, human(plain.local_index_bytes).c_str(),
              hint.local_index_reads, human(hint.local_index_bytes).c_str());
  std::printf("| size of the hints, share of the index | - | %.3f%% | at most 0.5%% |\n",
              100.0 * hint.hint_share);

  // Both layouts again, signed, and read under a required signature.
  auto key = dat::SigningKey::generate();
  if (!key) return 1;
  // Reads under these options accept only the generated key's signature and require one.
  dat::ReadOptions trusting;
  trusting.trust.keys = {key->public_key()};
  trusting.trust.require = true;
  std::printf("\n## Signed archives over HTTP\n\n");
  std::printf(
      "The same %zu entries, plain and hinted, written again signed and read under a required\n"
      "signature (each read checks its index window and payload against their signed hashes),\n"
      "beside the unsigned figures above; cold: a fresh source per read, 200 random keys, the\n"
      "same for both. Extra requests: the signed read's requests less the unsigned read's, for\n"
      "the same key.\n\n"
      "| layout | requests to open, unsigned / signed | requests per cold point read, unsigned / "
      "signed | bytes per cold point read, unsigned / signed | extra requests: mean, most on one "
      "read | goal: at most one more request per read |\n|---|---|---|---|---|---|\n",
      n);
  for (const bool hints : {false, true}) {
    const fs::path path = work / (hints ? "set-hinted-signed.mva" : "set-signed.mva");
    // The same seeds as the unsigned sets give the same keys, so comparing counts is enough. The
    // sample's keys must exist, or cold_reads aborts.
    if (write_set(path, n, hints, &*key).size() != keys.size()) return 1;
    auto local_signed = dat::MvaReader::open(path);
    if (!local_signed) return 1;
    // Same sample and same 200 keys as the unsigned run, so s.per_read[i] and u.cold_per_read[i]
    // are costs of reading one key.
    const ColdReads s =
        cold_reads(*local_signed, (*server)->url(path.filename().string()), sample, trusting);
    const LayoutFigures& u = hints ? hint : plain;
    // most starts at 0, so if the signed reads never need more requests it stays 0 rather than
    // going negative. over counts reads that needed more than one extra request, which is what
    // misses the goal.
    std::int64_t most = 0;
    std::size_t over = 0;
    for (std::size_t i = 0; i < s.per_read.size(); ++i) {
      const auto extra =
          static_cast<std::int64_t>(s.per_read[i]) - static_cast<std::int64_t>(u.cold_per_read[i]);
      most = std::max(most, extra);
      over += extra > 1 ? 1 : 0;
    }
    // The mean extra is the difference of the two per-read means. The temporary string from
    // fmt::format lives until the end of this full expression, so its c_str() stays valid during
    // printf.
    std::printf("| %s | %.2f / %.2f | %.2f / %.2f | %s / %s | %.2f, %lld | %s |\n",
                hints ? "hinted" : "plain", u.open.requests, s.open.requests, u.read.requests,
                s.read.requests, human(u.read.bytes).c_str(), human(s.read.bytes).c_str(),
                s.read.requests - u.read.requests, static_cast<long long>(most),
                over == 0
                    ? "met"
                    : fmt::format("missed by {} of {} reads", over, s.per_read.size()).c_str());
  }
  return 0;
}
