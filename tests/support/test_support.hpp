/*
 * Helpers that build byte-exact test inputs: files are read and written whole as Bytes, `put`
 * stores little-endian fields at fixed offsets and grows the buffer as needed, and `header`,
 * `namespace_record` and `append` use it to lay out an archive by hand.
 */
#pragma once
// Helpers shared by the tests of the libraries and the tool: temporary directories,
// files, and archives assembled byte by byte.

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/cursor.hpp"
#include "temp_dir.hpp"

namespace test_support {

namespace fs = std::filesystem;
using marrowvale::dat::Bytes;

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// Bytes that zstd cannot shrink, the same for the same seed.
inline Bytes noise_bytes(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    // Each step advances a linear congruential state, and the top byte of the state is kept
    // because the low bits of such a step cycle quickly.
    seed = seed * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

inline void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <class T>
void put(Bytes& b, std::size_t at, T v) {
  // Writing past the end first zero-fills the gap, so fields can be set in any order.
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  marrowvale::common::store_le(b.data() + at, v);
}

// Makes a 24-byte header: the magic at 0, then version at 4, entries at 8, a 64-bit index offset
// at 12 and the metadata size at 20.
inline Bytes header(std::uint32_t entries, std::uint64_t index_offset, std::uint32_t metadata_size,
                    std::uint32_t version = 2) {
  Bytes b{'M', 'V', 'A', 0};
  put(b, 4, version);
  put(b, 8, entries);
  put(b, 12, index_offset);
  put(b, 20, metadata_size);
  return b;
}

// Makes a 40-byte record: the label is zero-padded into bytes 0 to 31, so it must fit there,
// followed by start at 32 and count at 36.
inline Bytes namespace_record(std::string_view label, std::uint32_t start, std::uint32_t count) {
  Bytes b(40, 0);
  std::memcpy(b.data(), label.data(), label.size());
  put(b, 32, start);
  put(b, 36, count);
  return b;
}

inline void append(Bytes& to, const Bytes& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace test_support
