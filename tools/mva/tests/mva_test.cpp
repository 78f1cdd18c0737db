// Runs the mva tool as a child process on archives written by the library
// and checks standard output, standard error and exit status.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "run_mva.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using marrowvale::dat::Bytes;

namespace {

using test_support::Outcome;
using test_support::run_mva;
using test_support::slurp;
using test_support::TempDir;

// Builds an archive at path with one entry per key, all carrying the same pruned flag. Each
// payload is 100 + id % 7 bytes, every byte the low byte of the id, so id 7 gives 100 bytes of
// 0x07 and id 1 gives 101 bytes of 0x01. A failed ASSERT inside this void helper returns only from
// the helper, not from the calling test.
void write_archive(const fs::path& path,
                   const std::vector<std::pair<std::string, std::uint32_t>>& keys,
                   bool pruned = false) {
  marrowvale::dat::MvaWriter w;
  for (const auto& [ns, id] : keys) {
    ASSERT_TRUE(w.insert(ns, id, 0, Bytes(100 + id % 7, static_cast<std::uint8_t>(id)), pruned));
  }
  // write is called on an rvalue, so the writer is used up; every insert must come before it.
  ASSERT_TRUE(std::move(w).write(path));
}

// Every test built on this fixture gets its own TempDir with a fresh assets.mva written by the
// forge library. The tests below expect that archive to hold six entries: five under eor/portal
// and one under marrowvale/core.
class Mva : public ::testing::Test {
 protected:
  // This runs before each TEST_F body. A failed write stops the test before its body runs, so no
  // test works on a missing sample.
  void SetUp() override {
    ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "assets.mva", 1, 1));
  }
  // This returns the sample's path as a string, because run_mva takes its arguments as strings.
  std::string sample() const { return (dir / "assets.mva").string(); }
  TempDir dir;
};

}  // namespace

