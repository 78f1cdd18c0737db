// The explorer through real HTTP requests on loopback: `mva serve --port 0`
// runs as a child process over small stacks written here, and each endpoint,
// its errors, paging across layers, Range, the guards and hostile archives
// are checked from what the API documents.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/forge/hostile.hpp"
#include "run_mva.hpp"
#include "serve/explorer.hpp"
#include "serve/guard.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using nlohmann::json;
using test_support::TempDir;

namespace {

// `mva serve ARGS --port PORT` (0: any free port), stopped by SIGTERM when the test is done.
class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> args, int port = 0) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(::open((io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      ::close(out[0]);
      std::vector<std::string> all{MVA_BIN, "serve", "--port", std::to_string(port)};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(MVA_BIN, argv.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    // The first line gives the address: "mva: serving http://127.0.0.1:PORT/".
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    first_line_ = line.substr(0, line.find('\n'));
    const auto colon = first_line_.rfind(':');
    if (first_line_.starts_with("mva: serving http://") && colon != std::string::npos)
      port_ = std::atoi(first_line_.c_str() + colon + 1);
  }
  ~ServeProcess() {
    if (pid_ > 0) stop();
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c;
  }
  // What the server wrote to standard error so far.
  std::string err() const { return test_support::slurp(io_ / "err"); }
  // `sig`, then the exit status (128 + signal when a signal ended it).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string first_line_;
};

std::string hex(std::uint32_t id) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", id);
  return s;
}

dat::Bytes text_bytes(std::string_view s) {
  return dat::Bytes(s.begin(), s.end());
}

constexpr std::uint32_t kPatched = 0x0E000004;    // in both layers, the patch wins
constexpr std::uint32_t kBroken = 0x0E000007;     // the patch's chat pose table of 3 bytes
constexpr std::uint32_t kOldOnly = 0x0E0000AA;    // only in OLD of the diff
constexpr std::uint32_t kCellFirst = 0x01000001;  // 16 cell entries from here, only in the patch
constexpr std::uint32_t kCells = 16;
const std::string kPatchBytes = "patched payload of 0E000004";

// Two layers: base.mva, the forged sample (eor/portal: 0E000002, 0E000004,
// 0E000007, 0E00000E, 0E000018; marrowvale/core: 4D4F544B), and patch.mva,
// which declares more namespaces and so ranks first: eor/cell
// 01000001..01000010, eor/portal 0E000004 and 0E000007, and marrowvale/core
// 4D4F544B, checksummed.
struct Fixture {
  TempDir dir;
  fs::path stack = dir / "stack";
  fs::path old_stack = dir / "old";
  fs::path hostile = dir / "hostile";

  Fixture() {
    fs::create_directories(stack);
    fs::create_directories(old_stack);
    fs::create_directories(hostile);
    EXPECT_TRUE(marrowvale::forge::write_sample_archive(stack / "base.mva").has_value());
    dat::MvaWriter patch;
    patch.set_checksum(true);
    for (std::uint32_t i = 0; i < kCells; ++i) {
      const std::uint32_t id = kCellFirst + i;
      EXPECT_TRUE(patch
                      .add("eor/cell", id, dat::DatFileType::from_id(id),
                           test_support::noise_bytes(100 + i, id))
                      .has_value());
    }
    EXPECT_TRUE(patch.add("eor/portal", kPatched, 0x0E, text_bytes(kPatchBytes)).has_value());
    EXPECT_TRUE(patch.add("eor/portal", kBroken, 0x0E, text_bytes("abc")).has_value());
    EXPECT_TRUE(patch.add("marrowvale/core", 0x4D4F544B, 0xFFFFFF01, text_bytes("x")).has_value());
    EXPECT_TRUE(std::move(patch).write(stack / "patch.mva").has_value());
    // OLD of the diff: the sample, and one key that NEW lacks.
    fs::copy_file(stack / "base.mva", old_stack / "base.mva");
    dat::MvaWriter extra;
    EXPECT_TRUE(extra.add("eor/portal", kOldOnly, 0x0E, text_bytes("gone")).has_value());
    EXPECT_TRUE(std::move(extra).write(old_stack / "extra.mva").has_value());
    for (const auto& a : marrowvale::forge::hostile_archives()) {
      test_support::write_file(hostile / a.name, a.bytes);
      fs::resize_file(hostile / a.name, a.length);
    }
  }

  // Every key of the stack in the merged view's order (namespace bytes, then
  // id), with the layer that wins it.
  static std::vector<std::pair<std::string, std::string>> merged_keys() {
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::uint32_t i = 0; i < kCells; ++i)
      keys.emplace_back("eor/cell:" + hex(kCellFirst + i), "patch.mva");
    for (std::uint32_t id : {0x0E000002u, 0x0E000004u, 0x0E000007u, 0x0E00000Eu, 0x0E000018u})
      keys.emplace_back("eor/portal:" + hex(id),
                        id == kPatched || id == kBroken ? "patch.mva" : "base.mva");
    keys.emplace_back("marrowvale/core:" + hex(0x4D4F544B), "patch.mva");
    return keys;
  }
};

