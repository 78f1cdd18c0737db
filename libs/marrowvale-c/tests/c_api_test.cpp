// The C interface against the C++ one: on forged archives every answer of the
// C functions is the one the C++ API gives (payloads, entries, JSON, error
// statuses and messages), and hostile arguments end in a status, never a crash.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "faulty_file_ops.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/record_json.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/forge/hostile.hpp"
#include "marrowvale/marrowvale.h"
#include "marrowvale/version.hpp"
#include "test_support.hpp"
#if MARROWVALE_C_HTTP
#include "nginx_server.hpp"
#endif

using namespace marrowvale;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// ---- owning the C handles ----

template <class T, void (*Free)(T*)>
struct Freer {
  // Lets std::unique_ptr call a C free function as its deleter. Each alias below binds one handle
  // type to its own free function, so every handle a test takes is released when its owner leaves
  // scope. That holds on every way out of a test, a failed ASSERT included. Buffer does the same
  // for memory the C calls hand out, through mv_free.
  void operator()(T* p) const { Free(p); }
};
using Archive = std::unique_ptr<mv_archive, Freer<mv_archive, mv_archive_free>>;
using Repo = std::unique_ptr<mv_repo, Freer<mv_repo, mv_repo_free>>;
using Iter = std::unique_ptr<mv_iter, Freer<mv_iter, mv_iter_free>>;
using Options = std::unique_ptr<mv_options, Freer<mv_options, mv_options_free>>;
using Emotes = std::unique_ptr<mv_emotes, Freer<mv_emotes, mv_emotes_free>>;
using Writer = std::unique_ptr<mv_writer, Freer<mv_writer, mv_writer_free>>;
using StreamWriter =
    std::unique_ptr<mv_stream_writer, Freer<mv_stream_writer, mv_stream_writer_free>>;
using Updater = std::unique_ptr<mv_updater, Freer<mv_updater, mv_updater_free>>;
using Error = std::unique_ptr<mv_error, Freer<mv_error, mv_error_free>>;
using Buffer = std::unique_ptr<void, Freer<void, mv_free>>;

// What one call came to, with its error object read and freed.
struct Outcome {
  // Starts as MV_OK, so a default Outcome reads as success until a call writes one. The trust test
  // relies on this when it declares an Outcome before its open lambda fills it.
  mv_status status = MV_OK;
  // message is the short text and long_form the text with its cause chain. expect_same compares
  // both, so a C error must match the C++ one down to its causes.
  std::string message, long_form;
  // capture fills this, but expect_same never compares it. Tests that care about the OS error,
  // such as ENOENT on a missing file and EEXIST on a refused overwrite, check it by hand.
  int os_code = 0;

  bool ok() const { return status == MV_OK; }
};

// Hands the call a fresh mv_error* and puts whatever comes back into an Error at once. The object
// is then freed when this function returns, even if an EXPECT below fails. The accessors read it
// through e.get(), which is null on success.
Outcome capture(const std::function<mv_status(mv_error**)>& call) {
  mv_error* raw = nullptr;
  const mv_status status = call(&raw);
  Error e(raw);
  EXPECT_EQ(e != nullptr, status != MV_OK) << "an error object exactly when the call fails";
  // On success e is null, and mv_error_status(nullptr) is MV_OK (the Errors test checks this). So
  // this line holds whether the call failed or not.
  EXPECT_EQ(mv_error_status(e.get()), status);
  // Messages may quote the caller's bytes, NUL included: their length is what counts.
  std::size_t message_len = 0, long_len = 0;
  const char* message = mv_error_message(e.get(), &message_len);
  const char* long_form = mv_error_long_form(e.get(), &long_len);
  // The strings copy the texts before the return, because the error object they point into is
  // freed when e leaves scope at the end of this function.
  return {status, std::string(message, message_len), std::string(long_form, long_len),
          mv_error_os_code(e.get())};
}

// The outcome the C interface promises for a failure of the C++ API.
Outcome expected(const dat::DatError& e) {
  // The C statuses are the data library's kinds shifted up by one, with MV_OK taking 0; the Status
  // test pins both ends of that map. The long form is the error chain rendered with an empty
  // prefix. os_code stays 0 because expect_same never reads it.
  return {static_cast<mv_status>(static_cast<int>(e.kind()) + 1), e.message(),
          common::render_error_chain("", e), 0};
}
// A content error that wraps a data error takes that error's status. One with no data cause is
// MV_E_CONTENT, as the undecodable-record test expects.
Outcome expected(const content::Error& e) {
  const dat::DatError* inner = e.dat_error();
  return {
      inner != nullptr ? static_cast<mv_status>(static_cast<int>(inner->kind()) + 1) : MV_E_CONTENT,
      e.message(), e.long_form(), 0};
}

// Compares status names rather than numbers, so a mismatch prints something like MV_E_PATH against
// MV_E_IO. os_code is left out of the comparison.
void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(mv_status_name(got.status), std::string(mv_status_name(want.status))) << what;
  EXPECT_EQ(got.message, want.message) << what;
  EXPECT_EQ(got.long_form, want.long_form) << what;
}

std::string text(const fs::path& p) {
  return p.string();
}

// Uses EXPECT rather than ASSERT, so a failed open lets the test go on with a null Archive. Calls
// on a null archive handle are refused with MV_E_INVALID_ARGUMENT, as the null-handle test shows,
// so the failure shows up without a crash.
Archive open_archive(const fs::path& path, const mv_options* options = nullptr) {
  const std::string p = text(path);
  mv_archive* a = nullptr;
  const Outcome r =
      capture([&](mv_error** e) { return mv_archive_open(p.data(), p.size(), options, &a, e); });
  EXPECT_TRUE(r.ok()) << r.long_form;
  return Archive(a);
}

// Opens every archive of the directory as one repository with default options (a null options
// pointer). As with open_archive, a failure returns a null Repo after a failed EXPECT.
Repo open_repo(const fs::path& dir) {
  const std::string p = text(dir);
  mv_repo* r = nullptr;
  const Outcome o =
      capture([&](mv_error** e) { return mv_repo_open_dir(p.data(), p.size(), nullptr, &r, e); });
  EXPECT_TRUE(o.ok()) << o.long_form;
  return Repo(r);
}

// Takes (option, value) pairs and applies them in order, with a null error pointer. A refused
// setting fails the current test, but the options come back with the other settings applied. For
// example, options({{MV_OPT_JOBS, 2}}) gives default options except for two jobs.
Options options(std::initializer_list<std::pair<int, std::uint64_t>> settings) {
  mv_options* o = nullptr;
  EXPECT_EQ(mv_options_create(&o, nullptr), MV_OK);
  for (const auto& [option, value] : settings)
    EXPECT_EQ(mv_options_set_u64(o, option, value, nullptr), MV_OK) << option;
  return Options(o);
}

// Copies C output into a vector, so it compares with the C++ reader's bytes through operator==.
dat::Bytes bytes_of(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return dat::Bytes(b, b + n);
}

// One entry as the C walk or the C++ enumeration lists it.
struct Listed {
  std::string ns;
  std::uint32_t file_id, type_id;
  std::uint64_t size, stored_size;
  std::uint32_t flags;
  // winner is the index of the layer the entry was read from, and hidden lists the layers whose
  // entry for the same key it hides. A single archive lists layer 0 with nothing hidden.
  std::size_t winner = 0;
  std::vector<std::size_t> hidden;
  // The defaulted equality compares every field. Two walks match only if their keys, sizes, flags
  // and layers all agree, in the same order.
  friend bool operator==(const Listed&, const Listed&) = default;
  // Prints only the key and the winning layer, which is enough to find where two walks part in
  // gtest's output.
  friend std::ostream& operator<<(std::ostream& o, const Listed& l) {
    return o << l.ns << ":" << l.file_id << " layer " << l.winner;
  }
};

// Flattens a C++ merged entry into the shape the C walk builds. It takes the winner's index fields
// and the index of each hidden layer, in the order the view gives them.
Listed listed(const dat::MergedEntry& m) {
  const auto& e = m.winner.entry;
  Listed l{std::string(e.namespace_.as_str()),
           e.metadata.file_id,
           e.type_id,
           e.metadata.size,
           e.stored_size,
           e.flags,
           m.winner.index,
           {}};
  for (const auto& h : m.hidden) l.hidden.push_back(h.index);
  return l;
}

// Walks a C iterator to its end.
std::vector<Listed> walk(mv_iter* it) {
  std::vector<Listed> out;
  for (;;) {
    int done = 0;
    const Outcome r = capture([&](mv_error** e) { return mv_iter_next(it, &done, e); });
    EXPECT_TRUE(r.ok()) << r.long_form;
    // A failed step ends the walk early. The list is then shorter than the C++ one, so the
    // caller's comparison fails as well as the EXPECT above.
    if (!r.ok() || done) break;
    Listed l;
    const char* ns = nullptr;
    std::size_t ns_len = 0;
    // The error pointer is null here, so a failing entry call shows only as a status mismatch. Its
    // output fields keep what Listed defaults them to.
    EXPECT_EQ(mv_iter_entry(it, &ns, &ns_len, &l.file_id, &l.type_id, &l.size, &l.stored_size,
                            &l.flags, nullptr),
              MV_OK);
    // The namespace pointer must be NUL-terminated with exactly ns_len bytes before the NUL, so C
    // callers can also use it as a C string.
    EXPECT_EQ(std::strlen(ns), ns_len) << "NUL-terminated";
    l.ns.assign(ns, ns_len);
    std::size_t hidden = 0;
    // mv_iter_layers gives the winning layer and how many layers it hides. Each hidden layer is
    // then fetched by position, from 0 to hidden - 1, keeping the order the C++ view reports.
    EXPECT_EQ(mv_iter_layers(it, &l.winner, &hidden, nullptr), MV_OK);
    for (std::size_t k = 0; k < hidden; ++k) {
      std::size_t layer = 0;
      EXPECT_EQ(mv_iter_hidden(it, k, &layer, nullptr, nullptr, nullptr, nullptr, nullptr), MV_OK);
      l.hidden.push_back(layer);
    }
    out.push_back(std::move(l));
  }
  return out;
}

// C++ enumeration of one archive. next() gives an empty optional at the end and a failed result on
// error, and either ends the walk. Each entry is wrapped as a merged entry won by layer 0 with
// nothing hidden, which is how the C walk of a single archive lists it.
std::vector<Listed> walk(std::unique_ptr<dat::ResourceEnumerator> e) {
  std::vector<Listed> out;
  while (auto next = e->next()) {
    if (!*next) break;
    out.push_back(listed({{0, std::move(**next)}, {}}));
  }
  return out;
}

// Walks a repository's merged view. A view that failed to open fails the EXPECT, and its walk must
// not be compared as if it were complete.
std::vector<Listed> walk(dat::DatResult<dat::MergedView> view) {
  std::vector<Listed> out;
  EXPECT_TRUE(view);
  while (auto next = view->next()) {
    if (!*next) break;
    out.push_back(listed(**next));
  }
  return out;
}

// The same seed gives the same bytes. The repository fixture uses this to put a decodable
// kinematics record into core.mva.
dat::Bytes kinematics_payload(std::uint32_t seed) {
  forge::Rng rng(seed);
  const auto mk = forge::generate_motion_kinematics(rng, 4);
  dat::OutputBuffer out;
  EXPECT_TRUE(mk.write(out));
  return std::move(out).take();
}

// The JSON of record T read from `read`, or the read's error.
template <class T>
std::pair<std::string, std::optional<content::Error>> cpp_json(content::Result<T> r) {
  // Keeps the C++ read's error instead of dropping it. A failing C++ read is then compared with
  // the C call's outcome, not skipped.
  if (!r) return {{}, r.error()};
  return {dat::to_json_string(*r), std::nullopt};
}

// The C JSON of `record`, or the call's outcome.
std::pair<std::string, Outcome> c_json(
    const std::function<mv_status(char**, size_t*, mv_error**)>& decode) {
  char* json = nullptr;
  std::size_t len = 0;
  const Outcome r = capture([&](mv_error** e) { return decode(&json, &len, e); });
  // Takes the C buffer into an owner before any check, so it is freed on both paths, including a
  // failed call that left json set.
  Buffer owned(json);
  if (!r.ok()) return {{}, r};
  // A strlen equal to len means the text ends in a NUL and holds none inside, so C callers may
  // treat it as a C string.
  EXPECT_EQ(std::strlen(json), len);
  return {std::string(json, len), r};
}

// One unsound entry as mv_archive_verify() and verify_entries() name it.
struct Fault {
  // index is the entry's position in the archive index and file_id its id. C++ faults that carry
  // no id are stored with 0, so both sides compare as equal structs.
  std::string ns;
  std::uint32_t index, file_id;
  std::string what;
  friend bool operator==(const Fault&, const Fault&) = default;
};

// The forged sample archive, opened by the C++ reader.
class SampleArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sample is written fresh for each test into its own temporary directory. Tests may
    // damage, overwrite or add files there without affecting one another.
    ASSERT_TRUE(forge::write_sample_archive(path_));
    auto r = dat::MvaReader::open(path_);
    ASSERT_TRUE(r);
    reader_.emplace(std::move(*r));
  }
  // The reference listing that every C walk and read of the sample is checked against.
  std::vector<Listed> cpp_entries() const { return walk(reader_->enumerate()); }

  TempDir dir_;
  // Initialised from dir_, which works only because dir_ is declared, and so constructed, first.
  // Swapping the two members would build this path from an unconstructed TempDir.
  fs::path path_ = dir_ / "assets.mva";
  // An optional because the reader only comes from open(). It is emplaced once SetUp has asserted
  // that the open succeeded.
  std::optional<dat::MvaReader> reader_;
};

}  // namespace

// ---- version and statuses ----

TEST(Version, IsTheProjectsVersion) {
  // The C library reports the project's version string, and the public header's macro agrees with
  // it.
  EXPECT_STREQ(mv_version(), MARROWVALE_VERSION);
  EXPECT_STREQ(mv_version(), MV_VERSION_STRING);
  EXPECT_EQ(mv_version_number(), unsigned{MV_VERSION_NUMBER});
  // The number packs major, minor and patch into two decimal digits each. Version 1.4.2 gives
  // 1*10000 + 4*100 + 2 = 10402.
  EXPECT_EQ(mv_version_number(),
            unsigned(MARROWVALE_VERSION_MAJOR * 10000 + MARROWVALE_VERSION_MINOR * 100 +
                     MARROWVALE_VERSION_PATCH));
}

TEST(Status, NamesAreSpeltAsDeclared) {
  // Besides every declared status, the table holds 15, -1 and INT_MAX. These must name as "unknown
  // status", so mv_status_name may not index past its table for values it does not declare.
  const std::pair<int, const char*> rows[] = {
      {MV_OK, "MV_OK"},
      {MV_E_IO, "MV_E_IO"},
      {MV_E_BIN_READ, "MV_E_BIN_READ"},
      {MV_E_NOT_FOUND, "MV_E_NOT_FOUND"},
      {MV_E_DUPLICATE_ID, "MV_E_DUPLICATE_ID"},
      {MV_E_DUPLICATE_NAMESPACED_ID, "MV_E_DUPLICATE_NAMESPACED_ID"},
      {MV_E_INVALID_MAGIC, "MV_E_INVALID_MAGIC"},
      {MV_E_UNSUPPORTED_VERSION, "MV_E_UNSUPPORTED_VERSION"},
      {MV_E_INVALID_NAMESPACE, "MV_E_INVALID_NAMESPACE"},
      {MV_E_CORRUPTION, "MV_E_CORRUPTION"},
      {MV_E_DECOMPRESSION_FAILED, "MV_E_DECOMPRESSION_FAILED"},
      {MV_E_PATH, "MV_E_PATH"},
      {MV_E_OTHER, "MV_E_OTHER"},
      {MV_E_LIMIT_EXCEEDED, "MV_E_LIMIT_EXCEEDED"},
      {MV_E_OUT_OF_MEMORY, "MV_E_OUT_OF_MEMORY"},
      {MV_E_INVALID_ARGUMENT, "MV_E_INVALID_ARGUMENT"},
      {MV_E_CONTENT, "MV_E_CONTENT"},
      {MV_E_BUFFER_TOO_SMALL, "MV_E_BUFFER_TOO_SMALL"},
      {MV_E_UNSUPPORTED, "MV_E_UNSUPPORTED"},
      {MV_E_INTERNAL, "MV_E_INTERNAL"},
      {15, "unknown status"},
      {-1, "unknown status"},
      {INT_MAX, "unknown status"},
  };
  for (const auto& [status, name] : rows) EXPECT_STREQ(mv_status_name(status), name) << status;
  // The data library's kinds, in their order.
  EXPECT_EQ(MV_E_IO, static_cast<int>(dat::DatError::Kind::Io) + 1);
  // Pins the first and last of the data library's kinds to the C statuses. This is the shift by
  // one that expected() applies to every DatError it translates.
  EXPECT_EQ(MV_E_OUT_OF_MEMORY, static_cast<int>(dat::DatError::Kind::OutOfMemory) + 1);
}

