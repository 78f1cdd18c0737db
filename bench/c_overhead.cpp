// Point reads of 2 KiB payloads through the C interface and through the C++
// one, for counting instructions under callgrind (bench/c_overhead.sh). The
// counted reads happen inside reads_through_API alone, which the script has
// callgrind collect; building the archive and a first pass of reads that warms
// up what is made on first use stay out of the count.
//
// usage: marrowvale_c_overhead cpp|c|c_alloc [READS]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/marrowvale.h"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;

namespace {

constexpr std::string_view kNamespaces[] = {"eor/portal", "eor/cell", "marrowvale/core"};
constexpr std::size_t kEntries = 10000;
constexpr std::size_t kPayload = 2048;

struct Key {
  std::string_view ns;
  std::uint32_t id;
};

// kEntries payloads of 2 KiB in three namespaces, every other one text-like
// (it compresses) and the rest random bytes (stored as they are).
std::vector<Key> write_archive(const fs::path& path) {
  std::mt19937_64 rng(3);
  std::vector<Key> keys;
  auto w = dat::MvaStreamWriter::create(path);
  if (!w) std::abort();
  dat::Bytes payload(kPayload);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    for (std::size_t b = 0; b < kPayload; ++b)
      payload[b] = static_cast<std::uint8_t>(i % 2 == 0 ? 'a' + (rng() % 4 == 0 ? 0 : b % 23) : rng());
    const Key key{kNamespaces[i % 3], i * 7 + 1};
    if (!w->add(key.ns, key.id, 0, payload)) std::abort();
    keys.push_back(key);
  }
  if (!std::move(*w).finish()) std::abort();
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void read_cpp(const dat::MvaReader& reader, const std::vector<Key>& keys, std::size_t reads) {
  for (std::size_t i = 0; i < reads; ++i) {
    const Key& k = keys[i % keys.size()];
    auto bytes = reader.get_file_in_namespace(k.ns, k.id);
    if (!bytes || bytes->size() != kPayload) std::abort();
  }
}

void read_c(const mv_archive* archive, const std::vector<Key>& keys, std::size_t reads) {
  std::vector<std::uint8_t> buffer(kPayload);
  for (std::size_t i = 0; i < reads; ++i) {
    const Key& k = keys[i % keys.size()];
    std::size_t len = 0;
    if (mv_archive_read(archive, k.ns.data(), k.ns.size(), k.id, buffer.data(), buffer.size(), &len,
                        nullptr) != MV_OK ||
        len != kPayload)
      std::abort();
  }
}

void read_c_alloc(const mv_archive* archive, const std::vector<Key>& keys, std::size_t reads) {
  for (std::size_t i = 0; i < reads; ++i) {
    const Key& k = keys[i % keys.size()];
    void* out = nullptr;
    std::size_t len = 0;
    if (mv_archive_read_alloc(archive, k.ns.data(), k.ns.size(), k.id, &out, &len, nullptr) !=
            MV_OK ||
        len != kPayload)
      std::abort();
    mv_free(out);
  }
}

}  // namespace

// The counted reads: not inlined and not mangled, so that callgrind's --toggle-collect names them.
extern "C" {
__attribute__((noinline)) void reads_through_cpp(const dat::MvaReader& reader,
                                                 const std::vector<Key>& keys, std::size_t reads) {
  read_cpp(reader, keys, reads);
}
__attribute__((noinline)) void reads_through_c(const mv_archive* archive,
                                               const std::vector<Key>& keys, std::size_t reads) {
  read_c(archive, keys, reads);
}
__attribute__((noinline)) void reads_through_c_alloc(const mv_archive* archive,
                                                     const std::vector<Key>& keys,
                                                     std::size_t reads) {
  read_c_alloc(archive, keys, reads);
}
}  // extern "C"

int main(int argc, char** argv) {
  const std::string_view api = argc > 1 ? argv[1] : "";
  if (argc < 2 || argc > 3 || (api != "cpp" && api != "c" && api != "c_alloc")) {
    std::fprintf(stderr, "usage: %s cpp|c|c_alloc [READS]\n", argv[0]);
    return 2;
  }
  const std::size_t reads = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const fs::path dir = fs::temp_directory_path() / ("marrowvale-c-overhead-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "reads.mva";
  const std::vector<Key> keys = write_archive(path);
  const std::size_t warm_up = 100;
  if (api == "cpp") {
    auto reader = dat::MvaReader::open(path);
    if (!reader) std::abort();
    read_cpp(*reader, {keys.end() - warm_up, keys.end()}, warm_up);
    reads_through_cpp(*reader, keys, reads);
  } else {
    const std::string p = path.string();
    mv_archive* archive = nullptr;
    if (mv_archive_open(p.data(), p.size(), nullptr, &archive, nullptr) != MV_OK) std::abort();
    const std::vector<Key> first(keys.end() - warm_up, keys.end());
    if (api == "c") {
      read_c(archive, first, warm_up);
      reads_through_c(archive, keys, reads);
    } else {
      read_c_alloc(archive, first, warm_up);
      reads_through_c_alloc(archive, keys, reads);
    }
    mv_archive_free(archive);
  }
  fs::remove_all(dir);
  std::printf("%zu reads\n", reads);
  return 0;
}
