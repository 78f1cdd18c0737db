// Writing archives without losing what is there: payloads reach the file as
// they are added, and an archive written with create_replacing either
// replaces the target whole or leaves it as it was.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>
#include <cstdio>
#include <vector>

#include "faulty_file_ops.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/signal_cleanup.hpp"
#include "replace_sweep.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// An archive of `n` entries whose payloads depend on `seed`.
MvaWriter writer_of(int n, std::uint8_t seed) {
  MvaWriter w;
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    Bytes payload = i % 2 ? Bytes(3000, static_cast<std::uint8_t>(seed + i)) : pattern(700, seed);
    EXPECT_TRUE(w.add(i % 3 ? "eor/portal" : "eor/cell", id, 0, std::move(payload)));
  }
  return w;
}

Bytes archive_bytes(int n, std::uint8_t seed) {
  TempDir dir;
  EXPECT_TRUE(writer_of(n, seed).write(dir / "a.mva"));
  return read_file(dir / "a.mva");
}

#ifndef _WIN32
// Restores the file-size limit and SIGXFSZ however the test ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit old_{};
  void (*previous_)(int) = nullptr;
};
#endif

}  // namespace

TEST(MvaStreamWriter, EachAddIsInTheFileAtOnce) {
  TempDir dir;
  const auto path = dir / "s.mva";
  auto w = MvaStreamWriter::create(path, /*compress=*/false);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::filesystem::file_size(path), MVA_HEADER_SIZE);
  std::uint64_t end = MVA_HEADER_SIZE;
  for (const std::size_t size : {10u, 0u, 70000u, 1u, 2u << 20}) {
    const Bytes payload = pattern(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE(w->add("eor/portal", static_cast<std::uint32_t>(size), 0, payload));
    end += size;
    // Stored raw, so the file is the header and the payloads so far, back to back.
    const Bytes on_disk = read_file(path);
    ASSERT_EQ(on_disk.size(), end) << size;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), on_disk.end() - std::ssize(payload)));
    EXPECT_EQ(w->position(), end);
  }
  ASSERT_TRUE(std::move(*w).finish());

  // Compressed payloads too: each add leaves the file as long as the writer's position.
  auto c = MvaStreamWriter::create(path);
  ASSERT_TRUE(c);
  for (std::uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(c->add("eor/cell", id, 0, Bytes(5000 * id, 'z')));
    EXPECT_EQ(std::filesystem::file_size(path), c->position());
    EXPECT_LT(c->position(), MVA_HEADER_SIZE + 5000u * id);
  }
}

TEST(MvaStreamWriter, AFailedPayloadWriteIsAnIoErrorFromItsAdd) {
  TempDir dir;
#ifndef _WIN32  // Windows has no file size limit per process
  {
    FileSizeLimit limit(4096);
    auto w = MvaStreamWriter::create(dir / "limit.mva", false);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/portal", 1, 0, Bytes(1000, 'a')));
    auto r = w->add("eor/portal", 2, 0, Bytes(5000, 'b'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DatError::Kind::Io);
    EXPECT_EQ(r.error().message(), "IO error: File too large (os error 27)");
    EXPECT_EQ(w->position(), MVA_HEADER_SIZE + 1000u);
  }
#endif
  // Through the replacing writer, the Nth write failing is reported by the add that made it.
  FaultyFileOps ops(3);  // header, payload 1, payload 2
  auto w = MvaStreamWriter::create_replacing(dir / "faulty.mva", false, {.ops = &ops});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add("eor/portal", 1, 0, Bytes(10, 'a')));
  auto r = w->add("eor/portal", 2, 0, Bytes(10, 'b'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: Input/output error (os error 5)");
}

TEST(MvaStreamWriter, ReplacingSyncsRenamesThenSyncsTheFolder) {
  TempDir dir;
  const Bytes old_archive = archive_bytes(2, 1);
  write_file(dir / "t.mva", old_archive);
  FaultyFileOps ops;
  auto w = MvaStreamWriter::create_replacing(dir / "t.mva", true, {.ops = &ops});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add("eor/portal", 7, 0, Bytes(100, 'q')));
  // Until finish the target is untouched and the new archive sits beside it
  // under a name a repository would not mount.
  EXPECT_EQ(read_file(dir / "t.mva"), old_archive);
  const auto during = names_in(dir.path());
  ASSERT_EQ(during.size(), 2u);
  const std::string temp = during[0] == "t.mva" ? during[1] : during[0];
  EXPECT_TRUE(temp.starts_with(".t.mva.")) << temp;
  EXPECT_FALSE(temp.ends_with(".mva")) << temp;

  ASSERT_TRUE(std::move(*w).finish());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.mva"});
  const auto& t = ops.trace();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 4, t.end()),
            (std::vector<std::string>{"sync", "close", "rename", "sync-dir"}));
  auto r = MvaReader::open(dir / "t.mva");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get_file_in_namespace("eor/portal", 7), Bytes(100, 'q'));
}

