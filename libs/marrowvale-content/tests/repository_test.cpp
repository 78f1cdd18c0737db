/*
 * Exercises ContentRepository over temporary directories of MVA archives. Archives are written
 * with write_archive, and most hold a MotionKinematics record whose version shows which layer
 * served a read. A mount scans a directory, or a list of sources, and skips anything that is not a
 * readable regular .mva file. It sorts the mounted layers by namespace count and then by name, and
 * it answers reads, merged views and catalog lookups from the layer that wins. CapturedLogs
 * collects what the repository logs during a test.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "marrowvale/content/logging.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"
#include "test_support.hpp"

using namespace marrowvale;
using content::ContentRepository;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// One captured log record: its level, the logger name (the target) and the formatted text.
struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

// base_sink<std::mutex> locks before it calls sink_it_. This lets lines be appended while threads
// are logging.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines;

 protected:
  // The logger name and payload in log_msg are views, so they are copied into owned strings before
  // the message goes away.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// Registers a capturing sink for the test's lifetime.
struct CapturedLogs {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  // Installing at trace captures every level, so tests can check that nothing at all was logged.
  CapturedLogs() { content::logging::install({sink}, spdlog::level::trace); }
  ~CapturedLogs() { content::logging::uninstall(); }
  std::vector<LogLine>& lines() { return sink->lines; }
};

// pruned defaults to false, so most entries are written as {namespace, id, payload}.
struct Entry {
  std::string ns;
  std::uint32_t id;
  dat::Bytes payload;
  bool pruned = false;
};

// Every entry gets type id 0. An ASSERT failure here returns only from this helper; the gtest
// failure is still recorded for the test.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  dat::MvaWriter w;
  for (const auto& e : entries) ASSERT_TRUE(w.insert(e.ns, e.id, 0, e.payload, e.pruned));
  ASSERT_TRUE(std::move(w).write(path));
}

// Encodes a default MotionKinematics with only its version changed. Tests compare that version to
// tell which archive won.
dat::Bytes kinematics(std::uint32_t version) {
  auto mk = dat::MotionKinematics::create();
  mk.version = version;
  dat::OutputBuffer out;
  EXPECT_TRUE(mk.write(out));
  return std::move(out).take();
}

const std::string kCore = "marrowvale/core";
const std::uint32_t kMk = dat::MotionKinematics::FILE_ID;

}  // namespace

// A regular file and a missing path both get the same one-entry error that names the path.
TEST(ContentRepository, RejectsPathsThatAreNotDirectories) {
  TempDir dir;
  std::ofstream(dir / "file.txt") << "x";
  for (const fs::path& p : {dir / "file.txt", dir / "missing"}) {
    auto r = ContentRepository::from_mva_dir(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Expected an MVA directory but " + p.string() + " is not a directory.");
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

// Only a lower-case ".mva" extension on a name with a stem is scanned: "ARCHIVE.MVA" and ".mva"
// are both passed over silently, with no sources and no log lines. With nothing mounted, a missing
// asset is worded with the directory that was read.
TEST(ContentRepository, IgnoresEverythingButDotMva) {
  TempDir dir;
  CapturedLogs logs;
  std::ofstream(dir / "notes.txt") << "x";
  write_archive(dir / "ARCHIVE.MVA", {{kCore, kMk, kinematics(1)}});
  write_archive(dir / ".mva", {{kCore, kMk, kinematics(1)}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->resources().sources().empty());
  EXPECT_TRUE(logs.lines().empty());
  auto r = repo->read_asset<dat::SpellTable>("spell table");
  EXPECT_EQ(r.error().message(),
            "Missing asset eor/portal:0x0E00000E (spell table) while reading client data from " +
                dir.path().string() + ".");
}

// A file with a bad magic and an archive with no namespaces are both skipped with a warning, and
// only good.mva is mounted. Warnings are sorted because the test does not fix their order.
TEST(ContentRepository, SkipsBrokenAndEmptyArchivesWithWarnings) {
  TempDir dir;
  CapturedLogs logs;
  std::ofstream(dir / "broken.mva") << "this file is not an archive at all";
  write_archive(dir / "empty.mva", {});
  write_archive(dir / "good.mva", {{kCore, kMk, kinematics(3)}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo);
  ASSERT_EQ(repo->mounts().size(), 1u);
  EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("motion kinematics table")->version, 3u);
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.target, "marrowvale_content::repository");
    if (l.level == spdlog::level::warn) warnings.push_back(l.text);
  }
  std::ranges::sort(warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Could not open MVA archive " + (dir / "broken.mva").string() +
                              ": Invalid magic for format: MVA",
                          "Skipping MVA archive " + (dir / "empty.mva").string() +
                              " because it exposes no namespaces"}));
  EXPECT_EQ(repo->skipped().size(), 2u);
}

// A successful mount logs exactly one info line, and it lists the archive's namespaces in sorted
// order.
TEST(ContentRepository, MountLogLine) {
  TempDir dir;
  CapturedLogs logs;
  write_archive(dir / "a.mva",
                {{"marrowvale/core", 1, {1}}, {"eor/portal", 1, {1}}, {"eor/cell", 1, {1}}});
  ASSERT_TRUE(ContentRepository::from_mva_dir(dir.path()));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, spdlog::level::info);
  EXPECT_EQ(logs.lines()[0].text, "Mounted content source " + (dir / "a.mva").string() +
                                      " with namespaces [eor/cell, eor/portal, marrowvale/core]");
}

// The loop writes the files in both orders to show that creation order plays no part. a.mva beats
// b.mva by name. z.mva sorts last by name but has two namespaces, so it wins and becomes
// mounts()[0].
TEST(ContentRepository, PrecedenceByNamespaceCountThenName) {
  for (bool reverse_creation : {false, true}) {
    TempDir dir;
    std::vector<std::pair<std::string, std::uint32_t>> files = {{"b.mva", 2}, {"a.mva", 1}};
    if (reverse_creation) std::ranges::reverse(files);
    for (auto& [name, version] : files)
      write_archive(dir / name, {{kCore, kMk, kinematics(version)}});
    auto repo = ContentRepository::from_mva_dir(dir.path());
    EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 1u) << "a.mva sorts first";

    write_archive(dir / "z.mva", {{kCore, kMk, kinematics(9)}, {"eor/cell", 1, {1}}});
    repo = ContentRepository::from_mva_dir(dir.path());
    EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 9u) << "more namespaces first";
    EXPECT_EQ(repo->mounts()[0].path.filename(), "z.mva");
  }
}

// When only pruned copies exist, the highest-precedence one is read (a.mva, version 5). An
// unpruned copy in c.mva beats both of them even though c sorts after them.
TEST(ContentRepository, PrunedOnlyKeyIsStillRead) {
  TempDir dir;
  write_archive(dir / "a.mva", {{kCore, kMk, kinematics(5), true}});
  write_archive(dir / "b.mva", {{kCore, kMk, kinematics(6), true}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 5u);
  write_archive(dir / "c.mva", {{kCore, kMk, kinematics(7)}});
  repo = ContentRepository::from_mva_dir(dir.path());
  EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 7u);
}

// The repository's view from a key is the rest of its whole view, over its mounts.
TEST(ContentRepository, MergedViewFromAKey) {
  TempDir dir;
  write_archive(dir / "a.mva", {{kCore, kMk, kinematics(1)}, {"eor/cell", 4, {1}}});
  write_archive(dir / "b.mva", {{kCore, 2, {2}}, {"eor/cell", 4, {3}, true}, {"eor/cell", 9, {4}}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo);
  // Drains a merged view into "namespace:ID file" strings. An error result from next() ends the
  // drain, and a failed view becomes its single error message.
  const auto keys = [&](dat::DatResult<dat::MergedView> view) {
    std::vector<std::string> out;
    if (!view) return std::vector<std::string>{view.error().message()};
    while (auto next = view->next()) {
      if (!*next) break;
      const auto& w = (*next)->winner;
      out.push_back(fmt::format("{}:{:X} {}", w.entry.namespace_.as_str(), w.entry.metadata.file_id,
                                repo->mounts()[w.index].path.filename().string()));
    }
    return out;
  };
  const auto whole = keys(repo->merged_view());
  ASSERT_EQ(whole.size(), 4u);
  // Each start skips the keys that sort before it: eor/cell:4 lies before id 5; both eor/cell keys
  // lie before "eor/da"; core:2 lies before 3; and all four keys lie before kMk + 1.
  const std::vector<std::pair<dat::ResourceKey, std::size_t>> starts{{{"eor/cell", 0}, 0},
                                                                     {{"eor/cell", 5}, 1},
                                                                     {{"eor/da", 0}, 2},
                                                                     {{kCore, 3}, 3},
                                                                     {{kCore, kMk + 1}, 4}};
  for (const auto& [from, skipped] : starts) {
    const std::vector<std::string> rest(whole.begin() + static_cast<std::ptrdiff_t>(skipped),
                                        whole.end());
    EXPECT_EQ(keys(repo->merged_view(from)), rest) << from.namespace_ << " " << from.file_id;
  }
  // An empty namespace label fails with the same message that ResourceNamespace::create("") gives.
  EXPECT_EQ(keys(repo->merged_view({"", 0})),
            std::vector{dat::ResourceNamespace::create("").error().message()});
}

// Cutting five bytes from a spell table fails the parse with a two-entry chain ending at end of
// data. A kinematics payload followed by 100 trailing bytes still decodes.
TEST(ContentRepository, DecodeFailuresAndTrailingBytes) {
  TempDir dir;
  forge::Rng rng(4);
  dat::Bytes spells = marrowvale::dat::encode(forge::generate_spell_table(rng, 3, 1)).value();
  dat::Bytes truncated(spells.begin(), spells.end() - 5);
  dat::Bytes padded = kinematics(2);
  padded.insert(padded.end(), 100, 0xAA);
  write_archive(dir / "a.mva",
                {{"eor/portal", dat::SpellTable::FILE_ID, truncated}, {kCore, kMk, padded}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  auto r = repo->read_asset<dat::SpellTable>("spell table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse spell table");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1].rfind("failed to fill whole buffer", 0), 0u);
  ASSERT_NE(r.error().read_error(), nullptr);
  EXPECT_TRUE(r.error().read_error()->is_end_of_data());
  EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 2u);
}

// 4000 repeated bytes compress well, so a.mva stores this payload compressed. Overwriting four
// bytes makes the winning copy fail to decompress. The read reports that error rather than falling
// back to b.mva's good copy.
TEST(ContentRepository, CorruptWinnerIsReportedNotSkipped) {
  TempDir dir;
  write_archive(dir / "a.mva", {{kCore, kMk, dat::Bytes(4000, 'k')}});
  write_archive(dir / "b.mva", {{kCore, kMk, kinematics(1)}});
  // Damage a.mva's compressed payload in place.
  {
    std::fstream f(dir / "a.mva", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(24 + 4);
    f.write("\xFF\xFF\xFF\xFF", 4);
  }
  auto repo = ContentRepository::from_mva_dir(dir.path());
  auto r = repo->read_asset<dat::MotionKinematics>("k");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().dat_error(), nullptr);
  EXPECT_EQ(r.error().dat_error()->kind(), dat::DatError::Kind::DecompressionFailed);
  EXPECT_EQ(r.error().message(), "Failed to recover compressed file 4D4F544B");
}

// Without the chat pose table, the catalog fails with a two-entry chain that names the directory.
TEST(ContentRepository, SoulEmoteCatalogNeedsTheChatPoseTable) {
  TempDir dir;
  write_archive(dir / "a.mva", {{kCore, kMk, kinematics(1)}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  auto r = repo->read_soul_emote_catalog();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{
                "failed to load chat pose table for soul emote catalog",
                "Missing asset eor/portal:0x0E000007 (chat pose table) while reading client data "
                "from " +
                    dir.path().string() + "."}));
}

// The sample archive leaves out kMk, so core.mva's version 4 is the only kinematics record. Four
// threads each repeat every read ten times, in both mapped and unmapped modes, and compare the
// results to the serial reads.
TEST(ContentRepository, ConcurrentReadsMatchSerialReads) {
  TempDir dir;
  // The kinematics record is core.mva's, version 4: the sample's own is left out.
  const std::uint32_t omit[] = {kMk};
  ASSERT_TRUE(forge::write_sample_archive(dir / "sample.mva", 7, 1, omit));
  write_archive(dir / "core.mva", {{kCore, kMk, kinematics(4)}});
  for (bool mapped : {false, true}) {
    auto repo =
        ContentRepository::from_mva_dir(dir.path(), {.memory_mapped = mapped, .limits = {}});
    ASSERT_TRUE(repo);
    const auto char_gen = repo->read_asset<dat::CharGen>("character generator table");
    const auto spells = repo->read_asset<dat::SpellTable>("spell table");
    const auto poses = repo->read_asset<dat::ChatPoseTable>("chat pose table");
    ASSERT_TRUE(char_gen && spells && poses);
    // Any token from the table will do; each catalog built in a thread must resolve it.
    const std::string token = poses->chat_pose_hash.begin()->first;
    // mismatches is atomic because all four threads increment it.
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (*repo->read_asset<dat::CharGen>("c") != *char_gen) ++mismatches;
          if (*repo->read_asset<dat::SpellTable>("s") != *spells) ++mismatches;
          if (*repo->read_asset<dat::ChatPoseTable>("p") != *poses) ++mismatches;
          if (repo->read_asset<dat::MotionKinematics>("k")->version != 4) ++mismatches;
          auto catalog = repo->read_soul_emote_catalog();
          if (!catalog || !catalog->resolve(token)) ++mismatches;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

// A FIFO, a device and a directory named like archives are passed over with a
// reason, without blocking the mount.
TEST(ContentRepository, OnlyRegularFilesAreMounted) {
  TempDir dir;
#ifndef _WIN32  // Windows has no FIFOs, and no device a folder can list
  ASSERT_EQ(::mkfifo((dir / "fifo.mva").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device.mva");
#endif
  fs::create_directory(dir / "folder.mva");
  write_archive(dir / "good.mva", {{kCore, kMk, kinematics(4)}});
  auto repo = ContentRepository::from_mva_dir(dir.path());
  // The mount must still succeed, and only good.mva may be mounted.
  ASSERT_TRUE(repo) << repo.error().long_form();
  ASSERT_EQ(repo->mounts().size(), 1u);
  EXPECT_EQ(repo->read_asset<dat::MotionKinematics>("k")->version, 4u);
  std::vector<std::string> skipped;
  for (const auto& s : repo->skipped())
    skipped.push_back(s.path.filename().string() + ": " + s.reason);
  std::ranges::sort(skipped);
  // Every non-regular entry is skipped with the same "not a regular file" reason wrapped in an
  // open failure.
  auto why = [&](const char* name) {
    return std::string(name) + ": Failed to open file at " + (dir / name).string() +
           ": not a regular file";
  };
#ifdef _WIN32
  EXPECT_EQ(skipped, (std::vector<std::string>{why("folder.mva")}));
#else
  EXPECT_EQ(skipped,
            (std::vector<std::string>{why("device.mva"), why("fifo.mva"), why("folder.mva")}));
#endif
}

// Out of descriptors halfway through: the mount fails naming the archive
// instead of serving keys from whatever layers happened to open.
TEST(ContentRepository, DescriptorExhaustionFailsTheMount) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no limit on open handles to lower (RLIMIT_NOFILE)";
#else
  TempDir dir;
  for (std::uint32_t i = 0; i < 24; ++i)
    write_archive(dir / fmt::format("layer{:02}.mva", i), {{kCore, kMk, kinematics(i)}});
  // One mount with descriptors to spare first: the sanitizers' type checks
  // need a pipe the first time they meet a type, and none is left below.
  // The failed mount wraps its error, so wrap one here too.
  ASSERT_TRUE(ContentRepository::from_mva_dir(dir.path()));
  EXPECT_EQ(content::Error::wrap("outer", content::Error("inner")).chain().size(), 2u);
  std::size_t open_now = 0;
  // Counts the process's open descriptors from /proc/self/fd so the limit can be set just above
  // them.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Eight spare descriptors run out before all 24 layers are open, so the mount fails partway
  // through.
  tight.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto repo = ContentRepository::from_mva_dir(dir.path());
  // The limit is restored before any ASSERT, since a failing ASSERT would return early and leave
  // it tight.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // repo->mounts() is evaluated only when the assertion fails, which means repo holds a value
  // there.
  ASSERT_FALSE(repo) << "mounted " << repo->mounts().size() << " of 24 layers";
  EXPECT_TRUE(
      repo.error().message().starts_with("Could not mount MVA archive " + (dir / "layer").string()))
      << repo.error().message();
  // The Too many open files cause must still appear somewhere in the wrapped chain.
  EXPECT_NE(repo.error().long_form().find("Too many open files (os error 24)"), std::string::npos)
      << repo.error().long_form();
#endif
}

TEST(MountSources, WhatCountsAsAUrl) {
  // A URL needs a scheme that starts with a letter and may contain letters, digits, "+", "." and
  // "-", followed directly by "://" at the start of the string. "c:/", "http:/", a leading digit
  // or a scheme later in the path are not URLs.
  const std::pair<std::string_view, bool> cases[] = {
      {"http://host/a.mva", true}, {"HTTPS://host/a.mva", true}, {"s3+x.y-z://b/k", true},
      {"file:///tmp/a.mva", true}, {"dats/a.mva", false},        {"/abs/a.mva", false},
      {"://host/a.mva", false},    {"1http://host", false},      {"c:/dats/a.mva", false},
      {"dir/http://x", false},     {"http:/host", false},        {"", false},
  };
  for (const auto& [source, url] : cases) EXPECT_EQ(content::is_url(source), url) << source;
}

// URLs reach the repository only through the opener its caller installs: none,
// and the mount says how to get one; any opener, and its archive is a layer.
TEST(MountSources, UrlsGoThroughTheInstalledOpener) {
  TempDir dir;
  write_archive(dir / "base.mva", {{"eor/portal", 1, {1, 1}}, {"eor/portal", 2, {2, 2}}});
  const std::vector<std::string> sources{"mem://patch", (dir / "base.mva").string()};

  auto refused = ContentRepository::from_sources(sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().long_form(),
            "Could not mount MVA archive mem://patch\n  caused by: Other error: cannot open "
            "mem://patch: no URL opener is installed (marrowvale::http::url_opener reads http:// "
            "and https://)");

  TempDir patch_dir;
  write_archive(patch_dir / "patch.mva", {{"eor/portal", 1, {9}}});
  std::vector<std::string> asked;
  content::MountOptions options;
  // The opener ignores the URL it is given and opens a local archive; it records each request so
  // the test can check it is asked exactly once.
  options.open_url = [&](const std::string& url, const dat::ReadOptions& limits) {
    asked.push_back(url);
    return dat::MvaReader::open(patch_dir / "patch.mva", limits);
  };
  auto repo = ContentRepository::from_sources(sources, options);
  ASSERT_TRUE(repo) << repo.error().long_form();
  EXPECT_EQ(asked, std::vector<std::string>{"mem://patch"});
  ASSERT_EQ(repo->mounts().size(), 2u);
  // read_asset_bytes returns the raw payload: id 1 comes from the patch layer and id 2, which only
  // base.mva has, from the base layer.
  EXPECT_EQ(repo->read_asset_bytes({"eor/portal", 1}, "one").value(), dat::Bytes{9});
  EXPECT_EQ(repo->read_asset_bytes({"eor/portal", 2}, "two").value(), (dat::Bytes{2, 2}));
}
