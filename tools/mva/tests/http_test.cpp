// The read commands on an archive served over HTTP: the same report as on
// the local file, and a clear, quick failure once the server is gone.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "marrowvale/forge/generate.hpp"
#include "nginx_server.hpp"
#include "run_mva.hpp"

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

}  // namespace
