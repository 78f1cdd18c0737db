// Packing, point reads and two threads sharing a reader, in a program that builds for Linux
// and for Windows alike, so that the Windows build run under Wine can be set beside the
// Linux build on the same machine (bench/wine.sh). The set is the main benchmark's mix:
// lognormal sizes around 1 KiB, half text that compresses, half random bytes.
//
// usage: marrowvale_platform_bench FOLDER [ENTRIES]
// Prints one line per figure: "name<TAB>value<TAB>unit".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "payload_mix.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using dat::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

using bench::kNamespaces;

struct Record {
  int ns;
  std::uint32_t id;
  Bytes payload;
};

std::vector<Record> make_records(std::size_t n) {
  bench::PayloadMix mix(n);
  std::set<std::pair<int, std::uint32_t>> seen;
  std::vector<Record> out;
  out.reserve(n);
  while (out.size() < n) {
    Record r{static_cast<int>(mix.rng()() % 3), static_cast<std::uint32_t>(mix.rng()()), {}};
    if (!seen.emplace(r.ns, r.id).second) continue;
    r.payload = mix.payload(out.size());
    out.push_back(std::move(r));
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "platform bench: %s failed\n", what);
  std::exit(1);
}

// The median of five runs of `run`, each returning a rate.
template <typename F>
double median_of_five(F run) {
  std::vector<double> rates;
  for (int i = 0; i < 5; ++i) rates.push_back(run());
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

double pack_mb_per_s(const std::vector<Record>& records, const fs::path& path, unsigned jobs) {
  std::uint64_t bytes = 0;
  for (const auto& r : records) bytes += r.payload.size();
  return median_of_five([&] {
    const auto start = Clock::now();
    auto w = dat::MvaStreamWriter::create_replacing(path);
    if (!w) die("create");
    w->set_jobs(jobs);
    for (const auto& r : records)
      if (!w->add(kNamespaces[r.ns], r.id, 0, r.payload)) die("add");
    if (!std::move(*w).finish()) die("finish");
    return static_cast<double>(bytes) / 1e6 / seconds_since(start);
  });
}

// Reads per second over all threads, each reading `per_thread` random keys.
double reads_per_s(const dat::MvaReader& reader, const std::vector<Record>& records,
                   unsigned threads, std::size_t per_thread) {
  return median_of_five([&] {
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          std::mt19937 pick(1234 + t);
          for (std::size_t i = 0; i < per_thread; ++i) {
            const auto& r = records[pick() % records.size()];
            auto bytes = reader.get_file_in_namespace(kNamespaces[r.ns], r.id);
            if (!bytes || bytes->size() != r.payload.size()) failed = true;
          }
        });
      }
    }
    if (failed) die("a point read");
    return static_cast<double>(per_thread * threads) / seconds_since(start);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [ENTRIES]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  fs::create_directories(dir);
  const auto records = make_records(n);
  const fs::path archive = dir / "platform.mva";

  std::printf("pack, 1 thread\t%.1f\tMB/s\n", pack_mb_per_s(records, archive, 1));
  std::printf("pack, 2 compressing threads\t%.1f\tMB/s\n", pack_mb_per_s(records, archive, 2));

  auto file = dat::MvaReader::open(archive);
  auto mapped = dat::MvaReader::open_mapped(archive);
  if (!file || !mapped) die("open");
  const std::size_t reads = 100000;
  for (const auto& [name, reader] :
       {std::pair{"file source", &*file}, std::pair{"memory-mapped", &*mapped}}) {
    const double one = reads_per_s(*reader, records, 1, reads);
    const double two = reads_per_s(*reader, records, 2, reads);
    std::printf("point reads, %s, 1 thread\t%.0f\treads/s\n", name, one);
    std::printf("point reads, %s, 2 threads\t%.0f\treads/s\n", name, two);
  }
  return 0;
}
