/*
 * Tests for the MVA archive format, covering the writers, the reader and the payload codec
 * together. Archives are built with MvaWriter or MvaStreamWriter, written to a temporary
 * directory, and read back as bytes or opened with MvaReader from a path, a mapping or an
 * in-memory source. Hand-built headers and records from test_support check the exact byte layout
 * and each message the reader gives when it rejects a file. Custom sources count positional reads
 * or let bytes change under an open reader, to check how lookups use and verify their kept search
 * levels. The last tests force I/O failures through truncation, a full device and a file size
 * limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <thread>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "payload_codec.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

// Opens an archive held entirely in memory, so tests can edit the bytes freely before opening.
DatResult<MvaReader> open_bytes(Bytes b) {
  return MvaReader::from_source(memory_source(std::move(b)));
}

// Collapses an open attempt into one string: "opened" on success, otherwise the error message, so
// table rows can compare one value.
std::string open_error(Bytes b) {
  auto r = open_bytes(std::move(b));
  return r ? std::string("opened") : r.error().message();
}

// Writes through a real file and returns its bytes. EXPECT_TRUE is used rather than ASSERT_TRUE
// because gtest's ASSERT macros need a void-returning function. The fill callback decides the
// contents, and compression is on unless the caller turns it off.
Bytes write_archive(const std::function<void(MvaWriter&)>& fill, bool compress = true) {
  TempDir dir;
  MvaWriter w;
  w.set_compress(compress);
  fill(w);
  EXPECT_TRUE(std::move(w).write(dir / "a.mva"));
  return read_file(dir / "a.mva");
}

// Counts positional reads, to check the cost of lookups.
class CountingSource final : public FileExtPolyfill {
 public:
  explicit CountingSource(Bytes b) : inner_(memory_source(std::move(b))) {}
  // The length query is forwarded but not counted; only positional reads count toward the lookup
  // cost.
  std::expected<std::uint64_t, IoError> len_compat() const override { return inner_->len_compat(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t off) const override {
    // Counted before forwarding, so a read that fails still counts.
    ++reads;
    return inner_->read_exact_at_compat(buf, off);
  }
  // Static and shared by every instance, so a test must reset it to zero before each lookup it
  // measures.
  static inline std::atomic<int> reads = 0;

 private:
  std::unique_ptr<FileExtPolyfill> inner_;
};

}  // namespace

// With no entries the file is the 24-byte header plus a 4-byte namespace count of zero. The index
// offset of 28 points just past that count, and the metadata size is 4.
TEST(MvaFormat, EmptyArchiveIsTwentyEightBytes) {
  const Bytes b = write_archive([](MvaWriter&) {});
  Bytes expected = header(0, 28, 4);
  put(expected, 24, std::uint32_t{0});
  EXPECT_EQ(b, expected);
  auto r = open_bytes(b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->namespaces().empty());
  EXPECT_FALSE(r->has_namespace("eor/portal"));
  // An absent namespace gives the same not-found message as an absent id, with the id in eight hex
  // digits.
  EXPECT_EQ(r->find_entry_in_namespace("eor/portal", 1).error().message(),
            "File ID 00000001 not found in provider");
}

TEST(MvaFormat, SinglePayloadArchiveIsByteExact) {
  const Bytes payload{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes b = write_archive(
      [&](MvaWriter& w) { ASSERT_TRUE(w.add("eor/portal", 0x0E000002, 0x0E, payload)); });
  // Layout traced: header (24) + payload (10) from byte 24, then metadata at 34 (4-byte count +
  // one 40-byte namespace record = 44), so the index starts at 24 + 10 + 44 = 78. One 60-byte
  // entry brings the total to 138.
  Bytes expected = header(1, 78, 44);
  append(expected, payload);
  // The namespace count sits right after the payload at offset 34.
  put(expected, 34, std::uint32_t{1});
  append(expected, namespace_record("eor/portal", 0, 1));
  // An entry record is 60 bytes: the label padded to 32 bytes, the file id at 32, the third add
  // argument at 36, the payload offset as a u64 at 40, then two u32 sizes at 48 and 52. Both sizes
  // are 10 because a 10-byte payload is stored raw.
  Bytes entry(60, 0);
  std::memcpy(entry.data(), "eor/portal", 10);
  put(entry, 32, std::uint32_t{0x0E000002});
  put(entry, 36, std::uint32_t{0x0E});
  put(entry, 40, std::uint64_t{24});
  put(entry, 48, std::uint32_t{10});
  put(entry, 52, std::uint32_t{10});
  append(expected, entry);
  ASSERT_EQ(b.size(), 138u);
  EXPECT_EQ(b, expected);
}

// Checks that entries are sorted by namespace label and then by id, whatever order they were added
// in, while payloads stay in the order they were added.
TEST(MvaFormat, SortGroupingCompressionAndFlags) {
  TempDir dir;
  auto w = MvaStreamWriter::create(dir / "s.mva");
  ASSERT_TRUE(w);
  const Bytes repetitive(4096, 'r');
  ASSERT_TRUE(w->add("eor/portal", 3, 0, Bytes{3}));
  ASSERT_TRUE(w->add("eor/portal", 1, 0, Bytes{1}));
  ASSERT_TRUE(w->add_pruned("eor/portal", 2, 0, repetitive));
  ASSERT_TRUE(w->add("eor/cell", 9, 0, repetitive));
  // The failed duplicate leaves the writer usable; the rest of the test confirms it still
  // finishes.
  EXPECT_EQ(w->add("eor/portal", 1, 0, Bytes{}).error().message(),
            "Duplicate namespaced file eor/portal:00000001 detected");
  // Both the empty label and a 33-character label are refused; 33 is one byte more than the
  // 32-byte label field in each entry.
  EXPECT_EQ(w->add("", 1, 0, Bytes{}).error().kind(), DatError::Kind::InvalidNamespace);
  EXPECT_EQ(w->add(std::string(33, 'a'), 1, 0, Bytes{}).error().kind(),
            DatError::Kind::InvalidNamespace);
  ASSERT_TRUE(std::move(*w).finish());

  auto r = MvaReader::open(dir / "s.mva");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->namespaces().size(), 2u);
  // "eor/cell" sorts before "eor/portal", so it takes index 0 and the portal span starts at 1 with
  // three entries.
  EXPECT_EQ(r->namespaces()[0].namespace_.as_str(), "eor/cell");
  EXPECT_EQ(r->namespaces()[0].start_index, 0u);
  EXPECT_EQ(r->namespaces()[1].start_index, 1u);
  EXPECT_EQ(r->namespaces()[1].entry_count, 3u);
  std::vector<std::uint32_t> ids;
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t i = 1; i < 4; ++i) {
    auto e = r->entry_at(i);
    ids.push_back(e->file_id);
    offsets.push_back(e->offset);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  // Id 3's payload was written first, right after the 24-byte header, although its entry is last
  // in the sorted span.
  EXPECT_EQ(offsets[2], 24u);  // id 3 was added first
  EXPECT_LT(offsets[0], offsets[1]);
  auto pruned = r->find_entry_in_namespace("eor/portal", 2);
  // A pruned, compressible payload gets both the pruned and the compressed flag bits. The one-byte
  // payload below stays raw with no flags, since compression cannot shrink it.
  EXPECT_EQ(pruned->flags, 0x05);
  EXPECT_LT(pruned->comp_size, 4096u);
  auto tiny = r->find_entry_in_namespace("eor/portal", 1);
  EXPECT_EQ(tiny->flags, 0);
  EXPECT_EQ(tiny->comp_size, 1u);
  EXPECT_EQ(*r->get_file_in_namespace("eor/portal", 2), repetitive);
  EXPECT_EQ(r->get_metadata_by_key({"eor/portal", 2}), (ResourceMetadata{2, 4096, true}));
}

// Keys are a namespace and a file id together: the same id is free in another
// namespace, and a key stays taken however many keys come after it.
TEST(MvaStreamWriter, RefusesRepeatedKeysAcrossNamespacesAndGrowth) {
  TempDir dir;
  auto w = MvaStreamWriter::create(dir / "keys.mva");
  ASSERT_TRUE(w);
  const char* const labels[] = {"eor/portal", "eor/cell", "marrowvale/core"};
  constexpr std::uint32_t kIds = 3000;
  // Namespaces interleaved, ids spread over the whole 32-bit range.
  for (std::uint32_t i = 0; i < kIds; ++i) {
    // The multiplier is odd, so it is invertible modulo 2^32. Each i in range therefore gives a
    // distinct id, and the wrapped products spread over the full 32-bit range.
    for (const char* label : labels) ASSERT_TRUE(w->add(label, i * 0x9E3779B1u, 0, Bytes{1}));
  }
  // Every 97th id is retried in all three namespaces; each retry must fail as a duplicate even
  // after thousands of later keys.
  for (std::uint32_t i = 0; i < kIds; i += 97) {
    for (const char* label : labels) {
      const auto again = w->add(label, i * 0x9E3779B1u, 0, Bytes{2});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), DatError::Kind::DuplicateNamespacedId);
    }
  }
  // A new namespace with id 0 is accepted, because id 0 is taken only in the other namespaces.
  EXPECT_TRUE(w->add("eor/other", 0, 0, Bytes{3}));
  EXPECT_EQ(w->entry_count(), 3 * kIds + 1);
  ASSERT_TRUE(std::move(*w).finish());
  auto r = MvaReader::open(dir / "keys.mva");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header().entry_count, 3 * kIds + 1);
  // The first payload of a repeated key is the one kept.
  EXPECT_EQ(*r->get_file_in_namespace("eor/cell", 97 * 0x9E3779B1u), Bytes{1});
}

// Each compressed payload is stored as zstd's own level-3 frame of it, with
// its content size, whatever the payload's size tier and the threads.
// Level 3 unless asked otherwise, on one thread or several.
TEST(MvaFormat, StoredFramesAreFramesOfEachPayloadAtTheLevelAsked) {
  // Sizes sit just past 16 KiB, 128 KiB and 256 KiB, plus a 3 MiB payload, so each size tier the
  // writer may treat differently is crossed. Every payload is still checked against a single-shot
  // frame.
  const std::size_t sizes[] = {100, 1000, 16 * 1024 + 1, 128 * 1024 + 1, 256 * 1024 + 1, 3 << 20};
  for (const auto& [jobs, level] :
       {std::pair(1U, std::optional<int>()), std::pair(2U, std::optional<int>()),
        std::pair(1U, std::optional(1)), std::pair(2U, std::optional(9))}) {
    // A level printed as 0 means no level was set and the writer's default applies.
    SCOPED_TRACE(fmt::format("{} jobs, level {}", jobs, level.value_or(0)));
    TempDir dir;
    WriteOptions options{.jobs = jobs};
    if (level) options.level = *level;
    MvaWriter w(options);
    // A fixed seed makes the payloads the same on every run and in every configuration.
    std::mt19937 rng(5);
    std::vector<Bytes> payloads;
    for (const std::size_t size : sizes) {
      // Words drawn at random: text that zstd shrinks at every size.
      const std::string_view words[] = {"spell ", "portal ", "cell ", "emote "};
      Bytes p;
      while (p.size() < size) {
        const auto word = words[rng() % 4];
        p.insert(p.end(), word.begin(), word.end());
      }
      // The last word may overshoot the target, so the payload is cut back to the exact size.
      p.resize(size);
      payloads.push_back(p);
      ASSERT_TRUE(w.add("eor/portal", static_cast<std::uint32_t>(payloads.size()), 0, p));
    }
    ASSERT_TRUE(std::move(w).write(dir / "f.mva"));
    const Bytes file = read_file(dir / "f.mva");
    auto r = MvaReader::open(dir / "f.mva");
    ASSERT_TRUE(r);
    for (std::uint32_t id = 1; id <= payloads.size(); ++id) {
      const Bytes& p = payloads[id - 1];
      // The expected frame is built with ZSTD_compress, which records the content size. It uses
      // level 3 unless the case names a level, so the writer's default must match level 3.
      Bytes frame(ZSTD_compressBound(p.size()));
      frame.resize(
          ZSTD_compress(frame.data(), frame.size(), p.data(), p.size(), level.value_or(3)));
      const auto e = r->find_entry_in_namespace("eor/portal", id);
      ASSERT_TRUE(e);
      ASSERT_TRUE(e->compressed()) << p.size();
      // The stored bytes are sliced straight from the file using the entry's offset and comp_size,
      // so any extra framing or a different level fails the comparison.
      EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(e->offset),
                      file.begin() + static_cast<std::ptrdiff_t>(e->offset + e->comp_size)),
                frame)
          << p.size();
    }
  }
}

TEST(MvaFormat, NoCompressionStoresRaw) {
  // With compression off, the final true argument to insert sets only the pruned flag, and
  // comp_size equals the full 4096-byte payload.
  const Bytes b = write_archive(
      [](MvaWriter& w) { ASSERT_TRUE(w.insert("eor/portal", 1, 0, Bytes(4096, 'x'), true)); },
      /*compress=*/false);
  auto r = open_bytes(b);
  auto e = r->find_entry_in_namespace("eor/portal", 1);
  EXPECT_EQ(e->flags, MVA_FLAG_PRUNED);
  EXPECT_EQ(e->comp_size, 4096u);
}