class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new Fixture;
    server_ = new ServeProcess({fixture_->stack.string(), "--diff", fixture_->old_stack.string(),
                                fixture_->stack.string()});
    ASSERT_GT(server_->port(), 0) << server_->first_line();
  }
  static void TearDownTestSuite() {
    // Ctrl-C or SIGTERM ends the server cleanly: exit status 0.
    EXPECT_EQ(server_->stop(), 0);
    delete server_;
    delete fixture_;
  }

  static httplib::Result get(const std::string& target, const httplib::Headers& headers = {}) {
    auto c = server_->client();
    return c.Get(target.c_str(), headers);
  }
  static json get_json(const std::string& target, int status = 200) {
    auto r = get(target);
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    EXPECT_EQ(r->status, status) << target << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << target;
    return json::parse(r->body, nullptr, false);
  }

  static inline Fixture* fixture_ = nullptr;
  static inline ServeProcess* server_ = nullptr;
};

std::string layer_name(const json& row) {
  return fs::path(row["layer"].get<std::string>()).filename().string();
}

TEST_F(Serve, LayersInPrecedenceOrderWithNamespacesAndSizes) {
  const json j = get_json("/api/layers");
  ASSERT_EQ(j["layers"].size(), 2u);
  const auto& patch = j["layers"][0];
  EXPECT_EQ(patch["path"], "patch.mva");
  EXPECT_EQ(patch["precedence"], 1);
  EXPECT_EQ(patch["entries"], kCells + 3);
  ASSERT_EQ(patch["namespaces"].size(), 3u);
  const auto& cell = patch["namespaces"][0];
  EXPECT_EQ(cell["namespace"], "eor/cell");
  EXPECT_EQ(cell["entries"], kCells);
  // noise_bytes(100 + i): 16 payloads of 100..115 bytes.
  EXPECT_EQ(cell["size"], 16 * 100 + (15 * 16) / 2);
  const auto& base = j["layers"][1];
  EXPECT_EQ(base["path"], "base.mva");
  EXPECT_EQ(base["file_size"], fs::file_size(fixture_->stack / "base.mva"));
  EXPECT_TRUE(j["skipped"].empty());
  EXPECT_EQ(j["diff"]["old"], fixture_->old_stack.string());
}

