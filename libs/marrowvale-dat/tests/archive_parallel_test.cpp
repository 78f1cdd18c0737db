// Parallel compression: whatever the number of threads, the writers make the
// archive one thread makes, add() still checks keys at once, and a failed
// write leaves the target as it was, no temporary file, and no thread behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "replace_sweep.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

struct Payload {
  std::string ns;
  std::uint32_t id;
  std::uint32_t type_id;
  Bytes data;
  bool pruned;
  bool compress;  // only the streaming writer sets these per payload
  bool checksum;
};

constexpr std::array<const char*, 3> kLabels{"eor/portal", "eor/cell", "marrowvale/core"};

Bytes text_bytes(marrowvale::forge::Rng& rng, std::size_t n) {
  Bytes b;
  while (b.size() < n) {
    const std::string w = rng.word() + ' ';
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// Empty, tiny, text-like and incompressible payloads, now and then a large
// one, in three namespaces and out of index order; `count` payloads of
// `scale` times the usual sizes. A few hundred fill the 64 KiB batches that
// go to the threads many times over the few batches in flight per thread.
std::vector<Payload> payload_set(int count, std::size_t scale = 1) {
  marrowvale::forge::Rng rng(29);
  std::vector<Payload> set;
  for (int i = 0; i < count; ++i) {
    Payload p{kLabels[static_cast<std::size_t>(i) % kLabels.size()],
              static_cast<std::uint32_t>(i) * 7919U,
              static_cast<std::uint32_t>(i % 7),
              {},
              i % 11 == 0,
              i % 13 != 0,
              i % 3 == 0};
    switch (i % 5) {
      case 0:
        break;  // empty
      case 1:
        p.data = noise_bytes(rng.range(1, 4000) * scale, static_cast<std::uint32_t>(i));
        break;
      case 2:
        p.data = text_bytes(rng, rng.range(1, 20000) * scale);
        break;
      case 3:
        p.data = text_bytes(rng, rng.range(1, 16));
        break;
      default:
        p.data = i % 40 == 4 ? noise_bytes(300'000 * scale, static_cast<std::uint32_t>(i))
                             : text_bytes(rng, rng.range(1000, 3000) * scale);
    }
    set.push_back(std::move(p));
  }
  return set;
}

// One way of writing a set to a path with a number of compressing threads.
struct WriterCase {
  const char* name;
  std::function<DatResult<void>(const std::vector<Payload>&, const fs::path&, unsigned)> write;
};

DatResult<void> with_mva_writer(const std::vector<Payload>& set, const fs::path& path,
                                unsigned jobs, bool replacing, FileOps* ops = nullptr) {
  MvaWriter w;
  w.set_checksum(true);
  w.set_jobs(jobs);
  for (const auto& p : set) {
    if (auto r = w.insert(p.ns, p.id, p.type_id, p.data, p.pruned); !r) return r;
  }
  if (replacing) return std::move(w).write_replacing(path, {.ops = ops});
  return std::move(w).write(path);
}

// Adds `p` with its own compress and checksum settings, borrowed by add() or
// add_pruned(), or handed over to insert().
DatResult<void> add_to(MvaStreamWriter& w, const Payload& p, bool handed_over) {
  w.set_compress(p.compress);
  w.set_checksum(p.checksum);
  if (handed_over) return w.insert(p.ns, p.id, p.type_id, Bytes(p.data), p.pruned);
  return p.pruned ? w.add_pruned(p.ns, p.id, p.type_id, p.data)
                  : w.add(p.ns, p.id, p.type_id, p.data);
}

// Which payloads a stream writer is handed over rather than lent.
enum class Handing { Lent, Given, Alternating };

// Through MvaStreamWriter, every payload as add_to() adds it.
DatResult<void> with_stream_writer(const std::vector<Payload>& set, const fs::path& path,
                                   unsigned jobs, Handing handing, FileOps* ops = nullptr) {
  auto w = MvaStreamWriter::create_replacing(path, true, {.ops = ops});
  if (!w) return std::unexpected(w.error());
  w->set_jobs(jobs);
  for (std::size_t i = 0; i < set.size(); ++i) {
    const bool given = handing == Handing::Given || (handing == Handing::Alternating && i % 2 == 1);
    if (auto r = add_to(*w, set[i], given); !r) return r;
  }
  return std::move(*w).finish();
}

const std::vector<WriterCase>& writer_cases() {
  static const std::vector<WriterCase> cases{
      {"MvaWriter::write",
       [](const auto& s, const auto& p, unsigned j) { return with_mva_writer(s, p, j, false); }},
      {"MvaWriter::write_replacing",
       [](const auto& s, const auto& p, unsigned j) { return with_mva_writer(s, p, j, true); }},
      {"MvaStreamWriter::add",
       [](const auto& s, const auto& p, unsigned j) {
         return with_stream_writer(s, p, j, Handing::Lent);
       }},
      {"MvaStreamWriter::insert",
       [](const auto& s, const auto& p, unsigned j) {
         return with_stream_writer(s, p, j, Handing::Given);
       }},
      {"MvaStreamWriter::add and insert",
       [](const auto& s, const auto& p, unsigned j) {
         return with_stream_writer(s, p, j, Handing::Alternating);
       }},
  };
  return cases;
}

// Every payload reads back, checksums verified, with the flags it asked for
// and compressed only when that made it strictly smaller.
void expect_holds(const fs::path& path, const std::vector<Payload>& set, bool per_payload) {
  auto r = MvaReader::open(path, {.verify_checksums = true});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->header().entry_count, set.size());
  int compressed = 0;
  for (const auto& p : set) {
    auto e = r->find_entry_in_namespace(p.ns, p.id);
    ASSERT_TRUE(e) << p.ns << ' ' << p.id;
    auto data = r->read_entry_data(*e);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, p.data) << p.ns << ' ' << p.id;
    EXPECT_EQ(e->type_id, p.type_id);
    EXPECT_EQ(e->pruned(), p.pruned);
    EXPECT_EQ(e->has_checksum(), !per_payload || p.checksum);
    if (e->compressed()) {
      ++compressed;
      EXPECT_TRUE(!per_payload || p.compress);
      EXPECT_LT(e->comp_size, e->size);
    } else {
      EXPECT_EQ(e->comp_size, e->size);
    }
  }
  // Text compresses, noise and empty payloads stay raw: both kinds are there.
  EXPECT_GT(compressed, 0);
  EXPECT_LT(compressed, static_cast<int>(set.size()));
}

// Each writer makes `set` into the archive it makes on one thread, with 2, 4
// and one thread per processor, and every payload reads back.
void expect_same_archive_whatever_the_threads(const std::vector<Payload>& set) {
  TempDir dir;
  for (const auto& c : writer_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path one = dir / "one.mva";
    ASSERT_TRUE(c.write(set, one, 1));
    expect_holds(one, set, std::string_view(c.name).starts_with("MvaStreamWriter"));
    const Bytes expected = read_file(one);
    for (const unsigned jobs : {2U, 4U, 0U}) {
      const fs::path many = dir / "many.mva";
      auto r = c.write(set, many, jobs);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(read_file(many) == expected) << "differs with " << jobs << " jobs";
    }
  }
}

// Text that zstd shrinks, or noise that it cannot, of `size` bytes.
Payload sized(std::string ns, std::uint32_t id, std::size_t size, bool text) {
  marrowvale::forge::Rng rng(id);
  return Payload{std::move(ns), id,   3,   text ? text_bytes(rng, size) : noise_bytes(size, id),
                 false,         true, true};
}

}  // namespace

