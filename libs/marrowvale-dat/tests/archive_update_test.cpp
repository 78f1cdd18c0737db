// In-place updates: new payloads, metadata and index go after the end and the
// header is rewritten last, so at every point the archive is the old one or
// the new one, and readers opened before keep serving the old content.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "faulty_file_ops.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

using Key = std::pair<std::string, std::uint32_t>;
using Content = std::map<Key, Bytes>;

Content old_content() {
  return {
      {{"eor/cell", 1}, noise_bytes(500, 1)},
      {{"eor/portal", 2}, Bytes(3000, 'a')},
      {{"eor/portal", 3}, noise_bytes(80, 3)},
      {{"eor/portal", 9}, Bytes(100, 'z')},
  };
}

void write_content(const std::filesystem::path& path, const Content& c, bool checksum = true,
                   bool hints = false) {
  MvaWriter w;
  w.set_checksum(checksum);
  w.set_lookup_hints(hints);
  for (const auto& [k, v] : c) ASSERT_TRUE(w.add(k.first, k.second, 0, v));
  ASSERT_TRUE(std::move(w).write(path));
}

// The update every test applies: one replaced, one removed, one added to an
// existing namespace and one to a new namespace.
DatResult<UpdateStats> apply_update(const std::filesystem::path& path, FileOps* ops = nullptr,
                                    const SigningKey* sign = nullptr) {
  UpdateOptions options;
  options.ops = ops;
  options.sign = sign;
  MV_TRY(auto u, MvaUpdater::open(path, options));
  MV_TRY_VOID(u.add("eor/portal", 2, 0, noise_bytes(2500, 22)));
  MV_TRY(const bool removed, u.remove("eor/portal", 3));
  if (!removed) return std::unexpected(DatError::not_found(3));
  MV_TRY_VOID(u.add("eor/portal", 5, 0, Bytes(4000, 'n')));
  MV_TRY_VOID(u.add("marrowvale/core", 7, 0, noise_bytes(64, 7)));
  return std::move(u).commit();
}

Content new_content() {
  Content c = old_content();
  c[{"eor/portal", 2}] = noise_bytes(2500, 22);
  c.erase({"eor/portal", 3});
  c[{"eor/portal", 5}] = Bytes(4000, 'n');
  c[{"marrowvale/core", 7}] = noise_bytes(64, 7);
  return c;
}

// Everything a reader serves for the keys of the old and the new content,
// every payload checked against its checksum.
Content read_all(const MvaReader& r) {
  Content got;
  Content keys = old_content();
  keys.merge(new_content());
  for (const auto& [k, v] : keys) {
    auto data = r.get_file_in_namespace(k.first, k.second);
    if (data) {
      got[k] = *data;
    } else {
      EXPECT_EQ(data.error().kind(), DatError::Kind::NotFound) << data.error().message();
    }
  }
  return got;
}

ReadOptions verifying() {
  ReadOptions l;
  l.verify_checksums = true;
  return l;
}

}  // namespace

TEST(MvaUpdater, AppendsAndRewritesOnlyTheHeader) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  const Bytes before = read_file(path);
  auto stats = apply_update(path);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->added, 2u);
  EXPECT_EQ(stats->replaced, 1u);
  EXPECT_EQ(stats->removed, 1u);
  EXPECT_EQ(stats->entries, 5u);
  const Bytes after = read_file(path);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(stats->bytes_written, after.size() - before.size() + MVA_HEADER_SIZE);
  // Not one byte an earlier header names was written.
  EXPECT_TRUE(
      std::equal(before.begin() + MVA_HEADER_SIZE, before.end(), after.begin() + MVA_HEADER_SIZE));
  std::uint64_t live = 0;
  {  // closed before the compaction, which Windows may refuse under an open reader
    auto r = MvaReader::open(path, verifying());
    ASSERT_TRUE(r);
    EXPECT_EQ(read_all(*r), new_content());
    // New entries follow the archive: it was checksummed throughout.
    for (std::uint32_t i = 0; i < r->header().entry_count; ++i)
      EXPECT_TRUE(r->entry_at(i)->has_checksum());

    auto space = measure_space(*r);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->live + space->dead, after.size());
    // Dead: the old metadata and index, and the payloads replaced or removed.
    const auto old_reader = MvaReader::from_source(memory_source(before));
    const std::uint64_t old_tail =
        before.size() - (old_reader->header().index_offset - old_reader->header().metadata_size);
    const auto gone2 = *old_reader->find_entry_in_namespace("eor/portal", 2);
    const auto gone3 = *old_reader->find_entry_in_namespace("eor/portal", 3);
    EXPECT_EQ(space->dead, old_tail + gone2.comp_size + gone3.comp_size);
    live = space->live;
  }

  auto compacted = compact_archive(path);
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(compacted->bytes_after, live);
  auto c = MvaReader::open(path, verifying());
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(*c), new_content());
  EXPECT_EQ(measure_space(*c)->dead, 0u);
}

