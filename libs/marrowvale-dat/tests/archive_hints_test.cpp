// Lookup hints: the extension block after the index. A hinted archive answers
// every lookup as a plain one does, differs from it only by the block after
// the index, and a damaged block is refused at open while a hint that names
// the wrong window is searched past: never another record or a miss.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <mutex>
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/logging.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;
using marrowvale::common::load_le;
using marrowvale::common::store_le;

namespace {

// Where docs/format.md puts the fields, counted from the block's start.
constexpr std::size_t kVersionAt = 4, kSectionCountAt = 6, kLengthAt = 8, kTableCheckAt = 12;
constexpr std::size_t kTableAt = 16, kSectionOffsetAt = kTableAt + 4,
                      kSectionLengthAt = kTableAt + 8, kSectionCheckAt = kTableAt + 12;
constexpr std::size_t kHintsAt = 32, kSpacingAt = kHintsAt, kEntriesAt = kHintsAt + 4,
                      kNamespacesAt = kHintsAt + 8, kIdsAt = kHintsAt + 12;

Bytes payload_of(std::string_view ns, std::uint32_t id) {
  const std::string text = fmt::format("{}:{}", ns, id);
  return Bytes(text.begin(), text.end());
}

// With `late`, the copy writer is told to write hints only once eor/cell is in.
// `cell_entries` entries of "eor/cell" with ids 10, 20, 30, ... and 150 of
// "eor/portal", with "eor/empty" declared without entries; small payloads
// naming their key.
Bytes write_archive(std::uint32_t cell_entries, bool hints, bool late = false) {
  TempDir dir;
  auto w = MvaCopyWriter::create_replacing(dir / "a.mva");
  EXPECT_TRUE(w);
  w->set_lookup_hints(hints && !late);
  w->declare_namespace(*ResourceNamespace::create("eor/empty"));
  const auto add = [&](std::string_view label, std::uint32_t id) {
    MvaEntry e;
    e.file_id = id;
    const Bytes data = payload_of(label, id);
    e.size = static_cast<std::uint32_t>(data.size());
    EXPECT_TRUE(w->add_stored(*ResourceNamespace::create(label), e, data));
  };
  for (std::uint32_t i = 1; i <= cell_entries; ++i) add("eor/cell", i * 10);
  if (late) w->set_lookup_hints(hints);
  for (std::uint32_t i = 1; i <= 150; ++i) add("eor/portal", i * 3);
  EXPECT_TRUE(std::move(*w).finish());
  return read_file(dir / "a.mva");
}

std::uint64_t index_end(const Bytes& b) {
  const auto h = MvaHeader::parse(std::span(b).first<MVA_HEADER_SIZE>());
  return h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
}

// Every key of the archive, the ids between and around them, and a missing namespace.
struct Probe {
  std::string ns;
  std::uint32_t id;
  bool present;
};
std::vector<Probe> probes(std::uint32_t cell_entries) {
  std::vector<Probe> p;
  for (std::uint32_t id = 0; id <= cell_entries * 10 + 11; ++id)
    p.push_back({"eor/cell", id, id % 10 == 0 && id > 0 && id <= cell_entries * 10});
  for (std::uint32_t id = 0; id <= 460; ++id)
    p.push_back({"eor/portal", id, id % 3 == 0 && id > 0 && id <= 450});
  p.push_back({"eor/empty", 10, false});
  p.push_back({"eor/none", 10, false});
  return p;
}

void expect_answers(const MvaReader& r, std::uint32_t cell_entries) {
  for (const auto& p : probes(cell_entries)) {
    auto got = r.get_file_in_namespace(p.ns, p.id);
    if (p.present) {
      ASSERT_TRUE(got) << p.ns << ":" << p.id << ": " << got.error().message();
      EXPECT_EQ(*got, payload_of(p.ns, p.id));
    } else {
      ASSERT_FALSE(got) << p.ns << ":" << p.id;
      EXPECT_EQ(got.error().kind(), DatError::Kind::NotFound) << got.error().message();
    }
  }
}

}  // namespace