TEST(ParallelWriters, TheArchiveIsTheSameWhateverTheThreads) {
  expect_same_archive_whatever_the_threads(payload_set(600));
}

// Thousands of namespaces of one payload each, made in the reverse of their
// byte order, each holding the lowest or the highest file id, beside a
// namespace holding both and their neighbours: the same file id in other
// namespaces is another key.
TEST(ParallelWriters, ManyNamespacesAndExtremeFileIds) {
  std::vector<Payload> set;
  for (std::uint32_t i = 3000; i-- > 0;) {
    set.push_back(sized(fmt::format("n/{}", i), i % 2 ? UINT32_MAX : 0, 40 + i % 200, i % 3 != 0));
  }
  for (const std::uint32_t id : {UINT32_MAX, 0U, UINT32_MAX - 1, 1U})
    set.push_back(sized("eor/portal", id, 500, true));
  expect_same_archive_whatever_the_threads(set);
}

// Payloads lent and given by turns, at the sizes where a batch goes to the
// threads (64 KiB, 256 payloads) and a raw payload stops being copied beside
// its neighbours (64 KiB), and a huge one after small ones, while the lent
// copies of a batch move as their buffer grows.
TEST(ParallelWriters, PayloadsAtTheEdgesOfBatches) {
  constexpr std::size_t k64 = 64 << 10;
  std::vector<Payload> set;
  std::uint32_t id = 0;
  auto add = [&](std::size_t size, bool text) {
    set.push_back(sized("eor/cell", id++, size, text));
  };
  for (const std::size_t size : {k64 - 1, k64, k64 + 1}) {
    for (const bool text : {false, true}) {
      add(1, true);
      add(size, text);
      add(0, false);
    }
  }
  for (int i = 0; i < 255; ++i) add(static_cast<std::size_t>(i % 7), i % 2 == 0);
  add(k64 - 255 * 3, false);
  for (int i = 0; i < 300; ++i) add(100, i % 2 == 0);
  add(6 << 20, true);
  add(k64 + 1, false);
  for (int i = 0; i < 300; ++i) add(100, i % 2 == 0);
  expect_same_archive_whatever_the_threads(set);
}