TEST_F(Serve, PagesWalkTheMergedViewAcrossLayers) {
  const auto expected = Fixture::merged_keys();
  for (int limit : {1, 4, 7, 200}) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::string target = "/api/entries?limit=" + std::to_string(limit);
    for (int pages = 0; pages < 100; ++pages) {
      const json j = get_json(target);
      ASSERT_LE(j["entries"].size(), static_cast<std::size_t>(limit));
      for (const auto& e : j["entries"]) {
        seen.emplace_back(e["namespace"].get<std::string>() + ":" + e["file_id"].get<std::string>(),
                          layer_name(e));
      }
      if (j["next"].is_null()) break;
      EXPECT_EQ(j["next"], seen.back().first) << "the cursor is the last key listed";
      target =
          "/api/entries?limit=" + std::to_string(limit) + "&after=" + j["next"].get<std::string>();
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
}

TEST_F(Serve, EntriesFromAnyKeyAndFiltered) {
  struct Case {
    std::string query;
    std::vector<std::string> keys;  // the ids listed, in order
    std::string next = "";          // the cursor, when more keys match
  };
  const std::vector<Case> cases = {
      // A cursor that is not a key starts at the next key.
      {"after=eor/portal:0E000003&limit=2", {"0x0E000004", "0x0E000007"}, "eor/portal:0x0E000007"},
      {"after=eor/cell:0x01000010&limit=1", {"0x0E000002"}, "eor/portal:0x0E000002"},
      {"namespace=eor/portal&first=0E000004&last=0E00000E",
       {"0x0E000004", "0x0E000007", "0x0E00000E"}},
      {"first=0E000007&last=0E000018", {"0x0E000007", "0x0E00000E", "0x0E000018"}},
      {"first=01000010&last=0E000002", {"0x01000010", "0x0E000002"}},
      {"namespace=eor/cell&id=01000003", {"0x01000003"}},
      {"type=0xFFFFFF01", {"0x4D4F544B"}},
      {"type=0E&after=eor/portal:0E000007", {"0x0E00000E", "0x0E000018"}},
      {"namespace=marrowvale/core", {"0x4D4F544B"}},
      {"namespace=eor/portal&first=0E000019", {}},
  };
  for (const auto& c : cases) {
    const json j = get_json("/api/entries?" + c.query);
    std::vector<std::string> ids;
    for (const auto& e : j["entries"]) ids.push_back(e["file_id"]);
    EXPECT_EQ(ids, c.keys) << c.query;
    EXPECT_EQ(j["next"], c.next.empty() ? json(nullptr) : json(c.next)) << c.query;
  }
  const json hidden = get_json("/api/entries?namespace=eor/portal&id=0E000004");
  ASSERT_EQ(hidden["entries"].size(), 1u);
  ASSERT_EQ(hidden["entries"][0]["hidden"].size(), 1u);
  EXPECT_EQ(layer_name(hidden["entries"][0]["hidden"][0]), "base.mva");
  EXPECT_EQ(hidden["entries"][0]["checksummed"], true);
  EXPECT_EQ(hidden["entries"][0]["size"], kPatchBytes.size());
}

// One form of an entry: a page of the merged view holds the objects that
// `mva ls DIR --json --hidden` prints, and an entry's winner is the object
// `mva ls ARCHIVE --json` prints for its index record, in its layer.
TEST_F(Serve, EntriesAreTheObjectsMvaPrints) {
  const auto lines = [](const std::string& text) {
    json all = json::array();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
  };
  const auto listed = test_support::run_mva({"ls", fixture_->stack.string(), "--json", "--hidden"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // ls names a layer by its path, the explorer by its name inside the folder served.
  json want = lines(listed.out);
  const auto in_stack = [&](json& e) {
    e["layer"] =
        fs::path(e["layer"].get<std::string>()).lexically_relative(fixture_->stack).string();
  };
  for (auto& e : want) {
    in_stack(e);
    if (e.contains("hidden"))
      for (auto& h : e["hidden"]) in_stack(h);
  }
  EXPECT_EQ(get_json("/api/entries?limit=1000")["entries"], want);

  const auto patch =
      test_support::run_mva({"ls", (fixture_->stack / "patch.mva").string(), "--json"});
  ASSERT_EQ(patch.status, 0) << patch.err;
  json record;
  for (const auto& e : lines(patch.out))
    if (e["file_id"] == hex(kPatched)) record = e;
  ASSERT_TRUE(record.is_object()) << patch.out;
  EXPECT_EQ(record["checksummed"], true);
  EXPECT_EQ(record["checksum"].get<std::string>().size(), 6u);
  record["layer"] = "patch.mva";
  record["precedence"] = 1;
  EXPECT_EQ(get_json("/api/entry?namespace=eor/portal&id=" + hex(kPatched))["winner"], record);
}

TEST_F(Serve, EntryShowsTheWinnerWhatItHidesAndItsBytes) {
  const json j = get_json("/api/entry?namespace=eor/portal&id=0xE000004");
  EXPECT_EQ(j["file_id"], "0x0E000004");
  EXPECT_EQ(j["file_type"], "0x0000000E");
  EXPECT_TRUE(j["decoder"].is_null());
  EXPECT_EQ(layer_name(j["winner"]), "patch.mva");
  EXPECT_EQ(j["winner"]["size"], kPatchBytes.size());
  EXPECT_FALSE(j["winner"]["checksum"].is_null());
  EXPECT_EQ(j["checksum_state"], "verified");
  ASSERT_EQ(j["hidden"].size(), 1u);
  EXPECT_EQ(layer_name(j["hidden"][0]), "base.mva");
  EXPECT_EQ(j["hidden"][0]["precedence"], 2);
  std::string head;
  for (char ch : kPatchBytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
    head += two;
  }
  EXPECT_EQ(j["head"], head);
  const json spells = get_json("/api/entry?namespace=eor/portal&id=0E00000E");
  EXPECT_EQ(spells["decoder"], "spells");
  EXPECT_EQ(spells["checksum_state"], "none");
  EXPECT_TRUE(spells["hidden"].empty());
}

TEST_F(Serve, PayloadWholeAndByRange) {
  const std::string target = "/api/payload?namespace=eor/portal&id=0E000004";
  auto whole = get(target);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, kPatchBytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_NE(whole->get_header_value("Content-Disposition").find("0E000004.bin"), std::string::npos);
  const std::size_t n = kPatchBytes.size();
  const std::string of_n = "/" + std::to_string(n);
  struct Case {
    std::string range;
    int status;
    std::string body;           // of a 200 or 206
    std::string content_range;  // of a 206 or 416
  };
  const std::vector<Case> cases = {
      {"bytes=0-6", 206, kPatchBytes.substr(0, 7), "bytes 0-6" + of_n},
      {"bytes=8-", 206, kPatchBytes.substr(8), "bytes 8-" + std::to_string(n - 1) + of_n},
      {"bytes=-4", 206, kPatchBytes.substr(n - 4),
       "bytes " + std::to_string(n - 4) + "-" + std::to_string(n - 1) + of_n},
      // A range past the end is cut at the end; a suffix longer than the body is all of it.
      {"bytes=2-1000", 206, kPatchBytes.substr(2), "bytes 2-" + std::to_string(n - 1) + of_n},
      {"bytes=-1000", 206, kPatchBytes, "bytes 0-" + std::to_string(n - 1) + of_n},
      {"bytes=" + std::to_string(n) + "-", 416, "", "bytes *" + of_n},
      {"bytes=100-200", 416, "", "bytes *" + of_n},
      {"bytes=-0", 416, "", "bytes *" + of_n},
      // Several ranges are not honoured: the whole payload, never one copy per range.
      {"bytes=0-1,3-4", 200, kPatchBytes, ""},
      {"bytes=0-,0-,0-,0-,0-,0-,0-,0-,0-,0-", 200, kPatchBytes, ""},
  };
  for (const auto& c : cases) {
    auto r = get(target, {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status == 416) {
      EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << c.range << r->body;
    } else {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
  }
  // A Range asks nothing of the JSON answers, errors included.
  for (const std::string json_target :
       {"/api/layers", "/api/entry?namespace=eor/portal&id=0E0000FF", "/api/nothing"}) {
    const auto plain = get(json_target);
    auto r = get(json_target, {{"Range", "bytes=0-3,5-9"}});
    ASSERT_TRUE(plain && r) << json_target;
    EXPECT_EQ(r->status, plain->status) << json_target;
    EXPECT_EQ(r->body, plain->body) << json_target;
    EXPECT_FALSE(r->has_header("Content-Range")) << json_target;
  }
}

// The Range header as the payloads take it.
TEST(ServeGuard, ByteRanges) {
  using enum mva::serve::ByteRange::Kind;
  struct Case {
    std::string header;
    std::uint64_t size;
    mva::serve::ByteRange::Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  const std::vector<Case> cases = {
      {"", 10, Whole},
      {"bytes=0-0", 10, Part, 0, 0},
      {"BYTES=2-5", 10, Part, 2, 5},
      {"bytes=9-", 10, Part, 9, 9},
      {"bytes=3-99", 10, Part, 3, 9},
      {"bytes=0-18446744073709551615", 10, Part, 0, 9},
      {"bytes=0-99999999999999999999999", 10, Part, 0, 9},
      {"bytes=-3", 10, Part, 7, 9},
      {"bytes=-10", 10, Part, 0, 9},
      {"bytes=-99999999999999999999999", 10, Part, 0, 9},
      {"bytes=10-", 10, Unsatisfiable},
      {"bytes=18446744073709551615-", 10, Unsatisfiable},
      {"bytes=99999999999999999999999-", 10, Unsatisfiable},
      {"bytes=-0", 10, Unsatisfiable},
      {"bytes=0-", 0, Unsatisfiable},
      {"bytes=-5", 0, Unsatisfiable},
      // Ignored: the whole body.
      {"bytes=0-1,4-5", 10, Whole},
      {"bytes=5-3", 10, Whole},
      {"bytes=-", 10, Whole},
      {"bytes=a-b", 10, Whole},
      {"bytes= 1-2", 10, Whole},
      {"bytes=+1-2", 10, Whole},
      {"bytes=1-2-3", 10, Whole},
      {"items=1-2", 10, Whole},
      {"bytes", 10, Whole},
  };
  for (const auto& c : cases) {
    const auto r = mva::serve::byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " of " << c.size;
    if (c.kind == Part) {
      EXPECT_EQ(r.first, c.first) << c.header << " of " << c.size;
      EXPECT_EQ(r.last, c.last) << c.header << " of " << c.size;
    }
  }
}

TEST_F(Serve, DecodeByRecordAndByKey) {
  auto by_name = get("/api/decode?record=spells");
  auto by_key = get("/api/decode?namespace=eor/portal&id=0E00000E");
  ASSERT_TRUE(by_name && by_key);
  EXPECT_EQ(by_name->status, 200);
  EXPECT_EQ(by_name->body, by_key->body);
  const json spells = json::parse(by_name->body);
  EXPECT_EQ(spells["id"], dat::SpellTable::FILE_ID);
  EXPECT_FALSE(spells["spells"].empty());
}

// The page's navigation lists the records: each decodes by its name as by its key,
// or fails alike where the stack does not hold it.
TEST_F(Serve, ListedRecordsDecodeByNameAsByKey) {
  const json records = get_json("/api/records")["records"];
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    auto by_name = get("/api/decode?record=" + r["name"].get<std::string>());
    auto by_key = get("/api/decode?namespace=" + r["namespace"].get<std::string>() +
                      "&id=" + r["file_id"].get<std::string>());
    ASSERT_TRUE(by_name && by_key) << r;
    EXPECT_EQ(by_name->status, by_key->status) << r;
    EXPECT_EQ(by_name->body, by_key->body) << r;
  }
  EXPECT_EQ(records[0]["name"], "chargen");
  EXPECT_EQ(records[0]["label"], "character generator table");
  EXPECT_EQ(records[0]["file_id"], "0x0E000002");
}

TEST_F(Serve, ErrorsAreJsonWithTheirStatus) {
  struct Case {
    std::string target;
    int status;
    std::string message;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"/api/entry?namespace=eor/portal&id=0E0000FF", 404, "no layer holds eor/portal:0x0E0000FF"},
      {"/api/payload?namespace=eor/cell&id=0E000004", 404, "no layer holds"},
      {"/api/decode?namespace=eor/cell&id=0E00000E", 404, "Missing asset eor/cell:0x0E00000E"},
      {"/api/entries?namespace=eor/none", 404, "no layer has namespace 'eor/none'"},
      {"/api/nothing", 404, "no endpoint /api/nothing"},
      {"/nothing.js", 404, "no page"},
      {"/api/entry?namespace=eor/portal&id=0E00000G", 400, "not a file id: '0E00000G'"},
      {"/api/entry?namespace=eor/portal&id=123456789", 400, "not a file id"},
      {"/api/entry?id=0E000004", 400, "missing parameter 'namespace'"},
      {"/api/entry?namespace=a-label-longer-than-thirty-two-bytes&id=1", 400, "exceeds 32 bytes"},
      {"/api/entries?limit=0", 400, "limit"},
      {"/api/entries?limit=1001", 400, "limit"},
      {"/api/entries?after=eor/portal", 400, "not a cursor"},
      {"/api/entries?after=eor/portal:xyz", 400, "not a file id"},
      {"/api/decode?record=portal", 400, "unknown record 'portal'"},
      {"/api/decode?namespace=eor/portal&id=0E000004", 422, "no decoder for eor/portal:0x0E000004"},
      {"/api/decode?namespace=eor/portal&id=0E000007", 422, "failed to parse chat pose table"},
      {"/api/decode?record=chatpose", 422, "failed to parse chat pose table"},
      // A byte that is not UTF-8, echoed in the message, is replaced.
      {"/api/entry?namespace=eor/portal&id=%FF", 400, "id: not a file id: '\xEF\xBF\xBD'"},
      {"/api/entries?after=eor/portal:%FF", 400, "not a file id"},
      {"/api/decode?record=%FF", 400, "unknown record"},
      {"/%FF", 404, "no page"},
  };
  for (const auto& c : cases) {
    const json j = get_json(c.target, c.status);
    EXPECT_EQ(j["status"], c.status) << c.target;
    const std::string all = j["error"].get<std::string>() + " " + j["causes"].dump();
    EXPECT_NE(all.find(c.message), std::string::npos) << c.target << ": " << all;
  }
}

TEST_F(Serve, DiffListsAddedChangedRemovedAndWhatAPatchCannotSay) {
  std::vector<std::string> changes;
  std::string target = "/api/diff?limit=5";
  for (int pages = 0; pages < 20; ++pages) {
    const json j = get_json(target);
    for (const auto& c : j["changes"]) {
      std::string line = c["namespace"].get<std::string>() + ":" + c["file_id"].get<std::string>() +
                         " " + c["change"].get<std::string>();
      if (!c["cannot_express"].is_null())
        line += " (" + c["cannot_express"].get<std::string>() + ")";
      changes.push_back(line);
    }
    if (j["next"].is_null()) break;
    target = "/api/diff?limit=5&after=" + j["next"].get<std::string>();
  }
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < kCells; ++i)
    expected.push_back("eor/cell:" + hex(kCellFirst + i) + " added");
  expected.push_back("eor/portal:0x0E000004 changed");
  expected.push_back("eor/portal:0x0E000007 changed");
  expected.push_back("eor/portal:0x0E0000AA removed (in OLD, not in NEW)");
  expected.push_back("marrowvale/core:0x4D4F544B changed");
  EXPECT_EQ(changes, expected);
}

TEST_F(Serve, PageIsBuiltInAndItsScriptsAreFilesOnly) {
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"/app.js\"></script>"),
            std::string::npos);
  // Every script element loads a file: the policy below would block inline code anyway.
  for (std::size_t at = page->body.find("<script"); at != std::string::npos;
       at = page->body.find("<script", at + 1)) {
    const auto end = page->body.find('>', at);
    EXPECT_NE(page->body.substr(at, end - at).find("src="), std::string::npos);
  }
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  auto script = get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(Serve, HostHeaderMustNameTheExplorer) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200},      {"LOCALHOST", 200},
      {"evil.example:" + port, 403}, {"127.0.0.1.evil.example", 403}, {"", 403},
  };
  for (const auto& c : cases) {
    auto r = get("/api/layers", {{"Host", c.host}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
}

TEST_F(Serve, ReadOnlyAndBounded) {
  auto c = server_->client();
  auto post = c.Post("/api/layers", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto del = c.Delete("/api/entry?namespace=eor/portal&id=0E000004");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto longer = get("/api/entries?after=" + std::string(3000, 'a'));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->status, 414);
}

TEST(ServeAlone, AllowedHostsAndBursts) {
  Fixture f;
  // A low rate, so that even a slow client (a sanitized build on a busy
  // machine) outruns it.
  ServeProcess s(
      {(f.stack / "base.mva").string(), "--allow-host", "explorer.test", "--rate", "10"});
  ASSERT_GT(s.port(), 0) << s.first_line();
  auto c = s.client();
  auto named = c.Get("/api/layers", {{"Host", "explorer.test:" + std::to_string(s.port())}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  // A burst of 20 passes; requests faster than 10 a second then run out.
  int admitted = 0;
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    auto r = c.Get("/api/layers");
    ASSERT_TRUE(r);
    refused = r->status == 429;
    if (r->status == 200) ++admitted;
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(admitted, 19);
  EXPECT_EQ(s.stop(), 0);
}

TEST(ServeAlone, WarnsOffLoopbackAndStopsOnCtrlC) {
  Fixture f;
  ServeProcess s({(f.stack / "base.mva").string(), "--bind", "0.0.0.0"});
  ASSERT_GT(s.port(), 0) << s.first_line();
  EXPECT_EQ(s.first_line(), "mva: serving http://0.0.0.0:" + std::to_string(s.port()) + "/");
  EXPECT_NE(s.err().find("mva: warning: serving on 0.0.0.0"), std::string::npos) << s.err();
  auto c = s.client();
  // Bound to every address, it answers to localhost and the bound name only.
  auto local = c.Get("/api/layers", {{"Host", "localhost"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  auto by_address = c.Get("/api/layers", {{"Host", "192.0.2.1"}});
  ASSERT_TRUE(by_address);
  EXPECT_EQ(by_address->status, 403);
  EXPECT_EQ(s.stop(SIGINT), 0);
}

namespace {

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`.
int connect_from(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed `fd` within `ms` milliseconds.
bool closed_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

}  // namespace

// Twenty clients that send their request a byte at a time from addresses of
// their own (more than the explorer has workers) hold connections, not
// workers: an ordinary request is answered while they trickle. A client
// address past its cap of connections has the next one closed at once.
TEST(ServeAlone, SlowClientsCostAConnectionNotAWorker) {
  Fixture f;
  ServeProcess s({(f.stack / "base.mva").string()});
  ASSERT_GT(s.port(), 0) << s.first_line();
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(2 + i), s.port());
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /api/layers HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t at = 0; at < head.size() && !done; ++at) {
      for (const int fd : slow) ::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  httplib::Client c("127.0.0.1", s.port());
  // Before, the slow clients held every worker until they left: this waited
  // out its timeout.
  c.set_read_timeout(5);
  c.set_connection_timeout(5);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Get("/api/layers");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  std::printf(
      "an ordinary request among 20 slow clients: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The slow ones are still connected, waiting.
  for (const int fd : slow) EXPECT_FALSE(closed_within(fd, 0));
  done = true;
  trickle.join();
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(s.stop(), 0);
}

namespace {

// Sends `request` on `fd` and reads until the server closes the connection.
std::string send_and_read(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10'000) == 1) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// An address at its cap of connections makes room by closing its connection
// that has waited longest without a request: sixteen idle connections do not
// lock out a seventeenth that asks. A connection that sends nothing is closed
// within seconds.
TEST(ServeAlone, IdleConnectionsMakeRoomAndTimeOut) {
  Fixture f;
  ServeProcess s({(f.stack / "base.mva").string()});
  ASSERT_GT(s.port(), 0) << s.first_line();
  std::vector<int> crowd;
  for (int i = 0; i < 16; ++i) crowd.push_back(connect_from("127.0.0.99", s.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int asking = connect_from("127.0.0.99", s.port());
  ASSERT_GE(asking, 0);
  const std::string answer = send_and_read(
      asking, "GET /api/layers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // One of them made room: closed at once, while the others wait their time.
  int made_room = 0;
  for (const int fd : crowd) made_room += closed_within(fd, 0) ? 1 : 0;
  EXPECT_GE(made_room, 1);
  // Silent, the rest are closed after the first byte's time, well within 10 s.
  for (const int fd : crowd) EXPECT_TRUE(closed_within(fd, 10'000));
  for (const int fd : crowd) ::close(fd);
  ::close(asking);
  EXPECT_EQ(s.stop(), 0);
}

// A request that announces a body, by a length in or out of bounds, twice,
// or a transfer coding, is answered and its connection closed: no byte of
// the body is ever taken for a request of its own.
TEST(ServeAlone, BodiesAreNeverReadAsRequests) {
  Fixture f;
  ServeProcess s({(f.stack / "base.mva").string()});
  ASSERT_GT(s.port(), 0) << s.first_line();
  const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string pad(2000 - smuggled.size(), 'x');
  const std::string head = "GET /api/layers HTTP/1.1\r\nHost: localhost\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::vector<std::string> framings{
      "Content-Length: 2000\r\n", "Content-Length: +" + length + "\r\n",
      "Content-Length: 0\r\nContent-Length: " + length + "\r\n",
      "Content-Length: " + length + "\r\n", "Transfer-Encoding: chunked\r\n"};
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    const int fd = connect_from("127.0.0.1", s.port());
    ASSERT_GE(fd, 0);
    const bool chunked = framing.starts_with("Transfer");
    const std::string body = chunked ? "0\r\n\r\n" + smuggled : smuggled + pad;
    const std::string got = send_and_read(fd, head + framing + "\r\n" + body);
    ::close(fd);
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  }
  EXPECT_EQ(s.stop(), 0);
}

// A second explorer on the port of a first is refused, rather than sharing
// its clients with it.
TEST(ServeAlone, APortInUseIsRefused) {
  Fixture f;
  ServeProcess first({(f.stack / "base.mva").string()});
  ASSERT_GT(first.port(), 0) << first.first_line();
  ServeProcess second({(f.old_stack / "extra.mva").string()}, first.port());
  EXPECT_EQ(second.port(), 0) << second.first_line();
  EXPECT_EQ(second.stop(), 1);
  EXPECT_NE(second.err().find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())),
            std::string::npos)
      << second.err();
  auto c = first.client();
  auto r = c.Get("/api/layers");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["sources"], json::array({(f.stack / "base.mva").string()}));
  EXPECT_EQ(first.stop(), 0);
}

TEST(ServeAlone, HostileArchivesGiveErrorsNotCrashes) {
  Fixture f;
  for (const auto& a : marrowvale::forge::hostile_archives()) {
    SCOPED_TRACE(a.name);
    ServeProcess s({(f.hostile / a.name).string()});
    if (s.port() == 0) {
      // Refused at mount: the command failed with its error instead of serving.
      EXPECT_EQ(s.stop(), 1) << s.first_line();
      continue;
    }
    auto c = s.client();
    for (const std::string target :
         {"/api/layers", "/api/entries", "/api/entry?namespace=eor/portal&id=0E00000E",
          "/api/entry?namespace=eor/portal&id=0E000002",
          "/api/payload?namespace=eor/portal&id=0E00000E", "/api/decode?record=spells",
          "/api/decode?record=chargen"}) {
      auto r = c.Get(target.c_str());
      ASSERT_TRUE(r) << target << ": the server is gone";
      if (r->status != 200) {
        const json j = json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.contains("error")) << target << ": " << r->body;
      }
    }
    auto alive = c.Get("/api/layers");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
    EXPECT_EQ(s.stop(), 0);
  }
}

// A payload that cannot be read: each answer about it names its archive.
TEST(ServeExplorer, ReadErrorsNameTheArchive) {
  TempDir dir;
  const fs::path archive = dir / "base.mva";
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(archive).has_value());
  {
    auto reader = dat::MvaReader::open(archive);
    ASSERT_TRUE(reader.has_value());
    const auto e = reader->find_entry_in_namespace("eor/portal", dat::SpellTable::FILE_ID);
    ASSERT_TRUE(e.has_value());
    auto bytes = test_support::read_file(archive);
    // The start of the compressed stream: nothing decompresses past it.
    for (std::size_t i = 0; i < 16; ++i) {
      auto& b = bytes[e->offset + i];
      b = static_cast<std::uint8_t>(b ^ 0xFF);
    }
    test_support::write_file(archive, bytes);
  }
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo.has_value());
  mva::serve::ExplorerSources sources;
  sources.names = {dir.path().string()};
  sources.stack = std::move(*repo);
  const mva::serve::Explorer explorer(std::move(sources));
  const mva::serve::Query key{{"namespace", "eor/portal"}, {"id", "0E00000E"}};
  const std::string names = "eor/portal:0x0E00000E from base.mva";
  const json entry = json::parse(explorer.entry(key).body);
  EXPECT_NE(entry.value("read_error", "").find(names), std::string::npos) << entry;
  for (const auto& reply :
       {explorer.payload(key), explorer.decode(key), explorer.decode({{"record", "spells"}})}) {
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_NE(json::parse(reply.body).value("error", "").find(names), std::string::npos)
        << reply.body;
  }
}

// With no time for a page, a diff page ends after its first key, however
// few keys that is: comparing two payloads may cost far more than listing.
TEST(ServeExplorer, DiffPagesStopAtTheirBudget) {
  TempDir dir;
  std::vector<std::string> expected;
  for (const char* side : {"old", "new"}) {
    dat::MvaWriter w;
    for (std::uint32_t i = 0; i < 100; ++i) {
      const std::uint32_t id = 0x0E000100 + i;
      if (side == std::string_view("old")) expected.push_back(hex(id) + " changed");
      ASSERT_TRUE(
          w.add("eor/portal", id, 0x0E, text_bytes(std::string(side) + hex(id))).has_value());
    }
    fs::create_directories(dir / side);
    ASSERT_TRUE(std::move(w).write(dir / side / "a.mva").has_value());
  }
  auto old_stack = marrowvale::content::ContentRepository::from_mva_dir(dir / "old");
  auto new_stack = marrowvale::content::ContentRepository::from_mva_dir(dir / "new");
  auto shown = marrowvale::content::ContentRepository::from_mva_dir(dir / "new");
  ASSERT_TRUE(old_stack.has_value() && new_stack.has_value() && shown.has_value());
  mva::serve::ExplorerSources sources;
  sources.names = {(dir / "new").string()};
  sources.stack = std::move(*shown);
  sources.diff =
      mva::serve::ExplorerSources::Diff{"old", "new", std::move(*old_stack), std::move(*new_stack)};
  const mva::serve::Explorer explorer(std::move(sources), std::chrono::milliseconds(0));
  std::vector<std::string> seen;
  mva::serve::Query q;
  for (int pages = 0; pages < 200; ++pages) {
    const auto reply = explorer.diff(q);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json j = json::parse(reply.body);
    EXPECT_LE(j["changes"].size(), 1u) << reply.body;
    for (const auto& c : j["changes"])
      seen.push_back(c["file_id"].get<std::string>() + " " + c["change"].get<std::string>());
    if (j["next"].is_null()) break;
    EXPECT_TRUE(j["partial"].get<bool>());
    q["after"] = j["next"].get<std::string>();
  }
  EXPECT_EQ(seen, expected);
}

// Layers and skipped archives are named inside the folder served, or by file
// name when archives are served themselves, never by where they lie; names
// that two archives would share stay whole.
TEST(ServeExplorer, LayersAreNamedInsideTheFolderOrByFileName) {
  TempDir dir;
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(dir / folder);
    ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / folder / "base.mva").has_value());
  }
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "a/patch.mva", 2).has_value());
  test_support::write_file(dir / "a/broken.mva", text_bytes("not an archive"));
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  const std::string a_base = (dir / "a/base.mva").string(), b_base = (dir / "b/base.mva").string();
  const std::string a_patch = (dir / "a/patch.mva").string();
  const struct {
    std::vector<std::string> sources;
    std::vector<std::string> layers, skipped;
  } rows[] = {
      {{a}, {"base.mva", "patch.mva"}, {"broken.mva"}},
      {{a + "/"}, {"base.mva", "patch.mva"}, {"broken.mva"}},
      {{a_patch, b_base}, {"patch.mva", "base.mva"}, {}},
      {{a_base, b_base}, {a_base, b_base}, {}},
  };
  for (const auto& row : rows) {
    auto repo = marrowvale::content::ContentRepository::from_sources(row.sources);
    ASSERT_TRUE(repo.has_value()) << row.sources[0];
    mva::serve::ExplorerSources sources;
    sources.names = row.sources;
    sources.stack = std::move(*repo);
    const mva::serve::Explorer explorer(std::move(sources));
    const json j = json::parse(explorer.layers().body);
    std::vector<std::string> layers, skipped;
    for (const auto& l : j["layers"]) layers.push_back(l["path"]);
    for (const auto& s : j["skipped"]) skipped.push_back(s["path"]);
    EXPECT_EQ(layers, row.layers) << row.sources[0];
    EXPECT_EQ(skipped, row.skipped) << row.sources[0];
    const json entry =
        json::parse(explorer.entry({{"namespace", "eor/portal"}, {"id", "0E000007"}}).body);
    EXPECT_EQ(entry["winner"]["layer"], row.layers[0]) << entry;
    EXPECT_EQ(entry["hidden"][0]["layer"], row.layers[1]) << entry;
  }
}

// The sources as given on the command line need not be UTF-8: the layers
// are listed all the same, the name with its bytes replaced.
TEST(ServeExplorer, LayersOfASourceNamedInBytesThatAreNotUtf8) {
  TempDir dir;
  ASSERT_TRUE(marrowvale::forge::write_sample_archive(dir / "base.mva").has_value());
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo.has_value());
  mva::serve::ExplorerSources sources;
  sources.names = {"dats\xFE"};
  sources.stack = std::move(*repo);
  const mva::serve::Explorer explorer(std::move(sources));
  const auto reply = explorer.layers();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json j = json::parse(reply.body);
  EXPECT_EQ(j["sources"], json::array({"dats\xEF\xBF\xBD"}));
  EXPECT_EQ(j["layers"].size(), 1u);
}

// In process, with no time for a page at all: a filter that few entries match
// ends each page early with its cursor, and the pages together list every match.
TEST(ServeExplorer, ShortPagesOfARareTypeLoseNothing) {
  TempDir dir;
  dat::MvaWriter w;
  std::vector<std::string> rare;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::uint32_t id = 0x01000000 + i;
    const bool is_rare = i % 97 == 5;
    if (is_rare) rare.push_back(hex(id));
    ASSERT_TRUE(w.add("eor/cell", id, is_rare ? 0x22 : 0x01, text_bytes("x")).has_value());
  }
  ASSERT_TRUE(std::move(w).write(dir / "cells.mva").has_value());
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo.has_value());
  mva::serve::ExplorerSources sources;
  sources.names = {dir.path().string()};
  sources.stack = std::move(*repo);
  const mva::serve::Explorer explorer(std::move(sources), std::chrono::milliseconds(0));
  std::vector<std::string> seen;
  mva::serve::Query q{{"type", "22"}, {"limit", "200"}};
  int partial_pages = 0;
  for (int pages = 0; pages < 100; ++pages) {
    const auto reply = explorer.entries(q);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json j = json::parse(reply.body);
    for (const auto& e : j["entries"]) seen.push_back(e["file_id"]);
    if (j["partial"].get<bool>()) ++partial_pages;
    if (j["next"].is_null()) break;
    q["after"] = j["next"].get<std::string>();
  }
  EXPECT_EQ(seen, rare);
  // 1000 entries, the clock read every 64: more than ten pages ended early.
  EXPECT_GT(partial_pages, 10);
}

}  // namespace
