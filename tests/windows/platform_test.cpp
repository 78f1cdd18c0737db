// What the Windows platform layer promises, run under Wine: positional and
// mapped reads, the share modes that let readers keep reading, replacement
// beside the target, the update lock, device names and folders, and paths
// that are not ASCII.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/positional_source.hpp"
#include "marrowvale/dat/signal_cleanup.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using test_support::TempDir;

constexpr std::string_view kPortal = "eor/portal";

dat::Bytes pattern(std::size_t n, unsigned seed) {
  dat::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return b;
}

void write_bytes(const fs::path& p, const dat::Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

dat::Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return dat::Bytes(std::istreambuf_iterator<char>(in), {});
}

// An archive of `count` payloads 0x0E000001.. of `size` bytes, the seed in each.
void write_archive(const fs::path& p, unsigned seed, std::uint32_t count = 4,
                   std::size_t size = 3000) {
  dat::MvaWriter w;
  for (std::uint32_t i = 0; i < count; ++i)
    ASSERT_TRUE(w.add(kPortal, 0x0E000001 + i, 0x0E, pattern(size, seed + i)));
  auto r = std::move(w).write_replacing(p);
  ASSERT_TRUE(r) << r.error().message();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(dat::display_path(e.path().filename()));
  std::ranges::sort(out);
  return out;
}

TEST(WindowsSources, PositionalAndMappedReadsFromManyThreadsAgree) {
  TempDir dir;
  const auto path = dir / "data.bin";
  const auto bytes = pattern(1 << 20, 3);
  write_bytes(path, bytes);
  for (const bool mapped : {false, true}) {
    auto source = mapped ? dat::open_mapped_source(path) : dat::open_file_source(path);
    ASSERT_TRUE(source) << source.error().message();
    ASSERT_EQ((*source)->len_compat().value(), bytes.size());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::uint8_t> buf(4099);
        for (std::size_t k = 0; k < 200; ++k) {
          const std::size_t at =
              (k * 7919 + static_cast<std::size_t>(t) * 104729) % (bytes.size() - buf.size());
          if (!(*source)->read_exact_at_compat(buf, at) ||
              !std::equal(buf.begin(), buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0)) << (mapped ? "mapped" : "file");
    // Reading past the end fails as it does on Linux.
    std::vector<std::uint8_t> tail(16);
    auto past = (*source)->read_exact_at_compat(tail, bytes.size() - 8);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "failed to fill whole buffer");
  }
}

TEST(WindowsSources, DevicesAndFoldersAreNotRegularFiles) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const std::vector<fs::path> refused = {
      "NUL",        "CON",         "nul.txt",         "COM1",      "lpt9.mva",
      "CON:",       "NUL:",        "COM1:",           "LPT1:",     "nul:.mva",
      "COM0",       u8"COM\u00b9", u8"lpt\u00b3.txt", dir / "sub", dir / "NUL",
      dir / "NUL:", dir.path()};
  for (const auto& p : refused) {
    auto source = dat::open_file_source(p);
    ASSERT_FALSE(source) << p.string();
    EXPECT_EQ(source.error().message(), dat::NOT_A_REGULAR_FILE) << p.string();
    auto file = dat::read_whole_file(p);
    ASSERT_FALSE(file) << p.string();
    EXPECT_EQ(file.error().message(), dat::NOT_A_REGULAR_FILE) << p.string();
  }
  // Nor are they replaced: a device name in a folder is the device, and a name
  // with a colon a stream of another file. Nothing is created.
  for (const char* name :
       {"CON", "CON:", "NUL:", "COM1:", "LPT1:", "COM\xC2\xB2", "lpt\xC2\xB9:", "a.mva:stream"}) {
    auto target = dat::AtomicFile::create(dir.path() / dat::path_from_utf8(name));
    ASSERT_FALSE(target) << name;
    EXPECT_EQ(target.error().message(), dat::NOT_A_REGULAR_FILE) << name;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
  // A name that only starts like one is an ordinary file.
  write_bytes(dir / "console.mva", pattern(10, 1));
  EXPECT_TRUE(dat::open_file_source(dir / "console.mva"));
  // Its streams are not: a colon in the name is refused when reading as when writing.
  for (const char* name : {"console.mva:s", "console.mva::$DATA"}) {
    const auto p = dir.path() / dat::path_from_utf8(name);
    auto source = dat::open_file_source(p);
    ASSERT_FALSE(source) << name;
    EXPECT_EQ(source.error().message(), dat::NOT_A_REGULAR_FILE) << name;
    auto file = dat::read_whole_file(p);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().message(), dat::NOT_A_REGULAR_FILE) << name;
  }
}