// Listed with the names `mva decode` takes, in the order of its help.
TEST(Records, AreListedWithTheirNamesAndNumbers) {
  // The row order is the index order that mv_record_name and mv_record_number use: index 0 is
  // chargen and index 2 is chatpose.
  const std::pair<const char*, int> rows[] = {{"chargen", MV_RECORD_CHARGEN},
                                              {"spells", MV_RECORD_SPELLS},
                                              {"chatpose", MV_RECORD_CHATPOSE},
                                              {"kinematics", MV_RECORD_KINEMATICS}};
  // The count must match exactly, so a record added to the C list without a row here fails the
  // test.
  ASSERT_EQ(mv_record_count(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_STREQ(mv_record_name(i), rows[i].first) << i;
    EXPECT_EQ(mv_record_number(i), rows[i].second) << i;
  }
  // One past the last index and SIZE_MAX both give a null name and the number 0, without reading
  // past the table.
  for (const std::size_t past : {std::size(rows), std::size_t{SIZE_MAX}}) {
    EXPECT_EQ(mv_record_name(past), nullptr) << past;
    EXPECT_EQ(mv_record_number(past), 0) << past;
  }
}

TEST(Errors, NullErrorReadsAsNoError) {
  // len starts at 7 so the test can see the call write 0 through it, rather than leave the
  // caller's value in place.
  std::size_t len = 7;
  EXPECT_EQ(mv_error_status(nullptr), MV_OK);
  EXPECT_STREQ(mv_error_message(nullptr, &len), "");
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(mv_error_long_form(nullptr, nullptr), "");
  EXPECT_EQ(mv_error_os_code(nullptr), 0);
  // Freeing a null error or a null buffer must do nothing, so cleanup code may free without
  // checking.
  mv_error_free(nullptr);
  mv_free(nullptr);
}

// ---- options ----

TEST(Options, EachOptionTakesItsRangeAndNothingElse) {
  // Default read options supply the initial limits. The C defaults are checked against the C++
  // ones rather than against copied numbers.
  const dat::ReadOptions defaults;
  struct Row {
    int option;
    std::uint64_t initial;
    std::vector<std::uint64_t> good, bad;
  };
  // Each row gives the option, its value on a fresh object, values that must be taken (set and
  // read back) and values that must be refused. The last good value matters: every refused set
  // must leave it in place. MV_OPT_LEVEL, for example, ends its good list at 7, and refusing 0, 20
  // and UINT64_MAX must leave 7.
  const Row rows[] = {
      {MV_OPT_MAX_PAYLOAD_SIZE, defaults.max_payload_size, {0, 1, UINT64_MAX}, {}},
      {MV_OPT_MAX_NAMESPACES,
       defaults.max_namespaces,
       {0, UINT32_MAX},
       {std::uint64_t{UINT32_MAX} + 1, UINT64_MAX}},
      {MV_OPT_VERIFY_CHECKSUMS, 0, {1, 0}, {2, UINT64_MAX}},
      {MV_OPT_MEMORY_MAPPED, 0, {1, 0}, {2}},
      {MV_OPT_JOBS, 1, {0, 2, MV_MAX_JOBS}, {MV_MAX_JOBS + 1, UINT64_MAX}},
      {MV_OPT_CHECKSUM, 0, {1, 0}, {2}},
      {MV_OPT_COMPRESS, 1, {0, 1}, {2}},
      {MV_OPT_OVERWRITE, 0, {1, 0}, {7}},
      {MV_OPT_HINTS, 0, {1, 0}, {2}},
      {MV_OPT_REQUIRE_SIGNATURE, 0, {1, 0}, {2}},
      {MV_OPT_MAX_CHECKED_WINDOWS_MEMORY,
       defaults.max_checked_windows_memory,
       {0, 5888, UINT64_MAX},
       {}},
      {MV_OPT_LEVEL, 3, {1, 19, 7}, {0, 20, UINT64_MAX}},
  };
  // One options object serves every row, so each row starts where the earlier rows left the
  // object. Each row touches only its own option, so its first read still sees that option's
  // default.
  const Options o = options({});
  for (const auto& row : rows) {
    std::uint64_t v = 12345;
    // v is preset to 12345, so a call that returned MV_OK without writing its output would fail
    // the check.
    ASSERT_EQ(mv_options_get_u64(o.get(), row.option, &v, nullptr), MV_OK);
    EXPECT_EQ(v, row.initial) << row.option;
    for (const std::uint64_t good : row.good) {
      EXPECT_EQ(mv_options_set_u64(o.get(), row.option, good, nullptr), MV_OK) << row.option;
      ASSERT_EQ(mv_options_get_u64(o.get(), row.option, &v, nullptr), MV_OK);
      EXPECT_EQ(v, good) << row.option;
    }
    // For MV_OPT_MAX_PAYLOAD_SIZE and MV_OPT_MAX_CHECKED_WINDOWS_MEMORY the bad list is empty.
    // Every u64 is taken for them, and this loop does not run.
    for (const std::uint64_t bad : row.bad) {
      const Outcome r =
          capture([&](mv_error** e) { return mv_options_set_u64(o.get(), row.option, bad, e); });
      EXPECT_EQ(r.status, MV_E_INVALID_ARGUMENT) << row.option << " = " << bad;
      // The refusal message opens with the function's name, as every argument refusal in the
      // null-handle test does.
      EXPECT_TRUE(r.message.starts_with("mv_options_set_u64: ")) << r.message;
      ASSERT_EQ(mv_options_get_u64(o.get(), row.option, &v, nullptr), MV_OK);
      EXPECT_EQ(v, row.good.back()) << "unchanged by a refused value";
    }
  }
  // Option numbers that the table does not use. Both get and set must refuse them with the
  // argument status, never touching the object.
  for (const int unknown : {0, 13, -1, INT_MAX}) {
    std::uint64_t v = 0;
    EXPECT_EQ(mv_options_set_u64(o.get(), unknown, 1, nullptr), MV_E_INVALID_ARGUMENT) << unknown;
    EXPECT_EQ(mv_options_get_u64(o.get(), unknown, &v, nullptr), MV_E_INVALID_ARGUMENT) << unknown;
  }
}

TEST(Trust, ARequiredSignatureOpensOnlyWhatATrustedKeySignedAndChecksEachRead) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no Ed25519 signatures";
#endif
  // Two keys. key signs the archive; other is trusted only in the negative case, so that an
  // archive signed by key fails trust under other.
  const auto key = dat::SigningKey::generate();
  const auto other = dat::SigningKey::generate();
  ASSERT_TRUE(key && other);
  test_support::TempDir dir;
  dat::MvaWriter w;
  // With compression off, the payloads are stored as given, so a byte offset computed from their
  // sizes lands on a known payload byte.
  w.set_compress(false);
  w.set_signing_key(&*key);
  const dat::Bytes first(300, 'a'), second = test_support::noise_bytes(200, 5);
  ASSERT_TRUE(w.add("eor/portal", 1, 0, first));
  ASSERT_TRUE(w.add("eor/portal", 2, 0, second));
  ASSERT_TRUE(std::move(w).write(dir / "a.mva"));
  // good is the untouched image. damaged differs from it by one bit inside the second payload,
  // which must leave the first payload readable.
  const dat::Bytes good = test_support::read_file(dir / "a.mva");
  dat::Bytes damaged = good;
  damaged[24 + first.size() + 7] ^= 1;  // a byte of the second payload

  // Each call builds fresh options that require a signature and trust exactly one key. The Options
  // is returned by move, so the handle stays owned.
  const auto trusting = [](const dat::PublicKey& k) {
    Options o = options({{MV_OPT_REQUIRE_SIGNATURE, 1}});
    EXPECT_EQ(mv_options_add_trusted_key(o.get(), k.data(), k.size(), nullptr), MV_OK);
    return o;
  };
  // The outcome goes out through failed so the caller can see why an open was refused. On refusal
  // the returned Archive holds null.
  const auto open = [](const dat::Bytes& b, const Options& o, Outcome* failed) {
    mv_archive* a = nullptr;
    *failed = capture(
        [&](mv_error** e) { return mv_archive_open_memory(b.data(), b.size(), o.get(), &a, e); });
    return Archive(a);
  };
  // Reads one id of eor/portal (label length 10) into memory the C library allocates. An empty
  // vector stands for a failed read, so results compare directly with the payloads.
  const auto read = [](const Archive& a, std::uint32_t id) {
    void* out = nullptr;
    std::size_t len = 0;
    const Outcome r = capture([&](mv_error** e) {
      return mv_archive_read_alloc(a.get(), "eor/portal", 10, id, &out, &len, e);
    });
    const Buffer owned(out);
    return std::pair(r, r.ok() ? bytes_of(out, len) : dat::Bytes());
  };

  Outcome failed;
  const Archive a = open(good, trusting(key->public_key()), &failed);
  ASSERT_TRUE(failed.ok()) << failed.message;
  EXPECT_EQ(read(a, 1).second, first);
  EXPECT_EQ(read(a, 2).second, second);

  // The damaged archive still opens. Each payload is checked against its signed hash when it is
  // read, so id 1 reads and only id 2 fails.
  const Archive b = open(damaged, trusting(key->public_key()), &failed);
  ASSERT_TRUE(failed.ok()) << failed.message;
  EXPECT_EQ(read(b, 1).second, first);
  const auto [status, bytes] = read(b, 2);
  EXPECT_EQ(status.status, MV_E_CORRUPTION);
  EXPECT_NE(status.message.find("payload eor/portal:0x00000002 does not match its signed hash"),
            std::string::npos)
      << status.message;

  (void)open(good, trusting(other->public_key()), &failed);
  // An archive signed by a key that is not trusted is refused at open with MV_E_OTHER. The message
  // names the signer's key id, so an operator can tell which key is missing.
  EXPECT_EQ(failed.status, MV_E_OTHER);
  EXPECT_NE(failed.message.find("signed by an untrusted key (" + dat::key_id_text(key->id()) + ")"),
            std::string::npos)
      << failed.message;
  // Keys without the policy change nothing.
  Options keys_only = options({});
  // 32 is the key length the call requires, as the refusal of 31 bytes below shows.
  ASSERT_EQ(mv_options_add_trusted_key(keys_only.get(), other->public_key().data(), 32, nullptr),
            MV_OK);
  // Without MV_OPT_REQUIRE_SIGNATURE, the damaged second payload reads back at its full 200 bytes,
  // unchecked, even though a key is trusted.
  EXPECT_EQ(read(open(damaged, keys_only, &failed), 2).second.size(), second.size());

  const Outcome short_key = capture([&](mv_error** e) {
    return mv_options_add_trusted_key(keys_only.get(), key->public_key().data(), 31, e);
  });
  // A short key is refused as an argument, and the message states the 32-byte length expected.
  EXPECT_EQ(short_key.status, MV_E_INVALID_ARGUMENT);
  EXPECT_NE(short_key.message.find("32 bytes"), std::string::npos) << short_key.message;
}

TEST(Trust, WritersAndTheUpdaterSignWithTheOptionsKey) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no Ed25519 signatures";
#else
  test_support::TempDir dir;
  const auto key = dat::SigningKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->save(dir / "k", false));
  const std::string key_path = (dir / "k").string();
  // Opens `path` under a required signature by `key`: what a client does.
  const auto signed_by_key = [&](const std::filesystem::path& path) {
    dat::ReadOptions limits;
    limits.trust.keys = {key->public_key()};
    limits.trust.require = true;
    auto r = dat::MvaReader::open(path, limits);
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    if (r->get_file_in_namespace("eor/portal", 1) != dat::Bytes(5, 'a'))
      return ::testing::AssertionFailure() << "eor/portal:1 does not read back";
    return ::testing::AssertionSuccess();
  };
  const auto payload = dat::Bytes(5, 'a');
  // The options are freed before each handle writes: the handle keeps the key.
  const auto signing = [&] {
    Options o = options({});
    EXPECT_EQ(mv_options_set_signing_key(o.get(), key_path.data(), key_path.size(), nullptr),
              MV_OK);
    return o;
  };

  const std::string written = (dir / "w.mva").string();
  mv_writer* raw_writer = nullptr;
  ASSERT_EQ(mv_writer_create(signing().get(), &raw_writer, nullptr), MV_OK);
  const Writer w(raw_writer);
  ASSERT_EQ(mv_writer_add(w.get(), "eor/portal", 10, 1, 0, payload.data(), 5, 0, nullptr), MV_OK);
  ASSERT_EQ(mv_writer_write(w.get(), written.data(), written.size(), nullptr), MV_OK);
  EXPECT_TRUE(signed_by_key(written));

  const std::string streamed = (dir / "s.mva").string();
  mv_stream_writer* raw_stream = nullptr;
  ASSERT_EQ(mv_stream_writer_create(streamed.data(), streamed.size(), signing().get(), &raw_stream,
                                    nullptr),
            MV_OK);
  const StreamWriter sw(raw_stream);
  ASSERT_EQ(mv_stream_writer_add(sw.get(), "eor/portal", 10, 1, 0, payload.data(), 5, 0, nullptr),
            MV_OK);
  ASSERT_EQ(mv_stream_writer_finish(sw.get(), nullptr), MV_OK);
  EXPECT_TRUE(signed_by_key(streamed));

  // The updater signs an unsigned archive, and signs a signed one again.
  const std::string updated = (dir / "u.mva").string();
  {
    dat::MvaWriter plain;
    ASSERT_TRUE(plain.add("eor/portal", 1, 0, payload));
    ASSERT_TRUE(std::move(plain).write(dir / "u.mva"));
  }
  // The first round signs the archive written above without a signature. The second signs it again
  // after adding another id. After each commit the file must open under required trust and still
  // read eor/portal:1.
  for (const std::uint32_t id : {2u, 3u}) {
    mv_updater* raw_updater = nullptr;
    ASSERT_EQ(
        mv_updater_open(updated.data(), updated.size(), signing().get(), &raw_updater, nullptr),
        MV_OK);
    const Updater u(raw_updater);
    ASSERT_EQ(mv_updater_add(u.get(), "eor/portal", 10, id, 0, payload.data(), 5, 0, nullptr),
              MV_OK);
    // Every count output is null: the commit reports nothing back, and only its status is checked.
    ASSERT_EQ(mv_updater_commit(u.get(), nullptr, nullptr, nullptr, nullptr, nullptr), MV_OK);
    EXPECT_TRUE(signed_by_key(updated)) << id;
  }
  // One changed since it was signed is refused, and left as it was.
  dat::Bytes damaged = test_support::read_file(dir / "u.mva");
  damaged[24 + 2] ^= 1;  // a byte of the first payload
  test_support::write_file(dir / "u.mva", damaged);
  mv_updater* refused = nullptr;
  const Outcome r = capture([&](mv_error** e) {
    return mv_updater_open(updated.data(), updated.size(), signing().get(), &refused, e);
  });
  EXPECT_EQ(r.status, MV_E_CORRUPTION);
  // A refused open leaves the out handle null, so there is nothing for the caller to free.
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(r.message.find("payload eor/portal:0x00000001 does not match its signed hash"),
            std::string::npos)
      << r.message;
  // The refused update leaves the damaged file byte for byte as it was; nothing is rewritten.
  EXPECT_EQ(test_support::read_file(dir / "u.mva"), damaged);

  // A key file that is not one is refused, naming it; the options keep no key.
  chmod((dir / "k").c_str(), 0644);
  const Options o = options({});
  // The key file has been made readable by group and others, and loading it now is refused as
  // MV_E_PATH, with the message naming the path.
  const Outcome loose = capture([&](mv_error** e) {
    return mv_options_set_signing_key(o.get(), key_path.data(), key_path.size(), e);
  });
  EXPECT_EQ(loose.status, MV_E_PATH);
  EXPECT_NE(loose.message.find(key_path), std::string::npos) << loose.message;
  // A key path that does not exist gets the same status, also with its path in the message.
  const std::string missing = (dir / "nothing").string();
  const Outcome absent = capture([&](mv_error** e) {
    return mv_options_set_signing_key(o.get(), missing.data(), missing.size(), e);
  });
  EXPECT_EQ(absent.status, MV_E_PATH);
  EXPECT_NE(absent.message.find(missing), std::string::npos) << absent.message;
  const std::string unsigned_path = (dir / "plain.mva").string();
  mv_writer* raw_plain = nullptr;
  // The options whose two key loads both failed still create a writer, and its archive comes out
  // unsigned. So neither refusal left a key behind in the options.
  ASSERT_EQ(mv_writer_create(o.get(), &raw_plain, nullptr), MV_OK);
  const Writer plain(raw_plain);
  ASSERT_EQ(mv_writer_add(plain.get(), "eor/portal", 10, 1, 0, payload.data(), 5, 0, nullptr),
            MV_OK);
  ASSERT_EQ(mv_writer_write(plain.get(), unsigned_path.data(), unsigned_path.size(), nullptr),
            MV_OK);
  EXPECT_FALSE(dat::MvaReader::open(dir / "plain.mva")->is_signed());
