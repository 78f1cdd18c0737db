// pack, unpack and forge never write into what a user already has, never
// lose data silently, and name the file in every error.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "faulty_file_ops.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "run_command.hpp"
#include "run_mva.hpp"
#include "write_commands.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using namespace test_support;

namespace {

// A folder `in` of sources for namespace eor/portal and a folder `out` that
// holds only the archive being replaced.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    put(dir / "in/0E000001.bin", noise(3000, 1));
    put(dir / "in/0E000002", std::string(8000, 'r'));
  }
  std::string in() const { return (dir / "in").string(); }
  std::string out() const { return (dir / "out/a.mva").string(); }
  std::vector<std::string> pack_args(bool force = true) const {
    std::vector<std::string> args{"pack", out(), "eor/portal=" + in()};
    if (force) args.push_back("--force");
    return args;
  }
  mva::PackArgs args() const {
    return {.output = out(), .sources = {"eor/portal=" + in()}, .force = true};
  }
  // An archive at OUTPUT that every failed run must leave as it is.
  std::string plant_old_archive() const {
    dat::MvaWriter w;
    EXPECT_TRUE(w.add("eor/old", 1, 0, dat::Bytes(50, 'o')));
    EXPECT_TRUE(std::move(w).write(out()));
    return slurp(out());
  }
  TempDir dir;
};

// The calls of a FileOps that sends the process `sig` at its Nth write.
class SignallingOps final : public dat::FileOps {
 public:
  SignallingOps(int nth, int sig) : nth_(nth), sig_(sig) {}
  std::expected<std::size_t, marrowvale::common::IoError> write_at(
      int fd, std::span<const std::uint8_t> data, std::uint64_t offset) override {
    if (++writes_ == nth_) std::raise(sig_);
    return FileOps::write_at(fd, data, offset);
  }

 private:
  int nth_, sig_, writes_ = 0;
};

// Runs `command` in a child process; what ended it, as run_mva reports it.
int status_of_child(const std::function<int()>& command) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::_Exit(command());
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace

TEST_F(Pack, ASourceThatCannotBeReadFailsNamingIt) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<void()> in_child;
    std::string reason;
  };
  const Row rows[] = {
      // A read error of the system: this file cannot be read from offset 0.
      {"read error",
       [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
       {},
       "Input/output error (os error 5)"},
      // Mode 000, read by a user who is not the owner (root reads anything, so drop to nobody).
      {"permission",
       [](const fs::path& p) {
         put(p, "secret");
         ::chmod(p.c_str(), 0);
       },
       [] {
         if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(126);
       },
       "Permission denied (os error 13)"},
      // Named as a record but not one: skipping it would pack less than the folder says.
      {"dangling link",
       [](const fs::path& p) { fs::create_symlink("/nonexistent/file", p); },
       {},
       "No such file or directory (os error 2)"},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, {}, "not a regular file"},
  };
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "out").c_str(), 0777);
  // The rows run a copy of mva from the test's folder: the permission row's
  // user cannot reach a build inside a home of mode 0700. The project's
  // libraries are linked in statically, so the copy needs nothing beside it.
  const fs::path program = dir / "bin/mva";
  fs::create_directory(program.parent_path());
  fs::copy_file(MVA_BIN, program);
  // Whether the row's user reaches the program and the sources.
  auto reaches = [&](const Row& row) {
    return status_of_child([&] {
             row.in_child();
             const bool ok =
                 ::access(program.c_str(), X_OK) == 0 && ::access(in().c_str(), R_OK | X_OK) == 0;
             return ok ? 0 : 1;
           }) == 0;
  };
  for (const auto& row : rows) {
    if (row.in_child && !reaches(row)) {
      // A temporary folder out of that user's reach: there is nowhere to run the row.
      std::printf("skipped row '%s': its user cannot reach %s\n", row.what, program.c_str());
      continue;
    }
    const fs::path bad = dir / "in/0E000003.bin";
    fs::remove(bad);
    row.make(bad);
    auto r = run_program(program.c_str(), pack_args(false), row.in_child);
    EXPECT_EQ(r.status, 1) << row.what;
    EXPECT_EQ(r.err, "mva: error: cannot read " + bad.string() + ": " + row.reason + "\n");
    EXPECT_TRUE(fs::is_empty(dir / "out")) << row.what;
  }
  fs::remove(dir / "in/0E000003.bin");

  // A read that fails in the middle of a file, after some of it has arrived.
  FaultyFileOps ops;
  ops.fail_read = 3;
  ops.read_chunk = 1000;
  auto r = run_in_process([&] { return run_command(mva::run_pack, args(), ops); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: error: cannot read " + (dir / "in/0E000001.bin").string() +
                       ": Input/output error (os error 5)\n");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(Pack, UnmappedNamesAreListedAndRefused) {
  // A name pack cannot map to a file id is never skipped: it is listed and
  // nothing is written. cafe.txt is not 0xCAFE.
  put(dir / "in/README", "notes");
  put(dir / "in/cafe.txt", "notes");
  fs::create_directory(dir / "in/sub");
  auto r = run_mva(pack_args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: cannot map " + in() +
                       "/README: not named by a file id (hex ID or ID.bin)\n" + "mva: cannot map " +
                       in() + "/cafe.txt: not named by a file id (hex ID or ID.bin)\n" +
                       "mva: cannot map " + in() + "/sub: not a regular file\n" +
                       "mva: error: cannot pack " + in() +
                       ": 3 names map to no entry (listed above)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(out()));
  fs::remove(dir / "in/README");
  fs::remove(dir / "in/cafe.txt");
  fs::remove(dir / "in/sub");

  put(dir / "in/0x0E000002.bin", "same id as 0E000002");
  auto twice = run_mva(pack_args());
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "mva: error: " + in() + "/0E000002 and " + in() +
                           "/0x0E000002.bin both hold eor/portal:0x0E000002\n");
  fs::remove(dir / "in/0x0E000002.bin");

  // The same key from two folders of one namespace is refused before writing.
  fs::create_directories(dir / "in2");
  put(dir / "in2/0E000001", "again");
  auto across = run_mva(
      {"pack", out(), "--force", "eor/portal=" + in(), "eor/portal=" + (dir / "in2").string()});
  EXPECT_EQ(across.status, 1);
  EXPECT_EQ(across.err, "mva: error: " + in() + "/0E000001.bin and " +
                            (dir / "in2/0E000001").string() + " both hold eor/portal:0x0E000001\n");
  EXPECT_FALSE(fs::exists(out()));

  // An empty folder packs to the 28-byte archive without entries.
  fs::create_directories(dir / "empty");
  auto empty = run_mva({"pack", out(), "--force", "eor/portal=" + (dir / "empty").string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(fs::file_size(out()), 28u);
  EXPECT_EQ(dat::MvaReader::open(out())->header().entry_count, 0u);
}

TEST_F(Pack, RefusesANamespaceItsOwnReaderWouldRefuse) {
  auto r = run_mva({"pack", out(), "\xff=" + in()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "mva: error: Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 "
            "sequence of 1 bytes from index 0\n");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(Pack, OutputIsReplacedOnlyWhenItIsAFileOrALink) {
  ASSERT_EQ(::mkfifo((dir / "out/fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "out/folder");
  put(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "out/link");
  struct Row {
    std::string output;
    std::string err;  // empty: packs
  };
  const Row rows[] = {
      {(dir / "out/fifo").string(),
       "mva: error: cannot create " + (dir / "out/fifo").string() + ": not a regular file\n"},
      {(dir / "out/folder").string(),
       "mva: error: cannot create " + (dir / "out/folder").string() + ": not a regular file\n"},
      {(dir / "missing/a.mva").string(), "mva: error: cannot create " +
                                             (dir / "missing/a.mva").string() +
                                             ": No such file or directory (os error 2)\n"},
      {(dir / "out/link").string(), ""},
  };
  for (const auto& row : rows) {
    auto r = run_mva({"pack", row.output, "--force", "eor/portal=" + in()});
    EXPECT_EQ(r.status, row.err.empty() ? 0 : 1) << row.output;
    EXPECT_EQ(r.err, row.err);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "out/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(dir / "out/folder"));
  // The link was replaced by the archive, not followed.
  EXPECT_FALSE(fs::is_symlink(dir / "out/link"));
  EXPECT_TRUE(dat::MvaReader::open(dir / "out/link"));
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"fifo", "folder", "link"}));

  // A link planted at the name the tool once used for its partial archive
  // (OUTPUT.partial-PID) must not redirect the archive.
  auto planted = run_mva(pack_args(false), [&] {
    fs::create_symlink(dir / "victim", out() + ".partial-" + std::to_string(::getpid()));
  });
  EXPECT_EQ(planted.status, 0) << planted.err;
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  EXPECT_TRUE(dat::MvaReader::open(out()));
}

TEST_F(Pack, AWriteBeyondTheFileSizeLimitIsAnError) {
  put(dir / "in/0E000003.bin", noise(20000, 3));
  const std::string old_archive = plant_old_archive();
  auto r = run_mva(pack_args(), [] {
    const rlimit lim{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: error: cannot create " + out() + ": File too large (os error 27)\n");
  EXPECT_EQ(slurp(out()), old_archive);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a.mva"});
}

TEST_F(Pack, InterruptRemovesTheTemporaryFileAndEndsWithTheSignal) {
  const std::string old_archive = plant_old_archive();
  fs::create_directories(dir / "unpacked/eor/old");
  put(dir / "unpacked/eor/old/00000001.bin", "old");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const int nth : {1, 2, 3}) {
      SignallingOps ops(nth, sig);
      EXPECT_EQ(status_of_child([&] { return run_command(mva::run_pack, args(), ops); }), 128 + sig)
          << nth;
      EXPECT_EQ(slurp(out()), old_archive);
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a.mva"});
    }
    SignallingOps ops(1, sig);
    const mva::UnpackArgs unpack{out(), (dir / "unpacked").string(), std::nullopt, {}, true};
    EXPECT_EQ(status_of_child([&] { return run_command(mva::run_unpack, unpack, ops); }),
              128 + sig);
    EXPECT_EQ(names_in(dir / "unpacked/eor/old"), std::vector<std::string>{"00000001.bin"});
    EXPECT_EQ(slurp(dir / "unpacked/eor/old/00000001.bin"), "old");
  }
}

TEST_F(Pack, ForgeNamesTheOutputItCannotCreate) {
  ASSERT_EQ(::mkfifo((dir / "out/fifo").c_str(), 0600), 0);
  for (const auto& [output, reason] : std::map<std::string, std::string>{
           {(dir / "missing/a.mva").string(), "No such file or directory (os error 2)"},
           {(dir / "out/fifo").string(), "not a regular file"}}) {
    auto r = run_mva({"forge", "--force", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mva: error: cannot create " + output + ": " + reason + "\n");
  }
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"fifo"});
}

TEST(Unpack, LinksAtTargetNamesAreReplacedNotWrittenThrough) {
  TempDir dir;
  dat::MvaWriter w;
  ASSERT_TRUE(w.add("eor/portal", 1, 0, dat::Bytes{'n', 'e', 'w', '1'}));
  ASSERT_TRUE(w.add("eor/portal", 2, 0, dat::Bytes{'n', 'e', 'w', '2'}));
  ASSERT_TRUE(std::move(w).write(dir / "a.mva"));
  const fs::path target = dir / "t/eor/portal";
  fs::create_directories(target);
  put(dir / "hard-victim", "outside 1");
  put(dir / "soft-victim", "outside 2");
  fs::create_hard_link(dir / "hard-victim", target / "00000001.bin");
  fs::create_symlink(dir / "soft-victim", target / "00000002.bin");

  auto refused = run_mva({"unpack", (dir / "a.mva").string(), (dir / "t").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "mva: error: " + (dir / "t").string() +
                             "/eor/portal/00000001.bin already exists (use --force to "
                             "overwrite it)\n");

  auto r = run_mva({"unpack", (dir / "a.mva").string(), (dir / "t").string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "hard-victim"), "outside 1");
  EXPECT_EQ(slurp(dir / "soft-victim"), "outside 2");
  EXPECT_EQ(fs::hard_link_count(dir / "hard-victim"), 1u);
  EXPECT_FALSE(fs::is_symlink(target / "00000002.bin"));
  EXPECT_EQ(slurp(target / "00000001.bin"), "new1");
  EXPECT_EQ(slurp(target / "00000002.bin"), "new2");
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"00000001.bin", "00000002.bin"}));

  // A file where a namespace folder belongs: the error names the whole path.
  fs::create_directories(dir / "u");
  put(dir / "u/eor", "not a folder");
  auto blocked = run_mva({"unpack", (dir / "a.mva").string(), (dir / "u").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "mva: error: cannot create " + (dir / "u").string() +
                             "/eor: Not a directory (os error 20)\n");
}

// In the style of SQLite's I/O-error tests: the Nth write, sync, rename or
// close fails, for N = 1, 2, 3 ... until a run completes. Every faulted run
// exits 1 with an error naming the output, leaves the archive it was to
// replace byte for byte (unless the fault came after the rename, at the
// folder sync, when the new archive is whole in its place) and no temporary
// file.
TEST_F(Pack, FaultSweepNeverLosesTheOldArchive) {
  put(dir / "in/0E000003.bin", std::string(100000, 'c'));
  const std::string old_archive = plant_old_archive();
  ASSERT_EQ(run_in_process([&] {
              return run_command(mva::run_pack, args(), dat::system_file_ops());
            }).status,
            0);
  const std::string new_archive = slurp(out());
  // One thread, and four that compress while the caller writes: the same calls fail alike.
  for (const auto& [jobs, persistent] :
       {std::pair(1U, false), std::pair(1U, true), std::pair(4U, false), std::pair(4U, true)}) {
    auto pack = args();
    pack.write.jobs = jobs;
    int faulted = 0;
    for (int nth = 1;; ++nth) {
      ASSERT_LT(nth, 1000) << "the sweep never completed";
      put(out(), old_archive);
      FaultyFileOps ops(nth, persistent);
      auto r = run_in_process([&] { return run_command(mva::run_pack, pack, ops); });
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a.mva"}) << nth;
      if (!ops.fired()) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(out()), new_archive);
        break;
      }
      ++faulted;
      EXPECT_EQ(r.status, 1) << nth;
      EXPECT_EQ(r.err,
                "mva: error: cannot create " + out() + ": Input/output error (os error 5)\n");
      EXPECT_EQ(slurp(out()), ops.renames_before_fault() > 0 ? new_archive : old_archive) << nth;
    }
    EXPECT_GT(faulted, 3);
    std::printf("pack fault sweep (%u jobs, %s faults): %d faulted runs\n", jobs,
                persistent ? "persistent" : "single", faulted);
  }
}

// The same sweep over unpack into a folder where every target file exists:
// each file is whole, old or new, the files renamed before the fault are the
// new ones, and no temporary file is left anywhere.
TEST(Unpack, FaultSweepLeavesEveryFileOldOrNew) {
  TempDir dir;
  std::map<std::string, std::string> fresh;  // relative path -> content in the archive
  dat::MvaWriter w;
  for (const char* ns : {"eor/cell", "eor/portal"}) {
    for (std::uint32_t id = 1; id <= 2; ++id) {
      const std::string content = std::string(ns) + " payload " + std::to_string(id * 1000);
      ASSERT_TRUE(w.add(ns, id, 0, dat::Bytes(content.begin(), content.end())));
      fresh[fmt::format("{}/{:08X}.bin", ns, id)] = content;
    }
  }
  ASSERT_TRUE(std::move(w).write(dir / "a.mva"));
  // Beside the payloads, the manifest: each entry in index order, its type id
  // and flags (these short payloads are stored raw).
  std::string manifest =
      "# NAMESPACE\tFILE_ID\tTYPE_ID\tFLAGS; each payload is NAMESPACE/FILE_ID.bin\n";
  for (const auto& [rel, content] : fresh) {
    const auto slash = rel.rfind('/');
    manifest += rel.substr(0, slash) + "\t" + rel.substr(slash + 1, 8) + "\t00000000\t-\n";
  }
  fresh["manifest.tsv"] = manifest;
  const fs::path target = dir / "t";
  auto plant_old_files = [&] {
    for (const auto& [rel, content] : fresh) {
      fs::create_directories((target / rel).parent_path());
      put(target / rel, "old " + rel);
    }
  };
  auto files_now = [&] {
    std::map<std::string, std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      if (!e.is_directory()) now[fs::relative(e.path(), target).string()] = slurp(e.path());
    }
    return now;
  };
  const mva::UnpackArgs args{(dir / "a.mva").string(), target.string(), std::nullopt, {}, true};
  for (const bool persistent : {false, true}) {
    int faulted = 0;
    for (int nth = 1;; ++nth) {
      ASSERT_LT(nth, 1000) << "the sweep never completed";
      plant_old_files();
      FaultyFileOps ops(nth, persistent);
      auto r = run_in_process([&] { return run_command(mva::run_unpack, args, ops); });
      const auto now = files_now();
      ASSERT_EQ(now.size(), fresh.size()) << "a temporary file was left, fault " << nth;
      if (!ops.fired()) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(now, fresh);
        break;
      }
      ++faulted;
      EXPECT_EQ(r.status, 1) << nth;
      // A payload or, written last, the manifest.
      EXPECT_TRUE(
          r.err.starts_with("mva: error: cannot create " + target.string() + "/eor/") ||
          r.err.starts_with("mva: error: cannot create " + target.string() + "/manifest.tsv: "))
          << r.err;
      EXPECT_TRUE(r.err.ends_with(": Input/output error (os error 5)\n")) << r.err;
      int replaced = 0;
      for (const auto& [rel, content] : fresh) {
        ASSERT_TRUE(now.contains(rel)) << rel;
        if (now.at(rel) == content) {
          ++replaced;
        } else {
          EXPECT_EQ(now.at(rel), "old " + rel) << "fault " << nth;
        }
      }
      EXPECT_EQ(replaced, ops.renames_before_fault()) << "fault " << nth;
    }
    EXPECT_GT(faulted, 3);
    std::printf("unpack fault sweep (%s faults): %d faulted runs\n",
                persistent ? "persistent" : "single", faulted);
  }
}

// get -o replaces its output like pack: a link planted there is replaced,
// never written through.
TEST(Get, OutputIsReplacedNotWrittenThrough) {
  TempDir dir;
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "a.mva", 1, 1));
  put(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "payload.bin");
  auto refused = run_mva({"get", (dir / "a.mva").string(), "eor/portal", "0x0E00000E", "-o",
                          (dir / "payload.bin").string()});
  EXPECT_EQ(refused.status, 1);
  auto r = run_mva({"get", (dir / "a.mva").string(), "eor/portal", "0x0E00000E", "--force", "-o",
                    (dir / "payload.bin").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir / "payload.bin"));
  EXPECT_EQ(fs::file_size(dir / "payload.bin"), 55164u);

  auto missing = run_mva({"get", (dir / "a.mva").string(), "eor/portal", "0x0E00000E", "-o",
                          (dir / "no/such/folder").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mva: error: cannot create " + (dir / "no/such/folder").string() +
                             ": No such file or directory (os error 2)\n");
}