TEST(MvaUpdater, ChecksumsFollowTheArchiveUnlessTold) {
  TempDir dir;
  const auto path = dir / "a.mva";
  const struct {
    bool archive_checksummed;
    std::optional<bool> option;
    bool expected;
  } cases[] = {{true, std::nullopt, true},
               {false, std::nullopt, false},
               {true, false, false},
               {false, true, true}};
  for (const auto& c : cases) {
    write_content(path, old_content(), c.archive_checksummed);
    UpdateOptions options;
    options.checksum = c.option;
    auto u = MvaUpdater::open(path, options);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->add("eor/portal", 100, 0, Bytes(10, 1)));
    ASSERT_TRUE(std::move(*u).commit());
    auto r = MvaReader::open(path);
    EXPECT_EQ(r->find_entry_in_namespace("eor/portal", 100)->has_checksum(), c.expected);
  }
}

TEST(MvaUpdater, OneUpdaterAtATime) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  {
    auto first = MvaUpdater::open(path);
    ASSERT_TRUE(first);
    auto second = MvaUpdater::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "Failed to open file at " + path.string() + ": another update holds its lock");
    EXPECT_FALSE(compact_archive(path));
  }
  EXPECT_TRUE(MvaUpdater::open(path));
}

TEST(MvaUpdater, RemoveAndContains) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  auto u = MvaUpdater::open(path);
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u->remove("eor/portal", 4));
  EXPECT_FALSE(u->remove("", 4));
  ASSERT_TRUE(u->add("eor/portal", 4, 0, Bytes(3, 3)));
  EXPECT_TRUE(u->contains("eor/portal", 4));
  EXPECT_TRUE(*u->remove("eor/portal", 4));  // added and removed by the same update
  EXPECT_FALSE(u->contains("eor/portal", 4));
  EXPECT_TRUE(*u->remove("eor/cell", 1));
  EXPECT_FALSE(u->contains("eor/cell", 1));
  auto stats = std::move(*u).commit();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->added, 0u);
  EXPECT_EQ(stats->removed, 1u);
  auto r = MvaReader::open(path);
  EXPECT_FALSE(r->has_namespace("eor/cell"));  // its last entry went, and its record with it
  EXPECT_EQ(r->header().entry_count, 3u);
}

// Makes the Nth write or sync the moment of a crash: a write then puts only
// its first half on disk, and nothing after it reaches the file. The header
// is the exception: its 24 bytes lie in the first sector and go in one call,
// which a device writes whole, so it lands entirely or not at all.
class CrashAt final : public FileOps {
 public:
  explicit CrashAt(int nth) : nth_(nth) {}
  bool crashed() const { return crashed_; }
  std::vector<std::string> trace;

  std::expected<std::size_t, IoError> write_at(int fd, std::span<const std::uint8_t> data,
                                               std::uint64_t offset) override {
    trace.push_back(offset == 0 ? "header" : "write");
    if (!crash_now()) return FileOps::write_at(fd, data, offset);
    if (offset != 0 && data.size() > 1)
      (void)FileOps::write_at(fd, data.first(data.size() / 2), offset);
    return std::unexpected(IoError::from_errno(EIO));
  }
  std::expected<void, IoError> sync(int fd) override {
    trace.push_back("sync");
    if (crash_now()) return std::unexpected(IoError::from_errno(EIO));
    return FileOps::sync(fd);
  }

 private:
  bool crash_now() {
    if (crashed_ || ++calls_ == nth_) crashed_ = true;
    return crashed_;
  }
  int nth_;
  int calls_ = 0;
  bool crashed_ = false;
};