// Namespaces of one record, of a window exactly, of a window and one, of many.
TEST(LookupHints, AnswerEveryLookupAsThePlainIndexDoes) {
  for (const std::uint32_t n : {1u, 63u, 64u, 65u, 128u, 129u, 1000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = write_archive(n, false);
    const Bytes hinted = write_archive(n, true);
    auto p = MvaReader::from_source(memory_source(plain));
    auto h = MvaReader::from_source(memory_source(hinted));
    ASSERT_TRUE(p && h);
    EXPECT_FALSE(p->has_lookup_hints());
    EXPECT_TRUE(h->has_lookup_hints());
    expect_answers(*p, n);
    expect_answers(*h, n);
    // The hints are the only difference, and they follow the index.
    ASSERT_EQ(index_end(plain), plain.size());
    ASSERT_GT(hinted.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), hinted.begin()));
    EXPECT_EQ(h->extension_size(), hinted.size() - plain.size());
  }
}

// The setting counts when the writer finishes, whenever it was made.
TEST(LookupHints, TheCopyWriterTakesTheSettingUntilItFinishes) {
  EXPECT_TRUE(write_archive(200, true, true) == write_archive(200, true));
}

// Read back by the layout docs/format.md gives: every 64th id of each
// namespace, in namespace order, an empty namespace holding none.
TEST(LookupHints, TheBlockHoldsEverySixtyFourthIdOfEachNamespace) {
  const Bytes b = write_archive(129, true);
  const std::size_t at = index_end(b);
  EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + 4)),
            "MVAX");
  EXPECT_EQ(load_le<std::uint16_t>(&b[at + kVersionAt]), 1u);
  EXPECT_EQ(load_le<std::uint16_t>(&b[at + kSectionCountAt]), 1u);
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kLengthAt]), b.size() - at);
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kTableAt]), 1u);  // lookup hints
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kSpacingAt]), 64u);
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kEntriesAt]), 129u + 150u);
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kNamespacesAt]), 3u);
  // eor/cell (ids 10, 20, ...): records 0, 64, 128; eor/empty: none;
  // eor/portal (ids 3, 6, ...): records 0, 64, 128.
  const std::vector<std::uint32_t> expected{10, 650, 1290, 3, 195, 387};
  ASSERT_EQ(load_le<std::uint32_t>(&b[at + kSectionLengthAt]), 12 + 4 * expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_EQ(load_le<std::uint32_t>(&b[at + kIdsAt + 4 * k]), expected[k]) << k;
  EXPECT_EQ(load_le<std::uint32_t>(&b[at + kSectionCheckAt]),
            entry_checksum(std::span(b).subspan(at + kHintsAt)));
}

namespace {

// Rewrites the checks a damage would otherwise break, so that the damage
// itself is what the reader meets.
void reseal(Bytes& b, std::size_t at) {
  const std::uint32_t section_length = load_le<std::uint32_t>(&b[at + kSectionLengthAt]);
  const std::uint32_t section_at = load_le<std::uint32_t>(&b[at + kSectionOffsetAt]);
  if (at + section_at + std::uint64_t{section_length} <= b.size())
    store_le(&b[at + kSectionCheckAt],
             entry_checksum(std::span(b).subspan(at + section_at, section_length)));
  const std::uint16_t sections = load_le<std::uint16_t>(&b[at + kSectionCountAt]);
  Bytes covered(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + 12));
  const std::size_t table_end =
      std::min<std::size_t>(b.size(), at + kTableAt + 16 * std::size_t{sections});
  covered.insert(covered.end(), b.begin() + static_cast<std::ptrdiff_t>(at + kTableAt),
                 b.begin() + static_cast<std::ptrdiff_t>(table_end));
  store_le(&b[at + kTableCheckAt], entry_checksum(covered));
}

void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  store_le(&b[at], v);
}
void flip(Bytes& b, std::size_t at, std::uint8_t bits) {
  b[at] = static_cast<std::uint8_t>(b[at] ^ bits);
}

// Counts the warnings logged.
class WarningCount final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::warn) ++seen_;
  }
  void flush_() override {}

 private:
  std::size_t seen_ = 0;
};