#endif
}

// ---- reading one archive, three ways ----

enum class OpenedAs { File, Mapped, Memory };

// Every test of this suite runs three times, once for each way of opening the same sample, and all
// three must give the C++ reader's answers.
class ArchiveRead : public SampleArchive, public ::testing::WithParamInterface<OpenedAs> {
 protected:
  void SetUp() override {
    SampleArchive::SetUp();
    // bytes is destroyed when this block ends, while archive_ is used by every test afterwards.
    // These tests therefore depend on the handle not referring back to the caller's buffer.
    if (GetParam() == OpenedAs::Memory) {
      const auto bytes = test_support::read_file(path_);
      mv_archive* a = nullptr;
      ASSERT_EQ(mv_archive_open_memory(bytes.data(), bytes.size(), nullptr, &a, nullptr), MV_OK);
      archive_.reset(a);
    } else {
      // The bool converts to 1 or 0, the only two values MV_OPT_MEMORY_MAPPED accepts.
      const Options o = options({{MV_OPT_MEMORY_MAPPED, GetParam() == OpenedAs::Mapped}});
      archive_ = open_archive(path_, o.get());
    }
    // An ASSERT in SetUp stops the test before its body runs when any of the three opens failed.
    ASSERT_NE(archive_, nullptr);
  }
  Archive archive_;
};