// With lookup hints too: the old archive keeps its block, the new one gets
// its own, and every cut serves one of them through its hints.
TEST(MvaUpdater, ACrashAtAnyPointLeavesTheOldOrTheNewArchive) {
  for (const bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "hinted" : "plain");
    TempDir dir;
    const auto path = dir / "a.mva";
    int points = 0, old_seen = 0, new_seen = 0;
    for (int n = 1;; ++n) {
      write_content(path, old_content(), true, hints);
      CrashAt ops(n);
      const auto stats = apply_update(path, &ops);
      EXPECT_EQ(stats.has_value(), !ops.crashed()) << "point " << n;
      auto r = MvaReader::open(path, verifying());
      ASSERT_TRUE(r) << "point " << n << ": " << r.error().message();
      EXPECT_EQ(r->has_lookup_hints(), hints) << "point " << n;
      const Content got = read_all(*r);
      const bool is_old = got == old_content(), is_new = got == new_content();
      EXPECT_TRUE(is_old || is_new) << "point " << n << " left a mix";
      for (std::uint32_t i = 0; i < r->header().entry_count; ++i)
        EXPECT_TRUE(r->read_entry_data(*r->entry_at(i))) << "point " << n;
      old_seen += is_old;
      new_seen += is_new;
      if (!ops.crashed()) {
        // The whole run: payloads, metadata and index (and hints), sync, header, sync.
        ASSERT_GE(ops.trace.size(), 3u);
        EXPECT_EQ(std::vector(ops.trace.end() - 3, ops.trace.end()),
                  (std::vector<std::string>{"sync", "header", "sync"}));
        EXPECT_TRUE(is_new);
        // The new block follows the new index and ends the file.
        EXPECT_EQ(r->header().index_offset + std::uint64_t{r->header().entry_count} * 60 +
                      r->extension_size(),
                  r->file_len());
        break;
      }
      ++points;
    }
    EXPECT_GE(points, 7);
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
  }
}

// The first payload an update appends to an archive that ends at its index
// lands where readers look for an extension block: one that begins as a
// block does (or as much of one as it holds) must not cost the old archive
// when the update is cut before the header names the new index.
TEST(MvaUpdater, ACutUpdateWhosePayloadBeginsAsABlockLeavesTheOldArchive) {
  const Bytes block_head{'M', 'V', 'A', 'X', 1, 0, 1, 0, 48, 0, 0, 0};
  const std::vector<std::vector<Bytes>> cases{
      {block_head},                                    // magic, version 1, one section
      {Bytes{'M', 'V'}, Bytes{'A', 'X', 1, 0, 0, 0}},  // the magic over two payloads
  };
  for (const auto& payloads : cases) {
    SCOPED_TRACE(payloads.size());
    TempDir dir;
    const auto path = dir / "a.mva";
    for (int n = 1;; ++n) {
      write_content(path, old_content());
      CrashAt ops(n);
      const auto stats = [&]() -> DatResult<UpdateStats> {
        UpdateOptions options;
        options.ops = &ops;
        options.compress = false;  // stored as they are
        MV_TRY(auto u, MvaUpdater::open(path, options));
        for (std::uint32_t k = 0; k < payloads.size(); ++k) {
          MV_TRY_VOID(u.add("eor/portal", 20 + k, 0, payloads[k]));
        }
        return std::move(u).commit();
      }();
      EXPECT_EQ(stats.has_value(), !ops.crashed()) << "point " << n;
      auto r = MvaReader::open(path, verifying());
      ASSERT_TRUE(r) << "point " << n << ": " << r.error().message();
      EXPECT_EQ(r->extension_size(), 0u) << "point " << n;
      Content updated = old_content();
      for (std::uint32_t k = 0; k < payloads.size(); ++k)
        updated[{"eor/portal", 20 + k}] = payloads[k];
      Content got = read_all(*r);
      for (std::uint32_t k = 0; k < payloads.size(); ++k) {
        if (auto data = r->get_file_in_namespace("eor/portal", 20 + k))
          got[{"eor/portal", 20 + k}] = *data;
      }
      // A cut after the header went leaves the new archive too.
      EXPECT_TRUE(got == old_content() || got == updated) << "point " << n << " left a mix";
      if (!ops.crashed()) {
        EXPECT_TRUE(got == updated);
        break;
      }
    }
  }
}