TEST(MvaStreamWriter, ReplacingLeavesTheTargetWhenAbandonedOrFailed) {
  TempDir dir;
  const Bytes old_archive = archive_bytes(3, 2);
  write_file(dir / "t.mva", old_archive);
  {
    auto w = MvaStreamWriter::create_replacing(dir / "t.mva");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/portal", 1, 0, Bytes(100, 'x')));
  }  // dropped without finish
  EXPECT_EQ(read_file(dir / "t.mva"), old_archive);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.mva"});

#ifndef _WIN32  // Windows has no file size limit per process: the fault sweep fails writes there
  {
    FileSizeLimit limit(2048);
    auto w = MvaStreamWriter::create_replacing(dir / "t.mva", false);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->add("eor/portal", 1, 0, Bytes(5000, 'x')));
  }  // dropped after a failed add
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.mva"});
  EXPECT_EQ(read_file(dir / "t.mva"), old_archive);

  // The in-memory writer: before, a failed write over an archive left a placeholder there.
  FileSizeLimit limit(4096);
  MvaWriter big;
  big.set_compress(false);
  ASSERT_TRUE(big.add("eor/portal", 1, 0, Bytes(10000, 'y')));
  auto r = std::move(big).write_replacing(dir / "t.mva");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: File too large (os error 27)");
  EXPECT_EQ(read_file(dir / "t.mva"), old_archive);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t.mva"});
#endif
}

TEST(MvaStreamWriter, ReplacingRefusesWhatIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "other", Bytes{'k', 'e', 'e', 'p'});
  write_file(dir / "exists.mva", Bytes{'o', 'l', 'd'});
  struct Row {
    std::string name;
    bool overwrite;
    const char* error;  // nullptr: the archive takes the name's place
  };
  std::vector<Row> rows = {
      {"folder", true, "IO error: not a regular file"},
      {"missing/t.mva", true, "IO error: No such file or directory (os error 2)"},
      {"exists.mva", false, "IO error: File exists (os error 17)"},
  };
#ifdef _WIN32
  // No FIFOs, and symbolic links (which need a privilege) are platform_test's; devices instead.
  for (const char* device : {"NUL", "CON:", "com1.mva"})
    rows.push_back({device, true, "IO error: not a regular file"});
  const std::vector<std::string> left = {"exists.mva", "folder", "other"};
#else
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "other", dir / "link");
  rows.push_back({"fifo", true, "IO error: not a regular file"});
  rows.push_back({"link", true, nullptr});
  const std::vector<std::string> left = {"exists.mva", "fifo", "folder", "link", "other"};
#endif
  for (const auto& row : rows) {
    auto w = MvaStreamWriter::create_replacing(dir / row.name, true, {.overwrite = row.overwrite});
    if (row.error != nullptr) {
      ASSERT_FALSE(w) << row.name;
      EXPECT_EQ(w.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(w) << row.name;
    ASSERT_TRUE(std::move(*w).finish());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ(read_file(dir / "exists.mva"), (Bytes{'o', 'l', 'd'}));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A symbolic link is replaced, never followed.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_TRUE(MvaReader::open(dir / "link"));
#endif
  EXPECT_EQ(read_file(dir / "other"), (Bytes{'k', 'e', 'e', 'p'}));
  // Nothing left behind by the refusals.
  EXPECT_EQ(names_in(dir.path()), left);
}

TEST(MvaStreamWriter, ReplacingKeepsThePermissionBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits: access is the folder's inherited ACL";
#else
  TempDir dir;
  write_file(dir / "t.mva", Bytes{1});
  ASSERT_EQ(::chmod((dir / "t.mva").c_str(), 0640), 0);
  auto w = MvaStreamWriter::create_replacing(dir / "t.mva");
  ASSERT_TRUE(w);
  ASSERT_TRUE(std::move(*w).finish());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "t.mva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST(AtomicFile, TemporaryNamesDifferAndSignalCleanupRemovesThem) {
  TempDir dir;
  auto a = AtomicFile::create(dir / "x.bin");
  auto b = AtomicFile::create(dir / "x.bin");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->temporary_name(), b->temporary_name());
  ASSERT_TRUE(a->write_at(Bytes{'a'}, 0));
  ASSERT_TRUE(std::move(*a).commit());
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // x.bin and b's temporary file
  remove_temporary_files();                    // what an interrupt handler calls
#ifdef _WIN32
  // Windows deletes a file that is open when its last handle closes: b's, at its commit,
  // which then finds nothing to rename.
  EXPECT_FALSE(std::move(*b).commit());
#endif
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.bin"});
  EXPECT_EQ(read_file(dir / "x.bin"), Bytes{'a'});
}

// In the style of SQLite's I/O-error tests: fail the 1st, 2nd, 3rd ... write,
// sync, rename or close until a run completes. Every faulted run reports an
// error, leaves no temporary file, and leaves the old archive byte for byte,
// unless the fault came after the rename (the folder sync), when the new
// archive is whole in its place.
TEST(FaultSweep, WriteReplacingNeverLosesTheOldArchive) {
  TempDir dir;
  const Bytes old_archive = archive_bytes(5, 3);
  const Bytes new_archive = archive_bytes(40, 4);
  for (const bool persistent : {false, true}) {
    const int faulted =
        sweep_replacing(dir / "t.mva", old_archive, new_archive, persistent, [&](FileOps& ops) {
          return writer_of(40, 4).write_replacing(dir / "t.mva", {.ops = &ops});
        });
    EXPECT_GT(faulted, 3);
    std::printf("writer fault sweep (%s faults): %d faulted runs\n",
                persistent ? "persistent" : "single", faulted);
  }
}
