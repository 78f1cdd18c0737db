// Runs mva on archives that lie about sizes, under a 2 GiB address-space cap:
// every command ends with its status and an error line, never a signal, and
// its peak memory follows the read limit rather than the sizes claimed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/forge/hostile.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve terabytes of shadow memory and count their own RSS.
constexpr bool kMeasure = false;
#else
// Gates both the address-space cap in run_capped and every peak-memory check and printout. A
// sanitized build still checks each status and error line.
constexpr bool kMeasure = true;
#endif

// Holds what one child run of mva left behind: its captured stdout and stderr, its status, and
// ru_maxrss from wait4, which Linux reports in KiB.
struct Outcome {
  std::string out, err;
  int status;
  long peak_kib;
};

// Forks, and the child redirects its stdout and stderr into files in a fresh temp dir, caps itself
// when kMeasure is set, and execs MVA_BIN. The parent uses wait4 on that one pid, so the peak
// counts the mva process alone and not the test. It then reads the captured files back.
Outcome run_capped(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
  test_support::TempDir io;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A caller can point stdout at a chosen file such as /dev/full, or at a file it reads
    // afterwards; the "out" file is then never created and out comes back empty.
    const std::string out = stdout_path ? stdout_path : (io / "out").string();
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (kMeasure) {
      // 2 << 30 is 2147483648 bytes, or 2 GiB, set as both soft and hard limit so the child cannot
      // raise it. An allocation sized from a claimed 3 GiB then fails rather than succeeds.
      const rlimit cap{rlim_t{2} << 30, rlim_t{2} << 30};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    // execv takes char* const*, hence the casts; the strings live in args until exec replaces the
    // image.
    std::vector<char*> argv{const_cast<char*>(MVA_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MVA_BIN, argv.data());
    // Reached only if execv fails. _Exit skips the forked test process's atexit handlers and
    // stream flushes, and status 127 then fails the status check.
    std::_Exit(127);
  }
  int ws = 0;
  rusage usage{};
  ::wait4(pid, &ws, 0, &usage);
  auto slurp = [&](const char* name) {
    std::ifstream in(io / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // A signal becomes 128 plus its number; SIGSEGV (11) gives 139. That can never equal an expected
  // 0, 1 or 2, so a crash always fails the check.
  return {slurp("out"), slurp("err"), WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws),
          usage.ru_maxrss};
}

}  // namespace

TEST(MvaHostile, EveryCommandEndsWithAnErrorInBoundedMemory) {
  test_support::TempDir root;
  // Expected status of: info, get, verify, repo, decode.
  struct Expect {
    const char* name;
    const char* record;
    // Expected exit status of each command for this archive, in the order of runs below.
    int info, get, verify, repo, decode;
  };
  // Rows must match hostile_archives() in count, order and name; the ASSERTs below stop the test
  // if they differ.
  const Expect expected[] = {
      {"lying-frame.mva", "spells", 0, 1, 1, 0, 1},
      {"rle-3gib.mva", "spells", 0, 1, 1, 0, 1},
      {"zeros-512mib.mva", "chargen", 0, 1, 1, 0, 1},
      {"face-strips.mva", "chargen", 0, 0, 0, 0, 1},
      {"sparse-metadata.mva", "chargen", 1, 1, 1, 0, 1},
  };
  const auto archives = marrowvale::forge::hostile_archives();
  ASSERT_EQ(archives.size(), std::size(expected));
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const auto& a = archives[i];
    const auto& want = expected[i];
    ASSERT_EQ(a.name, want.name);
    // Strips the 4-character ".mva" suffix, so "rle-3gib.mva" gets directory "rle-3gib". Each
    // archive gets its own directory, so repo and decode see only it.
    const fs::path dir = root / a.name.substr(0, a.name.size() - 4);
    fs::create_directory(dir);
    const fs::path file = dir / a.name;
    test_support::write_file(file, a.bytes);
    // Sets the file to its declared length, and any bytes past a.bytes read as zeros. A large
    // archive thus needs no large buffer in the test.
    fs::resize_file(file, a.length);
    // lying-frame and rle archives are read at 0x0E00000E, all others at 0x0E000002.
    const std::string id =
        a.name.starts_with("lying") || a.name.starts_with("rle") ? "0x0E00000E" : "0x0E000002";
    const struct {
      std::vector<std::string> args;
      int status;
    } runs[] = {
        {{"info", file}, want.info},
        {{"get", file, "eor/portal", id, "-o", dir / "payload.bin"}, want.get},
        {{"verify", file}, want.verify},
        {{"repo", dir}, want.repo},
        {{"decode", dir, want.record}, want.decode},
    };
    for (const auto& run : runs) {
      const auto got = run_capped(run.args);
      const std::string what = a.name + ": mva " + run.args[0];
      EXPECT_EQ(got.status, run.status) << what << "\n" << got.err;
      // verify reports damaged entries on standard output, one line each.
      if (run.status == 1 && got.err.empty() && run.args[0] == "verify") {
        EXPECT_NE(got.out.find("bad entry eor/portal:0x0E0000"), std::string::npos) << what;
      } else if (run.status == 1) {
        EXPECT_TRUE(got.err.starts_with("mva: error: ")) << what << got.err;
      }
      if (kMeasure) {
        // The 64 MiB payload limit, plus the program itself.
        EXPECT_LT(got.peak_kib, 96 * 1024) << what;
        std::printf("%-22s %-7s status %d, peak %ld KiB\n", a.name.c_str(), run.args[0].c_str(),
                    got.status, got.peak_kib);
      }
      // Removed after every run so a payload written by get never sits in the directory that repo
      // and decode scan. Removing a file that is absent is not an error.
      fs::remove(dir / "payload.bin");
    }
  }
}