// Signing in place, alone or with an update: after any cut the archive is
// the old one (unsigned, or signed by its old signature) or the new one
// signed, never one whose signature fails.
TEST(MvaUpdater, ACrashWhileSigningLeavesTheOldOrTheSignedArchive) {
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  ReadOptions trusting = verifying();
  trusting.trust.keys = {key->public_key()};
  trusting.trust.require = true;
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "update and sign" : "sign only");
    TempDir dir;
    const auto path = dir / "a.mva";
    int old_seen = 0;
    for (int n = 1;; ++n) {
      write_content(path, old_content(), true, true);
      if (change) {
        // Signed before: the cut must not leave a signature that fails.
        UpdateOptions first;
        first.sign = &*key;
        ASSERT_TRUE(std::move(*MvaUpdater::open(path, first)).commit());
      }
      CrashAt ops(n);
      const auto stats = change ? apply_update(path, &ops, &*key) : [&] {
        UpdateOptions options;
        options.ops = &ops;
        options.sign = &*key;
        auto u = MvaUpdater::open(path, options);
        return u ? std::move(*u).commit() : DatResult<UpdateStats>(std::unexpected(u.error()));
      }();
      EXPECT_EQ(stats.has_value(), !ops.crashed()) << "point " << n;
      auto plain = MvaReader::open(path, verifying());
      ASSERT_TRUE(plain) << "point " << n;
      const Content target = change ? new_content() : old_content();
      if (!plain->is_signed()) {
        // Only the unsigned original can be left unsigned.
        EXPECT_FALSE(change) << "point " << n;
        EXPECT_EQ(read_all(*plain), old_content()) << "point " << n;
        ++old_seen;
      } else {
        auto r = MvaReader::open(path, trusting);
        ASSERT_TRUE(r) << "point " << n << ": " << r.error().message();
        const Content got = read_all(*r);
        EXPECT_TRUE(got == old_content() || got == target) << "point " << n;
        if (ops.crashed() && change) old_seen += got == old_content();
      }
      if (!ops.crashed()) {
        EXPECT_TRUE(plain->is_signed());
        EXPECT_EQ(read_all(*plain), target);
        break;
      }
    }
    EXPECT_GT(old_seen, 0);
  }
}

TEST(MvaUpdater, ReadersOpenedBeforeKeepTheOldContent) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  auto file_reader = MvaReader::open(path, verifying());
  auto mapped_reader = MvaReader::open_mapped(path, verifying());
  ASSERT_TRUE(file_reader);
  ASSERT_TRUE(mapped_reader);
  {
    auto u = MvaUpdater::open(path);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->add("eor/portal", 2, 0, noise_bytes(2500, 22)));
    // During: payloads appended, header not yet rewritten.
    EXPECT_EQ(read_all(*file_reader), old_content());
    EXPECT_EQ(read_all(*mapped_reader), old_content());
    ASSERT_TRUE(u->remove("eor/portal", 3));
    ASSERT_TRUE(u->add("eor/portal", 5, 0, Bytes(4000, 'n')));
    ASSERT_TRUE(u->add("marrowvale/core", 7, 0, noise_bytes(64, 7)));
    ASSERT_TRUE(std::move(*u).commit());
  }
  // After: the header names the new index, but these readers took theirs at open.
  EXPECT_EQ(read_all(*file_reader), old_content());
  EXPECT_EQ(read_all(*mapped_reader), old_content());
  EXPECT_EQ(read_all(*MvaReader::open(path)), new_content());
  EXPECT_EQ(read_all(*MvaReader::open_mapped(path)), new_content());
}

