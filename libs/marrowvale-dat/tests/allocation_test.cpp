// Inflated counts and lengths must end in the end-of-data error without a
// large allocation. A counting global operator new measures the peak.

#include <gtest/gtest.h>
#include <malloc.h>
#ifdef _WIN32
// The C runtime's name for the size of a block.
#define malloc_usable_size _msize
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "faulty_file_ops.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/forge/hostile.hpp"
#include "test_support.hpp"

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
// Allocations of this many bytes or more fail, on every thread.
std::atomic<std::size_t> g_refused_from{SIZE_MAX};
// Allocations of this many bytes or more are counted, on every thread.
std::atomic<std::size_t> g_counted_from{SIZE_MAX};
std::atomic<int> g_counted{0};

void* counted_alloc(std::size_t n) {
  if (n >= g_refused_from) throw std::bad_alloc();
  if (n >= g_counted_from) ++g_counted;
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

namespace {

using marrowvale::forge::zstd_raw_blocks;
using marrowvale::forge::zstd_rle_blocks;
constexpr std::uint32_t kBlock = marrowvale::forge::ZSTD_BLOCK_SIZE;

// A one-entry archive (namespace "a", file id 7) whose index states `size`
// for the stored bytes `stored`.
Bytes one_entry_archive(const Bytes& stored, std::uint32_t size, std::uint8_t flags) {
  return marrowvale::forge::one_entry_archive("a", 7, stored, size, flags);
}

constexpr ReadOptions kUnlimited{.max_payload_size = UINT64_MAX, .max_namespaces = UINT32_MAX};

}  // namespace

// Frames and index entries that lie about sizes: each ends in its error with
// memory that follows the bytes the frame really holds.
TEST(HostileArchives, LyingSizesCostNoMemory) {
  struct Row {
    const char* what;
    Bytes stored;
    std::uint32_t size;
    ReadOptions limits;
    std::string message;
    long long peak_below;
  };
  const std::uint32_t k4GiB = 0xFFFFFFFF;
  const std::string over_limit =
      "Read limit exceeded: payload a:0x00000007 is 4294967295 bytes, over the limit of 67108864 "
      "bytes";
  const Row rows[] = {
      {"not a frame, entry claims 4 GiB", Bytes(20, 0x28), k4GiB, kUnlimited,
       "Failed to recover compressed file 00000007", kOneMiB},
      {"frame declares 4 GiB over 128 KiB of raw blocks", zstd_raw_blocks(k4GiB, 1), k4GiB,
       kUnlimited, "Failed to recover compressed file 00000007", kOneMiB},
      {"frame declares 4 GiB, default limits",
       zstd_raw_blocks(k4GiB, 1),
       k4GiB,
       {},
       over_limit,
       kOneMiB},
      {"no declared size, 3 GiB of RLE blocks, default limits",
       zstd_rle_blocks(24576),
       k4GiB,
       {},
       over_limit,
       kOneMiB},
      {"no declared size, RLE blocks past a 1 MiB entry", zstd_rle_blocks(64), 1 << 20, kUnlimited,
       "Failed to recover compressed file 00000007", kOneMiB + kOneMiB / 8},
      {"no declared size, 1 MiB of RLE blocks under an entry of 4 GiB", zstd_rle_blocks(8), k4GiB,
       kUnlimited,
       "Corruption detected: Decompressed size mismatch for 0x00000007: expected 4294967295, got "
       "1048576",
       kOneMiB + kOneMiB / 8},
  };
  for (const auto& row : rows) {
    auto reader = MvaReader::from_source(
        memory_source(one_entry_archive(row.stored, row.size, MVA_FLAG_COMPRESSED)), row.limits);
    ASSERT_TRUE(reader) << row.what << ": " << reader.error().message();
    const long long peak = peak_of([&] {
      auto got = reader->get_file_in_namespace("a", 7);
      ASSERT_FALSE(got) << row.what;
      EXPECT_EQ(got.error().message(), row.message) << row.what;
    });
    EXPECT_LT(peak, row.peak_below) << row.what << ": " << peak << " bytes";
  }
}

TEST(HostileArchives, HonestHandMadeFramesDecode) {
  // The frames above are well formed: told the truth, the reader serves them.
  const Bytes raw = zstd_raw_blocks(2 * kBlock, 2);
  auto reader = MvaReader::from_source(
      memory_source(one_entry_archive(raw, 2 * kBlock, MVA_FLAG_COMPRESSED)));
  ASSERT_TRUE(reader);
  auto got = reader->get_file_in_namespace("a", 7);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2 * kBlock);
  EXPECT_EQ((*got)[0], 0);
  EXPECT_EQ((*got)[kBlock], 1);

  auto rle = MvaReader::from_source(
      memory_source(one_entry_archive(zstd_rle_blocks(8), 8 * kBlock, MVA_FLAG_COMPRESSED)));
  ASSERT_TRUE(rle);
  auto run = rle->get_file_in_namespace("a", 7);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(std::count(run->begin(), run->end(), 0x5A), 8 * kBlock);
}