TEST(WindowsPaths, ANameEndingInDotsOrSpacesIsWrittenWhereReadersLook) {
  // Opening a name drops its trailing dots and spaces: what is written under
  // such a name must be what opening it reads, not a file no one can open.
  const struct {
    const char* name;
    const char* stored;
  } cases[] = {{"out.mva.", "out.mva"},
               {"out.mva ", "out.mva"},
               {"out.mva. .", "out.mva"},
               {"\xd0\x9c.mva..", "\xd0\x9c.mva"}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir.path() / dat::path_from_utf8(c.name);
    write_archive(target, 5);
    auto reader = dat::MvaReader::open(target);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message();
    EXPECT_EQ(reader->get_file_in_namespace(kPortal, 0x0E000001).value(), pattern(3000, 5));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.stored}) << c.name;
  }
}

TEST(WindowsReplace, CommitRenamesOverOnlyWhenToldAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "out.bin";
  write_bytes(target, pattern(100, 1));
  for (const bool replace : {false, true}) {
    auto file = dat::AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error().message();
    const auto fresh = pattern(50, 9);
    ASSERT_TRUE(file->write_at(fresh, 0));
    auto done = std::move(*file).commit(replace);
    if (replace) {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(read_bytes(target), fresh);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().os_code(), EEXIST);
      EXPECT_EQ(read_bytes(target), pattern(100, 1));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST(WindowsReplace, AnInterruptedFileIsDeletedAndCannotBeCommitted) {
  // What the console's Ctrl-C and close handler calls. Windows deletes a file
  // that is still open when its last handle closes: at the latest, when the
  // process ends.
  TempDir dir;
  auto file = dat::AtomicFile::create(dir / "out.bin");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_at(pattern(10, 1), 0));
  ASSERT_EQ(names_in(dir.path()).size(), 1U);
  dat::remove_temporary_files();
  EXPECT_FALSE(std::move(*file).commit(true));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WindowsReplace, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_bytes(dir / "real.bin", pattern(20, 2));
  std::error_code ec;
  fs::create_symlink(dir / "real.bin", dir / "link.bin", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto file = dat::AtomicFile::create(dir / "link.bin");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write_at(pattern(30, 5), 0));
  ASSERT_TRUE(std::move(*file).commit(true));
  EXPECT_EQ(read_bytes(dir / "real.bin"), pattern(20, 2));
  EXPECT_FALSE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read_bytes(dir / "link.bin"), pattern(30, 5));
}

TEST(WindowsUpdate, TheLockKeepsUpdatersApartButNotReaders) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_archive(path, 1);
  auto reader = dat::MvaReader::open(path);
  ASSERT_TRUE(reader);
  auto first = dat::MvaUpdater::open(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = dat::MvaUpdater::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().source_message(), "another update holds its lock")
      << second.error().debug();
  // Readers, open before and after, read every byte while the lock is held.
  auto later = dat::MvaReader::open_mapped(path);
  ASSERT_TRUE(later) << later.error().message();
  for (const auto* r : {&*reader, &*later}) {
    auto data = r->get_file_in_namespace(kPortal, 0x0E000002);
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, pattern(3000, 2));
  }
  ASSERT_TRUE(first->add(kPortal, 0x0E000009, 0x0E, pattern(500, 7)));
  ASSERT_TRUE(first->remove(kPortal, 0x0E000001));
  {
    // Released when the committed updater goes.
    auto done = std::move(first);
    auto stats = std::move(*done).commit();
    ASSERT_TRUE(stats) << stats.error().message();
  }
  // The reader open before keeps the old content; a new one sees the new.
  EXPECT_TRUE(reader->get_file_in_namespace(kPortal, 0x0E000001));
  EXPECT_FALSE(reader->get_file_in_namespace(kPortal, 0x0E000009));
  auto fresh = dat::MvaReader::open(path);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->get_file_in_namespace(kPortal, 0x0E000001));
  EXPECT_EQ(fresh->get_file_in_namespace(kPortal, 0x0E000009).value(), pattern(500, 7));
  EXPECT_TRUE(dat::MvaUpdater::open(path));
}