// What the damaged archive gives.
enum class Outcome {
  refused,  // open fails with Corruption naming `what`
  plain,    // opens without hints; every answer right
  hinted,   // opens with hints; every answer right
  steered,  // opens with hints; lookups of eor/cell ids in `what` ("LOW HIGH") meet the
            // damaged hint, and are right all the same, through the search without hints
};

struct DamageCase {
  const char* name;
  std::function<void(Bytes&, std::size_t)> damage;  // the block starts at the second argument
  Outcome outcome;
  const char* what = "";
};

}  // namespace

// eor/cell has 200 records (ids 10 to 2000): hints 10, 650, 1290, 1930.
TEST(LookupHints, DamagedBlocksAreRefusedOrReadPlainNeverAnswerWrong) {
  constexpr std::uint32_t kCells = 200;
  // Sets the u32 at `field` of the block to `value`, its checks resealed.
  const auto sealed = [](std::size_t field, std::uint32_t value) {
    return [=](Bytes& b, std::size_t at) {
      set_u32(b, at + field, value);
      reseal(b, at);
    };
  };
  const std::vector<DamageCase> cases{
      {"intact", [](Bytes&, std::size_t) {}, Outcome::hinted},
      {"no magic: bytes after the index that are no block",
       [](Bytes& b, std::size_t at) { b[at] = 'X'; }, Outcome::plain},
      {"a later version", [](Bytes& b, std::size_t at) { b[at + kVersionAt] = 2; }, Outcome::plain},
      {"cut inside the header", [](Bytes& b, std::size_t at) { b.resize(at + 10); },
       Outcome::refused, "cut short"},
      {"cut inside the hints", [](Bytes& b, std::size_t) { b.resize(b.size() - 5); },
       Outcome::refused, "bytes after the index"},
      {"block length past the file",
       [](Bytes& b, std::size_t at) {
         set_u32(b, at + kLengthAt, static_cast<std::uint32_t>(b.size() - at + 1));
         reseal(b, at);
       },
       Outcome::refused, "bytes after the index"},
      {"section count past the block",
       [](Bytes& b, std::size_t at) {
         b[at + kSectionCountAt] = 200;
         reseal(b, at);
       },
       Outcome::refused, "200 sections"},
      {"table check wrong", [](Bytes& b, std::size_t at) { flip(b, at + kTableCheckAt, 1); },
       Outcome::refused, "header or the section table"},
      {"section table damaged, check not resealed",
       [](Bytes& b, std::size_t at) { flip(b, at + kSectionLengthAt, 4); }, Outcome::refused,
       "header or the section table"},
      {"section overlapping the table", sealed(kSectionOffsetAt, 20), Outcome::refused,
       "outside the block"},
      {"hint id changed, section check not resealed",
       [](Bytes& b, std::size_t at) { flip(b, at + kIdsAt + 4, 1); }, Outcome::refused,
       "checksum mismatch in the hints section"},
      {"hints out of order",
       [](Bytes& b, std::size_t at) {
         set_u32(b, at + kIdsAt + 4, 1500);  // 10, 1500, 1290, 1930
         reseal(b, at);
       },
       Outcome::refused, "do not ascend"},
      {"one hint too few (section length)",
       [](Bytes& b, std::size_t at) {
         set_u32(b, at + kSectionLengthAt, load_le<std::uint32_t>(&b[at + kSectionLengthAt]) - 4);
         reseal(b, at);
       },
       Outcome::refused, "the index needs"},
      {"wrong namespace count", sealed(kNamespacesAt, 2), Outcome::refused, "in 2 namespaces"},
      {"wrong entry count", sealed(kEntriesAt, kCells + 150 + 1), Outcome::refused,
       "hints for 351 entries"},
      {"spacing 0", sealed(kSpacingAt, 0), Outcome::refused, "hint spacing 0"},
      {"spacing 32: twice the hints the section holds", sealed(kSpacingAt, 32), Outcome::refused,
       "the index needs"},
      // Sealed and ascending, but naming the wrong records: the window read
      // shows it, for every id the damaged hint steers.
      {"hint one record late (660 for 650)", sealed(kIdsAt + 4, 660), Outcome::steered,
       "0 1289"},  // windows 0 and 1: their guard, their first record
      {"hint one record early (640 for 650)", sealed(kIdsAt + 4, 640), Outcome::steered, "0 1289"},
      {"last hint too high (1940 for 1930)", sealed(kIdsAt + 12, 1940), Outcome::steered,
       "1290 99999"},
      // The first hint of the namespace: every id below the second one meets it.
      {"first hint too low (5 for 10)", sealed(kIdsAt, 5), Outcome::steered, "0 649"},
      {"first hint too high (15 for 10)", sealed(kIdsAt, 15), Outcome::steered, "0 649"},
  };
  const Bytes intact = write_archive(kCells, true);
  const auto warnings = std::make_shared<WarningCount>();
  logging::install_target(logging::ARCHIVE_TARGET, {warnings}, spdlog::level::warn);
  struct Uninstall {
    ~Uninstall() { logging::uninstall(); }
  } uninstall;
  TempDir dir;
  for (const auto& c : cases) {
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, from_file ? "file" : "memory"));
      Bytes b = intact;
      c.damage(b, index_end(b));
      // In memory the window is a view of the bytes; from a file it is read.
      if (from_file) write_file(dir / "a.mva", b);
      auto r =
          from_file ? MvaReader::open(dir / "a.mva") : MvaReader::from_source(memory_source(b));
      if (c.outcome == Outcome::refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DatError::Kind::Corruption);
        EXPECT_NE(r.error().message().find(c.what), std::string::npos) << r.error().message();
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->has_lookup_hints(), c.outcome != Outcome::plain);
      expect_answers(*r, kCells);
      // Verifying names the one record whose hint is wrong.
      std::vector<EntryFault> faults;
      verify_entries(*r, [&](const EntryFault& f) { faults.push_back(f); });
      if (c.outcome != Outcome::steered) {
        EXPECT_TRUE(faults.empty());
        continue;
      }
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_EQ(faults[0].namespace_, "eor/cell");
      EXPECT_NE(faults[0].what.find("lookup hint"), std::string::npos) << faults[0].what;
      // Each steered lookup names the damage in a warning; the others log nothing.
      std::uint32_t low = 0, high = 0;
      ASSERT_EQ(std::sscanf(c.what, "%u %u", &low, &high), 2);
      for (const std::uint32_t id : {low, (low + high) / 2, std::min(high, kCells * 10)}) {
        const auto before = warnings->count();
        const bool present = id % 10 == 0 && id > 0 && id <= kCells * 10;
        EXPECT_EQ(r->get_file_in_namespace("eor/cell", id).has_value(), present) << id;
        EXPECT_EQ(warnings->count(), before + 1) << id;
      }
      const auto before = warnings->count();
      EXPECT_TRUE(r->get_file_in_namespace("eor/portal", 3));
      EXPECT_EQ(warnings->count(), before);
    }
  }
}

