// Benchmarks of the archive store and the repository against the peers a
// user would pick instead (SQLite, one file per record) and against the
// limits (compression alone, decompression alone, the cost of a pread).
//
// Data: payloads with log-normal sizes (median about 1 KiB, 16 B to 256 KiB),
// half text-like, half close to incompressible, in three namespaces, built
// from a fixed seed. MARROWVALE_BENCH_ENTRIES sets the main set's size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory_resource>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/marrowvale.h"
#include "payload_mix.hpp"

// Heap accounting for the open benchmark: while g_count_heap is set, every
// operator new and delete is counted. It is off elsewhere, so that the
// allocation-heavy benchmarks (decoding) pay what a program pays.
std::atomic<bool> g_count_heap{false};
std::atomic<long long> g_allocated_total{0};
std::atomic<long long> g_allocated_live{0};
std::atomic<long long> g_allocations{0};
std::atomic<long long> g_allocated_peak{0};  // the most g_allocated_live reached

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_count_heap.load(std::memory_order_relaxed)) {
    const auto usable = static_cast<long long>(malloc_usable_size(p));
    g_allocated_total += usable;
    const long long live = g_allocated_live += usable;
    ++g_allocations;
    long long peak = g_allocated_peak.load();
    while (live > peak && !g_allocated_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (g_count_heap.load(std::memory_order_relaxed))
    g_allocated_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using dat::Bytes;

namespace {

using bench::kNamespaces;

struct Record {
  int ns;
  std::uint32_t id;
  Bytes payload;
  Bytes frame;  // zstd level 3, the form every contender stores
};

struct DataSet {
  std::vector<Record> records;
  std::uint64_t payload_bytes = 0;
  fs::path dir;
  fs::path archive;
  std::vector<std::size_t> probe_order;  // random record indices
};

fs::path g_root;
std::map<std::size_t, DataSet> g_sets;

Bytes compress(ZSTD_CCtx* cctx, const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

DataSet& data_set(std::size_t n) {
  auto it = g_sets.find(n);
  if (it != g_sets.end()) return it->second;
  DataSet& s = g_sets[n];
  s.dir = g_root / ("set-" + std::to_string(n));
  fs::create_directories(s.dir);
  bench::PayloadMix mix(n);
  auto& rng = mix.rng();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  s.records.reserve(n);
  // The keys taken, held in an arena freed at once: a node per key freed one by
  // one would leave 100,000 small free chunks among the kept payloads, and the
  // allocator would then serve every later small request from cold memory.
  std::pmr::monotonic_buffer_resource seen_arena;
  std::pmr::set<std::pair<int, std::uint32_t>> seen(&seen_arena);
  while (s.records.size() < n) {
    Record r;
    r.ns = static_cast<int>(rng() % 3);
    r.id = static_cast<std::uint32_t>(rng());
    if (!seen.emplace(r.ns, r.id).second) continue;
    r.payload = mix.payload(s.records.size());
    r.frame = compress(cctx, r.payload);
    s.payload_bytes += r.payload.size();
    s.records.push_back(std::move(r));
  }
  ZSTD_freeCCtx(cctx);
  s.probe_order.resize(4096);
  for (auto& i : s.probe_order) i = rng() % n;
  s.archive = s.dir / "set.mva";
  // The streaming writer takes the payloads by view, so the large set is not copied once more.
  auto w = dat::MvaStreamWriter::create(s.archive);
  for (const auto& r : s.records) {
    if (!w->add(kNamespaces[r.ns], r.id, 0, r.payload)) std::abort();
  }
  if (!std::move(*w).finish()) std::abort();
  return s;
}

std::size_t env_entries(const char* name, std::size_t fallback) {
  const char* env = std::getenv(name);
  return env ? static_cast<std::size_t>(std::atoll(env)) : fallback;
}

std::size_t main_entries() {
  return env_entries("MARROWVALE_BENCH_ENTRIES", 100000);
}

// The set that shows how costs grow; MARROWVALE_BENCH_LARGE=0 leaves it out.
std::size_t large_entries() {
  return env_entries("MARROWVALE_BENCH_LARGE", 1000000);
}

// Adds one pass over the data set to the bytes processed.
void add_bytes(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(bytes));
}

// ---------------- pack ----------------

void BM_Pack_CompressionAlone(benchmark::State& state) {
  auto& s = data_set(main_entries());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out;
  for (auto _ : state) {
    for (const auto& r : s.records) {
      out.resize(ZSTD_compressBound(r.payload.size()));
      benchmark::DoNotOptimize(
          ZSTD_compressCCtx(cctx, out.data(), out.size(), r.payload.data(), r.payload.size(), 3));
    }
    add_bytes(state, s.payload_bytes);
  }
  ZSTD_freeCCtx(cctx);
}

// What two cores give zstd alone: the payloads split between threads, each
// with its own context, no writing. The ceiling of any parallel writer here.
void BM_Pack_CompressionAloneThreads(benchmark::State& state) {
  auto& s = data_set(main_entries());
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&s, t, threads] {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        Bytes out;
        for (std::size_t i = t; i < s.records.size(); i += threads) {
          const Bytes& in = s.records[i].payload;
          out.resize(ZSTD_compressBound(in.size()));
          benchmark::DoNotOptimize(
              ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), 3));
        }
        ZSTD_freeCCtx(cctx);
      });
    }
    workers.clear();  // joins
    add_bytes(state, s.payload_bytes);
  }
}

