// The explorer's server time for a 200-row page anywhere in a large merged
// view, and its memory: `mva serve` over four layers of N entries in all
// (100,000 and 1,000,000 by default, MARROWVALE_BENCH_SERVE_ENTRIES="N,..."),
// paged from five points of the view unfiltered, by namespace, by id range
// and by a type that 1% of the entries have. Prints a Markdown section:
// median and slowest request time over loopback (an upper bound of the
// server's time), rows returned, and the server's resident memory.
//
// usage: marrowvale_serve_bench WORKDIR

#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "marrowvale/dat/archive_writer.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using Clock = std::chrono::steady_clock;

namespace {

// Each key goes to layer i % 4 in write_layers, so the merged view is spread evenly over the four
// files, with layer 3 also carrying the repeated keys.
constexpr int kLayers = 4;
// Fifteen samples per page: once sorted in time_page, index 7 is the median and the last is the
// slowest.
constexpr int kRepetitions = 15;
constexpr std::uint32_t kFirstId = 0x01000000;
// Given to every key whose index is a multiple of 100, which is 1% of the entries.
constexpr std::uint32_t kRareType = 0x22;
const char* const kNamespaces[] = {"eor/cell", "eor/portal"};

// Key i of n: the first half in eor/cell, the second in eor/portal, ids
// ascending by 4 from kFirstId; layer i % 4 holds it, and layer 3 also holds
// every 10th key of the others (hidden under them).
std::uint32_t id_of(std::size_t i, std::size_t n) {
  // The two halves reuse the same ids, told apart only by namespace. With n = 100,000, key 50,001
  // gets index 1 and id 0x01000004 in eor/portal. n must be at least 2, or n / 2 is zero and the
  // modulo divides by zero.
  return kFirstId + static_cast<std::uint32_t>(i % (n / 2)) * 4;
}
const char* namespace_of(std::size_t i, std::size_t n) {
  return kNamespaces[i < n / 2 ? 0 : 1];
}

// Writes layer0.mva to layer3.mva in dir. Key 10, for example, is held by layer 2 (10 % 4) and
// again by layer 3, since 10 % 10 == 0.
void write_layers(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  for (int layer = 0; layer < kLayers; ++layer) {
    dat::MvaWriter w;
    w.set_compress(false);
    for (std::size_t i = 0; i < n; ++i) {
      const bool held = static_cast<int>(i % kLayers) == layer || (layer == 3 && i % 10 == 0);
      if (!held) continue;
      const std::uint32_t type = i % 100 == 0 ? kRareType : 0x01;
      // Sixteen bytes, each the low byte of i.
      dat::Bytes payload(16, static_cast<std::uint8_t>(i));
      // (namespace, id) differs for each i, so no layer is given the same key twice.
      if (!w.add(namespace_of(i, n), id_of(i, n), type, std::move(payload))) std::abort();
    }
    if (!std::move(w).write(dir / fmt::format("layer{}.mva", layer))) std::abort();
  }
}

struct Serving {
  pid_t pid = -1;
  int port = 0;
};

// Forks the server with its stdout wired into a pipe and --port 0. The parent waits for the first
// full line, giving up after 60 seconds without output or at end of file. It takes the number
// after the last colon as the port, so a line ending ":43817\n" gives 43817.
Serving start(const fs::path& dir) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  Serving s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(out[1], 1);
    ::execl(MVA_BIN, MVA_BIN, "serve", dir.c_str(), "--port", "0", "--rate", "1000000", nullptr);
    // Reached only when execl fails.
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string line;
  char buf[256];
  pollfd p{out[0], POLLIN, 0};
  // Reads stop once a newline has arrived, or when poll does not report data, or when read returns
  // end of file or an error.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (colon == std::string::npos) std::abort();
  s.port = std::atoi(line.c_str() + colon + 1);
  return s;
}

// Returns the kilobyte figure after a field such as "VmRSS:". The +1 skips the separator and atol
// stops at the " kB" unit. The result is -1 when the field is absent or the file cannot be read.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

struct Timing {
  double median_ms, max_ms;
  std::size_t rows;
};