namespace {

// Whether the archive at `path` has lookup hints, and whether every entry has a checksum.
std::pair<bool, bool> hints_and_checksums(const std::filesystem::path& path) {
  auto r = MvaReader::open(path);
  EXPECT_TRUE(r);
  if (!r) return {false, false};
  bool checksummed = true;
  for (std::uint32_t i = 0; i < r->header().entry_count; ++i)
    checksummed = checksummed && r->entry_at(i)->has_checksum();
  return {r->has_lookup_hints(), checksummed};
}

}  // namespace

// Each way of writing takes its settings as one WriteOptions, and the archive
// it writes is the one the setters make.
TEST(WriteOptions, EveryWriterWritesWhatItIsAsked) {
  TempDir dir;
  const WriteOptions options{.compress = false, .checksum = true, .hints = true, .jobs = 2};
  const auto fill = [](auto& w) {
    for (std::uint32_t i = 1; i <= 150; ++i)
      ASSERT_TRUE(w.add("eor/portal", i, 0, payload_of("eor/portal", i)));
  };
  {
    auto w = MvaStreamWriter::create(dir / "setters.mva", false);
    ASSERT_TRUE(w);
    w->set_checksum(true);
    w->set_lookup_hints(true);
    w->set_jobs(2);
    fill(*w);
    ASSERT_TRUE(std::move(*w).finish());
  }
  {
    auto w = MvaStreamWriter::create_replacing(dir / "stream.mva", options);
    ASSERT_TRUE(w);
    fill(*w);
    ASSERT_TRUE(std::move(*w).finish());
  }
  {
    MvaWriter w(options);
    fill(w);
    ASSERT_TRUE(std::move(w).write(dir / "memory.mva"));
  }
  const Bytes expected = read_file(dir / "setters.mva");
  EXPECT_EQ(hints_and_checksums(dir / "setters.mva"), std::pair(true, true));
  EXPECT_EQ(read_file(dir / "stream.mva"), expected);
  EXPECT_EQ(read_file(dir / "memory.mva"), expected);

  // The copy writer, the updater and compaction add hints to an archive without.
  {
    MvaWriter w;
    fill(w);
    ASSERT_TRUE(std::move(w).write(dir / "plain.mva"));
  }
  EXPECT_EQ(hints_and_checksums(dir / "plain.mva"), std::pair(false, false));
  {
    auto source = MvaReader::open(dir / "plain.mva");
    ASSERT_TRUE(source);
    auto w = MvaCopyWriter::create_replacing(dir / "copy.mva", WriteOptions{.hints = true});
    ASSERT_TRUE(w);
    for (std::uint32_t i = 0; i < source->header().entry_count; ++i) {
      const auto e = source->entry_at(i);
      ASSERT_TRUE(
          w->add_stored(*ResourceNamespace::create("eor/portal"), *e, *source->read_stored(*e)));
    }
    ASSERT_TRUE(std::move(*w).finish());
  }
  EXPECT_EQ(hints_and_checksums(dir / "copy.mva"), std::pair(true, false));
  std::filesystem::copy_file(dir / "plain.mva", dir / "updated.mva");
  {
    UpdateOptions update;
    update.hints = true;
    auto u = MvaUpdater::open(dir / "updated.mva", update);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->add("eor/portal", 151, 0, payload_of("eor/portal", 151)));
    ASSERT_TRUE(std::move(*u).commit());
  }
  EXPECT_EQ(hints_and_checksums(dir / "updated.mva").first, true);
  std::filesystem::copy_file(dir / "plain.mva", dir / "compacted.mva");
  ASSERT_TRUE(compact_archive(dir / "compacted.mva", WriteOptions{.hints = true}));
  EXPECT_EQ(read_file(dir / "compacted.mva"), read_file(dir / "copy.mva"));
}