// A record that decodes within its budget can still hold a great many small
// objects: its JSON is written as it is walked, never held as a document.
TEST(MvaHostile, JsonOfAWideRecordStreams) {
  test_support::TempDir dir;
  marrowvale::dat::CharGen wide;
  {
    marrowvale::dat::CharacterGenGender gender;
    // 1000 hair styles of 255 indexed ids each make 255,000 small objects, the count the size
    // check below relies on.
    gender.hair_styles.resize(1000);
    for (auto& h : gender.hair_styles) {
      // i runs 0 to 254, since a uint8_t never reaches 255.
      for (std::uint8_t i = 0; i < 255; ++i) h.obj_desc.indexed_ids.push_back({i, 0x01000000u + i});
    }
    marrowvale::dat::HeritageGroup group;
    group.genders.emplace(1, std::move(gender));
    wide.heritage_groups.emplace(1, std::move(group));
  }
  marrowvale::dat::MvaWriter w;
  ASSERT_TRUE(w.add("eor/portal", marrowvale::dat::CharGen::FILE_ID, 0,
                    marrowvale::dat::encode(wide).value()));
  ASSERT_TRUE(std::move(w).write(dir / "wide.mva"));
  const auto got =
      run_capped({"decode", dir / "wide.mva", "chargen", "--json"}, (dir / "wide.json").c_str());
  EXPECT_EQ(got.status, 0) << got.err;
  // 255,000 objects at 20 bytes each is 5,100,000 bytes; the check expects more JSON than that.
  EXPECT_GT(fs::file_size(dir / "wide.json"), 255'000u * 20);
  if (kMeasure) {
    // 48 MiB, half the budget of the hostile runs.
    EXPECT_LT(got.peak_kib, 48 * 1024);
    std::printf("wide record as JSON: %ju bytes written, peak %ld KiB\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "wide.json")), got.peak_kib);
  }
}

// Output that cannot be written, limits that are not sizes and names that
// are not text end as errors, never as success or an abort.
TEST(MvaHostile, OutputErrorsAndBadArguments) {
  test_support::TempDir dir;
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "a.mva", 1, 1));
  const std::string a = dir / "a.mva";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", a}, {"info", a}, {"decode", a, "spells", "--json"}}) {
    // Every write to /dev/full fails, so each command must notice that its stdout write failed and
    // exit 1.
    const auto got = run_capped(args, "/dev/full");
    EXPECT_EQ(got.status, 1) << args[0] << got.err;
    EXPECT_TRUE(got.err.starts_with("mva: error: cannot write to standard output")) << got.err;
  }
  // Each value must be refused as a bad argument with status 2. They are negative, zero, 2^64 (one
  // past the largest 64-bit value), an unknown suffix, and 16 EiB, which is 16 * 2^60 = 2^64 and
  // so overflows.
  for (const char* size : {"-5", "0", "18446744073709551616", "1X", "16EiB"}) {
    const auto got = run_capped({"get", a, "eor/portal", "0x0E00000E", "--max-payload", size});
    EXPECT_EQ(got.status, 2) << size << got.err;
  }
  // 1KiB is 1024 bytes, under the 55164-byte payload, so the read is refused. Both sizes appear in
  // the cause.
  auto got = run_capped(
      {"get", a, "eor/portal", "0x0E00000E", "--max-payload", "1KiB", "-o", dir / "spells.bin"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(
      got.err.starts_with("mva: error: cannot read eor/portal:0x0E00000E from " + a +
                          "\n  caused by: Read limit exceeded: payload eor/portal:0x0E00000E "
                          "is 55164 bytes, over the limit of 1024 bytes"))
      << got.err;
  // The limit is given before the subcommand and still applies. 64k is above 55164 whether k means
  // 1000 or 1024, so the whole payload is written.
  got = run_capped(
      {"--max-payload", "64k", "get", a, "eor/portal", "0x0E00000E", "-o", dir / "spells.bin"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(fs::file_size(dir / "spells.bin"), 55164u);

  // 0xFF is not valid UTF-8; the JSON must carry U+FFFD in its place, encoded as EF BF BD.
  const fs::path odd = dir / "not-text-\xff";
  fs::create_directory(odd);
  got = run_capped({"repo", odd, "--json"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("not-text-\xEF\xBF\xBD"), std::string::npos) << got.out;
}
