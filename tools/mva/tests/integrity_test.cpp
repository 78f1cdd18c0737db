// mva pack --checksum, mva verify, and in-place updates (add, rm, compact)
// as a user sees them: archives any reader of the format reads, damage named
// by key, and updates that never leave a mix of old and new.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "run_mva.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using namespace test_support;

namespace {

// Runs a separate reader binary. Given only an archive, it lists "namespace id size" lines; given
// a namespace and id as well, it prints that payload.
Outcome letter_reader(std::vector<std::string> args) {
  return run_program(LETTER_READER_BIN, std::move(args));
}

// Two namespaces of raw, compressible and empty payloads, packed from folders.
class Integrity : public ::testing::Test {
 protected:
  // Payload sizes are 700, 5000, 0, 367 (17 + 300 + 50) and 33, totalling the 6100 bytes that
  // verify reports below. Each payload is written as <id>.bin in the folder of its namespace.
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
  // Packs both folders; checksum adds --checksum.
  Outcome pack(const std::string& out, bool checksum) const {
    std::vector<std::string> args{"pack", out, "eor/portal=" + (dir / "portal").string(),
                                  "eor/cell=" + (dir / "cell").string()};
    if (checksum) args.push_back("--checksum");
    return run_mva(args);
  }
  std::string archive() const { return (dir / "a.mva").string(); }
  TempDir dir;
  // Keyed by (namespace, id text). The ids are fixed-width uppercase hex, so this map's order
  // matches index order, and expected listings are built by iterating it.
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
  // The 5000 'r' run is stored compressed in 19 bytes, while the 700 bytes of noise stay raw at
  // 700; both carry checksums.
  const auto ls = run_mva({"ls", archive(), "--bytes"});
  EXPECT_NE(ls.out.find("0x0E000002 0x0000000E       5000         19 compressed,checksum\n"),
            std::string::npos)
      << ls.out;
  EXPECT_NE(ls.out.find("0x0E000001 0x0000000E        700        700 checksum\n"),
            std::string::npos)
      << ls.out;
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0) << v.out;
  // Verify's parenthesis names the checks it made; checksums appear only for a --checksum archive.
  EXPECT_NE(v.out.find("(structure, decompression, checksums)\n"), std::string::npos) << v.out;
}

TEST_F(Integrity, VerifySaysWhatItCouldNotCheck) {
  ASSERT_EQ(pack(archive(), false).status, 0);
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0);
  // 5 entries and 6100 bytes, as summed in SetUp; with no checksums, only structure and
  // decompression are named.
  EXPECT_EQ(v.out, archive() + ": 5 entries, 0 bad, 6100 payload bytes checked (structure, "
                               "decompression)\n");
}

// A signed archive carries a hash of every entry: verify checks them without
// a key, which catches an accident; only --trust adds the signature itself.
TEST_F(Integrity, VerifyChecksTheEntryHashesOfASignedArchiveWithoutAKey) {
  // keygen writes the key and a matching .pub file used with --trust below.
  const std::string key = (dir / "k").string();
  ASSERT_EQ(run_mva({"keygen", key}).status, 0);
  // Only portal is packed, uncompressed: 4 entries and 6100 - 33 = 6067 bytes.
  ASSERT_EQ(run_mva({"pack", archive(), "eor/portal=" + (dir / "portal").string(), "--no-compress",
                     "--sign", key})
                .status,
            0);
  const auto sound = run_mva({"verify", archive()});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find("4 entries, 0 bad, 6067 payload bytes checked (structure, "
                           "decompression, entry hashes)\n"),
            std::string::npos)
      << sound.out;
  // With --no-compress, the 5000 'r' payload is stored verbatim, so searching for it finds its
  // bytes and one of them can be changed.
  Bytes bad = read_file(archive());
  const std::string needle(5000, 'r');
  const auto at = std::search(bad.begin(), bad.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bad.end());
  at[100] = 'R';
  write_file(archive(), bad);
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_NE(v.out.find("bad entry eor/portal:0x0E000002: stored bytes do not match their signed "
                       "hash\n"),
            std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("4 entries, 1 bad"), std::string::npos) << v.out;
  const auto trusted = run_mva({"verify", archive(), "--trust", key + ".pub"});
  EXPECT_EQ(trusted.status, 1) << trusted.out;
  EXPECT_NE(trusted.out.find("(structure, decompression, entry hashes, signature)\n"),
            std::string::npos)
      << trusted.out;
  // Named once, though its hash and nothing else finds it bad.
  EXPECT_EQ(trusted.out.find("0x0E000002"), trusted.out.rfind("0x0E000002")) << trusted.out;
}