// Sends the same GET kRepetitions times over the client's connection and aborts on any missing or
// non-200 answer. Rows come from the last response only.
Timing time_page(httplib::Client& c, const std::string& target) {
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int r = 0; r < kRepetitions; ++r) {
    const auto t0 = Clock::now();
    auto res = c.Get(target.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!res || res->status != 200) {
      fmt::print(stderr, "{}: {}\n", target, res ? res->body : "no answer");
      std::abort();
    }
    // Rows are objects with a "file_id"; counting them needs no JSON parser.
    rows = 0;
    // Each search restarts one byte past the previous match, so every occurrence is counted once.
    for (auto at = res->body.find("\"file_id\""); at != std::string::npos;
         at = res->body.find("\"file_id\"", at + 1))
      ++rows;
  }
  std::ranges::sort(ms);
  return {ms[ms.size() / 2], ms.back(), rows};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: marrowvale_serve_bench WORKDIR\n");
    return 2;
  }
  const fs::path work = argv[1];
  std::vector<std::size_t> sizes{100'000, 1'000'000};
  if (const char* env = std::getenv("MARROWVALE_BENCH_SERVE_ENTRIES")) {
    sizes.clear();
    // Splits a comma list, so "50000,200000" gives two sizes; a trailing comma adds nothing.
    for (std::string_view s = env; !s.empty();) {
      const auto comma = s.find(',');
      sizes.push_back(std::strtoull(std::string(s.substr(0, comma)).c_str(), nullptr, 10));
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
  }
  fmt::print("## The explorer (`mva serve`)\n\n");
  fmt::print(
      "200-row pages of `/api/entries` from five points of a merged view of {} layers, each "
      "request {} times over loopback with keep-alive: median and slowest, in ms.\n\n",
      kLayers, kRepetitions);
  for (std::size_t entries : sizes) {
    const fs::path dir = work / fmt::format("serve-{}", entries);
    fs::remove_all(dir);
    write_layers(dir, entries);
    const Serving s = start(dir);
    // Read as soon as the port line has arrived, before any request.
    const long rss_start = status_kib(s.pid, "VmRSS:");
    httplib::Client c("127.0.0.1", s.port);
    // Keep-alive lets all fifteen repetitions of a page share one connection.
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120);
    const auto t0 = Clock::now();
    // The first /api/layers is timed on its own; its duration is printed after the table.
    if (auto layers = c.Get("/api/layers"); !layers || layers->status != 200) std::abort();
    const double layers_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    fmt::print(
        "### {} entries\n\n| page | at 0% | at 25% | at 50% | at 75% | at 99% "
        "|\n|---|---|---|---|---|---|\n",
        entries);
    struct Workload {
      std::string name;
      // Captureless lambdas convert to this plain function pointer.
      std::string (*target)(std::size_t at, std::size_t n);
    };
    const Workload workloads[] = {
        {"unfiltered",
         [](std::size_t at, std::size_t n) {
           // At 0 the page starts at the beginning. Otherwise it starts after the key at that
           // index, e.g. "eor/cell:0100000A" style keys with eight hex digits.
           return at == 0 ? std::string("/api/entries?limit=200")
                          : fmt::format("/api/entries?limit=200&after={}:{:08X}",
                                        namespace_of(at, n), id_of(at, n));
         }},
        {"namespace eor/portal",
         [](std::size_t at, std::size_t n) {
           // Maps the position into the eor/portal half. For n = 100,000 at 50%: i = 75,000, index
           // 25,000, id 0x010186A0. Subtracting 1 puts the cursor just before that id.
           const std::size_t i = n / 2 + at / 2;
           return fmt::format("/api/entries?limit=200&namespace=eor/portal&after=eor/portal:{:08X}",
                              id_of(i, n) - 1);
         }},
        {"id range in eor/cell",
         [](std::size_t at, std::size_t n) {
           const std::size_t i = at / 2;
           // The range spans 4,000 id values at a spacing of 4, so 1,001 ids, more than one
           // 200-row page.
           return fmt::format("/api/entries?limit=200&namespace=eor/cell&first={:08X}&last={:08X}",
                              id_of(i, n), id_of(i, n) + 4 * 1000);
         }},
        {"type 0x22 (1% of entries)",
         [](std::size_t at, std::size_t n) {
           // The type is written in hex with no padding, so "type=22".
           return at == 0 ? fmt::format("/api/entries?limit=200&type={:X}", kRareType)
                          : fmt::format("/api/entries?limit=200&type={:X}&after={}:{:08X}",
                                        kRareType, namespace_of(at, n), id_of(at, n));
         }},
    };
    for (const auto& w : workloads) {
      std::string row = fmt::format("| {} |", w.name);
      for (double p : {0.0, 0.25, 0.5, 0.75, 0.99}) {
        const auto t = time_page(
            c, w.target(static_cast<std::size_t>(p * static_cast<double>(entries)), entries));
        row += fmt::format(" {:.2f} / {:.2f} ({} rows) |", t.median_ms, t.max_ms, t.rows);
      }
      fmt::print("{}\n", row);
    }
    const long rss = status_kib(s.pid, "VmRSS:");
    // VmHWM is the peak resident size over the server's life, while VmRSS is the current one.
    const long hwm = status_kib(s.pid, "VmHWM:");
    fmt::print(
        "\nFirst `/api/layers` (walks every index once for the sizes): {:.0f} ms. Server "
        "memory: {} KiB resident at start, {} KiB after the pages, peak {} KiB.\n\n",
        layers_ms, rss_start, rss, hwm);
    std::fflush(stdout);
    ::kill(s.pid, SIGTERM);
    int ws = 0;
    ::waitpid(s.pid, &ws, 0);
    // Each size starts from an empty folder and leaves nothing behind.
    fs::remove_all(dir);
  }
  return 0;
}