// Replacing an archive that a reader holds open, through a file handle or a
// memory map. With a rename of POSIX semantics the archive is replaced and the
// reader reads the old one on, as on Linux; where there is none (Wine, FAT) the
// rename is refused, the old archive stays whole and the reader reads on.
TEST(WindowsReplace, AnArchiveThatAReaderHoldsOpenIsReplacedOrLeftWhole) {
  for (const bool mapped : {false, true}) {
    TempDir dir;
    const auto path = dir / "a.mva";
    write_archive(path, 1);
    auto reader = mapped ? dat::MvaReader::open_mapped(path) : dat::MvaReader::open(path);
    ASSERT_TRUE(reader);
    dat::MvaWriter w;
    ASSERT_TRUE(w.add(kPortal, 0x0E000001, 0x0E, pattern(3000, 50)));
    auto replaced = std::move(w).write_replacing(path);
    if (!replaced) {
      EXPECT_NE(replaced.error().message().find("Permission denied"), std::string::npos)
          << replaced.error().message();
    }
    EXPECT_EQ(reader->get_file_in_namespace(kPortal, 0x0E000001).value(), pattern(3000, 1));
    const auto now = dat::MvaReader::open(path)->get_file_in_namespace(kPortal, 0x0E000001);
    EXPECT_EQ(now.value(), pattern(3000, replaced ? 50 : 1));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mva"});
    // Once the reader is gone, the same replacement succeeds.
    reader = std::unexpected(dat::DatError::out_of_memory("closed"));
    dat::MvaWriter again;
    ASSERT_TRUE(again.add(kPortal, 0x0E000001, 0x0E, pattern(3000, 50)));
    ASSERT_TRUE(std::move(again).write_replacing(path));
    EXPECT_EQ(dat::MvaReader::open(path)->get_file_in_namespace(kPortal, 0x0E000001).value(),
              pattern(3000, 50));
  }
}

// An archive with dead bytes, compacted while this process holds it (locked
// and read): the compaction lets its own handles go for the rename.
TEST(WindowsUpdate, CompactionReplacesTheArchiveItHoldsAndKeepsTheLock) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_archive(path, 1, 6);
  {
    auto u = dat::MvaUpdater::open(path);
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_TRUE(u->remove(kPortal, 0x0E000002));
    ASSERT_TRUE(std::move(*u).commit());
  }
  {
    // Another updater holds the lock: refused, the archive left as it was.
    auto holder = dat::MvaUpdater::open(path);
    ASSERT_TRUE(holder);
    auto refused = dat::compact_archive(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().source_message(), "another update holds its lock")
        << refused.error().debug();
  }
  const auto before = fs::file_size(path);
  auto stats = dat::compact_archive(path);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->entries, 5U);
  EXPECT_EQ(stats->bytes_before, before);
  EXPECT_LT(stats->bytes_after, before);
  EXPECT_EQ(fs::file_size(path), stats->bytes_after);
  auto reader = dat::MvaReader::open(path, {.verify_checksums = true});
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(dat::measure_space(*reader)->dead, 0U);
  EXPECT_FALSE(reader->get_file_in_namespace(kPortal, 0x0E000002));
  for (const std::uint32_t i : {0U, 2U, 3U, 4U, 5U})
    EXPECT_EQ(reader->get_file_in_namespace(kPortal, 0x0E000001 + i).value(), pattern(3000, 1 + i));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mva"});
  // The lock was let go with the handles: the next update takes it.
  EXPECT_TRUE(dat::MvaUpdater::open(path));
}