// A flipped byte at the start, middle and end of each entry's stored bytes,
// raw and compressed alike, fails verify with the entry's key.
TEST_F(Integrity, VerifyNamesTheKeyOfEveryDamagedEntry) {
  // Every byte flip restores from this intact copy, so only one entry is damaged per verify.
  ASSERT_EQ(pack(archive(), true).status, 0);
  const Bytes good = read_file(archive());
  auto reader = dat::MvaReader::open(archive());
  ASSERT_TRUE(reader);
  int checked = 0;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    const auto e = *reader->entry_at(i);
    // Skips the empty 0E000003, which also keeps comp_size - 1 from wrapping around. Four entries
    // times three offsets give the 12 checked.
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

namespace {

// "info" figures by name.
std::uint64_t info_figure(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ":");
  EXPECT_NE(at, std::string::npos) << info;
  return std::stoull(info.substr(info.find_first_not_of(' ', at + name.size() + 1)));
}

}  // namespace

TEST_F(Integrity, AddRmAndCompactInPlace) {
  ASSERT_EQ(pack(archive(), true).status, 0);
  fs::create_directories(dir / "more");
  put(dir / "more/0E000001.bin", "replaced");
  put(dir / "more/0E0000FF.bin", std::string(900, 'n'));
  // Keeps files in step with the archive: one replaced payload and one new id.
  files[{"eor/portal", "0E000001"}] = "replaced";
  files[{"eor/portal", "0E0000FF"}] = std::string(900, 'n');
  const auto before = fs::file_size(archive());
  // more holds one existing id and one new one: 1 replaced, 1 added, and 5 + 1 = 6 entries.
  const auto add = run_mva({"add", archive(), "eor/portal=" + (dir / "more").string()});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(
      add.out.starts_with("updated " + archive() + ": 1 added, 1 replaced, 0 removed, 6 entries, "))
      << add.out;
  // The test requires the bytes the update reports writing to equal the file's growth plus one
  // header.
  const std::uint64_t written = std::stoull(add.out.substr(add.out.find("entries, ") + 9));
  EXPECT_EQ(written, fs::file_size(archive()) - before + dat::MVA_HEADER_SIZE);
  for (const auto& [key, content] : files)
    EXPECT_EQ(letter_reader({archive(), key.first, key.second}).out, content) << key.second;
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0) << v.out;
  // add had no --checksum here, yet no entry may be left with only a structure check.
  EXPECT_EQ(v.out.find("only structure"), std::string::npos) << v.out;  // new entries too

  const auto info = run_mva({"info", archive(), "--bytes"}).out;
  // Every byte of the file counts as live or dead.
  EXPECT_EQ(info_figure(info, "live bytes") + info_figure(info, "dead bytes"),
            info_figure(info, "file length"));
  const std::uint64_t replaced_size = noise(700, 1).size();
  // The replaced 700-byte payload is now dead, and the dead figure must exceed it.
  EXPECT_GT(info_figure(info, "dead bytes"), replaced_size);

  const Bytes unchanged = read_file(archive());
  // One of the two ids is missing, so the whole rm must fail and leave the file byte-identical,
  // with 0x0E000002 still present.
  const auto missing = run_mva({"rm", archive(), "eor/portal", "0x0E000002", "0x0E000077"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "mva: error: archive " + archive() + " has no entry eor/portal:0x0E000077\n");
  EXPECT_EQ(read_file(archive()), unchanged);
  // Removes an original entry and the one just added: 6 - 2 = 4 entries.
  const auto rm = run_mva({"rm", archive(), "eor/portal", "0x0E000002", "0x0E0000FF"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_TRUE(rm.out.find(": 0 added, 0 replaced, 2 removed, 4 entries, ") != std::string::npos)
      << rm.out;
  files.erase({"eor/portal", "0E000002"});
  files.erase({"eor/portal", "0E0000FF"});

  // The live figure before compact must become the whole file length after it, with no dead bytes.
  const auto live = info_figure(run_mva({"info", archive(), "--bytes"}).out, "live bytes");
  const auto compact = run_mva({"compact", archive()});
  ASSERT_EQ(compact.status, 0) << compact.err;
  const auto after = run_mva({"info", archive(), "--bytes"}).out;
  EXPECT_EQ(info_figure(after, "dead bytes"), 0u);
  EXPECT_EQ(info_figure(after, "file length"), live);
  std::string listed;
  for (const auto& [key, content] : files)
    listed += key.first + " " + key.second + " " + std::to_string(content.size()) + "\n";
  EXPECT_EQ(letter_reader({archive()}).out, listed);
  for (const auto& [key, content] : files)
    EXPECT_EQ(letter_reader({archive(), key.first, key.second}).out, content) << key.second;
  EXPECT_EQ(run_mva({"verify", archive()}).status, 0);
}

TEST_F(Integrity, AddToAnArchiveWithoutChecksumsSaysWhatIsUnchecked) {
  ASSERT_EQ(pack(archive(), false).status, 0);
  fs::create_directories(dir / "more");
  put(dir / "more/00000001.bin", "one");
  // One entry with a checksum in a new namespace, beside five without, gives the "1 of 6" below.
  ASSERT_EQ(run_mva({"add", archive(), "marrowvale/core=" + (dir / "more").string(), "--checksum"})
                .status,
            0);
  const auto v = run_mva({"verify", archive()});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("(structure, decompression, checksums of 1 of 6 entries)\n"),
            std::string::npos)
      << v.out;
}

TEST_F(Integrity, AnUpdateInProgressLocksOthersOut) {
  ASSERT_EQ(pack(archive(), false).status, 0);
  // holder stays open for the whole test and keeps the update lock, so each later update must fail
  // and leave the file unchanged.
  auto holder = dat::MvaUpdater::open(archive());
  ASSERT_TRUE(holder);
  const Bytes before = read_file(archive());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rm", archive(), "eor/portal", "0x0E000001"},
        std::vector<std::string>{"add", archive(), "eor/portal=" + (dir / "portal").string()}}) {
    const auto r = run_mva(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("mva: error: cannot update " + archive() +
                                  "\n  caused by: Failed to open file at " + archive() +
                                  ": another update holds its lock\n"))
        << r.err;
  }
  // compact is refused too, with its own message prefix.
  const auto c = run_mva({"compact", archive()});
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(c.err.starts_with("mva: error: cannot compact " + archive())) << c.err;
  EXPECT_EQ(read_file(archive()), before);
}

TEST_F(Integrity, VerifyChecksumsOptionChecksEveryRead) {
  ASSERT_EQ(pack(archive(), true).status, 0);
  auto reader = dat::MvaReader::open(archive());
  // Entry 0E000001 is stored raw, so no decompression error can reveal the damage; only its
  // checksum can.
  const auto e = *reader->find_entry_in_namespace("eor/portal", 0x0E000001);  // stored raw
  Bytes bad = read_file(archive());
  bad[e.offset + 3] = static_cast<std::uint8_t>(bad[e.offset + 3] ^ 4);
  write_file(archive(), bad);
  // A plain get does not check checksums and returns the damaged bytes with status 0. The global
  // --verify-checksums option then makes the same read fail.
  EXPECT_EQ(run_mva({"get", archive(), "eor/portal", "0x0E000001"}).status, 0);
  const auto checked =
      run_mva({"--verify-checksums", "get", archive(), "eor/portal", "0x0E000001"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(checked.err.starts_with("mva: error: cannot read eor/portal:0x0E000001 from " +
                                      archive() +
                                      "\n  caused by: Corruption detected: Checksum mismatch for "
                                      "0x0E000001: stored "))
      << checked.err;
}
