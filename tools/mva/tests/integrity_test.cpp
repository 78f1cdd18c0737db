// mva pack --checksum, mva verify, and in-place updates (add, rm, compact)
// as a user sees them: archives any reader of the format reads, damage named
// by key, and updates that never leave a mix of old and new.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "marrowvale/dat/archive.hpp"
#include "run_mva.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using namespace test_support;

namespace {

Outcome letter_reader(std::vector<std::string> args) {
  return run_program(LETTER_READER_BIN, std::move(args));
}

// Two namespaces of raw, compressible and empty payloads, packed from folders.
class Integrity : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "portal");
    fs::create_directories(dir / "cell");
    files = {
        {{"eor/portal", "0E000001"}, noise(700, 1)},
        {{"eor/portal", "0E000002"}, std::string(5000, 'r')},
        {{"eor/portal", "0E000003"}, ""},
        {{"eor/portal", "0E00000A"}, "spell table line\n" + std::string(300, 's') + noise(50, 3)},
        {{"eor/cell", "00010001"}, noise(33, 2)},
    };
    for (const auto& [key, content] : files)
      put(dir / (key.first == "eor/portal" ? "portal" : "cell") / (key.second + ".bin"), content);
  }
  Outcome pack(const std::string& out, bool checksum) const {
    std::vector<std::string> args{"pack", out, "eor/portal=" + (dir / "portal").string(),
                                  "eor/cell=" + (dir / "cell").string()};
    if (checksum) args.push_back("--checksum");
    return run_mva(args);
  }
  std::string archive() const { return (dir / "a.mva").string(); }
  TempDir dir;
  std::map<std::pair<std::string, std::string>, std::string> files;
};

}  // namespace

TEST_F(Integrity, ChecksummedArchiveReadsThroughAnIndependentReader) {
  const auto p = pack(archive(), true);
  ASSERT_EQ(p.status, 0) << p.err;
  const auto list = letter_reader({archive()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::string expected;  // index order: namespace bytes, then file id
  for (const auto& [key, content] : files)
    expected += key.first + " " + key.second + " " + std::to_string(content.size()) + "\n";
  EXPECT_EQ(list.out, expected);
  for (const auto& [key, content] : files) {
    const auto got = letter_reader({archive(), key.first, key.second});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, content) << key.first << ":" << key.second;
  }
  const auto ls = run_mva({"ls", archive()});
  EXPECT_NE(ls.out.find("0x0E000002 0x0000000E       5000         19 compressed,checksum\n"),
            std::string::npos)
      << ls.out;
  EXPECT_NE(ls.out.find("0x0E000001 0x0000000E        700        700 checksum\n"),
            std::string::npos)
      << ls.out;
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out.find("only structure"), std::string::npos) << v.out;
}

TEST_F(Integrity, VerifySaysWhatItCouldNotCheck) {
  ASSERT_EQ(pack(archive(), false).status, 0);
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.substr(v.out.find('\n') + 1),
            "no entry carries a checksum: only structure and decompression were checked\n");
}

// A flipped byte at the start, middle and end of each entry's stored bytes,
// raw and compressed alike, fails verify with the entry's key.
TEST_F(Integrity, VerifyNamesTheKeyOfEveryDamagedEntry) {
  ASSERT_EQ(pack(archive(), true).status, 0);
  const Bytes good = read_file(archive());
  auto reader = dat::MvaReader::open(archive());
  ASSERT_TRUE(reader);
  int checked = 0;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    const auto e = *reader->entry_at(i);
    if (e.comp_size == 0) continue;
    const std::string key = fmt::format(
        "{}:0x{:08X}", dat::ResourceNamespace::from_bytes(e.namespace_)->as_str(), e.file_id);
    for (const std::uint32_t at : {0u, e.comp_size / 2, e.comp_size - 1}) {
      Bytes bad = good;
      bad[e.offset + at] = static_cast<std::uint8_t>(bad[e.offset + at] ^ 0x20);
      write_file(archive(), bad);
      const auto v = run_mva({"verify", archive()});
      EXPECT_EQ(v.status, 1) << key << " byte " << at;
      EXPECT_NE(v.out.find("bad entry " + key + ": Corruption detected: Checksum mismatch for"),
                std::string::npos)
          << v.out;
      EXPECT_NE(v.out.find("5 entries, 1 bad"), std::string::npos) << v.out;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 12);
}