// The I/O half of packing: the stored bytes written in order, one write per
// payload as the writer does, with no compression.
void BM_Pack_WriteAlone(benchmark::State& state) {
  auto& s = data_set(main_entries());
  for (auto _ : state) {
    const int fd = ::open((s.dir / "write-alone.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    off_t offset = 0;
    for (const auto& r : s.records) {
      const Bytes& stored = r.frame.size() < r.payload.size() ? r.frame : r.payload;
      if (::pwrite(fd, stored.data(), stored.size(), offset) != static_cast<ssize_t>(stored.size()))
        std::abort();
      offset += static_cast<off_t>(stored.size());
    }
    ::close(fd);
    add_bytes(state, s.payload_bytes);
  }
}

// The argument is the number of compressing threads (set_jobs).
void BM_Pack_MvaStreamWriter(benchmark::State& state) {
  auto& s = data_set(main_entries());
  for (auto _ : state) {
    auto w = dat::MvaStreamWriter::create(s.dir / "stream.mva");
    w->set_jobs(static_cast<unsigned>(state.range(0)));
    for (const auto& r : s.records) {
      if (!w->add(kNamespaces[r.ns], r.id, 0, r.payload)) std::abort();
    }
    if (!std::move(*w).finish()) std::abort();
    add_bytes(state, s.payload_bytes);
  }
}

void BM_Pack_MvaWriter(benchmark::State& state) {
  auto& s = data_set(main_entries());
  for (auto _ : state) {
    state.PauseTiming();
    dat::MvaWriter w;
    w.set_jobs(static_cast<unsigned>(state.range(0)));
    for (const auto& r : s.records) {
      if (!w.add(kNamespaces[r.ns], r.id, 0, r.payload)) std::abort();
    }
    state.ResumeTiming();
    if (!std::move(w).write(s.dir / "mem.mva")) std::abort();
    add_bytes(state, s.payload_bytes);
  }
}

sqlite3* open_sqlite(const fs::path& path, bool create) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  for (const char* pragma :
       {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-262144",
        "PRAGMA mmap_size=4294967296", "PRAGMA temp_store=MEMORY"}) {
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  }
  if (create) {
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS entries (ns INTEGER NOT NULL, id INTEGER NOT NULL, "
                 "size INTEGER NOT NULL,"
                 " frame BLOB NOT NULL, PRIMARY KEY (ns, id)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
  }
  return db;
}

void load_sqlite(const DataSet& s, const fs::path& path) {
  fs::remove(path);
  sqlite3* db = open_sqlite(path, true);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const auto& r : s.records) {
    const Bytes frame = compress(cctx, r.payload);  // loading includes compression, as packing does
    sqlite3_bind_int(ins, 1, r.ns);
    sqlite3_bind_int64(ins, 2, r.id);
    sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(r.payload.size()));
    sqlite3_bind_blob(ins, 4, frame.data(), static_cast<int>(frame.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  ZSTD_freeCCtx(cctx);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(ins);
  sqlite3_close(db);
}

// One record added in place to the main set's archive, against packing the
// whole set (BM_Pack_MvaStreamWriter): the update writes the payload, a new
// metadata region and index, and the header, with two syncs.
void BM_Update_AddOneRecord(benchmark::State& state) {
  auto& s = data_set(main_entries());
  const fs::path copy = s.dir / "update.mva";
  fs::copy_file(s.archive, copy, fs::copy_options::overwrite_existing);
  const Bytes payload(2048, 'u');
  std::uint64_t written = 0;
  std::uint32_t id = 0;
  for (auto _ : state) {
    auto u = dat::MvaUpdater::open(copy);
    if (!u || !u->add("marrowvale/update", ++id, 0, payload)) std::abort();
    auto stats = std::move(*u).commit();
    if (!stats) std::abort();
    written = stats->bytes_written;
  }
  state.counters["bytes_written"] = static_cast<double>(written);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(copy));
  fs::remove(copy);
}

void BM_Pack_SQLite(benchmark::State& state) {
  auto& s = data_set(main_entries());
  for (auto _ : state) {
    load_sqlite(s, s.dir / "bench.sqlite");
    add_bytes(state, s.payload_bytes);
  }
}

fs::path tree_path(const DataSet& s, const Record& r) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", r.id);
  return s.dir / "tree" / std::to_string(r.ns) / std::string(name, 2) / name;
}

void write_tree(const DataSet& s) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (const auto& r : s.records) {
    const fs::path p = tree_path(s, r);
    fs::create_directories(p.parent_path());
    const Bytes frame = compress(cctx, r.payload);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()),
               static_cast<std::streamsize>(frame.size()));
  }
  ZSTD_freeCCtx(cctx);
}