TEST(HostileArchives, RawPayloadOverTheLimitIsRefused) {
  auto reader = MvaReader::from_source(memory_source(one_entry_archive(Bytes(4096, 1), 4096, 0)),
                                       ReadOptions{.max_payload_size = 4095});
  ASSERT_TRUE(reader);
  EXPECT_EQ(
      reader->get_file_in_namespace("a", 7).error().message(),
      "Read limit exceeded: payload a:0x00000007 is 4096 bytes, over the limit of 4095 bytes");
}

// A sparse file whose header claims 4 GiB of namespace metadata: only what is
// really there may be read into memory.
TEST(HostileArchives, SparseMetadataClaimAllocatesNothing) {
  test_support::TempDir dir;
  const auto path = dir / "sparse.mva";
  const std::uint32_t namespaces = 107'374'182;
  const std::uint32_t metadata = 4 + 40 * namespaces;
  Bytes head = test_support::header(0, std::uint64_t{24} + metadata, metadata);
  test_support::put(head, 24, namespaces);
  test_support::write_file(path, head);
  std::filesystem::resize_file(path, std::uint64_t{24} + metadata);

  long long peak = peak_of([&] {
    auto r = MvaReader::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Read limit exceeded: MVA archive declares 107374182 namespaces, over the limit of "
              "65536");
  });
  EXPECT_LT(peak, kOneMiB);
  peak = peak_of([&] {
    auto r = MvaReader::open(path, kUnlimited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DatError::Kind::InvalidNamespace) << r.error().message();
  });
  EXPECT_LT(peak, kOneMiB);
}