// A reader elsewhere holds the archive: on Linux's terms it reads the old one on
// after the compaction; where a rename cannot replace an open file, the
// compaction fails and leaves the archive and no temporary file.
TEST(WindowsUpdate, CompactionUnderAReaderReplacesOrLeavesTheArchiveWhole) {
  TempDir dir;
  const auto path = dir / "a.mva";
  write_archive(path, 1, 3);
  {
    auto u = dat::MvaUpdater::open(path);
    ASSERT_TRUE(u);
    ASSERT_TRUE(u->remove(kPortal, 0x0E000003));
    ASSERT_TRUE(std::move(*u).commit());
  }
  const dat::Bytes before = read_bytes(path);
  auto reader = dat::MvaReader::open(path);
  ASSERT_TRUE(reader);
  auto compacted = dat::compact_archive(path);
  if (compacted) {
    EXPECT_LT(fs::file_size(path), before.size());
  } else {
    EXPECT_NE(compacted.error().message().find("Permission denied"), std::string::npos)
        << compacted.error().debug();
    EXPECT_EQ(read_bytes(path), before);
  }
  EXPECT_EQ(reader->get_file_in_namespace(kPortal, 0x0E000002).value(), pattern(3000, 2));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.mva"});
}

TEST(WindowsPaths, Utf8NamesBecomeUtf16AndBack) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"plain.mva", L"plain.mva"},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", L"\u041C\u043E\u0441\u043A\u0432\u0430"},
      {"Z\xC3\xBCrich/\xE6\x97\xA5.mva", L"Z\u00FCrich\\\u65E5.mva"},
      // Bytes that are not UTF-8 (a lone continuation byte, a cut sequence) become U+FFFD.
      {"a\x80"
       "b\xC3",
       L"a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    const fs::path p = dat::path_from_utf8(c.utf8);
    EXPECT_EQ(fs::path(p).make_preferred().native(), c.utf16) << c.utf8;
  }
  // Back to UTF-8: what was UTF-8 comes back as it was.
  EXPECT_EQ(dat::display_path(dat::path_from_utf8("\xD0\x9C\xD0\xBE")), "\xD0\x9C\xD0\xBE");
  // A lone surrogate, which no UTF-8 spells, is shown as U+FFFD rather than thrown at.
  EXPECT_EQ(dat::display_path(fs::path(std::wstring{L'x', wchar_t{0xD800}})), "x\xEF\xBF\xBD");
}

// The temporary file's name is the target's cut to 200 bytes, on a character
// boundary: a cut inside a character would be a name Windows cannot spell.
TEST(WindowsPaths, ALongNameOutsideAsciiIsReplacedLikeAnyOther) {
  TempDir dir;
  std::string name = "a";
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";  // 241 bytes, 121 characters
  name += ".mva";
  const fs::path target = dir.path() / dat::path_from_utf8(name);
  for (const bool replace : {false, true}) {
    auto file = dat::AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_at(pattern(40, replace ? 2 : 1), 0));
    auto done = std::move(*file).commit(replace);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(read_bytes(target), pattern(40, replace ? 2 : 1));
  }
  EXPECT_EQ(names_in(dir.path()).size(), 1U);
}

TEST(WindowsPaths, FoldersAndArchivesNamedOutsideAsciiWork) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"café-ørn-日本");
  ASSERT_TRUE(fs::create_directory(folder));
  const fs::path archive = folder / fs::path(u8"données.mva");
  write_archive(archive, 4);
  auto reader = dat::MvaReader::open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->get_file_in_namespace(kPortal, 0x0E000003).value(), pattern(3000, 6));
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(folder);
  ASSERT_TRUE(repo) << repo.error().long_form();
  // Errors name the file in UTF-8.
  auto missing = dat::MvaReader::open(folder / fs::path(u8"ñ.mva"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("caf\xC3\xA9-\xC3\xB8rn-\xE6\x97\xA5\xE6\x9C\xAC"),
            std::string::npos)
      << missing.error().message();
}

}  // namespace