TEST(MvaWriter, DuplicateKeepsFirstPayload) {
  const Bytes b = write_archive([](MvaWriter& w) {
    ASSERT_TRUE(w.add("eor/portal", 1, 0, Bytes{'a'}));
    // The rejected second add must not replace the first payload in the written archive.
    EXPECT_EQ(w.add("eor/portal", 1, 0, Bytes{'b'}).error().message(),
              "Duplicate namespaced file eor/portal:00000001 detected");
  });
  EXPECT_EQ(*open_bytes(b)->get_file_in_namespace("eor/portal", 1), Bytes{'a'});
}

// A writer's payloads and keys go with it when it is moved or written.
TEST(MvaWriter, MovedFromOrWrittenWriterIsEmpty) {
  TempDir dir;
  MvaWriter a;
  ASSERT_TRUE(a.add("eor/portal", 1, 0, Bytes{'a'}));
  MvaWriter b = std::move(a);
  EXPECT_EQ(b.size(), 1u);
  // The moved-from writer reports zero entries and still accepts a key the moved-to writer already
  // holds.
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.add("eor/portal", 1, 0, Bytes{'b'}));
  ASSERT_TRUE(std::move(b).write(dir / "b.mva"));
  // write consumes the writer's contents, so it is empty afterwards and can be refilled.
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.add("eor/portal", 1, 0, Bytes{'c'}));
  ASSERT_TRUE(std::move(a).write(dir / "a.mva"));
  // Each file holds only the payload its writer had at the time it was written: a was refilled
  // with 'b' after the move.
  EXPECT_EQ(*MvaReader::open(dir / "a.mva")->get_file_in_namespace("eor/portal", 1), Bytes{'b'});
  EXPECT_EQ(*MvaReader::open(dir / "b.mva")->get_file_in_namespace("eor/portal", 1), Bytes{'a'});
}