TEST(MvaUpdater, RefusesWhatItCannotUpdate) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  Bytes b = read_file(path);
  const auto r = MvaReader::from_source(memory_source(b));
  const std::uint64_t index = r->header().index_offset;
  // Swap two records of eor/portal: lookups would miss, and an update would
  // carry the disorder on.
  std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(index + 1 * MVA_ENTRY_SIZE),
                   b.begin() + static_cast<std::ptrdiff_t>(index + 2 * MVA_ENTRY_SIZE),
                   b.begin() + static_cast<std::ptrdiff_t>(index + 2 * MVA_ENTRY_SIZE));
  write_file(path, b);
  auto u = MvaUpdater::open(path);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(),
            "Corruption detected: MVA index record 2 is out of order, so the archive cannot be "
            "updated in place");
  // The reader's limits apply.
  write_content(path, old_content());
  UpdateOptions options;
  options.limits.max_namespaces = 1;
  auto limited = MvaUpdater::open(path, options);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), DatError::Kind::LimitExceeded);
  const auto missing = MvaUpdater::open(dir / "none.mva");
  EXPECT_EQ(missing.error().kind(), DatError::Kind::PathError);
  EXPECT_EQ(read_file(path), [&] {
    TempDir other;
    write_content(other / "a.mva", old_content());
    return read_file(other / "a.mva");
  }());
}

TEST(MvaUpdater, CompactRefusesADamagedEntryAndLeavesTheArchive) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  Bytes b = read_file(path);
  const auto e = *MvaReader::from_source(memory_source(b))->find_entry_in_namespace("eor/cell", 1);
  b[e.offset + 7] = static_cast<std::uint8_t>(b[e.offset + 7] ^ 1);
  write_file(path, b);
  auto c = compact_archive(path);
  ASSERT_FALSE(c);
  EXPECT_TRUE(
      c.error().message().starts_with("Corruption detected: Checksum mismatch for 0x00000001"))
      << c.error().message();
  EXPECT_EQ(read_file(path), b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mva"});
}

// An index record that names no valid label, another namespace than its
// slice's, or that breaks the order is refused by compaction as by an update:
// a rewrite would write the damage into the new metadata or move the entry.
TEST(MvaUpdater, CompactAndUpdateRefuseIndexRecordsOutOfTheirSlice) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_content(path, old_content());
  const Bytes sound = read_file(path);
  const auto index_offset = MvaReader::from_source(memory_source(sound))->header().index_offset;
  // Record 1 is eor/portal:2; record 0 is eor/cell:1.
  const auto record = [&](std::uint32_t i) { return index_offset + std::uint64_t{i} * 60; };
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
    std::uint32_t record;
  };
  const Damage damages[] = {
      {"label not UTF-8", [&](Bytes& b) { b[record(1)] = 0xFF; }, 1},
      {"another namespace's label",
       [&](Bytes& b) {
         std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(record(1)), 32, 0);
         std::memcpy(b.data() + record(1), "eor/cell", 8);
       },
       1},
      {"file ids out of order", [&](Bytes& b) { put(b, record(2) + 32, std::uint32_t{1}); }, 2},
  };
  for (const auto& d : damages) {
    Bytes b = sound;
    d.apply(b);
    write_file(path, b);
    const std::string want =
        fmt::format("Corruption detected: MVA index record {} is out of order", d.record);
    auto c = compact_archive(path);
    ASSERT_FALSE(c) << d.what;
    EXPECT_EQ(c.error().message(), want + ", so the archive cannot be compacted") << d.what;
    EXPECT_EQ(read_file(path), b) << d.what;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mva"}) << d.what;
    auto u = MvaUpdater::open(path);
    ASSERT_FALSE(u) << d.what;
    EXPECT_EQ(u.error().message(), want + ", so the archive cannot be updated in place") << d.what;
  }
}

TEST(MvaUpdater, AnUpdateAfterACrashedOneAppendsPastItsLeftovers) {
  TempDir dir;
  const auto path = dir / "a.mva";
  for (int n = 1;; ++n) {
    write_content(path, old_content());
    CrashAt ops(n);
    (void)apply_update(path, &ops);
    const bool crashed = ops.crashed();
    const auto left = std::filesystem::file_size(path);
    if (crashed) {
      // Whatever the crash left, old or new, the next update goes after it.
      auto again = MvaUpdater::open(path);
      ASSERT_TRUE(again) << "point " << n;
      ASSERT_TRUE(again->add("eor/cell", 40, 0, noise_bytes(300, 40)));
      ASSERT_TRUE(std::move(*again).commit()) << "point " << n;
      auto r = MvaReader::open(path, verifying());
      ASSERT_TRUE(r) << "point " << n;
      const Content got = read_all(*r);
      const auto added = r->get_file_in_namespace("eor/cell", 40);
      ASSERT_TRUE(added) << "point " << n << ": " << added.error().message();
      EXPECT_EQ(*added, noise_bytes(300, 40)) << "point " << n;
      EXPECT_TRUE(got == old_content() || got == new_content()) << "point " << n;
      for (std::uint32_t i = 0; i < r->header().entry_count; ++i)
        EXPECT_GE(r->entry_at(i)->offset, std::uint64_t{MVA_HEADER_SIZE});
      EXPECT_GT(std::filesystem::file_size(path), left);
      const auto space = measure_space(*r);
      ASSERT_TRUE(space);
      EXPECT_EQ(space->live + space->dead, std::filesystem::file_size(path));
    }
    if (!crashed) break;
  }
}