// Decoders build at most DECODE_MEMORY_MULTIPLE times the bytes they read
// (plus the allowance), however cheaply a record packs its elements.
TEST(DecodeMemory, RecordsStayWithinTheirMultiple) {
  auto bound = [](std::size_t payload) {
    return static_cast<long long>(DECODE_MEMORY_MULTIPLE * payload + DECODE_MEMORY_ALLOWANCE);
  };
  // Empty face strips: a few bytes each on disk, a full struct each in memory.
  CharGen strips;
  {
    CharacterGenGender gender;
    gender.face_strip_lists[0].resize(200'000);
    HeritageGroup group;
    group.genders.emplace(1, std::move(gender));
    strips.heritage_groups.emplace(1, std::move(group));
  }
  const Bytes strip_bytes = marrowvale::dat::encode(strips).value();
  strips = {};
  bool refused = false;
  const long long strip_peak = peak_of([&] {
    ByteCursor c(strip_bytes);
    auto r = CharGen::read(c);
    refused = !r;
    if (!r) {
      EXPECT_NE(r.error().message().find("memory budget"), std::string::npos)
          << r.error().message();
    }
  });
  EXPECT_LE(strip_peak, bound(strip_bytes.size()))
      << strip_bytes.size() << " bytes decoded into " << strip_peak;
  EXPECT_TRUE(refused) << "200,000 empty face strips fit in " << strip_peak << " bytes";

  // Realistic records decode well within the bound.
  marrowvale::forge::Rng rng(1);
  const Bytes records[] = {
      marrowvale::dat::encode(marrowvale::forge::generate_char_gen(rng)).value(),
      marrowvale::dat::encode(marrowvale::forge::generate_spell_table(rng, 300, 12)).value(),
      marrowvale::dat::encode(marrowvale::forge::generate_chat_pose_table(rng, 200)).value()};
  for (const auto& bytes : records) {
    const long long peak = peak_of([&] {
      ByteCursor c(bytes);
      bool ok = false;
      switch (&bytes - records) {
        case 0:
          ok = CharGen::read(c).has_value();
          break;
        case 1:
          ok = SpellTable::read(c).has_value();
          break;
        default:
          ok = ChatPoseTable::read(c).has_value();
          break;
      }
      EXPECT_TRUE(ok) << "record " << (&bytes - records);
    });
    EXPECT_LE(peak, bound(bytes.size()));
    std::printf("record %td: %zu bytes decode into %lld (%.1fx)\n", &bytes - records, bytes.size(),
                peak, static_cast<double>(peak) / static_cast<double>(bytes.size()));
  }
}

// The merged view holds one entry and one chunk of index per source: walking
// two stacked archives costs the same memory at 3,000 and at 30,000 entries.
TEST(Allocation, MergedViewMemoryDoesNotGrowWithEntries) {
  using namespace marrowvale::dat;
  test_support::TempDir dir;
  auto walk_peak = [&](std::uint32_t entries) {
    std::vector<std::shared_ptr<const ResourceSource>> stack;
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      const auto path = dir / ("l" + std::to_string(layer) + "-" + std::to_string(entries));
      auto w = MvaStreamWriter::create(path, false);
      for (std::uint32_t id = 0; id < entries; ++id) {
        EXPECT_TRUE(w->add(id % 2 ? "eor/cell" : "eor/portal", id * 2 + layer % 2, 0, Bytes{1}));
      }
      EXPECT_TRUE(std::move(*w).finish());
      auto reader = MvaReader::open(path);
      EXPECT_TRUE(reader);
      stack.push_back(std::make_shared<MvaReader>(std::move(*reader)));
    }
    const LayeredResourceResolver resolver(std::move(stack));
    std::size_t listed = 0;
    const long long peak = peak_of([&] {
      auto view = resolver.merged_view();
      while (true) {
        auto next = view->next();
        if (!next || !*next) break;
        ++listed;
      }
    });
    EXPECT_EQ(listed, std::size_t{entries} * 2);
    return peak;
  };
  const long long small = walk_peak(3'000);
  const long long large = walk_peak(30'000);
  EXPECT_LE(large, small + 4096) << small << " " << large;
  EXPECT_LT(large, 256 * 1024);
}

// Memory that runs out while a payload is compressed, on the caller's thread
// or on another, is an error of the writer: not an exception, not the end of
// the process, and the target is left as it was.
TEST(WriterMemory, RunningOutOfMemoryIsAnError) {
  for (const unsigned jobs : {1U, 4U}) {
    test_support::TempDir dir;
    const auto target = dir / "t.mva";
    const Bytes old_archive(100, 'o');
    test_support::write_file(target, old_archive);
    {
      auto w = MvaStreamWriter::create_replacing(target);
      ASSERT_TRUE(w);
      w->set_jobs(jobs);
      Bytes payload(16 << 20, 0x33);
      // Compressing needs a buffer of the payload's size: refuse it.
      g_refused_from = 8 << 20;
      auto added = w->insert("a", 7, 0, std::move(payload), false);
      auto done = added ? std::move(*w).finish() : DatResult<void>(std::unexpected(added.error()));
      g_refused_from = SIZE_MAX;
      ASSERT_FALSE(done) << jobs << " jobs";
      EXPECT_EQ(done.error().message(),
                "Out of memory while reading payload a:0x00000007 to store it")
          << jobs << " jobs";
    }
    EXPECT_EQ(test_support::names_in(dir.path()), std::vector<std::string>{"t.mva"})
        << jobs << " jobs";
    EXPECT_TRUE(test_support::read_file(target) == old_archive) << jobs << " jobs";
  }
}

// An add() refused for want of memory keeps nothing, its key included: the
// same payload is taken once memory is there, with one thread or several.
TEST(WriterMemory, AnAddRefusedForMemoryLeavesItsKeyFree) {
  const Bytes payload(16 << 20, 0x33);
  for (const unsigned jobs : {1U, 4U}) {
    SCOPED_TRACE(jobs);
    test_support::TempDir dir;
    auto w = MvaStreamWriter::create(dir / "t.mva");
    ASSERT_TRUE(w);
    w->set_jobs(jobs);
    ASSERT_TRUE(w->add("a", 6, 0, Bytes{1}));
    // Keeping or compressing the payload needs a buffer of its size: refuse it.
    g_refused_from = 8 << 20;
    auto refused = w->add("a", 7, 0, payload);
    g_refused_from = SIZE_MAX;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DatError::Kind::OutOfMemory);
    EXPECT_EQ(w->entry_count(), 1u);
    auto again = w->add("a", 7, 0, payload);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(std::move(*w).finish());
    auto r = MvaReader::open(dir / "t.mva");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header().entry_count, 2u);
    EXPECT_TRUE(r->get_file_in_namespace("a", 7) == payload);
  }
}

