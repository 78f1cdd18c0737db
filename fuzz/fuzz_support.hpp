#pragma once
// Turns fuzz input into a set of archive entries and the archive the
// in-memory writer makes of them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"

namespace fuzz_support {

using marrowvale::dat::Bytes;

// Limits the targets read hostile archives under: well below the fuzzers'
// -malloc_limit_mb, so an allocation sized from a lie is a finding.
inline constexpr marrowvale::dat::ReadOptions kLimits{.max_payload_size = 16u << 20,
                                                     .max_namespaces = 4096};

struct Entry {
  Bytes data;
  bool pruned = false;
  std::uint32_t type_id = 0;
};

struct Archive {
  std::map<std::pair<std::string, std::uint32_t>, Entry> model;
  Bytes bytes;
  bool compress = true;
};

// Where the writers' scratch archives go: memory-backed when available.
inline std::filesystem::path scratch_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Records of: namespace selector, id, flags, length, payload. With
// `small_ids` ids fall in 0..15 so that separate archives share keys.
inline Archive archive_from_input(const std::uint8_t* data, std::size_t size,
                                  bool small_ids = false) {
  static const char* kNamespaces[] = {"eor/portal", "eor/cell", "x", "marrowvale/core"};
  Archive a;
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  a.compress = (next() & 1) == 0;
  while (at < size && a.model.size() < 512) {
    const std::string ns = kNamespaces[next() % 4];
    std::uint32_t id = next();
    if (!small_ids)
      id |= static_cast<std::uint32_t>(next()) << 8 | static_cast<std::uint32_t>(next()) << 24;
    id = small_ids ? id % 16 : id;
    const std::uint8_t flags = next();
    const std::size_t len = next();
    Entry e;
    e.pruned = flags & 1;
    e.type_id = flags;
    if (flags & 2) {
      e.data.assign(len * 16, next());  // compressible
    } else {
      for (std::size_t i = 0; i < len && at < size; ++i) e.data.push_back(next());
    }
    a.model.try_emplace({ns, id}, std::move(e));
  }
  marrowvale::dat::MvaWriter w;
  w.set_compress(a.compress);
  for (const auto& [key, e] : a.model) {
    if (!w.insert(key.first, key.second, e.type_id, e.data, e.pruned)) std::abort();
  }
  static const std::filesystem::path path =
      fuzz_support::scratch_dir() / ("mv-fuzz-" + std::to_string(::getpid()) + ".mva");
  if (!std::move(w).write(path)) std::abort();
  std::ifstream in(path, std::ios::binary);
  a.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return a;
}

// A folder of this process's own (mode 0700), so that no one else can put a
// link where its files go.
inline const std::filesystem::path& private_dir() {
  struct Dir {
    std::filesystem::path path;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir = [] {
    std::string pattern = (scratch_dir() / "mv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return Dir{pattern};
  }();
  return dir.path;
}

// The key the signed targets trust, and their seeds are signed with: the same
// secret on every run, so that a corpus made once keeps opening.
inline const marrowvale::dat::SigningKey& fixed_key() {
  static const marrowvale::dat::SigningKey key = [] {
    const std::filesystem::path path = private_dir() / "key";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x4D + 7 * i);
    const bool written = ::write(fd, seed, sizeof seed) == static_cast<ssize_t>(sizeof seed);
    ::close(fd);
    auto loaded = marrowvale::dat::SigningKey::load(path);
    std::filesystem::remove(path);
    if (!written || !loaded) std::abort();
    return std::move(*loaded);
  }();
  return key;
}

// The bytes of an archive of `entries` (eor/portal, id -> payload), signed with
// fixed_key(), with lookup hints or without.
inline Bytes signed_archive(const std::map<std::uint32_t, Bytes>& entries, bool hints,
                            bool compress) {
  marrowvale::dat::MvaWriter w;
  w.set_signing_key(&fixed_key());
  w.set_lookup_hints(hints);
  w.set_compress(compress);
  for (const auto& [id, data] : entries) {
    if (!w.add("eor/portal", id, 0, data)) std::abort();
  }
  static const std::filesystem::path path = private_dir() / "signed.mva";
  if (!std::move(w).write(path)) std::abort();
  std::ifstream in(path, std::ios::binary);
  Bytes bytes(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace fuzz_support