// Gives the instantiated tests readable suffixes such as /Mapped instead of indexes. "?" is
// reached only for a value outside the enum.
std::string opened_as_name(const ::testing::TestParamInfo<OpenedAs>& p) {
  switch (p.param) {
    case OpenedAs::File:
      return "File";
    case OpenedAs::Mapped:
      return "Mapped";
    case OpenedAs::Memory:
      return "Memory";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(C, ArchiveRead,
                         ::testing::Values(OpenedAs::File, OpenedAs::Mapped, OpenedAs::Memory),
                         opened_as_name);

TEST_P(ArchiveRead, HeaderAndNamespacesAreTheReaders) {
  std::uint32_t version = 0, entries = 0, metadata = 0;
  std::uint64_t length = 0, index = 0;
  ASSERT_EQ(
      mv_archive_info(archive_.get(), &version, &entries, &length, &index, &metadata, nullptr),
      MV_OK);
  const auto& h = reader_->header();
  EXPECT_EQ(version, h.version);
  EXPECT_EQ(entries, h.entry_count);
  EXPECT_EQ(length, reader_->file_len());
  EXPECT_EQ(index, h.index_offset);
  EXPECT_EQ(metadata, h.metadata_size);
  // Every output pointer is optional: a call with all of them null still succeeds.
  EXPECT_EQ(mv_archive_info(archive_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            MV_OK);

  std::size_t count = 0;
  ASSERT_EQ(mv_archive_namespace_count(archive_.get(), &count, nullptr), MV_OK);
  ASSERT_EQ(count, reader_->namespaces().size());
  for (std::size_t i = 0; i < count; ++i) {
    const char* label = nullptr;
    std::size_t len = 0;
    std::uint32_t first = 0, n = 0;
    ASSERT_EQ(mv_archive_namespace(archive_.get(), i, &label, &len, &first, &n, nullptr), MV_OK);
    const auto& span = reader_->namespaces()[i];
    EXPECT_EQ(std::string(label, len), span.namespace_.as_str());
    // Labels handed out carry a NUL one byte past their length, so a C caller may use them as
    // strings.
    EXPECT_EQ(label[len], '\0');
    EXPECT_EQ(first, span.start_index);
    EXPECT_EQ(n, span.entry_count);
  }
  // count is one past the last namespace index and must be refused, not read.
  const Outcome past = capture([&](mv_error** e) {
    return mv_archive_namespace(archive_.get(), count, nullptr, nullptr, nullptr, nullptr, e);
  });
  EXPECT_EQ(past.status, MV_E_INVALID_ARGUMENT);
}

TEST_P(ArchiveRead, WalksListWhatTheReaderEnumerates) {
  // The starts below assume the sample's six entries.
  const auto all = cpp_entries();
  ASSERT_EQ(all.size(), 6u);
  // From the start, and from keys before, on, between and past the entries.
  struct Start {
    const char* ns;
    std::uint32_t id;
  };
  // For each key, the C++ enumerate_from gives the list to match. "a" and "zzz" probe starts
  // before and after every namespace, and 0xFFFFFFFF probes the largest id in a present namespace.
  const Start starts[] = {{nullptr, 0},
                          {"eor/portal", 0},
                          {"eor/portal", 0x0E000004},
                          {"eor/portal", 0x0E000005},
                          {"eor/portal", 0xFFFFFFFF},
                          {"a", 0},
                          {"zzz", 0}};
  for (const auto& s : starts) {
    mv_iter* raw = nullptr;
    // A null label with length 0 is the only null form accepted. The bad-label test shows a null
    // label with a length is refused.
    const std::size_t len = s.ns != nullptr ? std::strlen(s.ns) : 0;
    ASSERT_EQ(mv_archive_iter_open(archive_.get(), s.ns, len, s.id, &raw, nullptr), MV_OK);
    Iter it(raw);
    const auto want =
        s.ns == nullptr
            ? all
            : walk(reader_->enumerate_from({*dat::ResourceNamespace::create(s.ns), s.id}));
    EXPECT_EQ(walk(it.get()), want) << (s.ns ? s.ns : "(start)") << " " << s.id;
    // Over: the walk stays at its end, and has no entry.
    int done = 0;
    // Once done, further next calls keep reporting done rather than failing. mv_iter_entry then
    // has no current entry, so it is refused.
    EXPECT_EQ(mv_iter_next(it.get(), &done, nullptr), MV_OK);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(mv_iter_entry(it.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
              MV_E_INVALID_ARGUMENT);
  }
  // A walk may outlive its archive.
  mv_iter* raw = nullptr;
  ASSERT_EQ(mv_archive_iter_open(archive_.get(), nullptr, 0, 0, &raw, nullptr), MV_OK);
  Iter it(raw);
  // reset frees the archive before the walk runs, so the iterator must keep alive whatever it
  // reads from.
  archive_.reset();
  EXPECT_EQ(walk(it.get()), all);
}

TEST_P(ArchiveRead, EveryPayloadIsTheReaders) {
  const auto entries = cpp_entries();
  std::vector<const char*> labels;
  std::vector<std::size_t> label_lens;
  std::vector<std::uint32_t> ids;
  for (const auto& e : entries) {
    const auto want = reader_->get_file_in_namespace(e.ns, e.file_id);
    ASSERT_TRUE(want);
    // Into a buffer of just the size, and one larger.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{9}}) {
      // The buffer is filled with 0xAB, so any byte written past len shows in the all_of check.
      // With extra 0 the buffer fits exactly; with extra 9, nine sentinel bytes must survive.
      std::vector<std::uint8_t> buffer(want->size() + extra, 0xAB);
      std::size_t len = 0;
      ASSERT_EQ(mv_archive_read(archive_.get(), e.ns.data(), e.ns.size(), e.file_id, buffer.data(),
                                buffer.size(), &len, nullptr),
                MV_OK);
      ASSERT_EQ(len, want->size());
      EXPECT_TRUE(std::equal(want->begin(), want->end(), buffer.begin()));
      EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(len), buffer.end(),
                              [](std::uint8_t b) { return b == 0xAB; }));
    }
    void* out = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(mv_archive_read_alloc(archive_.get(), e.ns.data(), e.ns.size(), e.file_id, &out, &len,
                                    nullptr),
              MV_OK);
    Buffer owned(out);
    EXPECT_EQ(bytes_of(out, len), *want);

    // stat's stored size is compared with the index entry's comp_size and its size with the
    // entry's size, so compressed entries are told apart.
    const auto entry = reader_->find_entry_in_namespace(e.ns, e.file_id);
    std::uint32_t type_id = 0, flags = 0;
    std::uint64_t size = 0, stored = 0;
    ASSERT_EQ(mv_archive_stat(archive_.get(), e.ns.data(), e.ns.size(), e.file_id, &type_id, &size,
                              &stored, &flags, nullptr),
              MV_OK);
    EXPECT_EQ(type_id, entry->type_id);
    EXPECT_EQ(size, entry->size);
    EXPECT_EQ(stored, entry->comp_size);
    EXPECT_EQ(flags, entry->flags);
    // found starts at 0 so only a written 1 passes.
    int found = 0;
    ASSERT_EQ(
        mv_archive_contains(archive_.get(), e.ns.data(), e.ns.size(), e.file_id, &found, nullptr),
        MV_OK);
    EXPECT_EQ(found, 1);
    // These pointers point into entries, which outlives the batch call below, so they stay valid
    // through it.
    labels.push_back(e.ns.c_str());
    label_lens.push_back(e.ns.size());
    ids.push_back(e.file_id);
  }
  // All at once, with a missing key in the middle.
  labels.insert(labels.begin() + 2, "eor/portal");
  label_lens.insert(label_lens.begin() + 2, 10);
  // Id 0x99 is not in the sample (its C++ read fails below), so slot 2 must fail while the slots
  // around it succeed.
  ids.insert(ids.begin() + 2, 0x99);
  const std::size_t n = ids.size();
  // outs and lens start non-null and non-zero so the test sees a failed slot reset to null and 0.
  // statuses start at MV_E_INTERNAL, so an untouched slot cannot pass as MV_OK.
  std::vector<void*> outs(n, reinterpret_cast<void*>(1));
  std::vector<std::size_t> lens(n, 1);
  std::vector<mv_status> statuses(n, MV_E_INTERNAL);
  std::vector<mv_error*> errors(n, nullptr);
  const Outcome r = capture([&](mv_error** e) {
    return mv_archive_read_many(archive_.get(), n, labels.data(), label_lens.data(), ids.data(),
                                outs.data(), lens.data(), statuses.data(), errors.data(), e);
  });
  const auto missing = reader_->get_file_in_namespace("eor/portal", 0x99);
  // The batch call as a whole fails with the missing key's error, and the loop below shows it
  // still fills every slot.
  expect_same(r, expected(missing.error()), "the first failure is the call's");
  for (std::size_t i = 0; i < n; ++i) {
    // Each slot's buffer and error are taken into owners before they are checked, so all are freed
    // whatever the checks find.
    Buffer owned(outs[i]);
    Error error(errors[i]);
    const auto want = reader_->get_file_in_namespace(labels[i], ids[i]);
    if (want) {
      EXPECT_EQ(statuses[i], MV_OK);
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(bytes_of(outs[i], lens[i]), *want);
    } else {
      EXPECT_EQ(statuses[i], expected(want.error()).status);
      EXPECT_EQ(outs[i], nullptr);
      EXPECT_EQ(lens[i], 0u);
      EXPECT_STREQ(mv_error_message(error.get(), nullptr), want.error().message().c_str());
    }
  }
  // Nothing to read is no failure, even without arrays.
  EXPECT_EQ(mv_archive_read_many(archive_.get(), 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            MV_OK);
}

TEST_P(ArchiveRead, RecordsDecodeToTheJsonOfTheirCppRead) {
  // The C++ read gets the source name the C side uses: the path for file and mapped opens, and
  // "(memory)" for an archive opened from bytes. Messages that name the archive then match.
  const auto read_options = content::AssetReadOptions::for_archive(
      *reader_, GetParam() == OpenedAs::Memory ? "(memory)" : text(path_));
  // Compares the JSON text when the C++ read succeeds, or the full outcome (status, message, long
  // form) when it fails.
  const auto check = [&](int record, auto cpp) {
    const auto [c_text, c_outcome] = c_json([&](char** json, size_t* len, mv_error** e) {
      return mv_archive_decode_json(archive_.get(), record, json, len, e);
    });
    const auto [cpp_text, cpp_error] = cpp;
    if (cpp_error) {
      expect_same(c_outcome, expected(*cpp_error), fmt::format("record {}", record));
    } else {
      EXPECT_TRUE(c_outcome.ok()) << c_outcome.long_form;
      EXPECT_EQ(c_text, cpp_text) << "record " << record;
    }
  };
  check(MV_RECORD_CHARGEN, cpp_json(content::read_asset<dat::CharGen>(
                               *reader_, "character generator table", read_options)));
  check(MV_RECORD_SPELLS,
        cpp_json(content::read_asset<dat::SpellTable>(*reader_, "spell table", read_options)));
  check(MV_RECORD_CHATPOSE, cpp_json(content::read_asset<dat::ChatPoseTable>(
                                *reader_, "chat pose table", read_options)));
  // The sample has no kinematics: the missing-record error, naming the archive.
  check(MV_RECORD_KINEMATICS, cpp_json(content::read_asset<dat::MotionKinematics>(
                                  *reader_, "motion kinematics table", read_options)));
  // Record numbers that no record has. They are refused as arguments before any decode.
  for (const int unknown : {0, 5, -1}) {
    const auto [t, r] = c_json([&](char** json, size_t* len, mv_error** e) {
      return mv_archive_decode_json(archive_.get(), unknown, json, len, e);
    });
    EXPECT_EQ(r.status, MV_E_INVALID_ARGUMENT) << unknown;
  }
}

// The sample is the archive `mva forge` writes: the JSON is what the golden
// files of `mva decode --json` hold, but for their final line break.
TEST_F(SampleArchive, JsonIsWhatMvaDecodePrints) {
  const Archive archive = open_archive(path_);
  const std::pair<int, const char*> rows[] = {{MV_RECORD_CHARGEN, "decode-chargen-json"},
                                              {MV_RECORD_SPELLS, "decode-spells-json"},
                                              {MV_RECORD_CHATPOSE, "decode-chatpose-json"}};
  for (const auto& [record, golden] : rows) {
    const auto expected_bytes = test_support::read_file(fs::path(MARROWVALE_GOLDEN_DIR) /
                                                        (std::string(golden) + ".sh.stdout.exact"));
    ASSERT_FALSE(expected_bytes.empty()) << golden;
    const auto [json, outcome] = c_json([&](char** out, size_t* len, mv_error** e) {
      return mv_archive_decode_json(archive.get(), record, out, len, e);
    });
    ASSERT_TRUE(outcome.ok()) << outcome.long_form;
    // The golden files end with the line break the command prints; the C JSON has none, so one is
    // added before comparing.
    EXPECT_EQ(json + "\n", std::string(expected_bytes.begin(), expected_bytes.end())) << golden;
  }
}

TEST_P(ArchiveRead, EmotesResolveAsTheCatalogDoes) {
  const auto catalog = content::read_soul_emote_catalog(*reader_);
  ASSERT_TRUE(catalog);
  ASSERT_FALSE(catalog->tokens().empty());
  mv_emotes* raw = nullptr;
  ASSERT_EQ(mv_archive_emotes_open(archive_.get(), &raw, nullptr), MV_OK);
  Emotes emotes(raw);
  // A null pointer means the entry has no such emote, and its length must then be 0. A text that
  // is given must be NUL-terminated at its length.
  const auto as_text = [](const char* s, std::size_t n) -> std::optional<std::string> {
    if (s == nullptr) {
      EXPECT_EQ(n, 0u);
      return std::nullopt;
    }
    EXPECT_EQ(s[n], '\0');
    return std::string(s, n);
  };
  // Every token in the catalog must resolve through C to the same pose and the same optional
  // emotes as the C++ resolve.
  for (const auto& [token, entry] : catalog->tokens()) {
    const auto want = catalog->resolve(token);
    const char *pose = nullptr, *mine = nullptr, *other = nullptr;
    std::size_t pose_len = 0, mine_len = 0, other_len = 0;
    ASSERT_EQ(mv_emotes_resolve(emotes.get(), token.data(), token.size(), &pose, &pose_len, &mine,
                                &mine_len, &other, &other_len, nullptr),
              MV_OK);
    EXPECT_EQ(as_text(pose, pose_len), std::string(want->pose));
    EXPECT_EQ(as_text(mine, mine_len), want->my_emote);
    EXPECT_EQ(as_text(other, other_len), want->other_emote);
  }
  const Outcome r = capture([&](mv_error** e) {
    return mv_emotes_resolve(emotes.get(), "no such", 7, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, e);
  });
  EXPECT_EQ(r.status, MV_E_NOT_FOUND);
  // The unknown token is quoted in the message, after the function name.
  EXPECT_EQ(r.message, "mv_emotes_resolve: no soul emote token 'no such'");
  // A message that quotes a caller's bytes is still UTF-8: bad sequences are
  // replaced, a NUL stays (the length counts).
  const Outcome bad = capture([&](mv_error** e) {
    return mv_emotes_resolve(emotes.get(), "\xff\0zz", 4, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, e);
  });
  EXPECT_EQ(bad.status, MV_E_NOT_FOUND);
  // The expected message is 47 bytes: 40 up to the opening quote, the 3-byte replacement sequence,
  // the NUL, "zz" and the closing quote. It is built with an explicit length because of the
  // embedded NUL.
  EXPECT_EQ(bad.message,
            std::string("mv_emotes_resolve: no soul emote token '\xEF\xBF\xBD\0zz'", 47));
}

// ---- failures the C++ API reports, reported the same ----

TEST_F(SampleArchive, MissingKeysAndBadLabelsFailAsTheReaderSays) {
  const Archive archive = open_archive(path_);
  // 33 bytes, one past the 32-byte label limit that the refusal messages state.
  const std::string long_label(33, 'a');
  // Keys the sample does not hold, and labels that are empty, too long, carry a stray high byte or
  // hold a NUL. The expected answer for each comes from the C++ reader.
  const struct {
    std::string ns;
    std::uint32_t id;
  } keys[] = {
      {"eor/portal", 0x1234}, {"eor/cell", 0x0E000002}, {"", 1},
      {long_label, 1},        {"bad\xff", 1},           {std::string("nul\0in", 6), 1},
  };
  for (const auto& k : keys) {
    // The C++ reader's answer for the same key is the expected outcome for read, stat and contains
    // alike.
    auto want = expected(reader_->get_file_in_namespace(k.ns, k.id).error());
    // A label too long is refused before a byte of it is read: not quoted.
    if (k.ns == long_label) {
      want.message = want.long_form =
          "Invalid namespace: namespace label of 33 bytes exceeds 32 bytes";
    }
    char buffer[8];
    std::size_t len = 0;
    expect_same(capture([&](mv_error** e) {
                  return mv_archive_read(archive.get(), k.ns.data(), k.ns.size(), k.id, buffer,
                                         sizeof buffer, &len, e);
                }),
                want, "read " + k.ns);
    expect_same(capture([&](mv_error** e) {
                  return mv_archive_stat(archive.get(), k.ns.data(), k.ns.size(), k.id, nullptr,
                                         nullptr, nullptr, nullptr, e);
                }),
                want, "stat " + k.ns);
    int found = -1;
    const Outcome contains = capture([&](mv_error** e) {
      return mv_archive_contains(archive.get(), k.ns.data(), k.ns.size(), k.id, &found, e);
    });
    // contains treats a missing key as an answer, found 0, not as a failure. Label errors still
    // fail it, just as they fail the read.
    if (want.status == MV_E_NOT_FOUND) {
      EXPECT_TRUE(contains.ok());
      EXPECT_EQ(found, 0);
    } else {
      expect_same(contains, want, "contains " + k.ns);
    }
  }
  // A walk from a bad label fails as the label check does.
  mv_iter* it = nullptr;
  expect_same(
      capture([&](mv_error** e) { return mv_archive_iter_open(archive.get(), "", 0, 0, &it, e); }),
      expected(dat::ResourceNamespace::create("").error()), "walk from an empty label");
  EXPECT_EQ(it, nullptr);
  // A NULL label with a length is a caller's mistake, not "from the start".
  EXPECT_EQ(mv_archive_iter_open(archive.get(), nullptr, 3, 0, &it, nullptr),
            MV_E_INVALID_ARGUMENT);
  EXPECT_EQ(it, nullptr);
}

TEST(ArchiveOpen, FilesThatCannotBeOpenedFailAsTheReaderSays) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // A missing file, a directory and an empty path. The empty path gives text "", so s.data() is
  // passed with size 0.
  for (const fs::path& p : {dir / "missing.mva", dir / "folder", fs::path()}) {
    const auto want = dat::MvaReader::open(p);
    ASSERT_FALSE(want);
    const std::string s = text(p);
    mv_archive* a = nullptr;
    const Outcome got =
        capture([&](mv_error** e) { return mv_archive_open(s.data(), s.size(), nullptr, &a, e); });
    expect_same(got, expected(want.error()), s);
    EXPECT_EQ(a, nullptr);
    if (p.filename() == "missing.mva") {
      // The OS code is checked only for the missing file.
      EXPECT_EQ(got.os_code, ENOENT);
    }
  }
}

// Damaged copies of the sample and the forge's hostile archives: opening and
// reading fail as the C++ reader fails, with its status and message.
TEST_F(SampleArchive, DamagedArchivesFailAsTheReaderDoes) {
  const dat::Bytes good = test_support::read_file(path_);
  struct Damaged {
    std::string name;
    dat::Bytes bytes;
    // The file size to set, kept apart from bytes so that a hostile archive can declare a size
    // other than its byte count. resize_file then pads with zeros or cuts to it.
    std::uint64_t length;
  };
  std::vector<Damaged> cases;
  // Each case starts from an untouched copy of the sample, and its length is its own size.
  const auto damaged = [&](std::string name, std::function<void(dat::Bytes&)> change) {
    dat::Bytes b = good;
    change(b);
    const auto length = b.size();
    cases.push_back({std::move(name), std::move(b), length});
  };
  damaged("three bytes", [](dat::Bytes& b) { b.resize(3); });
  damaged("bad magic", [](dat::Bytes& b) { b[0] = 'X'; });
  damaged("version 3", [](dat::Bytes& b) { b[4] = 3; });
  damaged("index cut short", [](dat::Bytes& b) { b.resize(b.size() - 30); });
  damaged("first frame without its magic",
          [](dat::Bytes& b) { std::fill_n(b.begin() + 24, 4, 0xFF); });
  damaged("a payload byte changed", [](dat::Bytes& b) { b[200] ^= 0x55; });
  for (auto& h : forge::hostile_archives()) cases.push_back({h.name, std::move(h.bytes), h.length});

  // Read in every case that opens. Where the C++ reader succeeds on some keys and fails on others,
  // both kinds of answer are compared.
  const std::uint32_t keys[] = {0x0E000002, 0x0E000004, 0x0E000007, 0x0E00000E, 0x0E000018};
  for (const auto& c : cases) {
    // Every case reuses the same file, rewritten before each open.
    const fs::path p = dir_ / "damaged.mva";
    test_support::write_file(p, c.bytes);
    fs::resize_file(p, c.length);
    const auto cpp = dat::MvaReader::open(p);
    const std::string s = text(p);
    mv_archive* raw = nullptr;
    const Outcome opened = capture(
        [&](mv_error** e) { return mv_archive_open(s.data(), s.size(), nullptr, &raw, e); });
    Archive archive(raw);
    // When the C++ reader refuses the file, the C open must fail with the same status and texts,
    // and no reads follow for that case.
    if (!cpp) {
      expect_same(opened, expected(cpp.error()), c.name + ": open");
      continue;
    }
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.long_form;
    for (const std::uint32_t id : keys) {
      const auto want = cpp->get_file_in_namespace("eor/portal", id);
      void* out = nullptr;
      std::size_t len = 0;
      const Outcome got = capture([&](mv_error** e) {
        return mv_archive_read_alloc(archive.get(), "eor/portal", 10, id, &out, &len, e);
      });
      Buffer owned(out);
      if (want) {
        EXPECT_TRUE(got.ok()) << c.name << ": " << got.long_form;
        EXPECT_EQ(bytes_of(out, len), *want) << c.name;
      } else {
        expect_same(got, expected(want.error()), fmt::format("{}: read 0x{:08X}", c.name, id));
      }
    }
  }
}

// verify checks every checksum, whatever the archive was opened with, and
// names what verify_entries names.
TEST(ArchiveVerify, ReportsWhatVerifyEntriesFinds) {
  TempDir dir;
  const fs::path p = dir / "sums.mva";
  {
    dat::MvaWriter w;
    w.set_checksum(true);
    w.set_compress(false);
    // Six entries of 300 noise bytes each, ids 1 to 6, odd ids in eor/cell and even in eor/portal.
    // They are stored uncompressed with checksums, so a changed stored byte is caught by its
    // checksum alone.
    for (std::uint32_t id = 1; id <= 6; ++id)
      ASSERT_TRUE(
          w.add(id % 2 ? "eor/cell" : "eor/portal", id, 0, test_support::noise_bytes(300, id)));
    ASSERT_TRUE(std::move(w).write(p));
  }
  // Opens without MV_OPT_VERIFY_CHECKSUMS, yet the verify call checks every checksum. The C++ side
  // needs verify_checksums = true to do the same.
  const auto c_verify = [&](std::uint64_t& checked, std::uint64_t& bad) {
    std::vector<Fault> faults;
    const Archive archive = open_archive(p);
    // A lambda without captures converts to the C function pointer. user carries the vector that
    // collects the faults.
    const auto on_bad = [](void* user, const char* ns, size_t ns_len, uint32_t index,
                           uint32_t file_id, const char* message, size_t message_len) {
      static_cast<std::vector<Fault>*>(user)->push_back(
          {std::string(ns, ns_len), index, file_id, std::string(message, message_len)});
    };
    EXPECT_EQ(mv_archive_verify(archive.get(), on_bad, &faults, &checked, &bad, nullptr), MV_OK);
    return faults;
  };
  const auto cpp_verify = [&] {
    std::vector<Fault> faults;
    auto reader = dat::MvaReader::open(p, {.verify_checksums = true});
    EXPECT_TRUE(reader);
    dat::verify_entries(*reader, [&](const dat::EntryFault& f) {
      faults.push_back({std::string(f.namespace_), f.index, f.file_id.value_or(0), f.what});
    });
    return faults;
  };
  // bad starts at 9 so the call's write of 0 shows.
  std::uint64_t checked = 0, bad = 9;
  EXPECT_TRUE(c_verify(checked, bad).empty());
  EXPECT_EQ(checked, 6u);
  EXPECT_EQ(bad, 0u);

  // Two stored bytes changed where nothing but their checksums notices.
  dat::Bytes bytes = test_support::read_file(p);
  auto reader = dat::MvaReader::open(p);
  // entry_at takes a position in the index, so indexes 1 and 4 are two different entries. One bit
  // is flipped ten bytes into each stored payload.
  for (const std::uint32_t index : {1u, 4u}) {
    const auto e = reader->entry_at(index);
    bytes[e->offset + 10] ^= 0x01;
  }
  test_support::write_file(p, bytes);
  const auto faults = c_verify(checked, bad);
  EXPECT_EQ(faults, cpp_verify());
  EXPECT_EQ(faults.size(), 2u);
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(checked, 6u);
  // Without a function to call, the counts alone.
  const Archive archive = open_archive(p);
  // Only the bad count is asked for: a null callback and a null checked count are allowed.
  EXPECT_EQ(mv_archive_verify(archive.get(), nullptr, nullptr, nullptr, &bad, nullptr), MV_OK);
  EXPECT_EQ(bad, 2u);
  // The summary says what was checked: every checksum; no entry hashes, no signature.
  mv_verify_summary summary{};
  EXPECT_EQ(mv_archive_verify_summary(archive.get(), nullptr, nullptr, &summary, nullptr), MV_OK);
  EXPECT_EQ(summary.entries, 6u);
  EXPECT_EQ(summary.bad, 2u);
  EXPECT_EQ(summary.checksummed, 6u);
  EXPECT_EQ(summary.hashed, 0u);
  EXPECT_EQ(summary.signature, MV_SIGNATURE_NONE);
  // A null summary output is refused, unlike the optional outputs of mv_archive_verify.
  EXPECT_EQ(mv_archive_verify_summary(archive.get(), nullptr, nullptr, nullptr, nullptr),
            MV_E_INVALID_ARGUMENT);
}

// A signed archive's entry hashes are checked without a key; the signature
// only against the options' trusted keys.
TEST(ArchiveVerify, ChecksTheEntryHashesOfASignedArchive) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no Ed25519 signatures";
#endif
  TempDir dir;
  const auto key = dat::SigningKey::generate();
  ASSERT_TRUE(key);
  const fs::path p = dir / "signed.mva";
  {
    dat::MvaWriter w;
    w.set_signing_key(&*key);
    w.set_compress(false);
    // Three 100-byte payloads, each filled with its own id.
    for (std::uint32_t id = 1; id <= 3; ++id)
      ASSERT_TRUE(w.add("eor/portal", id, 0, dat::Bytes(100, static_cast<std::uint8_t>(id))));
    ASSERT_TRUE(std::move(w).write(p));
  }
  dat::Bytes bytes = test_support::read_file(p);
  const auto e = dat::MvaReader::open(p)->find_entry_in_namespace("eor/portal", 2);
  // Flips one bit fifty bytes into id 2's stored payload. Its entry hash catches this with or
  // without a trusted key.
  bytes[e->offset + 50] ^= 0x01;
  test_support::write_file(p, bytes);
  std::vector<Fault> faults;
  const auto on_bad = [](void* user, const char* ns, std::size_t ns_len, std::uint32_t index,
                         std::uint32_t file_id, const char* message, std::size_t message_len) {
    static_cast<std::vector<Fault>*>(user)->push_back(
        {std::string(ns, ns_len), index, file_id, std::string(message, message_len)});
  };
  for (const bool trusted : {false, true}) {
    const Options o = options({});
    if (trusted) {
      // The public key path is named before the save. The add below succeeds only if saving with
      // true leaves k.pub beside k.
      const std::string pub = text(dir / "k.pub");
      ASSERT_TRUE(key->save(dir / "k", true));
      ASSERT_EQ(mv_options_add_trusted_key_file(o.get(), pub.data(), pub.size(), nullptr), MV_OK);
    }
    const Archive archive = open_archive(p, o.get());
    faults.clear();
    mv_verify_summary summary{};
    ASSERT_EQ(mv_archive_verify_summary(archive.get(), on_bad, &faults, &summary, nullptr), MV_OK);
    EXPECT_EQ(summary.bad, 1u);
    EXPECT_EQ(summary.hashed, 3u);
    // Without a trusted key the signature is reported as unchecked, not as failed. The entry
    // hashes are still checked.
    EXPECT_EQ(summary.signature, trusted ? MV_SIGNATURE_TRUSTED : MV_SIGNATURE_UNCHECKED);
    ASSERT_EQ(faults.size(), 1u);
    // Index 1 because ids 1 to 3 in one namespace sit at positions 0 to 2.
    EXPECT_EQ(faults[0],
              (Fault{"eor/portal", 1, 2, "stored bytes do not match their signed hash"}));
  }
}

// ---- hostile arguments ----