TEST(MvaReader, OpenValidation) {
  const Bytes empty_ok = [] {
    Bytes b = header(0, 28, 4);
    put(b, 24, std::uint32_t{0});
    return b;
  }();
  // Builds an archive with the given namespace records. The metadata size is 4 bytes of count plus
  // 40 per record, and the index offset is 24 + metadata. count_field may disagree with the
  // records to provoke mismatches. Zeroed 60-byte entries are appended for each declared entry.
  auto with_meta = [](std::uint32_t entries, std::vector<Bytes> records,
                      std::uint32_t count_field) {
    const std::uint32_t meta = 4 + 40 * static_cast<std::uint32_t>(records.size());
    Bytes b = header(entries, 24 + meta, meta);
    put(b, 24, count_field);
    for (auto& r : records) append(b, r);
    b.resize(b.size() + 60 * std::size_t{entries});
    return b;
  };
  struct Row {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  Bytes bad_magic = empty_ok;
  bad_magic[0] = 'X';
  Bytes v3 = empty_ok;
  put(v3, 4, std::uint32_t{3});
  Bytes no_meta_24 = header(0, 24, 0);
  Bytes big_meta = with_meta(1, {namespace_record("eor/portal", 0, 1)}, 1);
  // Offset 20 holds the metadata size. Claiming two records with only one present makes the
  // contents need 4 + 2 * 40 = 84 bytes against the 44 declared.
  put(big_meta, 20, std::uint32_t{44});
  put(big_meta, 24, std::uint32_t{2});
  // 0xFF can never start a valid UTF-8 sequence, so the label check fails at index 0.
  Bytes bad_label = with_meta(1, {namespace_record("\xFF", 0, 1)}, 1);
  // Each row edits one field and expects the first check that field reaches. For example,
  // 71,582,789 entries * 60 bytes = 4,294,967,340, just past the 32-bit maximum. An index offset
  // of 16 falls inside the 24-byte header, and a metadata size of 30 is larger than the index
  // offset of 24. The span overflow row comes from 1 + 0xFFFFFFFF wrapping in 32 bits.
  const Row rows[] = {
      {"short file", Bytes{'M', 'V', 'A'}, "IO error: failed to fill whole buffer"},
      {"magic", bad_magic, "Invalid magic for format: MVA"},
      {"version", v3, "Unsupported version: 3"},
      {"index size", header(71'582'789, 24, 0), "Corruption detected: MVA index size overflow"},
      {"index range", header(1, ~0ull - 10, 0), "Corruption detected: MVA index range overflow"},
      {"beyond file", header(0, 4096, 0),
       "Corruption detected: MVA index extends beyond file size (4096 > 24)"},
      {"underflow", header(0, 24, 30), "Corruption detected: MVA metadata offset underflow"},
      {"within header", header(0, 16, 0),
       "Corruption detected: MVA metadata offset 16 is within header area"},
      {"entries without metadata",
       [] {
         Bytes b = header(1, 24, 0);
         b.resize(84);
         return b;
       }(),
       "Corruption detected: MVA v2 archives with entries must include namespace metadata"},
      {"metadata below four bytes",
       [] {
         // A metadata size of 2 cannot hold the 4-byte count, so reading the count runs off the
         // end of the 26-byte file.
         Bytes b = header(0, 26, 2);
         b.resize(26);
         return b;
       }(),
       "Binary read error: failed to fill whole buffer"},
      {"metadata size", big_meta,
       "Corruption detected: MVA metadata size mismatch: header says 44, metadata contents require "
       "84"},
      {"label", bad_label,
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"unsorted",
       with_meta(2, {namespace_record("eor/portal", 0, 1), namespace_record("eor/cell", 1, 1)}, 2),
       "Corruption detected: MVA namespace metadata is not strictly sorted"},
      {"equal",
       with_meta(2, {namespace_record("eor/cell", 0, 1), namespace_record("eor/cell", 1, 1)}, 2),
       "Corruption detected: MVA namespace metadata is not strictly sorted"},
      {"gap", with_meta(6, {namespace_record("eor/portal", 5, 1)}, 1),
       "Corruption detected: MVA namespace metadata is not contiguous: expected start 0, found 5"},
      {"span overflow",
       with_meta(1, {namespace_record("a", 0, 1), namespace_record("b", 1, 0xFFFFFFFF)}, 2),
       "Corruption detected: MVA namespace span overflow"},
      {"span beyond count", with_meta(1, {namespace_record("a", 0, 2)}, 1),
       "Corruption detected: MVA namespace span exceeds total entry count (2 > 1)"},
      {"coverage", with_meta(2, {namespace_record("a", 0, 1)}, 1),
       "Corruption detected: MVA namespace metadata covered 1 entries but header declares 2"},
  };
  for (const auto& row : rows) EXPECT_EQ(open_error(row.bytes), row.message) << row.what;

  // A bare 24-byte header with no entries and no metadata is accepted and has no namespaces.
  // Metadata is required only when there are entries.
  auto bare = open_bytes(header(0, 24, 0));  // a 24-byte archive without metadata
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->namespaces().empty());
  EXPECT_EQ(open_error(empty_ok), "opened");
}