void BM_Pack_DirectoryTree(benchmark::State& state) {
  auto& s = data_set(main_entries());
  for (auto _ : state) {
    write_tree(s);
    add_bytes(state, s.payload_bytes);
  }
}

// ---------------- point reads ----------------

struct Readers {
  std::shared_ptr<dat::MvaReader> file, mapped;
};

Readers& readers(DataSet& s) {
  static std::map<const DataSet*, Readers> cache;
  auto& r = cache[&s];
  if (!r.file) {
    r.file = std::make_shared<dat::MvaReader>(*dat::MvaReader::open(s.archive));
    r.mapped = std::make_shared<dat::MvaReader>(*dat::MvaReader::open_mapped(s.archive));
  }
  return r;
}

template <bool Mapped, bool MetadataOnly>
void BM_Read_Mva(benchmark::State& state) {
  // With threads, the first to come builds the set and opens the readers;
  // run first in a random order, two threads building at once crashed.
  static std::mutex setup;
  std::unique_lock lock(setup);
  auto& s = data_set(state.range(0) ? static_cast<std::size_t>(state.range(0)) : main_entries());
  auto& reader = Mapped ? *readers(s).mapped : *readers(s).file;
  lock.unlock();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const auto& r = s.records[s.probe_order[i++ % s.probe_order.size()]];
    if constexpr (MetadataOnly) {
      benchmark::DoNotOptimize(reader.get_metadata_by_key({kNamespaces[r.ns], r.id}));
    } else {
      auto bytes = reader.get_file_in_namespace(kNamespaces[r.ns], r.id);
      if (!bytes || bytes->size() != r.payload.size()) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct SqliteReader {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* meta = nullptr;
};

// The database the read benchmarks query, written once.
fs::path sqlite_file(const DataSet& s) {
  const fs::path path = s.dir / "read.sqlite";
  if (!fs::exists(path)) load_sqlite(s, path);
  return path;
}

SqliteReader& sqlite_reader(DataSet& s) {
  static std::map<const DataSet*, SqliteReader> cache;
  auto& r = cache[&s];
  if (r.db == nullptr) {
    r.db = open_sqlite(sqlite_file(s), false);
    sqlite3_prepare_v2(r.db, "SELECT size, frame FROM entries WHERE ns = ? AND id = ?", -1, &r.get,
                       nullptr);
    sqlite3_prepare_v2(r.db, "SELECT size FROM entries WHERE ns = ? AND id = ?", -1, &r.meta,
                       nullptr);
  }
  return r;
}

template <bool MetadataOnly>
void BM_Read_SQLite(benchmark::State& state) {
  auto& s = data_set(main_entries());
  auto& db = sqlite_reader(s);
  thread_local ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = s.records[s.probe_order[i++ % s.probe_order.size()]];
    sqlite3_stmt* st = MetadataOnly ? db.meta : db.get;
    sqlite3_bind_int(st, 1, r.ns);
    sqlite3_bind_int64(st, 2, r.id);
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    if constexpr (!MetadataOnly) {
      const auto size = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
      const void* frame = sqlite3_column_blob(st, 1);
      const auto frame_size = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
      Bytes out(size);
      if (ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame, frame_size) != size)
        std::abort();
      benchmark::DoNotOptimize(out.data());
    } else {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    }
    sqlite3_reset(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void ensure_tree(const DataSet& s) {
  static bool written = false;
  if (!written) {
    write_tree(s);
    written = true;
  }
}

// What a program keeping one file per record does for a point read.
void read_tree_record(const DataSet& s, const Record& r) {
  thread_local ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const int fd = ::open(tree_path(s, r).c_str(), O_RDONLY);
  Bytes frame(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (::pread(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
    std::abort();
  ::close(fd);
  Bytes out(r.payload.size());
  if (ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size()) != out.size())
    std::abort();
}

template <bool MetadataOnly>
void BM_Read_DirectoryTree(benchmark::State& state) {
  auto& s = data_set(main_entries());
  ensure_tree(s);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = s.records[s.probe_order[i++ % s.probe_order.size()]];
    if constexpr (MetadataOnly) {
      benchmark::DoNotOptimize(fs::file_size(tree_path(s, r)));
    } else {
      read_tree_record(s, r);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Read_DecompressionAlone(benchmark::State& state) {
  auto& s = data_set(main_entries());
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = s.records[s.probe_order[i++ % s.probe_order.size()]];
    Bytes out(r.payload.size());
    if (ZSTD_decompressDCtx(dctx, out.data(), out.size(), r.frame.data(), r.frame.size()) !=
        out.size())
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetItemsProcessed(state.iterations());
}

// One pread of `state.range(0)` bytes at random places of the main archive.
void BM_Read_Pread(benchmark::State& state) {
  auto& s = data_set(main_entries());
  const int fd = ::open(s.archive.c_str(), O_RDONLY);
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  const auto len = static_cast<std::size_t>(state.range(0));
  Bytes buf(len);
  std::uint64_t at = 12345;
  for (auto _ : state) {
    at = (at * 6364136223846793005ull + 1442695040888963407ull);
    if (::pread(fd, buf.data(), len, static_cast<off_t>(at % (size - len))) !=
        static_cast<ssize_t>(len))
      std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  // The reads of a lookup once the kept levels are filled: a 60-byte probe
  // per level past them while more than a window remains, then the window.
  unsigned levels = 0;
  for (auto left = static_cast<std::uint32_t>(s.records.size() / 3); left > dat::MVA_LOOKUP_WINDOW;
       left /= 2)
    ++levels;
  state.counters["probes_per_lookup"] =
      levels > dat::MVA_LOOKUP_KEPT_LEVELS ? levels - dat::MVA_LOOKUP_KEPT_LEVELS : 0;
  state.counters["window_bytes"] = double{dat::MVA_LOOKUP_WINDOW} * dat::MVA_ENTRY_SIZE;
}

// ---------------- cold reads ----------------

// Empties the page cache (and the dentry and inode caches) so the next read
// goes to the device; needs root.
bool drop_caches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return ok;
}

// Bytes this process has caused to be fetched from the storage layer.
std::uint64_t storage_read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "read_bytes:") return value;
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The first read after the caches are dropped, as a program that has just
// started would make it: open the store, then read one random record. Each
// iteration drops the caches first, outside the timing; the counters split
// the median time between opening and reading, and count what the device
// delivered (readahead included). make bench runs these in a process of their
// own: pages a store of another benchmark keeps mapped survive the drop, and
// a drop would slow the warm benchmarks that come after it.
template <class OpenFn, class ReadFn>
void cold_reads(benchmark::State& state, OpenFn open_store, ReadFn read_one) {
  auto& s = data_set(main_entries());
  if (!drop_caches()) {
    state.SkipWithError("needs root to drop the page cache");
    return;
  }
  std::vector<double> open_us, read_us, device_kib;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!drop_caches()) std::abort();
    const std::uint64_t io_before = storage_read_bytes();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto store = open_store(s);
    const auto t1 = std::chrono::steady_clock::now();
    read_one(s, store, s.records[s.probe_order[(i++ * 7919) % s.probe_order.size()]]);
    const auto t2 = std::chrono::steady_clock::now();
    state.PauseTiming();
    open_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    read_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    device_kib.push_back(static_cast<double>(storage_read_bytes() - io_before) / 1024);
    state.ResumeTiming();
  }
  state.counters["open_us"] = median(open_us);
  state.counters["read_us"] = median(read_us);
  state.counters["device_kib"] = median(device_kib);
}

template <bool Mapped>
void BM_Cold_Mva(benchmark::State& state) {
  cold_reads(
      state,
      [](DataSet& s) {
        return Mapped ? dat::MvaReader::open_mapped(s.archive) : dat::MvaReader::open(s.archive);
      },
      [](DataSet&, auto& reader, const Record& r) {
        auto bytes = reader->get_file_in_namespace(kNamespaces[r.ns], r.id);
        if (!bytes || bytes->size() != r.payload.size()) std::abort();
      });
}

void BM_Cold_SQLite(benchmark::State& state) {
  // Written once before the drops; no connection stays open, since pages a
  // live mapping holds would survive the drop and make the reads warm.
  sqlite_file(data_set(main_entries()));
  cold_reads(
      state,
      [](DataSet& s) {
        return std::shared_ptr<sqlite3>(open_sqlite(s.dir / "read.sqlite", false), sqlite3_close);
      },
      [](DataSet&, auto& db, const Record& r) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.get(), "SELECT size, frame FROM entries WHERE ns = ? AND id = ?", -1,
                           &st, nullptr);
        sqlite3_bind_int(st, 1, r.ns);
        sqlite3_bind_int64(st, 2, r.id);
        if (sqlite3_step(st) != SQLITE_ROW) std::abort();
        Bytes out(static_cast<std::size_t>(sqlite3_column_int64(st, 0)));
        const std::size_t n =
            ZSTD_decompress(out.data(), out.size(), sqlite3_column_blob(st, 1),
                            static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        if (n != r.payload.size()) std::abort();
        sqlite3_finalize(st);
      });
}

void BM_Cold_DirectoryTree(benchmark::State& state) {
  ensure_tree(data_set(main_entries()));
  cold_reads(
      state, [](DataSet&) { return 0; },
      [](DataSet& s, int, const Record& r) { read_tree_record(s, r); });
}

// ---------------- layered misses ----------------

void BM_Layered_Miss(benchmark::State& state) {
  const auto layers = static_cast<std::size_t>(state.range(0));
  auto& s = data_set(10000);
  std::vector<std::shared_ptr<const dat::ResourceSource>> sources;
  for (std::size_t i = 0; i < layers; ++i) sources.push_back(readers(s).mapped);
  const dat::LayeredResourceResolver resolver(sources);
  std::uint32_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        resolver.get_metadata_by_key({"eor/portal", id += 2}));  // odd ids: mostly absent
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------- open ----------------

void BM_Open(benchmark::State& state) {
  auto& s = data_set(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = dat::MvaReader::open(s.archive);
    benchmark::DoNotOptimize(r);
  }
  // Heap bytes allocated while opening, and the part an open reader keeps.
  const long long before_total = g_allocated_total.load();
  const long long before_live = g_allocated_live.load();
  g_count_heap = true;
  auto r = dat::MvaReader::open(s.archive);
  g_count_heap = false;
  state.counters["heap_bytes_to_open"] =
      static_cast<double>(g_allocated_total.load() - before_total);
  state.counters["heap_bytes_held"] = static_cast<double>(g_allocated_live.load() - before_live);
  state.counters["entries"] = static_cast<double>(r->header().entry_count);
}

// ---------------- repository ----------------

fs::path sample_dir() {
  static fs::path dir = [] {
    fs::path d = g_root / "sample";
    fs::create_directories(d);
    if (!marrowvale::forge::write_sample_archive(d / "assets.mva", 1, 1)) std::abort();
    return d;
  }();
  return dir;
}

template <class T>
void BM_Repository(benchmark::State& state) {
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(sample_dir());
  for (auto _ : state) {
    auto r = repo->read_asset<T>("record");
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------- the C interface against the C++ one ----------------

// The records of the main set of about 2 KiB (1.75 to 2.25 KiB), in a fixed random order: the
// C and C++ point reads read the same keys of the same archive.
const std::vector<std::size_t>& two_kib_keys(const DataSet& s) {
  static std::map<const DataSet*, std::vector<std::size_t>> cache;
  auto& keys = cache[&s];
  if (keys.empty()) {
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      const auto size = s.records[i].payload.size();
      if (size >= 1792 && size <= 2304) keys.push_back(i);
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(11));
  }
  return keys;
}

// The archive opened through the C interface as the C++ readers above open it.
mv_archive* c_archive(const DataSet& s, bool mapped) {
  static std::map<std::pair<const DataSet*, bool>, mv_archive*> cache;  // kept to the end
  mv_archive*& archive = cache[{&s, mapped}];
  if (archive == nullptr) {
    mv_options* options = nullptr;
    const std::string path = s.archive.string();
    if (mv_options_create(&options, nullptr) != MV_OK ||
        mv_options_set_u64(options, MV_OPT_MEMORY_MAPPED, mapped ? 1 : 0, nullptr) != MV_OK ||
        mv_archive_open(path.data(), path.size(), options, &archive, nullptr) != MV_OK)
      std::abort();
    mv_options_free(options);
  }
  return archive;
}

enum class Api { Cpp, C, CAlloc };

// One point read of a 2 KiB payload: the C++ reader, mv_archive_read into the caller's buffer,
// or mv_archive_read_alloc and mv_free.
template <Api A, bool Mapped>
void BM_Read2K(benchmark::State& state) {
  auto& s = data_set(main_entries());
  const auto& keys = two_kib_keys(s);
  auto& reader = Mapped ? *readers(s).mapped : *readers(s).file;
  mv_archive* archive = c_archive(s, Mapped);
  std::vector<std::uint8_t> buffer(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    const Record& r = s.records[keys[i++ % keys.size()]];
    const std::string_view ns = kNamespaces[r.ns];
    std::size_t len = 0;
    if constexpr (A == Api::Cpp) {
      auto bytes = reader.get_file_in_namespace(ns, r.id);
      if (!bytes) std::abort();
      len = bytes->size();
    } else if constexpr (A == Api::C) {
      if (mv_archive_read(archive, ns.data(), ns.size(), r.id, buffer.data(), buffer.size(), &len,
                          nullptr) != MV_OK)
        std::abort();
      benchmark::DoNotOptimize(buffer.data());
    } else {
      void* out = nullptr;
      if (mv_archive_read_alloc(archive, ns.data(), ns.size(), r.id, &out, &len, nullptr) != MV_OK)
        std::abort();
      mv_free(out);
    }
    if (len != r.payload.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["keys"] = static_cast<double>(keys.size());
}

// ---------------- signed archives ----------------

const dat::SigningKey& bench_key() {
  static const dat::SigningKey key = *dat::SigningKey::generate();
  return key;
}

// A copy of `archive` signed in place (as mva sign does), opened requiring the signature.
std::shared_ptr<dat::MvaReader> signed_copy(const fs::path& archive, bool mapped) {
  static std::map<std::pair<fs::path, bool>, std::shared_ptr<dat::MvaReader>> cache;
  auto& r = cache[{archive, mapped}];
  if (r) return r;
  fs::path copy = archive;
  copy += ".signed";
  if (!fs::exists(copy)) {
    fs::copy_file(archive, copy);
    dat::UpdateOptions options;
    options.sign = &bench_key();
    auto u = dat::MvaUpdater::open(copy, options);
    if (!u || !std::move(*u).commit()) std::abort();
  }
  dat::ReadOptions limits;
  limits.trust.keys = {bench_key().public_key()};
  limits.trust.require = true;
  auto opened =
      mapped ? dat::MvaReader::open_mapped(copy, limits) : dat::MvaReader::open(copy, limits);
  if (!opened) std::abort();
  r = std::make_shared<dat::MvaReader>(std::move(*opened));
  return r;
}

// A warm point read of a 2 KiB payload of the main set (the keys of BM_Read2K)
// from the signed copy, every window and payload checked: beside
// BM_Read2K_Cpp*, the cost of the check.
template <bool Mapped>
void BM_Read2K_Signed(benchmark::State& state) {
  auto& s = data_set(main_entries());
  const auto& keys = two_kib_keys(s);
  const auto reader = signed_copy(s.archive, Mapped);
  std::size_t i = 0;
  for (auto _ : state) {
    const Record& r = s.records[keys[i++ % keys.size()]];
    auto bytes = reader->get_file_in_namespace(kNamespaces[r.ns], r.id);
    if (!bytes || bytes->size() != r.payload.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// Eight 1 MiB payloads (text that compresses about as the main set's does),
// read warm from a plain archive or from the same archive signed.
const fs::path& one_mib_archive() {
  static const fs::path path = [] {
    const fs::path p = g_root / "one-mib.mva";
    dat::MvaWriter w;
    marrowvale::forge::Rng words(9);
    for (std::uint32_t id = 1; id <= 8; ++id) {
      Bytes payload;
      while (payload.size() < (std::size_t{1} << 20)) {
        const std::string word = words.word(1, 3) + ' ';
        payload.insert(payload.end(), word.begin(), word.end());
      }
      payload.resize(std::size_t{1} << 20);
      if (!w.add("eor/cell", id, 0, std::move(payload))) std::abort();
    }
    if (!std::move(w).write(p)) std::abort();
    return p;
  }();
  return path;
}

template <bool Signed>
void BM_Read1M(benchmark::State& state) {
  const auto reader =
      Signed ? signed_copy(one_mib_archive(), false)
             : std::make_shared<dat::MvaReader>(*dat::MvaReader::open(one_mib_archive()));
  std::uint32_t id = 0;
  for (auto _ : state) {
    auto bytes = reader->get_file_in_namespace("eor/cell", id++ % 8 + 1);
    if (!bytes || bytes->size() != (std::size_t{1} << 20)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{1} << 20));
}

// SHA-256 through libcrypto on buffers of state.range(0) bytes.
void BM_Sha256(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(dat::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Every key of a one-layer repository through mv_repo_view_open and mv_iter_next. The heap the
// walk holds at its peak is counted in a pass of its own: it must not grow with the entries.
void BM_CView_Walk(benchmark::State& state) {
  auto& s = data_set(state.range(0) ? static_cast<std::size_t>(state.range(0)) : main_entries());
  const std::string path = s.archive.string();
  const char* source = path.c_str();
  const std::size_t source_len = path.size();
  mv_repo* repo = nullptr;
  if (mv_repo_open_sources(1, &source, &source_len, nullptr, &repo, nullptr) != MV_OK) std::abort();
  const auto walk = [repo] {
    mv_iter* iter = nullptr;
    if (mv_repo_view_open(repo, nullptr, 0, 0, &iter, nullptr) != MV_OK) std::abort();
    std::size_t n = 0;
    for (int done = 0;; ++n) {
      if (mv_iter_next(iter, &done, nullptr) != MV_OK) std::abort();
      if (done) break;
    }
    mv_iter_free(iter);
    return n;
  };
  for (auto _ : state) {
    if (walk() != s.records.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.records.size()));
  const long long before_allocations = g_allocations.load();
  const long long before_live = g_allocated_live.load();
  g_allocated_peak = before_live;
  g_count_heap = true;
  walk();
  g_count_heap = false;
  state.counters["view_peak_heap_bytes"] =
      static_cast<double>(g_allocated_peak.load() - before_live);
  state.counters["view_allocations"] =
      static_cast<double>(g_allocations.load() - before_allocations);
  state.counters["entries"] = static_cast<double>(s.records.size());
  mv_repo_free(repo);
}

// ---------------- decoding against decompression ----------------

// One table of the forged sample as the archive stores it (its zstd frame)
// and as it decompresses.
struct TablePayload {
  Bytes frame;
  Bytes payload;
};

template <class T>
const TablePayload& table_payload() {
  static const TablePayload p = [] {
    auto reader = dat::MvaReader::open(sample_dir() / "assets.mva");
    if (!reader) std::abort();
    auto entry = reader->find_entry_in_namespace("eor/portal", T::FILE_ID);
    if (!entry || !entry->compressed()) std::abort();
    auto frame = reader->read_stored(*entry);
    auto payload = reader->read_entry_data(*entry);
    if (!frame || !payload) std::abort();
    return TablePayload{std::move(*frame), std::move(*payload)};
  }();
  return p;
}

// The decompression a read pays before decoding: one reused context, into a
// buffer of the payload's size. Bytes are those of the decompressed payload.
template <class T>
void BM_Decompress(benchmark::State& state) {
  const TablePayload& p = table_payload<T>();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Bytes out(p.payload.size());
  for (auto _ : state) {
    if (ZSTD_decompressDCtx(dctx, out.data(), out.size(), p.frame.data(), p.frame.size()) !=
        out.size())
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.payload.size()));
}

// Decoding alone from the decompressed bytes, freeing the record as a read's
// caller eventually does; the same bytes as BM_Decompress.
template <class T>
void BM_Decode(benchmark::State& state) {
  const TablePayload& p = table_payload<T>();
  for (auto _ : state) {
    dat::ByteCursor cursor(p.payload);
    auto r = T::read(cursor);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.payload.size()));
  // What one decode asks of the allocator: the cost the timing mostly pays.
  const long long before_count = g_allocations.load();
  const long long before_total = g_allocated_total.load();
  g_count_heap = true;
  {
    dat::ByteCursor cursor(p.payload);
    benchmark::DoNotOptimize(T::read(cursor));
  }
  g_count_heap = false;
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before_count);
  state.counters["heap_bytes"] = static_cast<double>(g_allocated_total.load() - before_total);
}

void BM_Repository_SoulEmoteCatalog(benchmark::State& state) {
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(sample_dir());
  for (auto _ : state) {
    auto r = repo->read_soul_emote_catalog();
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time, so the rows with compressing threads compare with one
// thread of zstd; the CPU column is the whole process's, threads included.
void pack_timing(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime()->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Pack_CompressionAlone)->Apply(pack_timing);
BENCHMARK(BM_Pack_CompressionAloneThreads)->Arg(2)->Apply(pack_timing);
BENCHMARK(BM_Pack_WriteAlone)->Apply(pack_timing);
BENCHMARK(BM_Pack_MvaStreamWriter)->Arg(1)->Arg(2)->Apply(pack_timing);
BENCHMARK(BM_Pack_MvaWriter)->Arg(1)->Arg(2)->Apply(pack_timing);
BENCHMARK(BM_Update_AddOneRecord)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Pack_SQLite)->Apply(pack_timing);
BENCHMARK(BM_Pack_DirectoryTree)->Apply(pack_timing)->Iterations(1);
BENCHMARK(BM_Read_Mva<false, false>)->Name("BM_Read_MvaFile")->Arg(0);
BENCHMARK(BM_Read_Mva<true, false>)->Name("BM_Read_MvaMapped")->Arg(0);
BENCHMARK(BM_Read_Mva<true, false>)
    ->Name("BM_Read_MvaMapped_2threads")
    ->Arg(0)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_Read_Mva<false, false>)
    ->Name("BM_Read_MvaFile_2threads")
    ->Arg(0)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_Read_SQLite<false>);
BENCHMARK(BM_Read_DirectoryTree<false>);
BENCHMARK(BM_Read_DecompressionAlone);
BENCHMARK(BM_Read_Mva<false, true>)->Name("BM_Meta_MvaFile")->Arg(0);
BENCHMARK(BM_Read_Mva<true, true>)->Name("BM_Meta_MvaMapped")->Arg(0);
BENCHMARK(BM_Read_SQLite<true>)->Name("BM_Meta_SQLite");
BENCHMARK(BM_Read_DirectoryTree<true>)->Name("BM_Meta_DirectoryTree");
BENCHMARK(BM_Read_Pread)
    ->Name("BM_Read_Pread")
    ->Arg(60)
    ->Arg(std::int64_t{dat::MVA_LOOKUP_WINDOW} * dat::MVA_ENTRY_SIZE);
BENCHMARK(BM_Read_Mva<true, false>)->Name("BM_Read_MvaMapped_10k")->Arg(10000);
BENCHMARK(BM_Read_Mva<false, false>)->Name("BM_Read_MvaFile_10k")->Arg(10000);
// Each iteration drops the caches, so a few reads, no repetitions.
BENCHMARK(BM_Cold_Mva<false>)->Name("BM_Cold_MvaFile")->Iterations(15)->Repetitions(1);
BENCHMARK(BM_Cold_Mva<true>)->Name("BM_Cold_MvaMapped")->Iterations(15)->Repetitions(1);
BENCHMARK(BM_Cold_SQLite)->Iterations(15)->Repetitions(1);
BENCHMARK(BM_Cold_DirectoryTree)->Iterations(15)->Repetitions(1);
BENCHMARK(BM_Layered_Miss)->Arg(1)->Arg(8);
BENCHMARK(BM_Read2K<Api::Cpp, false>)->Name("BM_Read2K_CppFile");
BENCHMARK(BM_Read2K<Api::C, false>)->Name("BM_Read2K_CFile");
BENCHMARK(BM_Read2K<Api::CAlloc, false>)->Name("BM_Read2K_CAllocFile");
BENCHMARK(BM_Read2K<Api::Cpp, true>)->Name("BM_Read2K_CppMapped");
BENCHMARK(BM_Read2K<Api::C, true>)->Name("BM_Read2K_CMapped");
BENCHMARK(BM_Read2K<Api::CAlloc, true>)->Name("BM_Read2K_CAllocMapped");
BENCHMARK(BM_Read2K_Signed<false>)->Name("BM_Read2K_SignedFile");
BENCHMARK(BM_Read2K_Signed<true>)->Name("BM_Read2K_SignedMapped");
BENCHMARK(BM_Read1M<false>)->Name("BM_Read1M_PlainFile");
BENCHMARK(BM_Read1M<true>)->Name("BM_Read1M_SignedFile");
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_CView_Walk)->Arg(10000)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Repository<marrowvale::dat::SpellTable>)->Name("BM_Repository_SpellTable");
BENCHMARK(BM_Repository<marrowvale::dat::CharGen>)->Name("BM_Repository_CharGen");
BENCHMARK(BM_Repository<marrowvale::dat::ChatPoseTable>)->Name("BM_Repository_ChatPoseTable");
BENCHMARK(BM_Repository_SoulEmoteCatalog);
BENCHMARK(BM_Decompress<marrowvale::dat::SpellTable>)->Name("BM_Decompress_SpellTable");
BENCHMARK(BM_Decode<marrowvale::dat::SpellTable>)->Name("BM_Decode_SpellTable");
BENCHMARK(BM_Decompress<marrowvale::dat::CharGen>)->Name("BM_Decompress_CharGen");
BENCHMARK(BM_Decode<marrowvale::dat::CharGen>)->Name("BM_Decode_CharGen");
BENCHMARK(BM_Decompress<marrowvale::dat::ChatPoseTable>)->Name("BM_Decompress_ChatPoseTable");
BENCHMARK(BM_Decode<marrowvale::dat::ChatPoseTable>)->Name("BM_Decode_ChatPoseTable");

int main(int argc, char** argv) {
  // MARROWVALE_BENCH_DIR keeps the data sets for another program to read (the Python figures).
  const char* keep = std::getenv("MARROWVALE_BENCH_DIR");
  g_root = keep != nullptr && *keep != '\0'
               ? fs::path(keep)
               : fs::temp_directory_path() / ("marrowvale-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_root);
  benchmark::Initialize(&argc, argv);
  data_set(main_entries());
  data_set(10000);
  // The large set is built when its first benchmark runs, last, so that writing
  // it back to disk does not disturb the pack figures.
  if (const std::size_t large = large_entries(); large > 0) {
    benchmark::RegisterBenchmark("BM_Read_MvaMapped_large", BM_Read_Mva<true, false>)
        ->Arg(static_cast<int64_t>(large));
    benchmark::RegisterBenchmark("BM_Read_MvaFile_large", BM_Read_Mva<false, false>)
        ->Arg(static_cast<int64_t>(large));
    benchmark::RegisterBenchmark("BM_Open", BM_Open)
        ->Arg(static_cast<int64_t>(large))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (keep == nullptr || *keep == '\0') fs::remove_all(g_root, ec);
  return 0;
}
