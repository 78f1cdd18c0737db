// The read commands on an archive served over HTTP: the same report as on
// the local file, and a clear, quick failure once the server is gone.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "marrowvale/forge/generate.hpp"
#include "nginx_server.hpp"
#include "run_mva.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

class MvaOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // passed on to the mva children
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(marrowvale::forge::write_sample_archive(root_ / "assets.mva", 3, 2));
    auto server = NginxServer::start(root_.path());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  TempDir root_;
  std::unique_ptr<NginxServer> server_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(MvaOverHttp, ReadCommandsAnswerAsOnTheLocalFile) {
  const std::string path = (root_ / "assets.mva").string();
  const std::string url = server_->url("assets.mva");
  const std::vector<std::vector<std::string>> commands{
      {"info", "SRC"},
      {"ls", "SRC"},
      {"ls", "SRC", "--json", "--namespace", "eor/portal"},
      {"get", "SRC", "eor/portal", "0x0E000002"},
      {"get", "SRC", "eor/portal", "0x0E00000E"},
      {"get", "SRC", "eor/portal", "0x0BADBEEF"},
      {"verify", "SRC"},
      {"decode", "SRC", "chargen", "--json"},
      {"decode", "SRC", "spells"},
      {"emote", "SRC", "*wave*"},
      // repo mounts a directory locally: here the one holding the archive.
      {"repo", "DIR", "--key", "eor/portal", "0x0E000007"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> local = command, remote = command;
    std::ranges::replace(local, std::string("SRC"), path);
    std::ranges::replace(local, std::string("DIR"), root_.path().string());
    std::ranges::replace(remote, std::string("SRC"), url);
    std::ranges::replace(remote, std::string("DIR"), url);
    SCOPED_TRACE(remote[0] + " " + remote[1]);
    const auto a = run_mva(local), b = run_mva(remote);
    EXPECT_EQ(b.status, a.status) << b.err;
    EXPECT_EQ(b.out, replace_all(replace_all(a.out, path, url), root_.path().string(), url));
    EXPECT_EQ(b.err, replace_all(a.err, path, url));
  }
}

TEST_F(MvaOverHttp, StoppedServerExitsOneNamingTheUrl) {
  const std::string url = server_->url("assets.mva");
  server_->stop();
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = run_mva({"get", url, "eor/portal", "0x0E000002"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string expected = "mva: error: cannot open archive " + url +
                               "\n  caused by: IO error: " + url + ": cannot connect";
  EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
}

// `get` of one key of an archive packed with --hints: the open's two requests,
// then the index window and the payload fetched exactly, never a 64 KiB block
// of the index.
TEST_F(MvaOverHttp, GetOfOneKeyReadsTheHintedWindowOnly) {
  const auto dir = root_ / "portal";
  std::filesystem::create_directories(dir);
  constexpr std::uint32_t kEntries = 5000;  // an index of 300,000 bytes
  for (std::uint32_t i = 0; i < kEntries; ++i)
    write_file(dir / fmt::format("{:08X}", 0x01000000 + 7 * i), noise_bytes(200, i));
  const std::string path = (root_ / "hinted.mva").string();
  ASSERT_EQ(run_mva({"pack", path, "eor/portal=" + dir.string(), "--hints"}).status, 0);
  const std::string id = fmt::format("{:08X}", 0x01000000 + 7 * (kEntries / 2));
  const auto local = run_mva({"get", path, "eor/portal", id});
  ASSERT_EQ(local.status, 0) << local.err;
  const auto before = server_->requests_logged(0);
  const auto remote = run_mva({"get", server_->url("hinted.mva"), "eor/portal", id});
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out, local.out);
  // Combined log lines: ... "GET /hinted.mva HTTP/1.1" STATUS BYTES "-" "-".
  const auto lines = server_->logged(before + 4);
  ASSERT_EQ(lines.size(), before + 4);
  for (std::size_t k = before + 1; k < lines.size(); ++k) {
    const auto after = lines[k].find("\" ", lines[k].find("HTTP/1.1")) + 2;
    const auto sent = std::stoul(lines[k].substr(lines[k].find(' ', after) + 1));
    EXPECT_LT(sent, 8u * 1024) << lines[k];
  }
}

}  // namespace

// A substituted range over HTTP is refused as a damaged file is: the read of
// that entry fails naming it, the others answer, and an unsigned archive
// does not open.
TEST_F(MvaOverHttp, TrustedReadsRefuseASubstitutedPayloadAsOnTheLocalFile) {
  const auto dir = root_ / "portal";
  std::filesystem::create_directory(dir);
  for (int id = 1; id <= 3; ++id)
    write_file(dir / std::to_string(id), noise_bytes(3000, static_cast<std::uint32_t>(id)));
  const std::string key = (root_ / "k").string();
  ASSERT_EQ(run_mva({"keygen", key}).status, 0);
  const std::string signed_ = (root_ / "signed.mva").string();
  ASSERT_EQ(run_mva({"pack", signed_, "eor/portal=" + dir.string(), "--hints", "--no-compress",
                     "--sign", key})
                .status,
            0);
  // One byte of the second payload, which pack stored second, raw.
  Bytes bytes = read_file(signed_);
  bytes[24 + 3000 + 100] ^= 0x20;
  write_file(root_ / "bad.mva", bytes);
  const std::string trust = key + ".pub";
  for (const auto& name : {std::string("signed.mva"), std::string("bad.mva")}) {
    for (const std::string id : {"1", "2", "3"}) {
      SCOPED_TRACE(name + " " + id);
      const std::string path = (root_ / name).string(), url = server_->url(name);
      const auto local = run_mva({"get", path, "eor/portal", id, "--trust", trust});
      const auto remote = run_mva({"get", url, "eor/portal", id, "--trust", trust});
      const bool substituted = name == "bad.mva" && id == "2";
      EXPECT_EQ(remote.status, substituted ? 1 : 0) << remote.err;
      EXPECT_EQ(remote.status, local.status);
      EXPECT_EQ(remote.out, local.out);
      if (substituted) {
        EXPECT_NE(remote.err.find("payload eor/portal:0x00000002 does not match its signed hash"),
                  std::string::npos)
            << remote.err;
      }
    }
  }
  const auto unsigned_ =
      run_mva({"get", server_->url("assets.mva"), "eor/portal", "0x0E000002", "--trust", trust});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_NE(unsigned_.err.find("not signed"), std::string::npos) << unsigned_.err;
}