TEST(MvaReader, OpenReportsPathErrors) {
  auto r = MvaReader::open("/nonexistent/dir/x.mva");
  ASSERT_FALSE(r);
  // Path errors carry the path and the OS error text with its number.
  EXPECT_EQ(
      r.error().message(),
      "Failed to open file at /nonexistent/dir/x.mva: No such file or directory (os error 2)");
  EXPECT_EQ(MvaReader::open_mapped("/nonexistent/x.mva").error().kind(), DatError::Kind::PathError);
}

TEST(MvaReader, LookupsByLabel) {
  const Bytes b =
      write_archive([](MvaWriter& w) { ASSERT_TRUE(w.add("eor/portal", 5, 0, Bytes{1})); });
  auto r = open_bytes(b);
  // Lookups with an empty label report it as an invalid namespace rather than as not found, while
  // has_namespace and get_metadata_by_key just report absence.
  EXPECT_EQ(r->find_entry_in_namespace("", 5).error().kind(), DatError::Kind::InvalidNamespace);
  EXPECT_FALSE(r->has_namespace(""));
  EXPECT_FALSE(r->get_metadata_by_key({"", 5}));
  EXPECT_EQ(r->get_file_by_key({"eor/cell", 5}).error().message(),
            "File ID 00000005 not found in provider");
  EXPECT_TRUE(r->exists_by_key({"eor/portal", 5}));
}