TEST_F(SampleArchive, NullHandlesAndOutputsAreRefusedByName) {
  const Archive archive = open_archive(path_);
  // A repository over the fixture's directory, which holds the sample alone.
  const Repo repo = open_repo(dir_.path());
  char buffer[4];
  std::size_t len = 0, n = 0;
  int flag = 0;
  void* out = nullptr;
  char* json = nullptr;
  const char* s = nullptr;
  mv_archive* a = nullptr;
  mv_iter* it = nullptr;
  mv_emotes* em = nullptr;
  // Each row breaks one argument: a null handle, a null required output, or a null label or array
  // with a nonzero length. The refusal must name the function at the start of its message.
  const struct {
    const char* function;
    std::function<mv_status(mv_error**)> call;
  } calls[] = {
      {"mv_options_set_u64",
       [&](mv_error** e) { return mv_options_set_u64(nullptr, MV_OPT_JOBS, 1, e); }},
      {"mv_options_create", [&](mv_error** e) { return mv_options_create(nullptr, e); }},
      {"mv_archive_open",
       [&](mv_error** e) { return mv_archive_open("x", 1, nullptr, nullptr, e); }},
      {"mv_archive_info",
       [&](mv_error** e) {
         // The header test shows that all outputs of mv_archive_info may be null, so here only the
         // handle is refused.
         return mv_archive_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_archive_namespace_count",
       [&](mv_error** e) { return mv_archive_namespace_count(archive.get(), nullptr, e); }},
      {"mv_archive_stat",
       [&](mv_error** e) {
         return mv_archive_stat(nullptr, "a", 1, 1, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_archive_contains",
       [&](mv_error** e) { return mv_archive_contains(archive.get(), "a", 1, 1, nullptr, e); }},
      {"mv_archive_read",
       [&](mv_error** e) { return mv_archive_read(nullptr, "a", 1, 1, buffer, 4, &len, e); }},
      {"mv_archive_read",
       [&](mv_error** e) {
         return mv_archive_read(archive.get(), "a", 1, 1, buffer, 4, nullptr, e);
       }},
      {"mv_archive_read",
       [&](mv_error** e) {
         // A null label with length 5 is refused, unlike a null label with length 0, which means
         // "from the start" for walks.
         return mv_archive_read(archive.get(), nullptr, 5, 1, buffer, 4, &len, e);
       }},
      {"mv_archive_read_alloc",
       [&](mv_error** e) {
         return mv_archive_read_alloc(archive.get(), "a", 1, 1, nullptr, &len, e);
       }},
      {"mv_archive_read_many",
       [&](mv_error** e) {
         // A count of 1 with every array null is refused before any slot is read.
         return mv_archive_read_many(archive.get(), 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, e);
       }},
      {"mv_archive_verify",
       [&](mv_error** e) {
         return mv_archive_verify(nullptr, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_archive_iter_open",
       [&](mv_error** e) {
         return mv_archive_iter_open(archive.get(), nullptr, 0, 0, nullptr, e);
       }},
      {"mv_archive_decode_json",
       [&](mv_error** e) {
         return mv_archive_decode_json(archive.get(), MV_RECORD_SPELLS, nullptr, &len, e);
       }},
      {"mv_archive_emotes_open",
       [&](mv_error** e) { return mv_archive_emotes_open(nullptr, &em, e); }},
      {"mv_iter_next", [&](mv_error** e) { return mv_iter_next(nullptr, &flag, e); }},
      {"mv_iter_entry",
       [&](mv_error** e) {
         return mv_iter_entry(nullptr, &s, &len, nullptr, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_iter_layers", [&](mv_error** e) { return mv_iter_layers(nullptr, &n, &n, e); }},
      {"mv_iter_hidden",
       [&](mv_error** e) {
         return mv_iter_hidden(nullptr, 0, &n, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_repo_open_dir",
       [&](mv_error** e) { return mv_repo_open_dir("x", 1, nullptr, nullptr, e); }},
      {"mv_repo_open_sources",
       [&](mv_error** e) {
         mv_repo* r = nullptr;
         // Two sources with null path and length arrays.
         return mv_repo_open_sources(2, nullptr, nullptr, nullptr, &r, e);
       }},
      {"mv_repo_layer_count", [&](mv_error** e) { return mv_repo_layer_count(nullptr, &n, e); }},
      {"mv_repo_layer",
       [&](mv_error** e) { return mv_repo_layer(repo.get(), 0, nullptr, &len, e); }},
      {"mv_repo_skipped",
       [&](mv_error** e) { return mv_repo_skipped(nullptr, 0, &s, &len, &s, &len, e); }},
      {"mv_repo_read",
       [&](mv_error** e) { return mv_repo_read(repo.get(), "a", 1, 1, nullptr, 4, &len, e); }},
      {"mv_repo_read_alloc",
       [&](mv_error** e) { return mv_repo_read_alloc(nullptr, "a", 1, 1, &out, &len, e); }},
      {"mv_repo_view_open",
       [&](mv_error** e) { return mv_repo_view_open(nullptr, nullptr, 0, 0, &it, e); }},
      {"mv_repo_decode_json",
       [&](mv_error** e) {
         return mv_repo_decode_json(nullptr, MV_RECORD_SPELLS, &json, &len, e);
       }},
      {"mv_repo_emotes_open",
       [&](mv_error** e) { return mv_repo_emotes_open(repo.get(), nullptr, e); }},
      {"mv_emotes_resolve",
       [&](mv_error** e) {
         return mv_emotes_resolve(nullptr, "a", 1, &s, &len, &s, &len, &s, &len, e);
       }},
      {"mv_writer_create", [&](mv_error** e) { return mv_writer_create(nullptr, nullptr, e); }},
      {"mv_writer_add",
       [&](mv_error** e) { return mv_writer_add(nullptr, "a", 1, 1, 0, "x", 1, 0, e); }},
      {"mv_writer_write", [&](mv_error** e) { return mv_writer_write(nullptr, "x", 1, e); }},
      {"mv_stream_writer_add",
       [&](mv_error** e) { return mv_stream_writer_add(nullptr, "a", 1, 1, 0, "x", 1, 0, e); }},
      {"mv_stream_writer_finish",
       [&](mv_error** e) { return mv_stream_writer_finish(nullptr, e); }},
      {"mv_stream_writer_set_u64",
       [&](mv_error** e) { return mv_stream_writer_set_u64(nullptr, MV_OPT_COMPRESS, 1, e); }},
      {"mv_updater_add",
       [&](mv_error** e) { return mv_updater_add(nullptr, "a", 1, 1, 0, "x", 1, 0, e); }},
      {"mv_updater_remove",
       [&](mv_error** e) { return mv_updater_remove(nullptr, "a", 1, 1, &flag, e); }},
      {"mv_updater_commit",
       [&](mv_error** e) {
         return mv_updater_commit(nullptr, nullptr, nullptr, nullptr, nullptr, e);
       }},
  };
  for (const auto& c : calls) {
    const Outcome r = capture(c.call);
    EXPECT_EQ(r.status, MV_E_INVALID_ARGUMENT) << c.function;
    EXPECT_TRUE(r.message.starts_with(std::string(c.function) + ": ")) << r.message;
    // The same without an error object.
    EXPECT_EQ(c.call(nullptr), MV_E_INVALID_ARGUMENT) << c.function;
  }
  // The refused calls must leave their outputs as they were.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(json, nullptr);
}

TEST_F(SampleArchive, ShortBuffersSayWhatTheyNeedAndStayUntouched) {
  const Archive archive = open_archive(path_);
  const Repo repo = open_repo(dir_.path());
  const auto want = reader_->get_file_in_namespace("eor/portal", 0x0E000004);
  ASSERT_TRUE(want);
  using Read = std::function<mv_status(void*, std::size_t, std::size_t*, mv_error**)>;
  const std::pair<const char*, Read> reads[] = {
      {"archive",
       [&](void* b, std::size_t cap, std::size_t* len, mv_error** e) {
         return mv_archive_read(archive.get(), "eor/portal", 10, 0x0E000004, b, cap, len, e);
       }},
      {"repo",
       [&](void* b, std::size_t cap, std::size_t* len, mv_error** e) {
         return mv_repo_read(repo.get(), "eor/portal", 10, 0x0E000004, b, cap, len, e);
       }},
  };
  for (const auto& [what, read] : reads) {
    // Capacities 0, 1 and one byte short. At 0 a null buffer is passed, since a null buffer with
    // no capacity is allowed.
    for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, want->size() - 1}) {
      std::vector<std::uint8_t> buffer(want->size(), 0xCD);
      std::size_t len = 0;
      const Outcome r = capture(
          [&](mv_error** e) { return read(cap == 0 ? nullptr : buffer.data(), cap, &len, e); });
      EXPECT_EQ(r.status, MV_E_BUFFER_TOO_SMALL) << what << " " << cap;
      // The needed length is written even though the call fails, so a caller can size a buffer and
      // call again.
      EXPECT_EQ(len, want->size()) << "the length needed";
      // The buffer stays all 0xCD: a payload that does not fit is not partly copied.
      EXPECT_TRUE(std::ranges::all_of(buffer, [](std::uint8_t b) { return b == 0xCD; }));
    }
    std::size_t len = 0;
    // A null buffer with a nonzero capacity is an argument error, not a buffer too small.
    EXPECT_EQ(read(nullptr, 5, &len, nullptr), MV_E_INVALID_ARGUMENT)
        << what << ": NULL with a capacity";
  }
}

TEST_F(SampleArchive, PathsMustBeUtf8WithoutNul) {
  // Each path is bad in its own way. The last is the sample's real path followed by a NUL and more
  // bytes, so a call that stopped at the NUL would open a real file and pass.
  const std::string paths[] = {std::string("dir/\xff\xfe.mva"), std::string("\xc3(.mva"),
                               std::string("caf\xc3", 4), std::string("a\0b.mva", 7),
                               text(path_) + std::string("\0.x", 3)};
  for (const auto& p : paths) {
    mv_archive* a = nullptr;
    mv_repo* r = nullptr;
    mv_stream_writer* sw = nullptr;
    mv_updater* u = nullptr;
    const char* source = p.data();
    const std::size_t len = p.size();
    // Every call that takes a path, including the URL open and the writer's target. Each must
    // refuse the path before creating or opening anything.
    const std::function<mv_status(mv_error**)> calls[] = {
        [&](mv_error** e) { return mv_archive_open(p.data(), p.size(), nullptr, &a, e); },
        [&](mv_error** e) { return mv_archive_open_url(p.data(), p.size(), nullptr, &a, e); },
        [&](mv_error** e) { return mv_repo_open_dir(p.data(), p.size(), nullptr, &r, e); },
        [&](mv_error** e) { return mv_repo_open_sources(1, &source, &len, nullptr, &r, e); },
        [&](mv_error** e) { return mv_stream_writer_create(p.data(), p.size(), nullptr, &sw, e); },
        [&](mv_error** e) { return mv_updater_open(p.data(), p.size(), nullptr, &u, e); },
        [&](mv_error** e) {
          // A fresh writer with default options for each path; only the write takes the path.
          mv_writer* w = nullptr;
          EXPECT_EQ(mv_writer_create(nullptr, &w, nullptr), MV_OK);
          const Writer owned(w);
          return mv_writer_write(w, p.data(), p.size(), e);
        },
    };
    for (const auto& call : calls) {
      const Outcome o = capture(call);
      EXPECT_EQ(o.status, MV_E_INVALID_ARGUMENT) << o.message;
      EXPECT_TRUE(o.message.find("not UTF-8") != std::string::npos ||
                  o.message.find("NUL byte") != std::string::npos)
          << o.message;
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(sw, nullptr);
    EXPECT_EQ(u, nullptr);
  }
  // None of the refused calls created a file: the directory still holds only the sample.
  EXPECT_EQ(test_support::names_in(dir_.path()), std::vector<std::string>{"assets.mva"});
}

TEST_F(SampleArchive, HugeSizesAndIndexesAreRefused) {
  const Archive archive = open_archive(path_);
  const char small[8] = {};
  // 2^32 = 4,294,967,296, one more than a u32 size can hold. Alongside SIZE_MAX it is the size
  // every writer must refuse.
  const std::size_t over_an_entry = std::size_t{UINT32_MAX} + 1;
  mv_archive* a = nullptr;
  mv_writer* w = nullptr;
  ASSERT_EQ(mv_writer_create(nullptr, &w, nullptr), MV_OK);
  const Writer writer(w);
  mv_stream_writer* sw = nullptr;
  const std::string target = text(dir_ / "stream.mva");
  ASSERT_EQ(mv_stream_writer_create(target.data(), target.size(), nullptr, &sw, nullptr), MV_OK);
  const StreamWriter stream(sw);
  mv_updater* u = nullptr;
  const std::string archive_path = text(path_);
  // This updater is never committed, so the sample stays as written.
  ASSERT_EQ(mv_updater_open(archive_path.data(), archive_path.size(), nullptr, &u, nullptr), MV_OK);
  const Updater updater(u);
  const struct {
    mv_status status;
    std::function<mv_status(mv_error**)> call;
  } calls[] = {
      // The size is checked before a byte is read, so a small buffer serves.
      {MV_E_LIMIT_EXCEEDED,
       [&](mv_error** e) {
         return mv_writer_add(writer.get(), "a", 1, 1, 0, small, over_an_entry, 0, e);
       }},
      {MV_E_LIMIT_EXCEEDED,
       [&](mv_error** e) {
         return mv_writer_add(writer.get(), "a", 1, 1, 0, small, SIZE_MAX, 0, e);
       }},
      {MV_E_LIMIT_EXCEEDED,
       [&](mv_error** e) {
         return mv_stream_writer_add(stream.get(), "a", 1, 1, 0, small, SIZE_MAX, 1, e);
       }},
      {MV_E_LIMIT_EXCEEDED,
       [&](mv_error** e) {
         return mv_updater_add(updater.get(), "a", 1, 1, 0, small, over_an_entry, 0, e);
       }},
      {MV_E_INVALID_ARGUMENT,
       [&](mv_error** e) { return mv_writer_add(writer.get(), "a", 1, 1, 0, nullptr, 1, 0, e); }},
      {MV_E_INVALID_ARGUMENT,
       [&](mv_error** e) { return mv_archive_open_memory(nullptr, SIZE_MAX, nullptr, &a, e); }},
      {MV_E_INVALID_ARGUMENT,
       [&](mv_error** e) {
         // Index SIZE_MAX is refused like any index past the last namespace.
         return mv_archive_namespace(archive.get(), SIZE_MAX, nullptr, nullptr, nullptr, nullptr,
                                     e);
       }},
      {MV_E_INVALID_ARGUMENT,
       [&](mv_error** e) {
         return mv_archive_read_many(archive.get(), SIZE_MAX, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, e);
       }},
      {MV_E_INVALID_ARGUMENT,
       [&](mv_error** e) {
         return mv_archive_stat(archive.get(), nullptr, SIZE_MAX, 1, nullptr, nullptr, nullptr,
                                nullptr, e);
       }},
      // Under MV_OPT_MAX_NAMESPACES of 0 an archive with one is over the limit.
      {MV_E_LIMIT_EXCEEDED,
       [&](mv_error** e) {
         // The options are created and freed inside the call. The archive that would open under
         // them is refused, and a stays null.
         const Options o = options({{MV_OPT_MAX_NAMESPACES, 0}});
         return mv_archive_open(archive_path.data(), archive_path.size(), o.get(), &a, e);
       }},
  };
  for (const auto& c : calls) EXPECT_EQ(capture(c.call).status, c.status);
  EXPECT_EQ(a, nullptr);
  // The refused payloads are not in the archive written.
  const std::string written = text(dir_ / "written.mva");
  ASSERT_EQ(mv_writer_write(writer.get(), written.data(), written.size(), nullptr), MV_OK);
  // Zero entries: none of the refused adds reached the writer, and the writer is still able to
  // write after them.
  EXPECT_EQ(dat::MvaReader::open(written)->header().entry_count, 0u);
}

// Every length is checked against its bound before a byte is read: over a
// 64-byte buffer, a label of 33 bytes or more, a token longer than any, and a
// path past MV_MAX_PATH_BYTES end in their status (AddressSanitizer reports
// any read past the buffer).
TEST_F(SampleArchive, LengthsAreCheckedBeforeAByteIsRead) {
  const Archive archive = open_archive(path_);
  mv_emotes* em = nullptr;
  ASSERT_EQ(mv_archive_emotes_open(archive.get(), &em, nullptr), MV_OK);
  const Emotes emotes(em);
  mv_writer* w = nullptr;
  ASSERT_EQ(mv_writer_create(nullptr, &w, nullptr), MV_OK);
  const Writer writer(w);
  mv_stream_writer* sw = nullptr;
  const std::string target = text(dir_ / "stream.mva");
  ASSERT_EQ(mv_stream_writer_create(target.data(), target.size(), nullptr, &sw, nullptr), MV_OK);
  const StreamWriter stream(sw);
  const std::string archive_path = text(path_);
  mv_updater* u = nullptr;
  ASSERT_EQ(mv_updater_open(archive_path.data(), archive_path.size(), nullptr, &u, nullptr), MV_OK);
  const Updater updater(u);
  const Repo repo = open_repo(dir_.path());
  ASSERT_NE(repo, nullptr);
  mv_options* o = nullptr;
  ASSERT_EQ(mv_options_create(&o, nullptr), MV_OK);
  const Options opts(o);

  // Exactly 64 bytes on the heap. A call that read a label, token or path up to its claimed length
  // would run past the block, which AddressSanitizer reports.
  const auto buffer = std::make_unique<char[]>(64);
  std::memset(buffer.get(), 'a', 64);
  const char* const p = buffer.get();
  const std::uint8_t data[1] = {0};
  using Call = std::function<mv_status(std::size_t, mv_error**)>;
  const std::vector<std::pair<std::string, Call>> labels = {
      {"mv_archive_stat",
       [&](std::size_t n, mv_error** e) {
         return mv_archive_stat(archive.get(), p, n, 1, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"mv_archive_contains",
       [&](std::size_t n, mv_error** e) {
         int found = 0;
         return mv_archive_contains(archive.get(), p, n, 1, &found, e);
       }},
      {"mv_archive_read",
       [&](std::size_t n, mv_error** e) {
         char out[8];
         std::size_t len = 0;
         return mv_archive_read(archive.get(), p, n, 1, out, sizeof out, &len, e);
       }},
      {"mv_archive_read_alloc",
       [&](std::size_t n, mv_error** e) {
         void* out = nullptr;
         std::size_t len = 0;
         return mv_archive_read_alloc(archive.get(), p, n, 1, &out, &len, e);
       }},
      {"mv_archive_read_many",
       [&](std::size_t n, mv_error** e) {
         const char* names[1] = {p};
         const std::size_t lens[1] = {n};
         const std::uint32_t ids[1] = {1};
         void* outs[1] = {};
         std::size_t out_lens[1] = {};
         mv_status statuses[1] = {};
         mv_error* errors[1] = {};
         const mv_status status = mv_archive_read_many(archive.get(), 1, names, lens, ids, outs,
                                                       out_lens, statuses, errors, e);
         mv_error_free(errors[0]);
         // A batch call that succeeds as a whole still reports each key separately, so the slot's
         // status stands for the one label checked.
         return status == MV_OK ? statuses[0] : status;
       }},
      {"mv_archive_iter_open",
       [&](std::size_t n, mv_error** e) {
         mv_iter* it = nullptr;
         const mv_status status = mv_archive_iter_open(archive.get(), p, n, 1, &it, e);
         mv_iter_free(it);
         return status;
       }},
      {"mv_repo_read",
       [&](std::size_t n, mv_error** e) {
         char out[8];
         std::size_t len = 0;
         return mv_repo_read(repo.get(), p, n, 1, out, sizeof out, &len, e);
       }},
      {"mv_repo_read_alloc",
       [&](std::size_t n, mv_error** e) {
         void* out = nullptr;
         std::size_t len = 0;
         return mv_repo_read_alloc(repo.get(), p, n, 1, &out, &len, e);
       }},
      {"mv_repo_view_open",
       [&](std::size_t n, mv_error** e) {
         mv_iter* it = nullptr;
         const mv_status status = mv_repo_view_open(repo.get(), p, n, 1, &it, e);
         mv_iter_free(it);
         return status;
       }},
      {"mv_writer_add",
       [&](std::size_t n, mv_error** e) {
         return mv_writer_add(writer.get(), p, n, 1, 0, data, 1, 0, e);
       }},
      {"mv_stream_writer_add",
       [&](std::size_t n, mv_error** e) {
         return mv_stream_writer_add(stream.get(), p, n, 1, 0, data, 1, 0, e);
       }},
      {"mv_updater_add",
       [&](std::size_t n, mv_error** e) {
         return mv_updater_add(updater.get(), p, n, 1, 0, data, 1, 0, e);
       }},
      {"mv_updater_remove",
       [&](std::size_t n, mv_error** e) {
         return mv_updater_remove(updater.get(), p, n, 1, nullptr, e);
       }},
  };
  const std::vector<std::pair<std::string, Call>> paths = {
      {"mv_archive_open",
       [&](std::size_t n, mv_error** e) {
         mv_archive* a = nullptr;
         return mv_archive_open(p, n, nullptr, &a, e);
       }},
      {"mv_repo_open_dir",
       [&](std::size_t n, mv_error** e) {
         mv_repo* r = nullptr;
         return mv_repo_open_dir(p, n, nullptr, &r, e);
       }},
      {"mv_repo_open_sources",
       [&](std::size_t n, mv_error** e) {
         const char* sources[1] = {p};
         const std::size_t lens[1] = {n};
         mv_repo* r = nullptr;
         return mv_repo_open_sources(1, sources, lens, nullptr, &r, e);
       }},
      {"mv_options_add_trusted_key_file",
       [&](std::size_t n, mv_error** e) {
         return mv_options_add_trusted_key_file(opts.get(), p, n, e);
       }},
      {"mv_options_set_signing_key",
       [&](std::size_t n, mv_error** e) {
         return mv_options_set_signing_key(opts.get(), p, n, e);
       }},
      {"mv_writer_write",
       [&](std::size_t n, mv_error** e) { return mv_writer_write(writer.get(), p, n, e); }},
      {"mv_updater_open",
       [&](std::size_t n, mv_error** e) {
         mv_updater* other = nullptr;
         return mv_updater_open(p, n, nullptr, &other, e);
       }},
  };
  // 2^31, 2^63 and SIZE_MAX. The smaller lengths 33 and 4096, tried on labels and tokens only, are
  // one past the label limit and far past the 64-byte buffer.
  const std::size_t huge[] = {std::size_t{1} << 31, std::size_t{1} << 63, SIZE_MAX};
  for (const std::size_t n : {std::size_t{33}, std::size_t{4096}, huge[0], huge[1], huge[2]}) {
    for (const auto& [name, call] : labels) {
      const Outcome r = capture([&](mv_error** e) { return call(n, e); });
      EXPECT_EQ(r.status, MV_E_INVALID_NAMESPACE) << name << " of " << n << ": " << r.message;
      // The message states the length it was given, which shows the check did not need to read the
      // label.
      EXPECT_EQ(r.message,
                fmt::format("Invalid namespace: namespace label of {} bytes exceeds 32 bytes", n));
    }
    const Outcome token = capture([&](mv_error** e) {
      return mv_emotes_resolve(emotes.get(), p, n, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, e);
    });
    // An overlong token is simply not found; it is not an argument error.
    EXPECT_EQ(token.status, MV_E_NOT_FOUND) << n << ": " << token.message;
  }
  for (const std::size_t n : huge) {
    for (const auto& [name, call] : paths) {
      const Outcome r = capture([&](mv_error** e) { return call(n, e); });
      // Paths this long are refused as arguments by every call that takes a path.
      EXPECT_EQ(r.status, MV_E_INVALID_ARGUMENT) << name << " of " << n << ": " << r.message;
    }
  }
}

// A label is its length: bytes after it are not read.
TEST_F(SampleArchive, LabelsAreTheirLengthNotTheirNul) {
  const Archive archive = open_archive(path_);
  const char padded[] = "eor/portal-and-more";
  int found = 0;
  // Length 10 covers "eor/portal"; the bytes after it in the array must be ignored.
  ASSERT_EQ(mv_archive_contains(archive.get(), padded, 10, 0x0E000004, &found, nullptr), MV_OK);
  EXPECT_EQ(found, 1);
}

TEST_F(SampleArchive, ErrorObjectsAreSetOnlyOnFailure) {
  const Archive archive = open_archive(path_);
  // 0x1 is a non-null value no object lives at. Success must overwrite it with null without
  // reading or freeing it.
  mv_error* e = reinterpret_cast<mv_error*>(0x1);
  std::size_t n = 0;
  EXPECT_EQ(mv_archive_namespace_count(archive.get(), &n, &e), MV_OK);
  EXPECT_EQ(e, nullptr) << "cleared on entry";
  EXPECT_EQ(
      mv_archive_stat(archive.get(), "eor/portal", 10, 5, nullptr, nullptr, nullptr, nullptr, &e),
      MV_E_NOT_FOUND);
  ASSERT_NE(e, nullptr);
  const Error owned(e);
  // The missing id is printed as eight hex digits.
  EXPECT_STREQ(mv_error_message(e, nullptr), "File ID 00000005 not found in provider");
}

// Handles of another type are refused, and freeing them as the wrong type
// leaves them alone.
TEST(Handles, ForeignHandlesAreRefused) {
  mv_options* o = nullptr;
  ASSERT_EQ(mv_options_create(&o, nullptr), MV_OK);
  const Options owned(o);
  const Outcome foreign = capture([&](mv_error** e) {
    return mv_archive_info(reinterpret_cast<const mv_archive*>(o), nullptr, nullptr, nullptr,
                           nullptr, nullptr, e);
  });
  EXPECT_EQ(foreign.status, MV_E_INVALID_ARGUMENT);
  EXPECT_EQ(foreign.message, "mv_archive_info: archive is not a live handle (freed already?)");
  // Freeing the options through the archive's free function must do nothing. The options still
  // accept a setting afterwards.
  mv_archive_free(reinterpret_cast<mv_archive*>(o));
  EXPECT_EQ(mv_options_set_u64(o, MV_OPT_JOBS, 2, nullptr), MV_OK);
}

// Freed handles are refused where their memory still says so, and freeing
// twice changes nothing. Best-effort: freed memory may be reused. Under
// AddressSanitizer freed memory is never read; the thread sanitizer reports
// the read this test makes on purpose.
TEST_F(SampleArchive, FreedHandlesAreRefused) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reads freed memory on purpose";
#endif
  const std::string p = text(path_);
  mv_archive* a = nullptr;
  ASSERT_EQ(mv_archive_open(p.data(), p.size(), nullptr, &a, nullptr), MV_OK);
  mv_archive_free(a);
  EXPECT_EQ(mv_archive_info(a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            MV_E_INVALID_ARGUMENT);
  // A second free of the same handle changes nothing.
  mv_archive_free(a);

  mv_error* e = nullptr;
  // An empty path fails with MV_E_PATH, which gives an error object to free.
  EXPECT_EQ(mv_archive_open("", 0, nullptr, &a, &e), MV_E_PATH);
  mv_error_free(e);
  // The freed error reads as no live object: status MV_E_INVALID_ARGUMENT and an empty message.
  // The comment above marks this as best effort.
  EXPECT_EQ(mv_error_status(e), MV_E_INVALID_ARGUMENT);
  EXPECT_STREQ(mv_error_message(e, nullptr), "");
  mv_error_free(e);
}

// ---- repositories ----

class Repository : public ::testing::Test {
 protected:
  // Three layers and a skipped file: the sample, a patch of the portal
  // records, and a core archive with the kinematics (the sample's own left
  // out, so that the sample has one namespace and ranks below the two others).
  void SetUp() override {
    // The sample's own kinematics record is left out, so the only kinematics comes from core.mva.
    const std::uint32_t omit[] = {dat::MotionKinematics::FILE_ID};
    ASSERT_TRUE(forge::write_sample_archive(dir_ / "base.mva", 1, 1, omit));
    dat::MvaWriter patch;
    ASSERT_TRUE(patch.add("eor/portal", 0x0E000004, 0, dat::Bytes{1, 2, 3}));
    // The patch adds 0x0E000010 held only as pruned; the row comments below show it still wins its
    // key.
    ASSERT_TRUE(patch.insert("eor/portal", 0x0E000010, 0, dat::Bytes{4}, true));
    ASSERT_TRUE(patch.add("eor/cell", 7, 0, dat::Bytes{5}));
    ASSERT_TRUE(std::move(patch).write(dir_ / "patch.mva"));
    dat::MvaWriter core;
    ASSERT_TRUE(
        core.add("marrowvale/core", dat::MotionKinematics::FILE_ID, 0, kinematics_payload(3)));
    // core.mva also holds 0x0E000004 pruned, and the patch's entry for the same key hides it.
    ASSERT_TRUE(core.insert("eor/portal", 0x0E000004, 0, dat::Bytes{9}, true));
    ASSERT_TRUE(std::move(core).write(dir_ / "core.mva"));
    // Four bytes that are not an archive. The directory open skips this file with a reason rather
    // than failing as a whole.
    test_support::write_file(dir_ / "broken.mva", dat::Bytes{'n', 'o', 'p', 'e'});
    auto r = content::ContentRepository::from_mva_dir(dir_.path());
    ASSERT_TRUE(r);
    cpp_.emplace(std::move(*r));
    // The C repository is opened over the same directory, so both sides see the same files.
    repo_ = open_repo(dir_.path());
    ASSERT_NE(repo_, nullptr);
  }
  TempDir dir_;
  std::optional<content::ContentRepository> cpp_;
  Repo repo_;
};

TEST_F(Repository, LayersAndSkippedAreTheRepositorys) {
  std::size_t count = 0;
  ASSERT_EQ(mv_repo_layer_count(repo_.get(), &count, nullptr), MV_OK);
  ASSERT_EQ(count, cpp_->mounts().size());
  // Three of the four files mount; broken.mva is the one skipped.
  ASSERT_EQ(count, 3u);
  for (std::size_t i = 0; i < count; ++i) {
    const char* path = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(mv_repo_layer(repo_.get(), i, &path, &len, nullptr), MV_OK);
    // The C layers follow the C++ mount order, index for index.
    EXPECT_EQ(std::string(path, len), cpp_->mounts()[i].path.string());
  }
  // An index equal to the count is refused.
  EXPECT_EQ(mv_repo_layer(repo_.get(), count, nullptr, nullptr, nullptr), MV_E_INVALID_ARGUMENT);
  ASSERT_EQ(mv_repo_skipped_count(repo_.get(), &count, nullptr), MV_OK);
  ASSERT_EQ(count, 1u);
  const char *path = nullptr, *reason = nullptr;
  std::size_t path_len = 0, reason_len = 0;
  ASSERT_EQ(mv_repo_skipped(repo_.get(), 0, &path, &path_len, &reason, &reason_len, nullptr),
            MV_OK);
  EXPECT_EQ(std::string(path, path_len), cpp_->skipped()[0].path.string());
  EXPECT_EQ(std::string(reason, reason_len), cpp_->skipped()[0].reason);
}

TEST_F(Repository, ViewsListWhatTheMergedViewLists) {
  const auto whole = walk(cpp_->merged_view());
  ASSERT_GT(whole.size(), 5u);
  // At least one key is held by more than one layer, so the hidden lists are tested and not only
  // the winners.
  EXPECT_TRUE(std::ranges::any_of(whole, [](const Listed& l) { return !l.hidden.empty(); }));
  const std::vector<std::pair<const char*, std::uint32_t>> starts = {
      {nullptr, 0}, {"eor/cell", 8}, {"eor/portal", 0x0E000004}, {"eor/q", 0}, {"zz", 0}};
  for (const auto& [ns, id] : starts) {
    mv_iter* raw = nullptr;
    ASSERT_EQ(mv_repo_view_open(repo_.get(), ns, ns ? std::strlen(ns) : 0, id, &raw, nullptr),
              MV_OK);
    const Iter it(raw);
    const auto want = ns == nullptr ? whole : walk(cpp_->merged_view({ns, id}));
    EXPECT_EQ(walk(it.get()), want) << (ns ? ns : "(start)");
  }
  mv_iter* raw = nullptr;
  // A bad label fails the view with the same error as the C++ merged view.
  expect_same(
      capture([&](mv_error** e) { return mv_repo_view_open(repo_.get(), "\xff", 1, 0, &raw, e); }),
      expected(cpp_->merged_view({"\xff", 0}).error()), "a view from a bad label");
}

TEST_F(Repository, ReadsFollowPrecedence) {
  const auto resolver = cpp_->resources();
  const std::pair<std::string, std::uint32_t> keys[] = {{"eor/portal", 0x0E000004},
                                                        {"eor/portal", 0x0E000010},
                                                        {"eor/portal", 0x0E00000E},
                                                        {"eor/cell", 7},
                                                        {"eor/cell", 8},
                                                        {"marrowvale/core", 0},
                                                        {"", 0},
                                                        {std::string(33, 'a'), 0},
                                                        {std::string("eor\0x", 5), 0}};
  for (const auto& [ns, id] : keys) {
    // A bad label is the label's error, as for an archive, not a missing key.
    auto valid = dat::ResourceNamespace::create(ns);
    // When the label is valid, the resolver's answer is expected. Otherwise the label's own error
    // is wrapped into the result type, as the C call reports it.
    const auto want = valid ? resolver.get_file_by_key({ns, id})
                            : dat::DatResult<dat::Bytes>(std::unexpected(valid.error()));
    void* out = nullptr;
    std::size_t len = 0;
    const Outcome got = capture([&](mv_error** e) {
      return mv_repo_read_alloc(repo_.get(), ns.data(), ns.size(), id, &out, &len, e);
    });
    const Buffer owned(out);
    if (want) {
      EXPECT_TRUE(got.ok()) << got.long_form;
      EXPECT_EQ(bytes_of(out, len), *want) << ns << " " << id;
    } else if (ns.size() > 32) {
      // Refused before a byte of it is read: not quoted.
      EXPECT_EQ(got.message, "Invalid namespace: namespace label of 33 bytes exceeds 32 bytes");
    } else {
      expect_same(got, expected(want.error()), ns);
    }
  }
}

// Stat, contains and the batch read say of each key what the layer that wins
// it holds, and fail where a single read fails.
TEST_F(Repository, StatContainsAndReadManyAgreeWithTheWinningLayer) {
  std::size_t patch = 0;
  // Finds patch.mva's index among the mounts. ASSERT_LT fails the test if it is missing, before
  // the index is used.
  while (patch < cpp_->mounts().size() && cpp_->mounts()[patch].path.filename() != "patch.mva")
    ++patch;
  ASSERT_LT(patch, cpp_->mounts().size());
  struct Row {
    const char* ns;
    std::uint32_t id;
    std::optional<dat::Bytes> payload;  // what the winning layer, patch.mva, holds
    bool pruned;
  };
  // Each present key here is won by patch.mva, so its reader supplies the expected stat fields.
  const Row rows[] = {
      {"eor/cell", 7, dat::Bytes{5}, false},                   // in one layer
      {"eor/portal", 0x0E000004, dat::Bytes{1, 2, 3}, false},  // hides core.mva's pruned entry
      {"eor/portal", 0x0E000010, dat::Bytes{4}, true},         // held pruned only, so it wins
      {"eor/portal", 0x99, std::nullopt, false},               // no layer holds the key
      {"eor/nowhere", 1, std::nullopt, false},                 // nor the namespace
  };
  std::vector<const char*> labels;
  std::vector<std::size_t> label_lens;
  std::vector<std::uint32_t> ids;
  // The read outcome of the first key no layer holds. The batch read must report exactly this as
  // its own failure.
  std::optional<Outcome> first_miss;
  for (const Row& row : rows) {
    const std::string what = fmt::format("{} {:08X}", row.ns, row.id);
    labels.push_back(row.ns);
    // label_lens.back() is this row's length, used by the three calls below.
    label_lens.push_back(std::strlen(row.ns));
    ids.push_back(row.id);
    void* out = nullptr;
    std::size_t len = 0;
    const Outcome read = capture([&](mv_error** e) {
      return mv_repo_read_alloc(repo_.get(), row.ns, label_lens.back(), row.id, &out, &len, e);
    });
    const Buffer owned(out);
    int found = -1;
    // contains succeeds even for absent keys, answering with found.
    ASSERT_EQ(mv_repo_contains(repo_.get(), row.ns, label_lens.back(), row.id, &found, nullptr),
              MV_OK)
        << what;
    std::uint32_t type_id = 0, flags = 0;
    std::uint64_t size = 0, stored = 0;
    const Outcome stat = capture([&](mv_error** e) {
      return mv_repo_stat(repo_.get(), row.ns, label_lens.back(), row.id, &type_id, &size, &stored,
                          &flags, e);
    });
    if (!row.payload) {
      EXPECT_EQ(found, 0) << what;
      EXPECT_EQ(read.status, MV_E_NOT_FOUND) << what;
      // For a missing key, stat fails with the same status and texts as the read.
      expect_same(stat, read, what + ": a stat fails as the read does");
      if (!first_miss) first_miss = read;
      continue;
    }
    EXPECT_EQ(found, 1) << what;
    ASSERT_TRUE(read.ok()) << read.long_form;
    EXPECT_EQ(bytes_of(out, len), *row.payload) << what;
    ASSERT_TRUE(stat.ok()) << stat.long_form;
    const auto entry = cpp_->mounts()[patch].reader->find_entry_in_namespace(row.ns, row.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(size, row.payload->size()) << what;
    // The MV_FLAG_PRUNED bit must be set exactly for the row held pruned.
    EXPECT_EQ((flags & MV_FLAG_PRUNED) != 0, row.pruned) << what;
    // The rest of stat equals patch.mva's index entry. comp_size and flags are widened to the C
    // output types so the tuples compare.
    EXPECT_EQ(
        std::tuple(type_id, stored, flags),
        std::tuple(entry->type_id, std::uint64_t{entry->comp_size}, std::uint32_t{entry->flags}))
        << what;
  }
  const std::size_t n = ids.size();
  std::vector<void*> outs(n, nullptr);
  std::vector<std::size_t> lens(n, 0);
  std::vector<mv_status> statuses(n, MV_E_INTERNAL);
  std::vector<mv_error*> errors(n, nullptr);
  mv_error* raw = nullptr;
  const mv_status status =
      mv_repo_read_many(repo_.get(), n, labels.data(), label_lens.data(), ids.data(), outs.data(),
                        lens.data(), statuses.data(), errors.data(), &raw);
  // The call's error is an object of its own beside errors[i]: each is freed.
  const Error call_error(raw);
  // The whole call fails with the missing keys' status, while the present keys still read.
  EXPECT_EQ(status, MV_E_NOT_FOUND);
  ASSERT_TRUE(first_miss);
  // The call's message is the first miss's message, row 3's, not the later one.
  EXPECT_EQ(mv_error_message(call_error.get(), nullptr), first_miss->message);
  for (std::size_t i = 0; i < n; ++i) {
    const Buffer owned(outs[i]);
    const Error error(errors[i]);
    if (rows[i].payload) {
      EXPECT_EQ(statuses[i], MV_OK) << i;
      EXPECT_EQ(error, nullptr) << i;
      EXPECT_EQ(bytes_of(outs[i], lens[i]), *rows[i].payload) << i;
    } else {
      EXPECT_EQ(statuses[i], MV_E_NOT_FOUND) << i;
      // Each slot's error is a separate object from the call's, so freeing all of them frees
      // nothing twice.
      EXPECT_NE(error.get(), call_error.get()) << i;
      EXPECT_EQ(outs[i], nullptr) << i;
      EXPECT_EQ(lens[i], 0u) << i;
    }
  }
}

TEST_F(Repository, RecordsAndEmotesAreTheRepositorys) {
  const auto check = [&](int record, auto cpp) {
    const auto [c_text, c_outcome] = c_json([&](char** json, size_t* len, mv_error** e) {
      return mv_repo_decode_json(repo_.get(), record, json, len, e);
    });
    const auto [cpp_text, cpp_error] = cpp;
    // Every record decodes in this repository; kinematics comes from core.mva.
    ASSERT_FALSE(cpp_error) << cpp_error->long_form();
    EXPECT_TRUE(c_outcome.ok()) << c_outcome.long_form;
    EXPECT_EQ(c_text, cpp_text) << "record " << record;
  };
  check(MV_RECORD_CHARGEN, cpp_json(cpp_->read_asset<dat::CharGen>("character generator table")));
  check(MV_RECORD_SPELLS, cpp_json(cpp_->read_asset<dat::SpellTable>("spell table")));
  check(MV_RECORD_CHATPOSE, cpp_json(cpp_->read_asset<dat::ChatPoseTable>("chat pose table")));
  check(MV_RECORD_KINEMATICS,
        cpp_json(cpp_->read_asset<dat::MotionKinematics>("motion kinematics table")));

  const auto catalog = cpp_->read_soul_emote_catalog();
  ASSERT_TRUE(catalog);
  mv_emotes* raw = nullptr;
  ASSERT_EQ(mv_repo_emotes_open(repo_.get(), &raw, nullptr), MV_OK);
  const Emotes emotes(raw);
  // Resolving the catalog's first token is enough to show the emotes handle reads from the
  // repository's catalog.
  const auto& [token, entry] = *catalog->tokens().begin();
  const char* pose = nullptr;
  ASSERT_EQ(mv_emotes_resolve(emotes.get(), token.data(), token.size(), &pose, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
            MV_OK);
  EXPECT_STREQ(pose, entry.pose.c_str());
}

// A record that does not decode: the content error, with its cause chain.
TEST(RepositoryRecords, UndecodableRecordFailsAsTheRepositorySays) {
  TempDir dir;
  dat::MvaWriter w;
  // Three bytes under the spell table's id. The assertion below shows the C++ read cannot decode
  // them.
  ASSERT_TRUE(w.add("eor/portal", dat::SpellTable::FILE_ID, 0, dat::Bytes{1, 2, 3}));
  ASSERT_TRUE(std::move(w).write(dir / "a.mva"));
  const auto cpp = content::ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(cpp);
  const Repo repo = open_repo(dir.path());
  const auto [c_text, c_outcome] = c_json([&](char** json, size_t* len, mv_error** e) {
    return mv_repo_decode_json(repo.get(), MV_RECORD_SPELLS, json, len, e);
  });
  const auto want = cpp->read_asset<dat::SpellTable>("spell table");
  ASSERT_FALSE(want);
  expect_same(c_outcome, expected(want.error()), "spells");
  EXPECT_EQ(c_outcome.status, MV_E_CONTENT);
  // The long form carries the cause chain of the decode failure.
  EXPECT_NE(c_outcome.long_form.find("caused by"), std::string::npos);
}

TEST_F(Repository, SourcesStackInTheOrderGiven) {
  // core.mva first, then the whole directory. The C mount must stack them in this order, as the
  // C++ repository does.
  const std::vector<std::string> sources = {text(dir_ / "core.mva"), text(dir_.path())};
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  for (const auto& s : sources) {
    ptrs.push_back(s.data());
    lens.push_back(s.size());
  }
  const auto cpp = content::ContentRepository::from_sources(sources);
  ASSERT_TRUE(cpp);
  mv_repo* raw = nullptr;
  ASSERT_EQ(mv_repo_open_sources(sources.size(), ptrs.data(), lens.data(), nullptr, &raw, nullptr),
            MV_OK);
  const Repo repo(raw);
  std::size_t count = 0;
  ASSERT_EQ(mv_repo_layer_count(repo.get(), &count, nullptr), MV_OK);
  ASSERT_EQ(count, cpp->mounts().size());
  for (std::size_t i = 0; i < count; ++i) {
    const char* path = nullptr;
    ASSERT_EQ(mv_repo_layer(repo.get(), i, &path, nullptr, nullptr), MV_OK);
    // Compares a C string with std::string, so the layer path must be NUL-terminated.
    EXPECT_EQ(path, cpp->mounts()[i].path.string());
  }
  mv_iter* it = nullptr;
  ASSERT_EQ(mv_repo_view_open(repo.get(), nullptr, 0, 0, &it, nullptr), MV_OK);
  // The Iter temporary owns it until the end of the full expression, so the handle is freed only
  // after the walk completes.
  EXPECT_EQ(walk(Iter(it).get()), walk(cpp->merged_view()));
  // A source that cannot be opened fails the mount as it fails the repository's.
  const std::string missing = text(dir_ / "missing.mva");
  const char* one = missing.data();
  const std::size_t one_len = missing.size();
  const auto cpp_missing = content::ContentRepository::from_sources(std::vector{missing});
  ASSERT_FALSE(cpp_missing);
  expect_same(capture([&](mv_error** e) {
                return mv_repo_open_sources(1, &one, &one_len, nullptr, &raw, e);
              }),
              expected(cpp_missing.error()), "missing source");
}

// ---- writing ----

TEST(Writing, WritersWriteWhatTheReaderReadsBack) {
  // hints defaults to 0, so only the last row sets it.
  struct Row {
    const char* what;
    std::uint64_t compress, checksum, jobs, hints = 0;
  };
  const Row rows[] = {{"defaults", 1, 0, 1},
                      {"raw with checksums", 0, 1, 1},
                      {"two jobs", 1, 1, 2},
                      {"lookup hints", 1, 0, 1, 1}};
  for (const auto& row : rows) {
    TempDir dir;
    const Options o = options({{MV_OPT_COMPRESS, row.compress},
                               {MV_OPT_CHECKSUM, row.checksum},
                               {MV_OPT_JOBS, row.jobs},
                               {MV_OPT_HINTS, row.hints}});
    struct Added {
      std::string ns;
      std::uint32_t id, type;
      dat::Bytes data;
      int pruned;
    };
    std::vector<Added> added;
    // Forty entries. For example, i = 2 gives 74 noise bytes plus 74 bytes of 0x11 (148 in all),
    // id 1002, type 2, in eor/portal, not pruned. i = 0 gives an empty payload in eor/cell, and
    // every fifth i is pruned.
    for (std::uint32_t i = 0; i < 40; ++i) {
      dat::Bytes data = test_support::noise_bytes(i * 37, i);
      data.resize(data.size() * 2, 0x11);  // compressible half
      added.push_back(
          {i % 3 ? "eor/portal" : "eor/cell", 1000 + i, i, std::move(data), int(i % 5 == 0)});
    }
    const std::string memory_path = text(dir / "memory.mva"),
                      stream_path = text(dir / "stream.mva");
    mv_writer* w = nullptr;
    // Both writers get the same options, so their outputs can be compared byte for byte.
    ASSERT_EQ(mv_writer_create(o.get(), &w, nullptr), MV_OK);
    const Writer writer(w);
    mv_stream_writer* sw = nullptr;
    ASSERT_EQ(
        mv_stream_writer_create(stream_path.data(), stream_path.size(), o.get(), &sw, nullptr),
        MV_OK);
    const StreamWriter stream(sw);
    // The stream writes in the order given, the memory writer in index order: add sorted.
    std::ranges::sort(added, {}, [](const Added& a) { return std::pair(a.ns, a.id); });
    for (const auto& a : added) {
      ASSERT_EQ(mv_writer_add(w, a.ns.data(), a.ns.size(), a.id, a.type, a.data.data(),
                              a.data.size(), a.pruned, nullptr),
                MV_OK);
      ASSERT_EQ(mv_stream_writer_add(sw, a.ns.data(), a.ns.size(), a.id, a.type, a.data.data(),
                                     a.data.size(), a.pruned, nullptr),
                MV_OK);
    }
    // Id 1000 (i = 0) went into eor/cell, so this duplicate is refused by both writers, leaving
    // them usable.
    EXPECT_EQ(mv_writer_add(w, "eor/cell", 8, 1000, 0, "x", 1, 0, nullptr),
              MV_E_DUPLICATE_NAMESPACED_ID);
    EXPECT_EQ(mv_stream_writer_add(sw, "eor/cell", 8, 1000, 0, "x", 1, 0, nullptr),
              MV_E_DUPLICATE_NAMESPACED_ID);
    // An empty label is refused as a namespace error.
    EXPECT_EQ(mv_writer_add(w, "", 0, 1, 0, "x", 1, 0, nullptr), MV_E_INVALID_NAMESPACE);
    ASSERT_EQ(mv_writer_write(w, memory_path.data(), memory_path.size(), nullptr), MV_OK);
    ASSERT_EQ(mv_stream_writer_finish(sw, nullptr), MV_OK);
    // The memory writer and the stream writer produce byte-identical files.
    EXPECT_EQ(test_support::read_file(memory_path), test_support::read_file(stream_path))
        << row.what;
    // Spent: nothing more goes in.
    const Outcome more =
        capture([&](mv_error** e) { return mv_writer_add(w, "a", 1, 1, 0, "x", 1, 0, e); });
    EXPECT_EQ(more.status, MV_E_INVALID_ARGUMENT);
    EXPECT_EQ(more.message, "mv_writer_add: the writer has written its archive already");
    EXPECT_EQ(mv_stream_writer_finish(sw, nullptr), MV_E_INVALID_ARGUMENT);

    // Read back with checksum verification on, so a bad checksum written in a checksum row fails
    // the open or the reads.
    auto reader = dat::MvaReader::open(memory_path, {.verify_checksums = true});
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->has_lookup_hints(), row.hints == 1) << row.what;
    for (const auto& a : added) {
      const auto e = reader->find_entry_in_namespace(a.ns, a.id);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->type_id, a.type);
      EXPECT_EQ(e->pruned(), a.pruned != 0);
      EXPECT_EQ(e->has_checksum(), row.checksum == 1) << row.what;
      if (row.compress == 0) {
        EXPECT_FALSE(e->compressed()) << row.what;
      }
      EXPECT_EQ(reader->read_entry_data(*e).value(), a.data);
    }
  }
}

TEST(Writing, AStreamChangesCompressionAndChecksumsBetweenPayloads) {
  TempDir dir;
  const std::string path = text(dir / "mixed.mva");
  mv_stream_writer* sw = nullptr;
  ASSERT_EQ(mv_stream_writer_create(path.data(), path.size(), nullptr, &sw, nullptr), MV_OK);
  const StreamWriter stream(sw);
  const dat::Bytes data(4000, 0x42);  // compresses well
  // (compress, checksum) for file ids 1 to 4.
  const std::pair<std::uint64_t, std::uint64_t> settings[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
  // id advances with each payload, 1 to 4, in step with the settings.
  for (std::uint32_t id = 1; const auto& [compress, checksum] : settings) {
    // Compression and checksums set just before an add apply to the payloads that follow. The
    // read-back shows each payload kept its own pair.
    ASSERT_EQ(mv_stream_writer_set_u64(sw, MV_OPT_COMPRESS, compress, nullptr), MV_OK);
    ASSERT_EQ(mv_stream_writer_set_u64(sw, MV_OPT_CHECKSUM, checksum, nullptr), MV_OK);
    ASSERT_EQ(
        mv_stream_writer_add(sw, "eor/portal", 10, id++, 0, data.data(), data.size(), 0, nullptr),
        MV_OK);
  }
  const Outcome jobs =
      capture([&](mv_error** e) { return mv_stream_writer_set_u64(sw, MV_OPT_JOBS, 2, e); });
  EXPECT_EQ(jobs.status, MV_E_INVALID_ARGUMENT);
  EXPECT_EQ(mv_stream_writer_set_u64(sw, MV_OPT_COMPRESS, 2, nullptr), MV_E_INVALID_ARGUMENT);
  ASSERT_EQ(mv_stream_writer_finish(sw, nullptr), MV_OK);
  // After finish the stream writer takes no more settings.
  EXPECT_EQ(mv_stream_writer_set_u64(sw, MV_OPT_COMPRESS, 1, nullptr), MV_E_INVALID_ARGUMENT);

  auto reader = dat::MvaReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  for (std::uint32_t id = 1; const auto& [compress, checksum] : settings) {
    const auto e = reader->find_entry_in_namespace("eor/portal", id++);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->compressed(), compress == 1) << id;
    EXPECT_EQ(e->has_checksum(), checksum == 1) << id;
    EXPECT_EQ(reader->read_entry_data(*e).value(), data);
  }
}

TEST(FileType, IsTheClassificationOfTheId) {
  // Ids from several classes, plus 0 and the largest id, must classify as the C++ classifier does.
  for (const std::uint32_t id :
       {0x0E000002u, 0x0E00000Eu, 0x01000001u, 0x4D4F544Bu, 0u, 0xFFFFFFFFu})
    EXPECT_EQ(mv_file_type(id), dat::DatFileType::from_id(id)) << id;
}

TEST(Writing, AFileIsReplacedOnlyWithOverwrite) {
  TempDir dir;
  const fs::path target = dir / "there.mva";
  test_support::write_file(target, dat::Bytes{'o', 'l', 'd'});
  const std::string p = text(target);
  // Builds a fresh writer for each call, with MV_OPT_OVERWRITE set as given, and returns the
  // outcome of writing to the existing file.
  const auto write_with = [&](std::uint64_t overwrite) {
    const Options o = options({{MV_OPT_OVERWRITE, overwrite}});
    mv_writer* w = nullptr;
    EXPECT_EQ(mv_writer_create(o.get(), &w, nullptr), MV_OK);
    const Writer writer(w);
    EXPECT_EQ(mv_writer_add(w, "a", 1, 1, 0, "x", 1, 0, nullptr), MV_OK);
    return capture([&](mv_error** e) { return mv_writer_write(w, p.data(), p.size(), e); });
  };
  dat::MvaWriter cpp;
  ASSERT_TRUE(cpp.add("a", 1, 0, dat::Bytes{'x'}));
  // The C++ writer with overwrite off gives the expected refusal.
  const auto refused = std::move(cpp).write_replacing(target, {.overwrite = false});
  ASSERT_FALSE(refused);
  const Outcome without = write_with(0);
  expect_same(without, expected(refused.error()), "without overwrite");
  EXPECT_EQ(without.os_code, EEXIST);
  // The refused write leaves the old file's three bytes in place.
  EXPECT_EQ(test_support::read_file(target), (dat::Bytes{'o', 'l', 'd'}));
  mv_stream_writer* sw = nullptr;
  // A stream writer refuses the existing target already at create, leaving sw null.
  EXPECT_EQ(mv_stream_writer_create(p.data(), p.size(), nullptr, &sw, nullptr),
            expected(refused.error()).status);
  EXPECT_EQ(sw, nullptr);
  EXPECT_TRUE(write_with(1).ok());
  EXPECT_TRUE(dat::MvaReader::open(target));
  // After the replacing write, no temporary or extra file is left in the directory.
  EXPECT_EQ(test_support::names_in(dir.path()), std::vector<std::string>{"there.mva"});
}

TEST(Writing, AnUnfinishedStreamLeavesNothing) {
  TempDir dir;
  const std::string p = text(dir / "never.mva");
  mv_stream_writer* sw = nullptr;
  ASSERT_EQ(mv_stream_writer_create(p.data(), p.size(), nullptr, &sw, nullptr), MV_OK);
  ASSERT_EQ(mv_stream_writer_add(sw, "a", 1, 1, 0, "payload", 7, 0, nullptr), MV_OK);
  mv_stream_writer_free(sw);
  // Freeing a stream writer that never finished leaves no file, neither the target nor anything
  // else.
  EXPECT_TRUE(test_support::names_in(dir.path()).empty());
}

TEST(Updating, ChangesShowOnlyOnceCommitted) {
  TempDir dir;
  const fs::path target = dir / "u.mva";
  ASSERT_TRUE(forge::write_sample_archive(target));
  const std::string p = text(target);
  const auto open_updater = [&]() {
    mv_updater* u = nullptr;
    EXPECT_EQ(mv_updater_open(p.data(), p.size(), nullptr, &u, nullptr), MV_OK);
    return Updater(u);
  };
  {
    // Dropped without commit: the archive answers as before.
    const Updater u = open_updater();
    // Added but never committed: this entry must not reach the file.
    ASSERT_EQ(mv_updater_add(u.get(), "eor/cell", 8, 1, 0, "new", 3, 0, nullptr), MV_OK);
    // A second update is locked out.
    mv_updater* second = nullptr;
    // A second open while u is alive is refused with the same error the C++ updater gives.
    const Outcome locked = capture(
        [&](mv_error** e) { return mv_updater_open(p.data(), p.size(), nullptr, &second, e); });
    const auto cpp_locked = dat::MvaUpdater::open(target);
    ASSERT_FALSE(cpp_locked);
    expect_same(locked, expected(cpp_locked.error()), "a second update");
    EXPECT_EQ(second, nullptr);
  }
  auto reader = dat::MvaReader::open(target);
  // The first updater was freed uncommitted when its scope ended, so eor/cell:1 is absent.
  EXPECT_FALSE(reader->find_entry_in_namespace("eor/cell", 1));
  // This open succeeds, so dropping the first updater released its lock.
  const Updater u = open_updater();
  int removed = -1;
  ASSERT_EQ(mv_updater_remove(u.get(), "eor/portal", 10, 0x0E000004, &removed, nullptr), MV_OK);
  EXPECT_EQ(removed, 1);
  // Removing an absent key is no error; removed reports 0.
  ASSERT_EQ(mv_updater_remove(u.get(), "eor/portal", 10, 0x0E000005, &removed, nullptr), MV_OK);
  EXPECT_EQ(removed, 0);
  ASSERT_EQ(mv_updater_add(u.get(), "eor/cell", 8, 1, 0, "new", 3, 0, nullptr), MV_OK);
  // The replacement is marked pruned, which the reader checks below.
  ASSERT_EQ(mv_updater_add(u.get(), "eor/portal", 10, 0x0E000018, 0, "replaced", 8, 1, nullptr),
            MV_OK);
  std::uint32_t added = 0, replaced = 0, gone = 0, entries = 0;
  ASSERT_EQ(mv_updater_commit(u.get(), &added, &replaced, &gone, &entries, nullptr), MV_OK);
  // 1 added (eor/cell:1), 1 replaced (0x0E000018), 1 removed (0x0E000004); the entry count is 6 -
  // 1 + 1 = 6.
  EXPECT_EQ(std::tuple(added, replaced, gone, entries), std::tuple(1u, 1u, 1u, 6u));
  // A committed updater is spent and refuses a second commit.
  EXPECT_EQ(mv_updater_commit(u.get(), nullptr, nullptr, nullptr, nullptr, nullptr),
            MV_E_INVALID_ARGUMENT);
  reader = dat::MvaReader::open(target);
  EXPECT_EQ(reader->get_file_in_namespace("eor/cell", 1).value(), (dat::Bytes{'n', 'e', 'w'}));
  EXPECT_TRUE(reader->find_entry_in_namespace("eor/portal", 0x0E000018)->pruned());
  EXPECT_FALSE(reader->find_entry_in_namespace("eor/portal", 0x0E000004));
}

// ---- threads ----

// One archive handle and one repository handle serve many threads at once;
// the thread sanitizer runs this in CI.
TEST_F(SampleArchive, ManyThreadsReadOneArchiveAndOneRepository) {
  const Archive archive = open_archive(path_);
  const Repo repo = open_repo(dir_.path());
  const auto entries = cpp_entries();
  std::vector<dat::Bytes> want;
  for (const auto& e : entries)
    want.push_back(reader_->get_file_in_namespace(e.ns, e.file_id).value());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Eight threads run 20 rounds each. Every round reads each entry once and then walks the archive
  // once, all on the same two handles.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
          // Thread t starts each round at entry t modulo the count, so threads hit different
          // entries at the same moment. With six entries, thread 7 begins at entry 1.
          const auto& e = entries[(i + static_cast<std::size_t>(t)) % entries.size()];
          const auto& bytes = want[(i + static_cast<std::size_t>(t)) % entries.size()];
          void* out = nullptr;
          std::size_t len = 0;
          // Parity alternates the source: in round 0, thread 0 reads the repository and thread 1
          // the archive.
          const bool from_repo = (round + t) % 2 == 0;
          const mv_status s = from_repo
                                  ? mv_repo_read_alloc(repo.get(), e.ns.data(), e.ns.size(),
                                                       e.file_id, &out, &len, nullptr)
                                  : mv_archive_read_alloc(archive.get(), e.ns.data(), e.ns.size(),
                                                          e.file_id, &out, &len, nullptr);
          const Buffer owned(out);
          // Failures add to an atomic counter that is checked once, after every thread has joined.
          if (s != MV_OK || bytes_of(out, len) != bytes) ++mismatches;
        }
        mv_iter* it = nullptr;
        if (mv_archive_iter_open(archive.get(), nullptr, 0, 0, &it, nullptr) != MV_OK) ++mismatches;
        const Iter owned(it);
        if (walk(it).size() != entries.size()) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- URLs ----

#if MARROWVALE_C_HTTP
TEST_F(SampleArchive, UrlsAreReadAsTheFileIs) {
  // Serves the fixture's directory over HTTP, so the sample is reachable by URL.
  auto server = test_support::NginxServer::start(dir_.path());
  ASSERT_TRUE(server) << server.error();
  const std::string url = (*server)->url("assets.mva");
  mv_archive* raw = nullptr;
  const Outcome opened = capture(
      [&](mv_error** e) { return mv_archive_open_url(url.data(), url.size(), nullptr, &raw, e); });
  ASSERT_TRUE(opened.ok()) << opened.long_form;
  const Archive archive(raw);
  for (const auto& e : cpp_entries()) {
    void* out = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(mv_archive_read_alloc(archive.get(), e.ns.data(), e.ns.size(), e.file_id, &out, &len,
                                    nullptr),
              MV_OK);
    const Buffer owned(out);
    EXPECT_EQ(bytes_of(out, len), reader_->get_file_in_namespace(e.ns, e.file_id).value());
  }
  const char* source = url.data();
  const std::size_t len = url.size();
  mv_repo* repo = nullptr;
  ASSERT_EQ(mv_repo_open_sources(1, &source, &len, nullptr, &repo, nullptr), MV_OK);
  const Repo owned(repo);
  const char* layer = nullptr;
  ASSERT_EQ(mv_repo_layer(repo, 0, &layer, nullptr, nullptr), MV_OK);
  // The layer path is the URL as given, not a local path.
  EXPECT_EQ(layer, url);
  // A server that is gone: the I/O error naming the URL.
  const std::string gone = "http://127.0.0.1:1/assets.mva";
  const Outcome refused = capture([&](mv_error** e) {
    return mv_archive_open_url(gone.data(), gone.size(), nullptr, &raw, e);
  });
  EXPECT_EQ(refused.status, MV_E_IO);
  // The I/O error message names the URL, so callers can tell which source failed.
  EXPECT_NE(refused.message.find(gone), std::string::npos) << refused.message;
}

// An archive with lookup hints reads through the C interface as through the
// C++ reader: the first block, then the namespace records and the hints in
// one request; a cold read fetches the index window and the payload exactly,
// never another 64 KiB block.
TEST(HintedUrls, OpenInTwoRequestsAndReadColdInTwo) {
  TempDir dir;
  dat::MvaWriter w;
  w.set_lookup_hints(true);
  constexpr std::uint32_t kEntries = 5000;  // an index of 300,000 bytes
  for (std::uint32_t i = 0; i < kEntries; ++i)
    ASSERT_TRUE(w.add("eor/portal", 0x01000000 + 7 * i, 0, test_support::noise_bytes(200, i)));
  ASSERT_TRUE(std::move(w).write(dir / "a.mva"));
  auto server = test_support::NginxServer::start(dir.path());
  ASSERT_TRUE(server) << server.error();
  const std::string url = (*server)->url("a.mva");
  mv_archive* raw = nullptr;
  ASSERT_EQ(mv_archive_open_url(url.data(), url.size(), nullptr, &raw, nullptr), MV_OK);
  const Archive archive(raw);
  const std::uint32_t middle = kEntries / 2;
  void* out = nullptr;
  std::size_t len = 0;
  ASSERT_EQ(mv_archive_read_alloc(archive.get(), "eor/portal", 10, 0x01000000 + 7 * middle, &out,
                                  &len, nullptr),
            MV_OK);
  const Buffer owned(out);
  EXPECT_EQ(bytes_of(out, len), test_support::noise_bytes(200, middle));
  // Combined log lines: ... "GET /a.mva HTTP/1.1" STATUS BYTES "-" "-".
  const auto lines = (*server)->logged(4);
  // Four requests in all: opening takes two, and the cold read takes two more.
  ASSERT_EQ(lines.size(), 4u);
  // Every request after the first must send under 8 KiB, far less than a 64 KiB block.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    // Reads the bytes-sent field. For a line ending "HTTP/1.1" 206 4310 "-" "-", after lands on
    // 206, the next space comes before 4310, and stoul stops at the space after it.
    const auto after = lines[k].find("\" ", lines[k].find("HTTP/1.1")) + 2;
    const auto sent = std::stoul(lines[k].substr(lines[k].find(' ', after) + 1));
    EXPECT_LT(sent, 8u * 1024) << lines[k];
  }
}
#else
TEST(Urls, AreUnsupportedWithoutHttp) {
  const std::string url = "http://127.0.0.1:1/assets.mva";
  mv_archive* a = nullptr;
  const Outcome r = capture(
      [&](mv_error** e) { return mv_archive_open_url(url.data(), url.size(), nullptr, &a, e); });
  // Built without HTTP, a URL open is refused as unsupported and the message says why.
  EXPECT_EQ(r.status, MV_E_UNSUPPORTED);
  EXPECT_NE(r.message.find("without HTTP"), std::string::npos);
  const char* source = url.data();
  const std::size_t len = url.size();
  mv_repo* repo = nullptr;
  // A URL given as a repository source is refused the same way.
  EXPECT_EQ(mv_repo_open_sources(1, &source, &len, nullptr, &repo, nullptr), MV_E_UNSUPPORTED);
}
#endif