// A level zstd would clamp or take as its default, or more threads than a write starts, is
// refused by every writer before anything is written.
TEST(WriteOptions, SettingsOutOfRangeAreRefusedBeforeAnyFileIsMade) {
  TempDir dir;
  {
    MvaWriter w;
    ASSERT_TRUE(w.add("eor/portal", 1, 0, payload_of("eor/portal", 1)));
    ASSERT_TRUE(std::move(w).write(dir / "plain.mva"));
  }
  const Bytes plain = read_file(dir / "plain.mva");
  const struct {
    WriteOptions options;
    std::string message;
  } rows[] = {
      {{.level = 0}, "compression level 0 is not between 1 and 19"},
      {{.level = -1}, "compression level -1 is not between 1 and 19"},
      {{.level = WriteOptions::MAX_LEVEL + 1}, "compression level 20 is not between 1 and 19"},
      {{.jobs = WriteOptions::MAX_JOBS + 1}, "1025 compressing threads are more than 1024"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const WriteOptions& options = row.options;
    const auto refused = [&](const auto& result) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "Other error: " + row.message);
    };
    refused(MvaStreamWriter::create(dir / "new.mva", options));
    refused(MvaStreamWriter::create_replacing(dir / "new.mva", options));
    MvaWriter w(options);
    refused(std::move(w).write(dir / "new.mva"));
    refused(MvaCopyWriter::create_replacing(dir / "new.mva", options));
    EXPECT_FALSE(std::filesystem::exists(dir / "new.mva"));
    UpdateOptions update;
    static_cast<WriteOptions&>(update) = options;
    refused(MvaUpdater::open(dir / "plain.mva", update));
    refused(compact_archive(dir / "plain.mva", options));
    EXPECT_EQ(read_file(dir / "plain.mva"), plain);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