// Reads of one lookup: a probe per level of the search not yet kept, then one
// read of the last MVA_LOOKUP_WINDOW records.
TEST(MvaReader, LookupReadsStayBounded) {
  constexpr std::uint32_t n = 1000;
  const Bytes b = write_archive([](MvaWriter& w) {
    // 1000 even ids starting at 10, so odd ids, ids below 10 and ids above 2008 are all absent.
    for (std::uint32_t id = 10; id < 10 + n * 2; id += 2)
      ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
  });
  auto r = MvaReader::from_source(std::make_unique<CountingSource>(b));
  ASSERT_TRUE(r);
  // Each probe at least halves the range: ceil(log2(n / window)) probes leave
  // a window to read, and on a repeat the kept levels cost no read at all.
  const int cold = static_cast<int>(std::ceil(std::log2(double{n} / MVA_LOOKUP_WINDOW))) + 1;
  // Guarantees every probe level for 1000 records fits in the kept levels; without this the warm
  // bound of 1 read could not hold.
  static_assert(n <= MVA_LOOKUP_WINDOW << MVA_LOOKUP_KEPT_LEVELS);
  // Ids below, between, inside and above the stored range are each looked up twice, cold and then
  // warm.
  for (std::uint32_t id : {0u, 9u, 11u, 1001u, 2009u, 5000u, 0xFFFFFFFFu, 10u, 1000u, 2008u}) {
    const bool present = id >= 10 && id < 10 + n * 2 && id % 2 == 0;
    for (const int limit : {cold, 1}) {
      CountingSource::reads = 0;
      const auto found = r->find_entry_in_namespace("eor/portal", id);
      EXPECT_EQ(found.has_value(), present) << id;
      if (!present) {
        EXPECT_EQ(found.error().kind(), DatError::Kind::NotFound) << id;
      }
      EXPECT_LE(CountingSource::reads.load(), limit) << id;
    }
  }
}

// Namespace sizes around the window and past the kept levels; ids are even,
// so every odd id, those below the first and above the last are absent.
TEST(MvaReader, LookupsAgreeAcrossSourcesAndSizes) {
  constexpr std::uint32_t w = MVA_LOOKUP_WINDOW;
  // Large enough to need more levels than are kept, plus a partial window and a remainder, so the
  // part of the search that is not kept is exercised too.
  constexpr std::uint32_t large = (w << MVA_LOOKUP_KEPT_LEVELS) + 3 * w + 5;
  const std::vector<std::vector<std::uint32_t>> cases = {
      {}, {1}, {w - 1}, {w}, {w + 1}, {large}, {1, w + 1, 1000, w - 1, 7}};
  const char* const labels[] = {"a/one", "b/two", "c/three", "d/four", "e/five"};
  for (const auto& sizes : cases) {
    TempDir dir;
    MvaWriter writer;
    // Compression is off to keep the file small for the large case; payloads do not matter here.
    writer.set_compress(false);
    for (std::size_t k = 0; k < sizes.size(); ++k)
      for (std::uint32_t i = 0; i < sizes[k]; ++i)
        ASSERT_TRUE(writer.add(labels[k], 2 * i + 2, 0, Bytes{static_cast<std::uint8_t>(i)}));
    ASSERT_TRUE(std::move(writer).write(dir / "a.mva"));
    std::vector<MvaReader> readers;
    // Any reader that fails to open stops this helper early; the size check after the three calls
    // then catches the missing reader.
    const auto keep = [&](DatResult<MvaReader> opened) {
      ASSERT_TRUE(opened);
      readers.push_back(std::move(*opened));
    };
    keep(MvaReader::open(dir / "a.mva"));
    keep(MvaReader::open_mapped(dir / "a.mva"));
    keep(MvaReader::from_source(memory_source(read_file(dir / "a.mva"))));
    ASSERT_EQ(readers.size(), 3u);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const std::uint32_t n = sizes[k];
      SCOPED_TRACE(fmt::format("{} entries in {}", n, labels[k]));
      // Ids run from 0 to 2n + 3, so every stored even id, every odd id, id 0 and ids past the end
      // are all tried.
      for (std::uint32_t id = 0; id <= 2 * n + 3; ++id) {
        const bool present = id >= 2 && id <= 2 * n && id % 2 == 0;
        std::optional<MvaEntry> first;
        for (const MvaReader& reader : readers) {
          const auto found = reader.find_entry_in_namespace(labels[k], id);
          ASSERT_EQ(found.has_value(), present) << id;
          if (!present) {
            ASSERT_EQ(found.error().kind(), DatError::Kind::NotFound) << id;
            continue;
          }
          ASSERT_EQ(found->file_id, id);
          ASSERT_EQ(ResourceNamespace::from_bytes(found->namespace_)->as_str(), labels[k]);
          if (first) {
            // All three source kinds must return identical entries for the same key.
            ASSERT_EQ(*found, *first) << id;
          }
          first = *found;
        }
      }
      for (const MvaReader& reader : readers)
        EXPECT_FALSE(reader.find_entry_in_namespace(labels[k], 0xFFFFFFFFu)) << n;
    }
  }
}