// info prints aligned "key: value" lines. The namespace table gives each label's first index and
// entry count: 0 and 5 for eor/portal, 5 and 1 for marrowvale/core. Together they cover all 6
// entries, in label order.
TEST_F(Mva, Info) {
  auto r = run_mva({"info", sample()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the first three lines are matched exactly, and the namespace block is found by substring,
  // so other lines may appear around them.
  EXPECT_TRUE(
      r.out.starts_with("archive:       " + sample() + "\nversion:       2\nentries:       6\n"))
      << r.out;
  EXPECT_NE(r.out.find("namespaces:    2\n  eor/portal                       start          0  "
                       "entries          5\n  marrowvale/core                  start          5  "
                       "entries          1\n"),
            std::string::npos)
      << r.out;
}

// Powers of 1024 with one decimal rounded up, as `numfmt --to=iec --format=%.1f`
// prints them, the unit moving up before "1024.0" would show.
TEST(MvaSizes, ReadableAndExact) {
  // Below 1024 the count prints as whole bytes. Above that it is divided by 1024 per unit and
  // rounded up to a tenth. For example, 1048474 / 1024 = 1023.9004 rounds up to 1024.0, so MiB is
  // shown instead. 1048473 / 1024 = 1023.8994 stays at 1023.9 KiB.
  const struct {
    std::uint64_t bytes;
    const char* readable;
  } rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1025, "1.1 KiB"},  // never smaller than it is
      {1280, "1.3 KiB"},  // an exact half goes up too
      {1536, "1.5 KiB"},
      {1048063, "1023.5 KiB"},
      {1048473, "1023.9 KiB"},
      {1048474, "1.0 MiB"},  // would round up to 1024.0 KiB
      {1048575, "1.0 MiB"},
      {1048577, "1.1 MiB"},
      {5ull << 30, "5.0 GiB"},
      {(1ull << 60) - 1, "1.0 EiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  // With the exact flag, every row must print as the plain decimal byte count, including
  // UINT64_MAX.
  for (const auto& row : rows) {
    EXPECT_EQ(mva::size_text(row.bytes, false), row.readable) << row.bytes;
    EXPECT_EQ(mva::size_text(row.bytes, true), std::to_string(row.bytes));
  }
  // A default SizeTotals has no payload, so its share is shown as "-".
  mva::SizeTotals totals;
  EXPECT_EQ(mva::totals_text(totals, false), "0 B, stored 0 B (-)");
  // After both adds the payload is 3072 bytes and the stored size 1024 over 2 entries, and 1024 /
  // 3072 prints as 33.3%.
  totals.add(3000, 1000);
  totals.add(72, 24);
  EXPECT_EQ(totals.entries, 2u);
  EXPECT_EQ(mva::totals_text(totals, false), "3.0 KiB, stored 1.0 KiB (33.3%)");
  EXPECT_EQ(mva::totals_text(totals, true), "3072 bytes, stored 1024 bytes (33.3%)");
}

// The one compression figure: stored bytes as a percentage of the payload, to a tenth.
TEST(Text, StoredShareIsThePercentageOfThePayloadStored) {
  // The share is stored * 100 / payload, rounded to the nearest tenth with halves going up. For
  // example, 49 / 400 is 12.25%, which shows as 12.3%. A zero payload shows "-" whatever was
  // stored. There is no upper cap. The UINT64_MAX rows require the computation not to overflow 64
  // bits.
  const struct {
    std::uint64_t payload, stored;
    std::string shown;
  } rows[] = {
      {0, 0, "-"},             // no payload: no figure
      {0, 9, "-"},             // an empty payload's frame
      {1000, 1000, "100.0%"},  // stored raw
      {1000, 554, "55.4%"},
      {3, 1, "33.3%"},
      {3, 2, "66.7%"},     // rounded to the nearest tenth
      {400, 49, "12.3%"},  // 12.25: a half rounds up
      {8, 1, "12.5%"},
      {100, 130, "130.0%"},  // larger than the payload
      {64005, 35228, "55.0%"},
      {UINT64_MAX, UINT64_MAX, "100.0%"},
      {UINT64_MAX, UINT64_MAX / 2, "50.0%"},
      {1, 1'000'000, "100000000.0%"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mva::stored_share(r.payload, r.stored), r.shown) << r.payload << " " << r.stored;
}

// Plain ls prints a fixed-width header and then one row per entry; only the first row's key
// columns and its trailing flag word are checked. With --json it prints one JSON object per line.
TEST_F(Mva, ListPlainJsonAndFiltered) {
  auto r = run_mva({"ls", sample()});
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header,
            "NAMESPACE                        FILE_ID          TYPE       SIZE     STORED FLAGS");
  EXPECT_TRUE(first.starts_with("eor/portal                       0x0E000002 0x0000000E")) << first;
  EXPECT_TRUE(first.ends_with(" compressed")) << first;

  auto j = run_mva({"ls", sample(), "--json"});
  std::istringstream jl(j.out);
  // The library reader supplies size, stored size and offset, which depend on compression output,
  // so the test does not fix those numbers.
  auto reader = marrowvale::dat::MvaReader::open(sample());
  ASSERT_TRUE(reader);
  // Each index record in order, its ids as the hex strings messages write. The
  // kinematics record's floats do not shrink, so it is stored as it is.
  const struct {
    const char* ns;
    const char* id;
    const char* type;
    bool compressed;
  } rows[] = {{"eor/portal", "0x0E000002", "0x0000000E", true},
              {"eor/portal", "0x0E000004", "0x0000000E", true},
              {"eor/portal", "0x0E000007", "0x0000000E", true},
              {"eor/portal", "0x0E00000E", "0x0000000E", true},
              {"eor/portal", "0x0E000018", "0x0000000E", true},
              {"marrowvale/core", "0x4D4F544B", "0xFFFFFF01", false}};
  // n counts output lines. The ASSERT_LT stops the test before rows[n] could read past the table
  // when the tool prints extra lines. The check after the loop catches too few lines.
  std::uint32_t n = 0;
  for (std::string line; std::getline(jl, line); ++n) {
    ASSERT_LT(n, std::size(rows));
    const auto e = reader->entry_at(n);
    ASSERT_TRUE(e);
    // json equality compares object members by key, so the order of fields in the tool's output is
    // not checked. checksum is null when checksummed is false.
    const nlohmann::json want{{"namespace", rows[n].ns},
                              {"file_id", rows[n].id},
                              {"type_id", rows[n].type},
                              {"size", e->size},
                              {"stored_size", e->comp_size},
                              {"compressed", rows[n].compressed},
                              {"pruned", false},
                              {"checksummed", false},
                              {"offset", e->offset},
                              {"checksum", nullptr}};
    EXPECT_EQ(nlohmann::json::parse(line), want);
  }
  EXPECT_EQ(n, std::size(rows));
  // A filter naming a namespace the archive lacks is a runtime failure (status 1), not a usage
  // error (status 2).
  auto missing = run_mva({"ls", sample(), "--namespace", "eor/cell"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mva: error: archive " + sample() + " has no namespace 'eor/cell'\n");
}

// The expected bytes come from the library's own lookup, so the tool must emit the decoded payload
// unchanged.
TEST_F(Mva, GetPayloads) {
  auto reader = marrowvale::dat::MvaReader::open(sample());
  const Bytes want = *reader->get_file_in_namespace("eor/portal", 0x0E000007);
  auto r = run_mva({"get", sample(), "eor/portal", "0x0E000007"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(want.begin(), want.end()));
  // The id as ls prints it, without 0x too.
  auto hex = run_mva({"get", sample(), "eor/portal", "0E000007", "-o", (dir / "out.bin").string()});
  ASSERT_EQ(hex.status, 0);
  EXPECT_EQ(slurp(dir / "out.bin"), r.out);
  // The decimal form of that id is no id at all (nine digits), not another record.
  auto dec = run_mva({"get", sample(), "eor/portal", std::to_string(0x0E000007)});
  EXPECT_EQ(dec.status, 2);
  EXPECT_EQ(dec.out, "");
  // A short id is shown padded to eight digits in the message. An id that is absent exits with
  // status 1.
  auto missing = run_mva({"get", sample(), "eor/portal", "0x99"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mva: error: cannot read eor/portal:0x00000099 from " + sample() +
                             "\n  caused by: File ID 00000099 not found in provider\n");
  // Non-hex text is a usage error (status 2), and its message shows an accepted form.
  auto bad_id = run_mva({"get", sample(), "eor/portal", "0xZZ"});
  EXPECT_EQ(bad_id.status, 2);
  EXPECT_EQ(bad_id.err,
            "mva: error: not a file id: '0xZZ' (1 to 8 hex digits as mva prints them, 0x "
            "optional: 0E000004)\n");
}

// Each reason once, under a line that names the file; a misspelt argument is a usage error.
TEST_F(Mva, BadInputsNameTheFileOnce) {
  // text.mva fails the magic check, while short.mva holds only 3 bytes, too few for a header, and
  // fails with a short read.
  std::ofstream(dir / "text.mva") << "this is plainly not an archive, just some text";
  std::ofstream(dir / "short.mva") << "MVA";
  {
    // cut.mva holds a single 3-byte payload under eor/portal:0x0E000007. The emote run below tries
    // to parse it as a chat pose table and runs out of bytes.
    marrowvale::dat::MvaWriter w;
    ASSERT_TRUE(w.insert("eor/portal", 0x0E000007, 0, Bytes{7, 0, 0}, false));
    ASSERT_TRUE(std::move(w).write(dir / "cut.mva"));
  }
  // The expected error below shows that bare.mva, written with the kinematics file id passed in,
  // lacks the kinematics asset.
  const std::uint32_t kinematics[] = {marrowvale::dat::MotionKinematics::FILE_ID};
  const std::string bare = (dir / "bare.mva").string();
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(bare, 1, 1, kinematics));
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Each error names the archive on its first line, the library's text below.
  const auto opening = [&](const std::string& name) {
    return "mva: error: cannot open archive " + (dir / name).string() + "\n  caused by: ";
  };
  // The bogus row exits 2 even though none.mva does not exist. That shows the record name is
  // checked before the archive is opened. The other failing rows exit 1.
  const Row rows[] = {
      {{"info", (dir / "text.mva").string()},
       1,
       opening("text.mva") + "Invalid magic for format: MVA\n"},
      {{"info", (dir / "short.mva").string()},
       1,
       opening("short.mva") + "IO error: failed to fill whole buffer\n"},
      {{"decode", (dir / "short.mva").string(), "spells"},
       1,
       opening("short.mva") + "IO error: failed to fill whole buffer\n"},
      {{"info", (dir / "none.mva").string()},
       1,
       "mva: error: Failed to open file at " + (dir / "none.mva").string() +
           ": No such file or directory (os error 2)\n"},
      {{"decode", (dir / "none.mva").string(), "bogus"},
       2,
       "mva: error: unknown record 'bogus' (expected chargen, spells, chatpose or kinematics, or "
       "NAMESPACE ID)\n"},
      {{"decode", bare, "kinematics"},
       1,
       "mva: error: Missing asset marrowvale/core:0x4D4F544B (motion kinematics table) in "
       "archive " +
           bare + ".\n"},
      {{"emote", sample(), "*no-such-token*"},
       1,
       "mva: error: no soul emote token '*no-such-token*'\n"},
  };
  for (const auto& row : rows) {
    auto r = run_mva(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0];
    EXPECT_EQ(r.err, row.err);
  }
  // Distinct causes each get their line; the decoder's context entries follow.
  auto cut = run_mva({"emote", (dir / "cut.mva").string(), "*wave*"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with(
      "mva: error: failed to load chat pose table for soul emote catalog\n  caused by: failed to "
      "parse chat pose table\n  caused by: failed to fill whole buffer\n\nContext:\n  0: While "
      "parsing field 'id' in ChatPoseTable at "))
      << cut.err;
  // A missing argument and an unknown command are usage errors (status 2), while --help exits 0.
  EXPECT_EQ(run_mva({"info"}).status, 2);
  EXPECT_EQ(run_mva({"frobnicate"}).status, 2);
  EXPECT_EQ(run_mva({"--help"}).status, 0);
}

// A bad namespace label is a usage error with the library's own text, found
// before any archive is opened: the archive named here does not even exist.
TEST_F(Mva, NamespaceLabelsAreCheckedFirst) {
  // none.mva is never created. If an archive were opened before the label check, the error would
  // be an open failure with status 1, so getting status 2 with the label text proves the order.
  // long_label is 26 letters plus 7 digits, 33 bytes, one over the limit.
  const std::string none = (dir / "none.mva").string();
  const std::string long_label = "abcdefghijklmnopqrstuvwxyz0123456";  // 33 bytes
  const std::string empty_error = "Invalid namespace: namespace label cannot be empty";
  const std::string long_error =
      "Invalid namespace: namespace label '" + long_label + "' exceeds 32 bytes";
  fs::create_directory(dir / "payloads");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Every label-taking command appears here: get, ls, unpack, rm, repo, pack and add. Labels are
  // given both as arguments and as the part before '=' in pack and add.
  const Row rows[] = {
      {{"get", none, "", "1"}, empty_error},
      {{"get", none, long_label, "1"}, long_error},
      {{"ls", none, "--namespace", ""}, empty_error},
      {{"ls", dir.path().string(), "--namespace", long_label}, long_error},
      {{"unpack", none, (dir / "out").string(), ""}, empty_error},
      {{"rm", none, long_label, "1"}, long_error},
      {{"repo", dir.path().string(), "--key", "", "1"}, empty_error},
      {{"pack", (dir / "new.mva").string(), long_label + "=" + (dir / "payloads").string()},
       long_error},
      {{"add", none, long_label + "=" + (dir / "payloads").string()}, long_error},
      {{"pack", (dir / "new.mva").string(), "=" + (dir / "payloads").string()}, empty_error},
      // Checked before any folder is listed, the missing one included.
      {{"pack", (dir / "new.mva").string(), "a=" + (dir / "absent").string(),
        long_label + "=" + (dir / "payloads").string()},
       long_error},
  };
  // Every row must exit 2 with the library's message under the "mva: error: " prefix and print
  // nothing on stdout.
  for (const auto& row : rows) {
    const auto r = run_mva(row.args);
    EXPECT_EQ(r.status, 2) << row.args[0] << " " << row.args[2];
    EXPECT_EQ(r.err, "mva: error: " + row.message + "\n") << row.args[0];
    EXPECT_EQ(r.out, "") << row.args[0];
  }
  // No refused command may leave an output archive or unpack directory behind.
  EXPECT_FALSE(fs::exists(dir / "new.mva"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Three source name forms are accepted: HEX.bin, 0xHEX and bare HEX. Unpack writes each as eight
// uppercase digits plus .bin under the label's path. The inputs total 5000 + 4 + 0 + 300 = 5304
// bytes, which the pack message reports.
TEST_F(Mva, PackUnpackRoundTrip) {
  fs::create_directories(dir / "in/portal");
  fs::create_directories(dir / "in/cell");
  std::map<std::string, std::string> files{{"portal/0E000002.bin", std::string(5000, 'a')},
                                           {"portal/0x0E000003", "tiny"},
                                           {"portal/0E000004", ""},
                                           {"cell/00000001", std::string(300, '\x01')}};
  for (const auto& [name, content] : files)
    std::ofstream(dir / "in" / name, std::ios::binary) << content;
  // A name that maps to no id is refused, listed, and nothing is written.
  std::ofstream(dir / "in/portal/README") << "not an id";
  const std::string out = (dir / "packed.mva").string();
  auto refused = run_mva({"pack", out, "eor/portal=" + (dir / "in/portal").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mva: cannot map " + (dir / "in/portal/README").string() +
                             ": not named by a file id (hex ID or ID.bin)\nmva: error: cannot "
                             "pack " +
                             (dir / "in/portal").string() +
                             ": 1 name maps to no entry (listed above)\n");
  EXPECT_FALSE(fs::exists(out));
  fs::remove(dir / "in/portal/README");
  auto p = run_mva({"pack", out, "eor/portal=" + (dir / "in/portal").string(),
                    "eor/cell=" + (dir / "in/cell").string()});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(p.out.starts_with("packed 4 entries into " + out + ": 5304 bytes in, ")) << p.out;
  // An existing output archive is refused unless --force is given.
  auto again = run_mva({"pack", out, "eor/portal=" + (dir / "in/portal").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "mva: error: " + out + " already exists (use --force to overwrite it)\n");
  EXPECT_EQ(run_mva({"pack", out, "--force", "eor/portal=" + (dir / "in/portal").string()}).status,
            0);
  // --pruned marks every packed entry, and ls then shows the word pruned.
  ASSERT_EQ(
      run_mva({"pack", out, "--force", "--pruned", "eor/portal=" + (dir / "in/portal").string(),
               "eor/cell=" + (dir / "in/cell").string()})
          .status,
      0);
  EXPECT_NE(run_mva({"ls", out}).out.find("pruned"), std::string::npos);

  auto u = run_mva({"unpack", out, (dir / "out").string()});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(slurp(dir / "out/eor/portal/0E000002.bin"), files["portal/0E000002.bin"]);
  EXPECT_EQ(slurp(dir / "out/eor/portal/0E000003.bin"), "tiny");
  EXPECT_EQ(slurp(dir / "out/eor/portal/0E000004.bin"), "");
  EXPECT_EQ(slurp(dir / "out/eor/cell/00000001.bin"), files["cell/00000001"]);
  // A second unpack into the same directory is refused because manifest.tsv exists there; with
  // --force it succeeds.
  auto twice = run_mva({"unpack", out, (dir / "out").string()});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "mva: error: " + (dir / "out").string() +
                           "/manifest.tsv already exists (use --force to overwrite it)\n");
  EXPECT_EQ(run_mva({"unpack", out, (dir / "out").string(), "--force"}).status, 0);
  EXPECT_EQ(run_mva({"verify", out}).status, 0);
}

// Unpacked and packed again, an archive comes back byte for byte, with or
// without hints, and the hinted one is the plain one and its block.
TEST_F(Mva, UnpackThenPackGivesTheSameBytesWithHintsOrWithout) {
  // 150 files are written with ids 0x0E000000 + 3 * i, so the last id is 0x0E0001BF. Their sizes
  // run from 10 to 159 bytes, with the fill letter cycling through a to z.
  fs::create_directories(dir / "in");
  for (int i = 0; i < 150; ++i)
    std::ofstream(dir / "in" / fmt::format("{:08X}", 0x0E000000 + 3 * i), std::ios::binary)
        << std::string(static_cast<std::size_t>(10 + i), static_cast<char>('a' + i % 26));
  std::map<bool, std::string> packed;
  for (const bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "--hints" : "plain");
    // ASSERT inside this void lambda returns only from the lambda, so a failed pack does not end
    // the loop. SCOPED_TRACE tells which mode failed.
    const auto pack = [&](const std::string& archive, const std::string& source) {
      std::vector<std::string> args{"pack", archive, source};
      if (hints) args.push_back("--hints");
      ASSERT_EQ(run_mva(args).status, 0);
    };
    const auto name = [&](const char* what) {
      return (dir / fmt::format("{}-{}", what, hints)).string();
    };
    // Only the second and third archives, both packed from unpacked directories, must match; the
    // first, packed from the raw folder under a label, is not compared.
    pack(name("first.mva"), "eor/portal=" + (dir / "in").string());
    ASSERT_EQ(run_mva({"unpack", name("first.mva"), name("out")}).status, 0);
    pack(name("again.mva"), name("out"));
    ASSERT_EQ(run_mva({"unpack", name("again.mva"), name("out2")}).status, 0);
    pack(name("third.mva"), name("out2"));
    packed[hints] = slurp(name("again.mva"));
    EXPECT_TRUE(slurp(name("third.mva")) == packed[hints]);
  }
  // The hinted archive is longer and begins with every byte of the plain one.
  ASSERT_GT(packed[true].size(), packed[false].size());
  EXPECT_TRUE(packed[true].starts_with(packed[false]));
}

// verify's first line starts with the path and the entry count; only the text before the first
// comma is compared.
TEST_F(Mva, VerifyNamesADamagedEntry) {
  auto ok = run_mva({"verify", sample()});
  ASSERT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.substr(0, ok.out.find(',')), sample() + ": 6 entries");
  // Damage the start of the stored frame of 0x0E00000E in place. (Frames
  // carry no checksum, so damage inside compressed literals can decode.)
  auto reader = marrowvale::dat::MvaReader::open(sample());
  const auto e = *reader->find_entry_in_namespace("eor/portal", 0x0E00000E);
  {
    // Opening with in | out does not truncate, so only the 8 bytes at the entry's offset change.
    // verify must then name that key and report 1 bad out of 6, with status 1.
    std::fstream f(sample(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(e.offset));
    f.write("\xDE\xAD\xBE\xEF\xDE\xAD\xBE\xEF", 8);
  }
  auto bad = run_mva({"verify", sample()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("bad entry eor/portal:0x0E00000E: "), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("6 entries, 1 bad"), std::string::npos) << bad.out;
}

// Each hostile label becomes a one-entry archive that unpack must refuse with status 1, naming the
// label. The sentinel stays empty, no x appears beside it, and target is never created. That shows
// the check runs before anything is written.
TEST_F(Mva, UnpackRefusesLabelsThatLeaveTheDirectory) {
  fs::create_directories(dir / "sentinel");
  for (const std::string label :
       {"../x", "a/../../x", "/abs", "..\\x", ".", "a//b", "a/", "sub/.."}) {
    const fs::path archive = dir / "evil.mva";
    write_archive(archive, {{label, 1}});
    auto r = run_mva({"unpack", archive.string(), (dir / "target").string()});
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_TRUE(r.err.starts_with("mva: error: refusing to unpack namespace '" + label + "': "))
        << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir / "sentinel"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "target"));

  // A symbolic link inside the target directory is not followed.
  fs::create_directories(dir / "target");
  // target/eor is made a link to sentinel. Unpacking eor/portal would write through it, so the run
  // must fail and sentinel must stay empty.
  fs::create_directory_symlink(dir / "sentinel", dir / "target/eor");
  write_archive(dir / "ok.mva", {{"eor/portal", 1}});
  auto r = run_mva({"unpack", (dir / "ok.mva").string(), (dir / "target").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(dir / "sentinel"));
}

// a.mva and b.mva hold the same key, a's copy pruned, while broken.mva is skipped and reported
// with its open error. The output lists a as 1 and b as 2, and the winner mark must come after
// entry 2. The JSON form agrees: mounted[1] wins and mounted[0] is pruned.
TEST_F(Mva, RepoShowsLayersAndTheWinner) {
  fs::create_directories(dir / "repo");
  write_archive(dir / "repo/a.mva", {{"eor/portal", 7}}, /*pruned=*/true);
  write_archive(dir / "repo/b.mva", {{"eor/portal", 7}});
  std::ofstream(dir / "repo/broken.mva") << "this file is not an archive at all";
  auto r = run_mva({"repo", (dir / "repo").string(), "--key", "eor/portal", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1. " + (dir / "repo/a.mva").string() +
                       " [eor/portal]\n       holds eor/portal:0x00000007: size 100, stored "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", pruned\n  2. "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("  <- wins\n") > r.out.find("  2. ")) << r.out;
  EXPECT_NE(r.out.find("skipped " + (dir / "repo/broken.mva").string() +
                       ": Invalid magic for format: MVA"),
            std::string::npos);
  auto j = nlohmann::json::parse(
      run_mva({"repo", (dir / "repo").string(), "--json", "--key", "eor/portal", "7"}).out);
  EXPECT_EQ(j["mounted"][1]["entry"]["wins"], true);
  EXPECT_EQ(j["mounted"][1]["entry"]["namespace"], "eor/portal");
  EXPECT_EQ(j["mounted"][1]["entry"]["file_id"], "0x00000007");
  EXPECT_EQ(j["mounted"][0]["entry"]["pruned"], true);
  EXPECT_EQ(j["skipped"].size(), 1u);
}

// Each record decodes to JSON with an id field, and its plain text form must also succeed.
TEST_F(Mva, DecodeAndEmote) {
  for (const char* record : {"chargen", "spells", "chatpose"}) {
    auto r = run_mva({"decode", sample(), record, "--json"});
    ASSERT_EQ(r.status, 0) << record << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j.contains("id")) << record;
    EXPECT_EQ(run_mva({"decode", sample(), record}).status, 0);
  }
  auto spells = nlohmann::json::parse(run_mva({"decode", sample(), "spells", "--json"}).out);
  EXPECT_EQ(spells["spells"].size(), 300u);
  EXPECT_EQ(spells["spells"].begin().key(), "1");                      // keys ascend numerically
  // Given the directory rather than the archive, decode reads through the repository made of the
  // archives in it.
  auto summary = run_mva({"decode", dir.path().string(), "chargen"});  // through the repository
  EXPECT_TRUE(summary.out.starts_with(
      "character generator table 0x0E000002: 4 starter areas, 3 heritage groups\n"))
      << summary.out << summary.err;

  auto chat = nlohmann::json::parse(run_mva({"decode", sample(), "chatpose", "--json"}).out);
  // nlohmann::json keeps object keys sorted, so begin() is the lexicographically smallest token.
  // emote must print that token and its pose first.
  const std::string token = chat["chat_pose_hash"].begin().key();
  const std::string pose = chat["chat_pose_hash"].begin().value();
  auto e = run_mva({"emote", sample(), token});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(e.out.starts_with("token:       " + token + "\npose:        " + pose + "\n"))
      << e.out;
}

// A stream in memory, read back as text.
class MemoryStream {
 public:
  // open_memstream gives a FILE that writes into a growing buffer. data_ and size_ are updated
  // only on fflush or fclose, which is why text() flushes first. data_ and size_ are declared
  // before file_, so their initializers run before open_memstream stores into them.
  MemoryStream() : file_(::open_memstream(&data_, &size_)) {}
  // The buffer belongs to the caller once the stream is closed, so it is closed first and then
  // freed. Copying is deleted because a copy would close and free the same stream twice.
  ~MemoryStream() {
    std::fclose(file_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::FILE* get() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Commands take their limits and streams from the context they are given,
// so two runs in one process with different options do not see each other's.
TEST_F(Mva, CommandsRunInTheirOwnContext) {
  // small caps payloads at 1024 bytes, and 0x0E00000E is 55164 bytes, so execute returns 1. It
  // writes only to small's error stream, while whole, with default limits, reads the full payload.
  // Both run in one process, so each limit must come from its own context.
  const mva::GetArgs get{sample(), "eor/portal", {"0x0E00000E"}, "", false};
  MemoryStream small_out, small_err, whole_out, whole_err;
  mva::Context small{.limits = {}, .out = small_out.get(), .err = small_err.get()};
  small.limits.max_payload_size = 1024;
  const mva::Context whole{.limits = {}, .out = whole_out.get(), .err = whole_err.get()};
  const auto command = [&](const mva::Context& cx) { return mva::run_get(get, cx); };

  EXPECT_EQ(mva::execute(command, small), 1);
  EXPECT_EQ(small_out.text(), "");
  EXPECT_EQ(small_err.text(),
            "mva: error: cannot read eor/portal:0x0E00000E from " + sample() +
                "\n  caused by: Read limit exceeded: payload eor/portal:0x0E00000E is 55164 "
                "bytes, over the limit of 1024 bytes\n");

  EXPECT_EQ(mva::execute(command, whole), 0);
  EXPECT_EQ(whole_err.text(), "");
  EXPECT_EQ(whole_out.text().size(), 55164u);

  // A command's error comes back as a value, with its chain; nothing is printed.
  const auto status = mva::run_info({(dir / "missing.mva").string()}, whole);
  ASSERT_FALSE(status);
  EXPECT_EQ(marrowvale::common::render_error_chain("", status.error().error),
            "Failed to open file at " + (dir / "missing.mva").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(whole_err.text(), "");
}

// A payload that cannot be read reaches the user under a line naming the key,
// with the library's error kept as it is (its kind and causes), not as text.
TEST_F(Mva, ReadFailuresKeepTheLibraryError) {
  // The damaged copy gets the same 8-byte overwrite used in the verify test. run_unpack and
  // run_diff are then called directly, so their Status values can be inspected.
  const std::string damaged = (dir / "damaged.mva").string();
  fs::copy_file(sample(), damaged);
  {
    auto reader = marrowvale::dat::MvaReader::open(damaged);
    const auto e = *reader->find_entry_in_namespace("eor/portal", 0x0E00000E);
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(e.offset));
    f.write("\xDE\xAD\xBE\xEF\xDE\xAD\xBE\xEF", 8);
  }
  MemoryStream out, err;
  const mva::Context cx{.limits = {}, .out = out.get(), .err = err.get()};
  mva::UnpackArgs unpack_args;
  unpack_args.archive = damaged;
  unpack_args.dir = (dir / "out").string();
  const auto unpacked = mva::run_unpack(unpack_args, cx);
  const auto diffed = mva::run_diff({sample(), damaged, (dir / "patch.mva").string()}, cx);
  const struct {
    const char* what;
    // status is a reference to the locals unpacked and diffed, which outlive this table.
    const mva::Status& status;
    std::string message;
  } rows[] = {
      {"unpack", unpacked, "cannot read eor/portal:0x0E00000E from " + damaged},
      {"diff", diffed, "cannot compare eor/portal:0x0E00000E of " + sample() + " and " + damaged},
  };
  // Each command wraps the failure in its own message naming the key, while dat_error() must still
  // expose the library's DatError with kind DecompressionFailed.
  for (const auto& row : rows) {
    ASSERT_FALSE(row.status) << row.what;
    const auto& error = row.status.error().error;
    EXPECT_EQ(error.message(), row.message) << row.what;
    const auto* cause = error.dat_error();
    ASSERT_NE(cause, nullptr) << row.what << ": " << error.long_form();
    EXPECT_EQ(cause->kind(), marrowvale::dat::DatError::Kind::DecompressionFailed) << row.what;
  }
}

// Labels split on '/'. Empty labels and components, a leading or trailing '/', "." and "..", and
// backslashes are refused. A refused label gives a non-empty error and no components.
TEST(LabelComponents, Cases) {
  EXPECT_EQ(mva::label_components("eor/portal").components,
            (std::vector<std::string>{"eor", "portal"}));
  EXPECT_EQ(mva::label_components("x").components, std::vector<std::string>{"x"});
  for (const char* bad : {"", "/a", "a/../b", "..", ".", "a//b", "a/", "a\\b", "./a"}) {
    auto r = mva::label_components(bad);
    EXPECT_FALSE(r.error.empty()) << bad;
    EXPECT_TRUE(r.components.empty()) << bad;
  }
}

// The bar is drawn only on a terminal, so the test gives it one. A bar whose
// total was an estimate above the bytes counted still ends with every mark.
TEST(Progress, AFinishedBarIsFull) {
  // openpty gives a terminal pair: the bar writes to the slave through stdio, and the test reads
  // what was drawn from the master. Cases cover a total above the count (970 of 1000, 29 of 30),
  // an exact count, and a zero total. Each must finish with 30 marks and 100%.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* err = ::fdopen(slave, "w");
  ASSERT_NE(err, nullptr);
  for (const auto& [total, counted] :
       {std::pair<std::uint64_t, std::uint64_t>{1000, 970}, {30, 29}, {7, 7}, {0, 0}}) {
    mva::Context cx;
    cx.err = err;
    mva::Progress bar(cx, "unpack", total);
    bar.advance(counted);
    bar.finish();
    std::fflush(err);
    // The final draw ends its line; the terminal may hand the bytes over in pieces.
    std::string shown;
    // A terminal may deliver output in several chunks, so reads continue until the final newline
    // arrives.
    while (!shown.ends_with('\n')) {
      char chunk[4096];
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      shown.append(chunk, static_cast<std::size_t>(n));
    }
    // The search for the last redraw's '\r' starts three bytes from the end. That passes over a
    // '\r' just before the final newline, as a terminal's output processing may add.
    const std::string last = shown.substr(shown.rfind('\r', shown.size() - 3) + 1);
    EXPECT_TRUE(last.starts_with("unpack [" + std::string(30, '#') + "] 100%")) << last;
  }
  // Quiet: nothing drawn at all.
  mva::Context quiet;
  quiet.err = err;
  quiet.verbosity = mva::Verbosity::quiet;
  // With quiet verbosity, advance and finish must draw nothing.
  mva::Progress bar(quiet, "unpack", 10);
  bar.advance(10);
  bar.finish();
  std::fflush(err);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char c = 0;
  // The master is switched to non-blocking, so an empty terminal makes read return -1 instead of
  // waiting forever.
  EXPECT_EQ(::read(master, &c, 1), -1);
  // Closing the FILE also closes the slave descriptor; the master is closed separately.
  std::fclose(err);
  ::close(master);
}