// An MvaWriter::add() refused for want of memory keeps neither the payload
// nor its key, and the writer goes on: the same payload is taken later and
// the archive holds every payload once.
TEST(WriterMemory, MvaWriterGoesOnAfterAnAddRefusedForMemory) {
  test_support::TempDir dir;
  MvaWriter w;
  // Its tables double as payloads come: one of them meets the refusal.
  g_refused_from = 1 << 20;
  std::uint32_t added = 0;
  DatResult<void> r;
  while ((r = w.add("a", added, 0, Bytes{static_cast<std::uint8_t>(added)})) && added < 200'000)
    ++added;
  g_refused_from = SIZE_MAX;
  ASSERT_FALSE(r) << "no allocation was refused";
  EXPECT_EQ(r.error().kind(), DatError::Kind::OutOfMemory);
  EXPECT_EQ(w.size(), added);
  for (std::uint32_t id = added; id < added + 10; ++id)
    ASSERT_TRUE(w.add("a", id, 0, Bytes{static_cast<std::uint8_t>(id)}));
  ASSERT_TRUE(std::move(w).write(dir / "t.mva"));
  auto reader = MvaReader::open(dir / "t.mva");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().entry_count, added + 10);
  EXPECT_TRUE(reader->get_file_in_namespace("a", added) == Bytes{static_cast<std::uint8_t>(added)});
}

// Memory that runs out while MvaWriter puts its many small payloads in index
// order is an error of write(), which leaves the target as it was.
TEST(WriterMemory, SortingPayloadsOutOfMemoryIsAnError) {
  for (const unsigned jobs : {1U, 4U}) {
    SCOPED_TRACE(jobs);
    test_support::TempDir dir;
    const auto target = dir / "t.mva";
    const Bytes old_archive(100, 'o');
    test_support::write_file(target, old_archive);
    MvaWriter w;
    w.set_jobs(jobs);
    // A 16-byte sort key per payload: 1.6 MB in all, past the refusal.
    for (std::uint32_t id = 0; id < 100'000; ++id) ASSERT_TRUE(w.add("a", id, 0, Bytes{1}));
    g_refused_from = 1 << 20;
    DatResult<void> written;
    EXPECT_NO_THROW(written = std::move(w).write_replacing(target));
    g_refused_from = SIZE_MAX;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), DatError::Kind::OutOfMemory);
    EXPECT_EQ(test_support::names_in(dir.path()), std::vector<std::string>{"t.mva"});
    EXPECT_TRUE(test_support::read_file(target) == old_archive);
  }
}

