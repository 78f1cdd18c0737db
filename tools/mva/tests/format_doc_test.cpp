// docs/format.md read back: a reader written from the document alone
// (doc_reader.c) checks and lists the archives that mva packs, updates in
// place and compacts, and must agree with mva info, ls and get, and return
// the payloads that went in. Where the document and the archives part, the
// document is wrong or the writers are.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "run_mva.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using marrowvale::common::load_le;
using namespace test_support;

namespace {

Outcome doc_reader(std::vector<std::string> args) {
  return run_program(DOC_READER_BIN, std::move(args));
}

// The figure after "name:" in `mva info --bytes`.
std::uint64_t info_figure(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ":");
  EXPECT_NE(at, std::string::npos) << name << " in\n" << info;
  if (at == std::string::npos) return 0;
  return std::stoull(info.substr(info.find_first_not_of(' ', at + name.size() + 1)));
}

// What the document's reader must print for `archive`, from what mva says of
// it: the namespace records of `info`, the records of `ls --json`, and the
// live, dead and trailing bytes as the document defines them.
std::string listing_from_the_tool(const std::string& archive) {
  const auto info = run_mva({"info", archive, "--bytes"});
  EXPECT_EQ(info.status, 0) << info.err;
  std::string out;
  std::istringstream lines(info.out.substr(info.out.find("namespaces:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string label, start_word, entries_word;
    std::uint64_t start = 0, entries = 0;
    words >> label >> start_word >> start >> entries_word >> entries;
    out += fmt::format("namespace {} {} {}\n", label, start, entries);
  }
  const auto ls = run_mva({"ls", archive, "--json"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  std::istringstream records(ls.out);
  while (std::getline(records, line)) {
    const auto e = nlohmann::json::parse(line);
    const unsigned flags = (e["compressed"].get<bool>() ? 0x01 : 0) |
                           (e["checksummed"].get<bool>() ? 0x02 : 0) |
                           (e["pruned"].get<bool>() ? 0x04 : 0);
    // Ids are "0x" and eight digits, the form this listing writes without the prefix.
    out += fmt::format("entry {} {} {} {} {} {} {:02X} {}\n", e["namespace"].get<std::string>(),
                       e["file_id"].get<std::string>().substr(2),
                       e["type_id"].get<std::string>().substr(2), e["offset"].get<std::uint64_t>(),
                       e["size"].get<std::uint32_t>(), e["stored_size"].get<std::uint32_t>(), flags,
                       e["checksum"].is_null() ? "-" : e["checksum"].get<std::string>());
  }
  const std::uint64_t entries = info_figure(info.out, "entries");
  if (const auto at = info.out.find("extension:"); at != std::string::npos) {
    const auto every = info.out.find("every ", at);
    out += fmt::format("extension {} hints {}\n", info_figure(info.out, "extension"),
                       every == std::string::npos ? 0 : std::stoul(info.out.substr(every + 6)));
  }
  const std::uint64_t index_end =
      info_figure(info.out, "index offset") + entries * dat::MVA_ENTRY_SIZE;
  out += fmt::format("archive {} {} live {} dead {} after_index {}\n", entries,
                     info_figure(info.out, "namespaces"), info_figure(info.out, "live bytes"),
                     info_figure(info.out, "dead bytes"),
                     info_figure(info.out, "file length") - index_end);
  return out;
}

// The summary line of a listing, by its words.
struct Summary {
  std::uint64_t entries = 0, namespaces = 0, live = 0, dead = 0, after_index = 0;
  std::uint64_t extension = 0, hint_spacing = 0;  // from the extension line, when there is one
};
Summary summary_of(const std::string& listing) {
  Summary s;
  if (const auto ext = listing.find("\nextension "); ext != std::string::npos) {
    std::istringstream words(listing.substr(ext + 1));
    std::string word;
    words >> word >> s.extension >> word >> s.hint_spacing;
  }
  const auto at = listing.rfind("archive ");
  if (at == std::string::npos) return s;
  std::istringstream words(listing.substr(at));
  std::string word;
  words >> word >> s.entries >> s.namespaces >> word >> s.live >> word >> s.dead >> word >>
      s.after_index;
  return s;
}

// The flags field of every entry line.
std::vector<unsigned> flags_of(const std::string& listing) {
  std::vector<unsigned> flags;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("entry ")) continue;
    std::istringstream words(line);
    std::string word;
    for (int k = 0; k < 8; ++k) words >> word;
    flags.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
  }
  return flags;
}

// Payloads compared without printing them: their lengths and where they part.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& wanted) {
  if (got == wanted) return ::testing::AssertionSuccess();
  const auto [a, b] = std::ranges::mismatch(got, wanted);
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << wanted.size() << " were expected, first differing at "
         << (a - got.begin());
}

using Key = std::pair<std::string, std::uint32_t>;

class FormatDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    add_file("eor/portal", 0x0E000001, noise(700, 1));  // raw: zstd cannot shrink it
    add_file("eor/portal", 0x0E000002, std::string(5000, 'r'));
    add_file("eor/portal", 0x0E000003, "");
    add_file("eor/portal", 0x0E00000A, "spell line\n" + std::string(300, 's') + noise(50, 3));
    add_file("eor/cell", 0x00010001, noise(33, 2));
    add_file("marrowvale/core", 0x00000001, std::string(2000, 'c') + noise(9, 4));
  }
  static std::string folder_of(const std::string& label) {
    std::string name = label;
    std::ranges::replace(name, '/', '_');
    return name;
  }
  // Puts a payload where pack and add take it from, and expects it in the archive.
  void add_file(const std::string& label, std::uint32_t id, const std::string& content,
                const std::string& folder = "in") {
    const fs::path at = dir / folder / folder_of(label);
    fs::create_directories(at);
    put(at / fmt::format("{:08X}.bin", id), content);
    contents[{label, id}] = content;
  }
  std::vector<std::string> sources(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir / folder)) {
      std::string label = entry.path().filename().string();
      std::ranges::replace(label, '_', '/');
      out.push_back(label + "=" + entry.path().string());
    }
    return out;
  }
  void run_ok(std::vector<std::string> args) const {
    const auto r = run_mva(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  void pack(const std::vector<std::string>& options) const {
    std::vector<std::string> args{"pack", archive(), "-f"};
    for (const auto& s : sources("in")) args.push_back(s);
    args.insert(args.end(), options.begin(), options.end());
    run_ok(args);
  }
  // `mva add` of what add_file(..., folder) put in `folder`.
  void add(const std::string& folder, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{"add", archive()};
    for (const auto& s : sources(folder)) args.push_back(s);
    args.insert(args.end(), options.begin(), options.end());
    run_ok(args);
  }

  // The document's reader lists what the tool does, and serves every
  // payload as it went in, as mva get does; its listing, to check further.
  std::string read_back() const {
    const auto listed = doc_reader({archive()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listing_from_the_tool(archive()));
    std::map<std::string, std::pair<std::vector<std::string>, std::string>> by_namespace;
    for (const auto& [key, content] : contents) {
      auto& [ids, all] = by_namespace[key.first];
      ids.push_back(fmt::format("0x{:08X}", key.second));
      all += content;
    }
    for (const auto& [label, wanted] : by_namespace) {
      std::vector<std::string> args{archive(), label};
      args.insert(args.end(), wanted.first.begin(), wanted.first.end());
      const auto got = doc_reader(args);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(same_bytes(got.out, wanted.second)) << label;
      std::vector<std::string> get{"get", archive(), label};
      get.insert(get.end(), wanted.first.begin(), wanted.first.end());
      const auto from_tool = run_mva(get);
      EXPECT_EQ(from_tool.status, 0) << from_tool.err;
      EXPECT_TRUE(same_bytes(from_tool.out, wanted.second)) << label;
    }
    EXPECT_EQ(summary_of(listed.out).entries, contents.size());
    return listed.out;
  }

  std::string archive() const { return (dir / "a.mva").string(); }
  TempDir dir;
  std::map<Key, std::string> contents;
};

}  // namespace

TEST_F(FormatDoc, PackedArchivesReadByTheDocumentAlone) {
  struct Row {
    std::vector<std::string> options;
    unsigned always_set, never_set;  // flag bits every entry has, and none has
    bool hints = false;
  };
  const Row rows[] = {
      {{}, 0, 0x02 | 0x04},
      {{"--checksum"}, 0x02, 0x04},
      {{"--no-compress"}, 0, 0x01 | 0x02 | 0x04},
      {{"--pruned", "--checksum"}, 0x02 | 0x04, 0},
      {{"--no-compress", "--pruned", "-j", "2"}, 0x04, 0x01 | 0x02},
      {{"--hints"}, 0, 0x02 | 0x04, true},
      {{"--hints", "--checksum", "--no-compress"}, 0x02, 0x01 | 0x04, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("pack {}", fmt::join(row.options, " ")));
    pack(row.options);
    const std::string listing = read_back();
    // Written at once: the file ends at the index, or at the block of hints
    // right after it, with nothing dead.
    const Summary s = summary_of(listing);
    EXPECT_EQ(s.dead, 0u);
    EXPECT_EQ(s.after_index, s.extension);
    EXPECT_EQ(s.hint_spacing, row.hints ? 64u : 0u);
    EXPECT_EQ(s.extension > 0, row.hints);
    EXPECT_EQ(s.live, fs::file_size(archive()));
    EXPECT_EQ(s.namespaces, 3u);
    bool any_compressed = false;
    for (const unsigned flags : flags_of(listing)) {
      EXPECT_EQ(flags & row.always_set, row.always_set);
      EXPECT_EQ(flags & row.never_set, 0u);
      any_compressed = any_compressed || (flags & 0x01) != 0;
    }
    EXPECT_EQ(any_compressed, (row.never_set & 0x01) == 0);
  }
}

TEST_F(FormatDoc, UpdatesInPlaceReadByTheDocumentAlone) {
  pack({"--checksum"});
  const std::uint64_t packed = fs::file_size(archive());
  // A replacement, a new entry and a new namespace; checksummed, as every
  // entry already is.
  add_file("eor/portal", 0x0E000001, "replaced", "more");
  add_file("eor/portal", 0x0E0000FF, std::string(900, 'n'), "more");
  add_file("eor/stats", 0x00000007, noise(40, 5), "more");
  add("more");
  std::string listing = read_back();
  Summary s = summary_of(listing);
  EXPECT_EQ(s.namespaces, 4u);
  EXPECT_EQ(s.after_index, 0u);  // the new index ends the file
  // Dead: at least the old metadata and index and the replaced payload.
  EXPECT_GE(s.dead, 4 + 3 * dat::MVA_NAMESPACE_RECORD_SIZE + 6 * dat::MVA_ENTRY_SIZE + 700);
  EXPECT_GT(fs::file_size(archive()), packed);
  for (const unsigned flags : flags_of(listing)) EXPECT_EQ(flags & 0x02, 0x02u);

  run_ok({"rm", archive(), "eor/portal", "0x0E000002", "0x0E0000FF"});
  run_ok({"rm", archive(), "eor/stats", "0x00000007"});
  contents.erase({"eor/portal", 0x0E000002});
  contents.erase({"eor/portal", 0x0E0000FF});
  contents.erase({"eor/stats", 0x00000007});
  const std::uint64_t dead_before = s.dead;
  s = summary_of(read_back());
  // Each commit leaves the metadata and index before it dead (4 namespaces,
  // then 8 and 6 entries), and the stored bytes of what it removed.
  constexpr std::uint64_t kMetadata = 4 + 4 * dat::MVA_NAMESPACE_RECORD_SIZE;
  EXPECT_GE(s.dead, dead_before + 2 * kMetadata + 14 * dat::MVA_ENTRY_SIZE + 40);

  add_file("marrowvale/core", 0x00000002, std::string(3000, 'u'), "raw");
  add("raw", {"--no-compress"});
  // Stored raw, and checksummed as every entry before it: the last in the index.
  EXPECT_EQ(flags_of(read_back()).back(), 0x02u);

  run_ok({"compact", archive()});
  s = summary_of(read_back());
  EXPECT_EQ(s.dead, 0u);
  EXPECT_EQ(s.live, fs::file_size(archive()));
}

TEST_F(FormatDoc, BytesAfterTheIndexAreIgnored) {
  pack({});
  const std::string packed = read_back();
  const std::uint64_t packed_size = fs::file_size(archive());
  {
    // An update that never commits leaves its payload after the index.
    auto updater = dat::MvaUpdater::open(archive());
    ASSERT_TRUE(updater);
    const std::string lost = noise(300, 9);
    ASSERT_TRUE(
        updater->add("eor/portal", 0x0E000077, 0,
                     std::span(reinterpret_cast<const std::uint8_t*>(lost.data()), lost.size())));
  }
  std::string listing = read_back();
  const std::uint64_t appended = fs::file_size(archive()) - packed_size;
  EXPECT_GE(appended, 300u);
  EXPECT_EQ(summary_of(listing).after_index, appended);
  EXPECT_EQ(listing.substr(0, listing.rfind("archive ")),
            packed.substr(0, packed.rfind("archive ")));

  // Whatever else follows is ignored too; a later update appends after it.
  const std::string trailer = "MVX1 not an extension block";
  std::ofstream(archive(), std::ios::binary | std::ios::app) << trailer;
  listing = read_back();
  EXPECT_EQ(summary_of(listing).after_index, appended + trailer.size());
  add_file("eor/cell", 0x00010002, "after the trailer", "more");
  add("more");
  const Summary s = summary_of(read_back());
  EXPECT_EQ(s.after_index, 0u);
  EXPECT_GE(s.dead, appended + trailer.size());
}

TEST_F(FormatDoc, DeclaredNamespacesWithoutEntries) {
  pack({});
  const std::string old_archive = (dir / "old.mva").string();
  fs::rename(archive(), old_archive);
  add_file("eor/portal", 0x0E000002, "changed");
  pack({});
  const std::string patch = (dir / "patch.mva").string();
  run_ok({"diff", old_archive, archive(), "-o", patch});
  fs::rename(patch, archive());
  contents = {{{"eor/portal", 0x0E000002}, "changed"}};
  const std::string listing = read_back();
  EXPECT_NE(listing.find("namespace eor/cell 0 0\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("namespace marrowvale/core 1 0\n"), std::string::npos) << listing;
  EXPECT_EQ(summary_of(listing).namespaces, 3u);
}

// The document's reader is no rubber stamp: one damaged field, found where the
// document puts it, and it refuses the archive with the invariant it broke.
TEST_F(FormatDoc, TheDocumentsReaderRefusesWhatBreaksAnInvariant) {
  pack({"--checksum"});
  const Bytes good = read_file(archive());
  const auto index_offset = load_le<std::uint64_t>(good.data() + 12);
  const auto metadata_size = load_le<std::uint32_t>(good.data() + 20);
  // Index records 0 and 1 are eor/cell's and eor/portal's first; 1 stores
  // 700 raw bytes, checksummed.
  auto record = [&](std::size_t i) { return index_offset + i * dat::MVA_ENTRY_SIZE; };
  const auto stored_at = load_le<std::uint64_t>(good.data() + record(1) + 40);
  struct Row {
    const char* what;
    std::size_t at;
    std::uint8_t xor_with;
    std::string message;
  };
  const Row rows[] = {
      {"a stored byte", static_cast<std::size_t>(stored_at + 10), 0x01, "checksum mismatch"},
      {"the checksum", static_cast<std::size_t>(record(1) + 58), 0x80, "checksum mismatch"},
      {"an unknown flag", static_cast<std::size_t>(record(1) + 56), 0x10, "unknown flag bits"},
      {"a file id out of order", static_cast<std::size_t>(record(2) + 35), 0xFF,
       "index not sorted"},
      {"a record's namespace", static_cast<std::size_t>(record(1) + 4), 0x01,
       "record outside its namespace"},
      {"the namespace count", static_cast<std::size_t>(index_offset - metadata_size), 0x01,
       "metadata size mismatch"},
      {"a label's padding", static_cast<std::size_t>(index_offset - metadata_size + 4 + 31), 0x41,
       "invalid namespace label"},
  };
  for (const auto& row : rows) {
    Bytes bad = good;
    bad[row.at] = static_cast<std::uint8_t>(bad[row.at] ^ row.xor_with);
    write_file(archive(), bad);
    const auto r = doc_reader({archive()});
    EXPECT_EQ(r.status, 1) << row.what;
    EXPECT_TRUE(r.err.starts_with("doc_reader: " + row.message)) << row.what << ": " << r.err;
  }
}

// Hints written by pack, kept by add, rm and compact, and written by merge
// and diff: each read by the document alone, every hint matched against the
// index record it names.
TEST_F(FormatDoc, LookupHintsReadByTheDocumentAlone) {
  const auto expect_hinted = [](const Summary& s) {
    EXPECT_EQ(s.hint_spacing, 64u);
    EXPECT_GT(s.extension, 0u);
    EXPECT_EQ(s.after_index, s.extension);  // the block ends the file
  };
  // A namespace of three windows, the last short, read through its hints by
  // the document's reader; the id added below shifts every window's bounds.
  for (std::uint32_t k = 0; k < 2 * 64 + 5; ++k) add_file("eor/stats", 0x100 + 3 * k, noise(20, k));
  pack({"--hints"});
  expect_hinted(summary_of(read_back()));
  add_file("eor/portal", 0x0E000001, "replaced", "more");
  add_file("eor/stats", 0x00000007, noise(40, 5), "more");
  add("more");
  expect_hinted(summary_of(read_back()));
  run_ok({"rm", archive(), "eor/portal", "0x0E000002"});
  contents.erase({"eor/portal", 0x0E000002});
  expect_hinted(summary_of(read_back()));
  run_ok({"compact", archive()});
  Summary s = summary_of(read_back());
  expect_hinted(s);
  EXPECT_EQ(s.dead, 0u);

  const std::string hinted = archive() + ".hinted";
  fs::copy_file(archive(), hinted);
  run_ok({"merge", archive(), hinted, "-f", "--hints"});
  expect_hinted(summary_of(read_back()));
  run_ok({"merge", archive(), hinted, "-f"});
  EXPECT_EQ(summary_of(read_back()).extension, 0u);
  run_ok({"compact", archive(), "--hints"});
  expect_hinted(summary_of(read_back()));

  const std::string patch = (dir / "patch.mva").string();
  run_ok({"diff", hinted, archive(), "-o", patch, "--hints"});
  const auto info = run_mva({"info", patch});
  EXPECT_NE(info.out.find(", lookup hints every 64 records\n"), std::string::npos) << info.out;
  EXPECT_EQ(doc_reader({patch}).status, 0);

  // A damaged hint is refused by the document's reader too.
  Bytes bad = read_file(archive());
  bad[bad.size() - 1] = static_cast<std::uint8_t>(bad[bad.size() - 1] ^ 0x01);
  write_file(archive(), bad);
  const auto r = doc_reader({archive()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("doc_reader: extension section checksum mismatch")) << r.err;
}

// Signed archives, whatever wrote them, read by the document's reader alone
// (which knows the signature sections only as sections), and verified by
// mva against the key that signed them.
TEST_F(FormatDoc, SignedArchivesReadByTheDocumentAlone) {
  const std::string key = (dir / "k").string();
  run_ok({"keygen", key});
  const auto expect_signed = [&](const std::string& path) {
    const auto v = run_mva({"verify", path, "--trust", key + ".pub"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(doc_reader({path}).status, 0);
  };
  for (const bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "hinted" : "plain");
    std::vector<std::string> options{"--sign", key};
    if (hints) {
      options.push_back("--hints");
      // Packed as the first round left it.
      add_file("eor/portal", 0x0E000001, "replaced");
    }
    pack(options);
    (void)read_back();
    expect_signed(archive());
    add_file("eor/portal", 0x0E000001, "replaced", "more");
    add("more", {"--sign", key});
    (void)read_back();
    expect_signed(archive());
    run_ok({"compact", archive(), "--sign", key});
    const Summary s = summary_of(read_back());
    EXPECT_EQ(s.dead, 0u);
    EXPECT_EQ(s.after_index, s.extension);  // the block ends the file
    expect_signed(archive());
    const std::string merged = (dir / "merged.mva").string();
    run_ok({"merge", merged, archive(), "-f", "--sign", key});
    expect_signed(merged);
  }
}