// Threads meeting the same unfilled levels at once each fill them and still
// find what they look for.
TEST(MvaReader, LookupsFromSeveralThreadsAtOnceAgree) {
  // Enough records that the kept levels are not filled before the threads start, so the threads
  // race to fill them.
  constexpr std::uint32_t n = 20'000;
  TempDir dir;
  MvaWriter writer;
  writer.set_compress(false);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(writer.add("eor/cell", 2 * i + 2, 0, Bytes{1}));
  ASSERT_TRUE(std::move(writer).write(dir / "a.mva"));
  auto r = MvaReader::open(dir / "a.mva");
  ASSERT_TRUE(r);
  std::atomic<int> wrong = 0;
  {
    std::vector<std::jthread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint32_t k = 0; k <= 2 * n + 2; ++k) {
          // 7919 and the per-thread offset of 101 give each thread its own order over all 2n + 3
          // ids. The largest product, about 3.2e8, fits in 32 bits.
          const std::uint32_t id = (k * 7919 + t * 101) % (2 * n + 3);
          const bool present = id >= 2 && id <= 2 * n && id % 2 == 0;
          const auto found = r->find_entry_in_namespace("eor/cell", id);
          if (found.has_value() != present || (found && found->file_id != id)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

namespace {

// A source over bytes the test may rewrite while a reader has them open.
class SharedBytesSource final : public FileExtPolyfill {
 public:
  // Shared ownership lets the test keep writing to the same bytes after the reader has taken the
  // source.
  explicit SharedBytesSource(std::shared_ptr<Bytes> b) : bytes_(std::move(b)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return bytes_->size(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t off) const override {
    // Checked in two steps so that off + size is never computed and cannot wrap. Any read past the
    // end fails as an unexpected EOF.
    if (off > bytes_->size() || buf.size() > bytes_->size() - off)
      return std::unexpected(IoError::unexpected_eof());
    std::copy_n(bytes_->begin() + static_cast<std::ptrdiff_t>(off), buf.size(), buf.begin());
    return {};
  }

 private:
  std::shared_ptr<Bytes> bytes_;
};

}  // namespace

// The ids a reader keeps stand for records it read; a record rewritten under
// it afterwards is reported, never taken for the one it replaced.
TEST(MvaReader, KeptRecordRewrittenUnderTheReaderIsAnError) {
  constexpr std::uint32_t n = 1000;
  auto bytes = std::make_shared<Bytes>(write_archive(
      [](MvaWriter& w) {
        for (std::uint32_t id = 0; id < n; ++id) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
      },
      false));
  auto r = MvaReader::from_source(std::make_unique<SharedBytesSource>(bytes));
  ASSERT_TRUE(r);
  // The first probe of every search is the middle record; its id is now kept.
  const std::uint32_t root = (n - 1) / 2;
  ASSERT_TRUE(r->find_entry_in_namespace("eor/portal", root));
  // Byte 32 of the record is its file id field; overwriting it makes the kept id disagree with the
  // record now in the file.
  const std::size_t at = r->header().index_offset + std::size_t{root} * MVA_ENTRY_SIZE + 32;
  put(*bytes, at, std::uint32_t{0xABCD});
  const auto found = r->find_entry_in_namespace("eor/portal", root);
  ASSERT_FALSE(found);
  // The mismatch must be reported as corruption, not resolved by a fresh search and not answered
  // with the stale kept id.
  EXPECT_EQ(found.error().kind(), DatError::Kind::Corruption);
}

namespace {

// A search that reads one record per probe: what lookups must answer, even
// over an index whose records are out of order.
std::optional<MvaEntry> probe_by_probe(const MvaReader& r, const MvaNamespaceIndexEntry& span,
                                       std::uint32_t id) {
  // Signed 64-bit bounds let an empty span give hi = lo - 1 without unsigned wraparound.
  std::int64_t lo = span.start_index;
  std::int64_t hi = lo + std::int64_t{span.entry_count} - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const auto entry = r.entry_at(static_cast<std::uint32_t>(mid));
    // A failed read ends the reference search as not found.
    if (!entry) return std::nullopt;
    if (entry->file_id == id) return *entry;
    if (entry->file_id < id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

TEST(MvaReader, UnsortedIndexesGiveWhatProbeByProbeSearchGives) {
  // Sizes just over one window and well past it, so both window-only and multi-level searches run
  // over shuffled records.
  for (const std::uint32_t n : {MVA_LOOKUP_WINDOW + 1, 700u, 5000u}) {
    Bytes b = write_archive(
        [&](MvaWriter& w) {
          for (std::uint32_t id = 0; id < n; ++id)
            ASSERT_TRUE(w.add("eor/portal", 3 * id + 1, 0, Bytes{1}));
        },
        false);
    auto sorted = open_bytes(b);
    ASSERT_TRUE(sorted);
    const auto at = static_cast<std::ptrdiff_t>(sorted->header().index_offset);
    std::vector<std::array<std::uint8_t, MVA_ENTRY_SIZE>> records(n);
    for (std::uint32_t i = 0; i < n; ++i)
      std::copy_n(b.begin() + at + i * std::ptrdiff_t{MVA_ENTRY_SIZE}, MVA_ENTRY_SIZE,
                  records[i].begin());
    // Seeding with n keeps each case's shuffle fixed between runs. Only the index records move;
    // the metadata still passes the open checks.
    std::shuffle(records.begin(), records.end(), std::mt19937(n));
    for (std::uint32_t i = 0; i < n; ++i)
      std::copy(records[i].begin(), records[i].end(),
                b.begin() + at + i * std::ptrdiff_t{MVA_ENTRY_SIZE});
    auto r = open_bytes(b);
    ASSERT_TRUE(r);
    int found = 0;
    // Twice: with the kept levels being filled and once they are.
    for (int pass = 0; pass < 2; ++pass) {
      // 3n + 1 is past the largest id, 3n - 2, so ids above the range are tried as well.
      for (std::uint32_t id = 0; id <= 3 * n + 1; ++id) {
        const auto expected = probe_by_probe(*r, r->namespaces()[0], id);
        const auto got = r->find_entry_in_namespace("eor/portal", id);
        ASSERT_EQ(got.has_value(), expected.has_value()) << n << " " << id;
        if (expected) {
          // Lookups must give exactly what a one-record-per-probe search gives, even though the
          // shuffled order breaks the search, and whether or not the levels are already kept.
          EXPECT_EQ(*got, *expected) << n << " " << id;
          ++found;
        }
      }
    }
    // The shuffle hides some records from the search and not all.
    EXPECT_GT(found, 0) << n;
    // found counts both passes, so anything under 2n shows the shuffle hid at least one record
    // from the search.
    EXPECT_LT(found, 2 * static_cast<int>(n)) << n;
  }
}

TEST(MvaReader, PayloadReadChecks) {
  const Bytes text(2000, 'q');
  Bytes b = write_archive([&](MvaWriter& w) {
    ASSERT_TRUE(w.add("eor/portal", 1, 0, text));
    ASSERT_TRUE(w.add("eor/portal", 2, 0, Bytes{1, 2, 3}));
  });
  auto r = open_bytes(b);
  auto e = *r->find_entry_in_namespace("eor/portal", 1);
  ASSERT_TRUE(e.compressed());

  // Reads a modified copy of the compressed entry, so each case changes one field and leaves the
  // reader and file untouched.
  auto changed = [&](auto edit) {
    MvaEntry copy = e;
    edit(copy);
    auto out = r->read_entry_data(copy);
    return out ? std::string("ok") : out.error().message();
  };
  // ~0 - 1 plus any nonzero comp_size wraps past 2^64, so the overflow check must come before the
  // bounds check.
  EXPECT_EQ(changed([](MvaEntry& x) { x.offset = ~0ull - 1; }),
            "Corruption detected: Entry offset overflow for 0x00000001: offset "
            "18446744073709551614 + comp_size " +
                std::to_string(e.comp_size));
  EXPECT_EQ(changed([&](MvaEntry& x) { x.offset = b.size(); }),
            fmt::format("Corruption detected: Entry range out of bounds for 0x00000001: offset {} "
                        "+ comp_size {} > "
                        "file_len {}",
                        b.size(), e.comp_size, b.size()));
  // One byte below the true size caps the decoder before the frame completes, so recovery fails.
  // One byte above lets decoding finish, and the shortfall is reported as a size mismatch.
  EXPECT_EQ(changed([](MvaEntry& x) { x.size -= 1; }),
            "Failed to recover compressed file 00000001");
  EXPECT_EQ(
      changed([](MvaEntry& x) { x.size += 1; }),
      "Corruption detected: Decompressed size mismatch for 0x00000001: expected 2001, got 2000");
  // Shifting the offset by one starts the read mid-frame, so decoding fails.
  EXPECT_EQ(changed([](MvaEntry& x) { x.offset += 1; }),
            "Failed to recover compressed file 00000001");

  // A raw entry is returned with exactly comp_size bytes whatever its size says.
  auto raw = *r->find_entry_in_namespace("eor/portal", 2);
  // Raw entries ignore size and return comp_size bytes.
  raw.size = 99;
  EXPECT_EQ(r->read_entry_data(raw)->size(), 3u);
}

// Decoding a payload never yields more than the entry's size, whatever its frames declare.
TEST(PayloadCodec, DecodingBoundsTheOutput) {
  // Wraps the codec's result as an optional so each case checks only success and length.
  const auto decompress_zstd = [](std::span<const std::uint8_t> frames, std::size_t size) {
    auto decoded = marrowvale::dat::detail::decode_frames(frames, size);
    return decoded ? std::optional<Bytes>(std::move(*decoded)) : std::nullopt;
  };
  const Bytes data(100000, 'z');
  Bytes frame(ZSTD_compressBound(data.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  EXPECT_EQ(decompress_zstd(frame, 100000)->size(), 100000u);
  EXPECT_FALSE(decompress_zstd(frame, 99999));
  // A size above the frame's content is allowed here; the codec returns what was decoded, and
  // read_entry_data raises the mismatch.
  EXPECT_EQ(decompress_zstd(frame, 200000)->size(),
            100000u);  // the caller reports the mismatch
  EXPECT_FALSE(decompress_zstd(Bytes{1, 2, 3}, 10));

  // A frame without a declared size is streamed with the same cap.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes unsized(ZSTD_compressBound(data.size()));
  unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(decompress_zstd(unsized, 100000)->size(), 100000u);
  EXPECT_FALSE(decompress_zstd(unsized, 50000));
  // Dropping the last three bytes leaves the frame incomplete; that must fail, not return a short
  // payload.
  Bytes cut(unsized.begin(), unsized.end() - 3);
  EXPECT_FALSE(decompress_zstd(cut, 100000));
}

TEST(MvaReader, TruncatedAfterOpenReportsIoAndStaysUsable) {
  TempDir dir;
  MvaWriter w;
  ASSERT_TRUE(w.add("eor/portal", 1, 0, Bytes(5000, 'a')));
  ASSERT_TRUE(w.add("eor/portal", 2, 0, Bytes{7}));
  ASSERT_TRUE(std::move(w).write(dir / "t.mva"));
  auto r = MvaReader::open(dir / "t.mva");
  ASSERT_TRUE(r);
  const Bytes whole = read_file(dir / "t.mva");
  // 30 bytes keeps the header and 6 payload bytes. The reader was opened before this, so its
  // checks at open are already done, and the failure shows up only on the next read.
  std::filesystem::resize_file(dir / "t.mva", 30);
  auto lost = r->get_file_in_namespace("eor/portal", 1);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "IO error: failed to fill whole buffer");
  // Restoring the file makes the same reader succeed again, so a failed read leaves it usable.
  write_file(dir / "t.mva", whole);
  EXPECT_EQ(r->get_file_in_namespace("eor/portal", 1)->size(), 5000u);
}

TEST(MvaWriter, FullDeviceFailsWithIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#else
  // Opening /dev/full can succeed, because an initial placeholder write may be buffered. The else
  // branch accepts failure at creation instead.
  auto w = MvaStreamWriter::create("/dev/full");
  if (w) {
    // The placeholder may sit in the page cache; payloads and finish must fail.
    (void)w->add("eor/portal", 1, 0, Bytes(3 << 20, 'x'));
    auto r = std::move(*w).finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("No space left on device (os error 28)"), std::string::npos);
  } else {
    EXPECT_NE(w.error().message().find("No space left on device"), std::string::npos);
  }
  MvaWriter mw;
  ASSERT_TRUE(mw.add("eor/portal", 1, 0, Bytes(10, 'x')));
  auto r = std::move(mw).write("/dev/full");
  ASSERT_FALSE(r);
  // The in-memory writer must also surface the OS error when it writes to a full device.
  EXPECT_NE(r.error().message().find("(os error 28)"), std::string::npos);
#endif
}

TEST(MvaWriter, FileSizeLimitFailsCleanly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit per process (RLIMIT_FSIZE)";
#else
  TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that going past the limit makes the write return EFBIG instead of
  // killing the test process.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  MvaWriter w;
  // Compression is off so the 10,000-byte payload really exceeds the 4096-byte limit.
  w.set_compress(false);
  ASSERT_TRUE(w.add("eor/portal", 1, 0, Bytes(10000, 'x')));
  auto r = std::move(w).write(dir / "big.mva");
  // The limit and the signal handler are restored before any assertion, because a failing ASSERT
  // would return and leave them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("File too large (os error 27)"), std::string::npos)
      << r.error().message();
  // The partly written file must not open as an archive.
  EXPECT_FALSE(MvaReader::open(dir / "big.mva"));  // an unfinished archive never opens
#endif
}