// A compressing context that cannot have its workspace grows as it goes and
// makes the same frames: the archive is the one written with memory to spare.
TEST(WriterMemory, NoRoomForAFixedContextGivesTheSameArchive) {
  const Bytes text = [] {
    Bytes b;
    for (int i = 0; b.size() < 200'000; ++i) {
      const std::string w = "cell " + std::to_string(i % 97) + ' ';
      b.insert(b.end(), w.begin(), w.end());
    }
    return b;
  }();
  for (const unsigned jobs : {1U, 2U}) {
    SCOPED_TRACE(jobs);
    test_support::TempDir dir;
    auto write = [&](const std::filesystem::path& path) {
      auto w = MvaStreamWriter::create(path);
      ASSERT_TRUE(w);
      w->set_jobs(jobs);
      for (std::uint32_t id = 0; id < 40; ++id) {
        const std::span<const std::uint8_t> part(text.data(), 100 + id * 5000);
        ASSERT_TRUE(w->add("a", id, 0, part));
      }
      ASSERT_TRUE(std::move(*w).finish());
    };
    write(dir / "spare.mva");
    // Below the workspace of a level-3 context, above any payload's buffers.
    g_refused_from = 1 << 20;
    write(dir / "short.mva");
    g_refused_from = SIZE_MAX;
    EXPECT_TRUE(test_support::read_file(dir / "short.mva") ==
                test_support::read_file(dir / "spare.mva"));
  }
}

// A thread that compressed a huge payload does not keep a buffer of its size:
// memory stays within the window and the payloads being compressed, however
// many threads once met one.
TEST(WriterMemory, HugePayloadsLeaveNoBufferPerThread) {
  constexpr unsigned kJobs = 64;
  constexpr std::size_t kPayload = 6 << 20;
  const Bytes payload(kPayload, 0x33);
  test_support::TempDir dir;
  auto w = MvaStreamWriter::create(dir / "a.mva");
  ASSERT_TRUE(w);
  w->set_jobs(kJobs);
  const long long peak = peak_of([&] {
    for (std::uint32_t id = 0; id < 2 * kJobs; ++id) ASSERT_TRUE(w->add("a", id, 0, payload));
    ASSERT_TRUE(std::move(*w).finish());
  });
  // Without buffers kept: the 64 MiB window, and a dozen payloads with their
  // compression buffers. Kept, a buffer per thread adds 384 MiB.
  EXPECT_LT(peak, 200 * kOneMiB) << peak << " bytes";
}

// Many threads keep no more buffers than a few: the ring of batches does not
// grow with them, so the buffers each batch keeps for the next stay few.
TEST(WriterMemory, ManyThreadsKeepFewBuffers) {
  // Raw payloads of this size are copied together, two to a batch.
  constexpr std::size_t kPayload = 60 << 10;
  const Bytes payload(kPayload, 0x33);
  test_support::TempDir dir;
  auto w = MvaStreamWriter::create(dir / "a.mva", false);
  ASSERT_TRUE(w);
  w->set_jobs(1024);
  const long long peak = peak_of([&] {
    for (std::uint32_t id = 0; id < 8192; ++id) ASSERT_TRUE(w->add("a", id, 0, payload));
    ASSERT_TRUE(std::move(*w).finish());
  });
  // The 64 MiB window and some hundred batch buffers; a ring of four batches
  // per thread would keep 4096 of 120 KiB.
  EXPECT_LT(peak, 200 * kOneMiB) << peak << " bytes";
}

// A writer dropped midway stops its threads at once: the batches queued and
// not yet taken are dropped, not compressed for nothing while the caller waits.
TEST(WriterMemory, ADroppedWriterCompressesNoMore) {
  constexpr unsigned kJobs = 2;
  constexpr std::size_t kPayload = 6 << 20;
  test_support::TempDir dir;
  std::optional<MvaStreamWriter> w;
  {
    auto made = MvaStreamWriter::create(dir / "a.mva");
    ASSERT_TRUE(made);
    w = std::move(*made);
  }
  w->set_jobs(kJobs);
  // Handed over, so the only allocations of their size are the buffers of
  // the threads compressing them; twelve, far more than two threads take at once.
  std::vector<Bytes> payloads(12, Bytes(kPayload, 0x33));
  g_counted_from = kPayload;
  for (std::uint32_t id = 0; id < payloads.size(); ++id)
    ASSERT_TRUE(w->insert("a", id, 0, std::move(payloads[id]), false));
  const int before = g_counted;
  w.reset();
  const int during = g_counted - before;
  g_counted_from = SIZE_MAX;
  // Each thread finishes the payload it holds, and takes no other.
  EXPECT_LE(during, static_cast<int>(kJobs));
}
