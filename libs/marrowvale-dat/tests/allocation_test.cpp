// Inflated counts and lengths must end in the end-of-data error without a
// large allocation. A counting global operator new measures the peak.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/utils.hpp"

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

using namespace marrowvale::dat;

namespace {

// Runs `decode` and returns the peak bytes allocated above the level before it.
template <class F>
long long peak_of(F&& decode) {
  g_peak = g_live.load();
  const long long base = g_live.load();
  decode();
  return g_peak.load() - base;
}

constexpr long long kOneMiB = 1 << 20;

}  // namespace

TEST(InflatedCounts, EndOfDataWithoutLargeAllocations) {
  struct Row {
    const char* what;
    Bytes input;
    std::function<bool(ByteCursor&)> fails_with_end_of_data;
  };
  auto padded = [](Bytes b) {
    b.resize(b.size() + 4096, 0x01);  // some data after the count, far less than it announces
    return b;
  };
  const Row rows[] = {
      {"smart count 0x3FFFFFFF of starter areas",
       padded({2, 0, 0, 14, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](ByteCursor& c) { return CharGen::read(c).error().is_end_of_data(); }},
      {"four-byte pstring length 0xFFFFFFFF", padded({0xFF, 0xFF, 0xFF, 0xFF}),
       [](ByteCursor& c) { return read_pstring(c, 4).error().is_end_of_data(); }},
      {"seven-bit length 2^35-1", padded({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       [](ByteCursor& c) { return read_dotnet_string(c).error().is_end_of_data(); }},
      {"tier spell_count 2147483647",
       padded({1, 0, 0, 0, 0, 0, 0,  0, 1, 0, 0,    0,    5,    0,
               0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}),
       [](ByteCursor& c) { return SpellTable::read(c).error().is_end_of_data(); }},
      {"kinematics counts 0xFFFFFFFF", padded({1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](ByteCursor& c) { return MotionKinematics::read(c).error().is_end_of_data(); }},
      {"u32 array of 0x3FFFFFFF", padded({}),
       [](ByteCursor& c) { return read_u32_array(c, 0x3FFFFFFF).error().is_end_of_data(); }},
  };
  for (const auto& row : rows) {
    bool ok = false;
    const long long peak = peak_of([&] {
      ByteCursor c(row.input);
      ok = row.fails_with_end_of_data(c);
    });
    EXPECT_TRUE(ok) << row.what;
    EXPECT_LT(peak, kOneMiB) << row.what << ": " << peak << " bytes";
  }
}

TEST(InflatedCounts, ArchiveEntryClaimingHugeSize) {
  // A one-entry archive whose index says 4 GiB for a 20-byte raw payload,
  // marked compressed: decompression must fail before sizing a buffer from it.
  Bytes b{'M', 'V', 'A', 0, 2, 0, 0, 0, 1, 0, 0, 0};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // index_offset = 24 + 20 + 44 = 88, metadata_size = 44
  put32(88);
  put32(0);
  put32(44);
  b.resize(24 + 20, 0x28);  // payload bytes: not a frame
  put32(1);
  Bytes ns(32, 0);
  ns[0] = 'a';
  b.insert(b.end(), ns.begin(), ns.end());
  put32(0);
  put32(1);
  b.insert(b.end(), ns.begin(), ns.end());
  put32(7);           // file id
  put32(0);           // type
  put32(24);          // offset low
  put32(0);           // offset high
  put32(0xFFFFFFFF);  // size
  put32(20);          // comp_size
  b.insert(b.end(), {MVA_FLAG_COMPRESSED, 0, 0, 0});
  auto reader = MvaReader::from_source(memory_source(b));
  ASSERT_TRUE(reader) << reader.error().message();
  long long peak = peak_of([&] {
    EXPECT_EQ(reader->get_file_in_namespace("a", 7).error().message(),
              "Failed to recover compressed file 00000007");
  });
  EXPECT_LT(peak, kOneMiB);
}