TEST(ParallelWriters, JobsChangedOrWriterMovedMidwayGiveTheSameArchive) {
  TempDir dir;
  const auto set = payload_set(600);
  ASSERT_TRUE(with_stream_writer(set, dir / "one.mva", 1, Handing::Given));
  auto w = MvaStreamWriter::create(dir / "mixed.mva");
  ASSERT_TRUE(w);
  const std::array<unsigned, 5> jobs{3, 1, 0, 2, 4};
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i % 100 == 0) w->set_jobs(jobs[(i / 100) % jobs.size()]);
    // Payloads still queued travel with the writer.
    if (i % 150 == 75) {
      MvaStreamWriter moved(std::move(*w));
      *w = std::move(moved);
    }
    ASSERT_TRUE(add_to(*w, set[i], true));
  }
  EXPECT_EQ(w->entry_count(), set.size());
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(w->position(), fs::file_size(dir / "mixed.mva"));
  ASSERT_TRUE(std::move(*w).finish());
  EXPECT_TRUE(read_file(dir / "mixed.mva") == read_file(dir / "one.mva"));
}

// A bad label or a repeated key is refused by the add() that brings it, even
// while the first holder of the key is still being compressed, and the
// refused calls leave no trace in the archive.
TEST(ParallelWriters, KeysAreCheckedAtOnce) {
  TempDir dir;
  const auto set = payload_set(300);
  ASSERT_TRUE(with_stream_writer(set, dir / "one.mva", 1, Handing::Lent));
  auto w = MvaStreamWriter::create(dir / "four.mva");
  ASSERT_TRUE(w);
  w->set_jobs(4);
  for (const auto& p : set) {
    ASSERT_TRUE(add_to(*w, p, false));
    auto repeated = w->insert(p.ns, p.id, 1, Bytes(10, 'x'), false);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().kind(), DatError::Kind::DuplicateNamespacedId);
    for (const std::string_view label : {std::string_view(), std::string_view("a\0b", 3)}) {
      auto bad = w->add(label, p.id, 0, p.data);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().kind(), DatError::Kind::InvalidNamespace);
    }
  }
  EXPECT_EQ(w->entry_count(), set.size());
  ASSERT_TRUE(std::move(*w).finish());
  EXPECT_TRUE(read_file(dir / "four.mva") == read_file(dir / "one.mva"));
}

// Every write, sync, rename and close failing in turn, once or from then on,
// with four threads: each run ends (no thread left waiting), reports the
// error, and leaves the old archive and no temporary file, unless the fault
// came after the rename.
TEST(ParallelWriters, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // Payloads of some KiB: enough batches to wrap the ring, few write calls.
  const auto set = payload_set(60, 2);
  const Bytes old_archive(100, 'o');
  for (const bool stream : {false, true}) {
    ASSERT_TRUE(stream ? with_stream_writer(set, dir / "new.mva", 1, Handing::Given)
                       : with_mva_writer(set, dir / "new.mva", 1, true));
    const Bytes new_archive = read_file(dir / "new.mva");
    fs::remove(dir / "new.mva");
    for (const bool persistent : {false, true}) {
      const int faulted =
          sweep_replacing(dir / "t.mva", old_archive, new_archive, persistent, [&](FileOps& ops) {
            return stream ? with_stream_writer(set, dir / "t.mva", 4, Handing::Given, &ops)
                          : with_mva_writer(set, dir / "t.mva", 4, true, &ops);
          });
      // Writes of payloads, metadata, index and header, a sync, a rename...
      EXPECT_GT(faulted, 10);
    }
  }
}

TEST(ParallelWriters, AFailedWriteIsRepeatedByEveryLaterCall) {
  TempDir dir;
  const auto set = payload_set(200);
  FaultyFileOps ops(5);  // the header, then the fourth payload
  auto w = MvaStreamWriter::create_replacing(dir / "t.mva", true, {.ops = &ops});
  ASSERT_TRUE(w);
  w->set_jobs(4);
  std::optional<DatError> first;
  for (const auto& p : set) {
    auto r = w->insert(p.ns, p.id, p.type_id, p.data, p.pruned);
    if (!r && !first) first = r.error();
    if (first) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), first->message());
    }
  }
  auto flushed = w->flush();
  ASSERT_FALSE(flushed);
  if (!first) first = flushed.error();
  EXPECT_EQ(first->kind(), DatError::Kind::Io);
  auto finished = std::move(*w).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), first->message());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A writer dropped with payloads still being compressed joins its threads
// and removes its temporary file.
TEST(ParallelWriters, DroppingAWriterMidwayLeavesNothing) {
  TempDir dir;
  write_file(dir / "t.mva", Bytes(100, 'o'));
  const auto set = payload_set(300);
  {
    auto w = MvaStreamWriter::create_replacing(dir / "t.mva");
    ASSERT_TRUE(w);
    w->set_jobs(4);
    for (const auto& p : set) ASSERT_TRUE(w->add(p.ns, p.id, p.type_id, p.data));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.mva"});
  EXPECT_TRUE(read_file(dir / "t.mva") == Bytes(100, 'o'));
}