TEST(MvaUpdater, CompactThroughASymlinkCompactsTheArchiveItNames) {
  TempDir dir;
  const auto target = dir / "a.mva";
  const auto link = dir / "link.mva";
  write_content(target, old_content());
  ASSERT_TRUE(apply_update(target));
  std::filesystem::create_symlink("a.mva", link);
  {
    // An update through the link changes the archive it names ...
    auto u = MvaUpdater::open(link);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->add("eor/cell", 41, 0, noise_bytes(90, 41)));
    ASSERT_TRUE(std::move(*u).commit());
  }
  // ... and so does a compaction: the link stays a link, the archive loses
  // its dead bytes.
  auto c = compact_archive(link);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  auto r = MvaReader::open(target, verifying());
  ASSERT_TRUE(r);
  EXPECT_EQ(read_all(*r), new_content());
  EXPECT_EQ(*r->get_file_in_namespace("eor/cell", 41), noise_bytes(90, 41));
  EXPECT_EQ(measure_space(*r)->dead, 0u);
  EXPECT_EQ(std::filesystem::file_size(target), c->bytes_after);
}

// A namespace declared without entries ranks an archive among layered
// sources (a patch declares its base's): updates and compaction keep it. One
// whose last entry an update removes goes with it, as before.
TEST(MvaUpdater, DeclaredNamespacesOutliveUpdatesAndCompaction) {
  TempDir dir;
  const auto path = dir / "patch.mva";
  {
    auto w = MvaCopyWriter::create_replacing(path);
    ASSERT_TRUE(w);
    for (const char* label : {"a/empty", "eor/cell", "zz/empty"})
      w->declare_namespace(*ResourceNamespace::create(label));
    MvaEntry e;
    e.file_id = 7;
    e.size = 3;
    const Bytes payload{1, 2, 3};
    ASSERT_TRUE(w->add_stored(*ResourceNamespace::create("eor/cell"), e, payload));
    ASSERT_TRUE(std::move(*w).finish());
  }
  using Span = std::tuple<std::string, std::uint32_t, std::uint32_t>;  // label, start, count
  const auto spans = [&] {
    std::vector<Span> out;
    auto r = MvaReader::open(path);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      for (const auto& s : r->namespaces())
        out.emplace_back(std::string(s.namespace_.as_str()), s.start_index, s.entry_count);
    }
    return out;
  };
  ASSERT_EQ(spans(),
            (std::vector<Span>{{"a/empty", 0, 0}, {"eor/cell", 0, 1}, {"zz/empty", 1, 0}}));

  {  // a new namespace between the declared ones
    auto u = MvaUpdater::open(path);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->add("m/new", 1, 0, Bytes{9}, false));
    ASSERT_TRUE(std::move(*u).commit());
  }
  EXPECT_EQ(spans(),
            (std::vector<Span>{
                {"a/empty", 0, 0}, {"eor/cell", 0, 1}, {"m/new", 1, 1}, {"zz/empty", 2, 0}}));

  {  // the last entry of a namespace goes, and the namespace with it
    auto u = MvaUpdater::open(path);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->remove("eor/cell", 7));
    ASSERT_TRUE(std::move(*u).commit());
  }
  const std::vector<Span> after_rm{{"a/empty", 0, 0}, {"m/new", 0, 1}, {"zz/empty", 1, 0}};
  EXPECT_EQ(spans(), after_rm);
  ASSERT_TRUE(compact_archive(path));
  EXPECT_EQ(spans(), after_rm);
  EXPECT_EQ(MvaReader::open(path)->get_file_in_namespace("m/new", 1).value(), Bytes{9});
}
