#include <gtest/gtest.h>

#include <map>

#include "options.hpp"

using namespace harness::detail;

namespace {
std::map<std::string, std::string>* g_env;
const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}
std::expected<Options, std::string> parse(std::vector<std::string_view> args,
                                          std::map<std::string, std::string> env = {}) {
  g_env = &env;
  args.insert(args.begin(), "prog");
  return parse_options(args, fake_getenv);
}
}  // namespace

TEST(Options, FlagsValuesAndFilters) {
  auto o = parse(
      {"--skip", "a", "--skip=b", "filter", "--test-threads=3", "-q", "--", "--not-an-option"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->skip, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->filters, (std::vector<std::string>{"filter", "--not-an-option"}));
  EXPECT_EQ(o->test_threads, 3u);
  EXPECT_EQ(o->format, Format::Terse);
  EXPECT_TRUE(parse({"--nocapture"})->nocapture);
  EXPECT_TRUE(parse({}, {{"MARROWVALE_TEST_NOCAPTURE", "yes"}})->nocapture);
  EXPECT_FALSE(parse({}, {{"MARROWVALE_TEST_NOCAPTURE", "0"}})->nocapture);
  EXPECT_EQ(parse({}, {{"MARROWVALE_TEST_THREADS", "5"}})->test_threads, 5u);
  EXPECT_EQ(parse({"--test-threads", "2"}, {{"MARROWVALE_TEST_THREADS", "5"}})->test_threads, 2u);
  // Given the option, the setting is not read at all, so a bad value does not matter.
  EXPECT_EQ(parse({"--test-threads", "2"}, {{"MARROWVALE_TEST_THREADS", "abc"}})->test_threads, 2u);
}

TEST(Options, UnstableSettings) {
  const std::map<std::string, std::string> env{{"MARROWVALE_TEST_UNSTABLE", "1"},
                                               {"MARROWVALE_TEST_SHUFFLE_SEED", "9"}};
  auto o = parse({"-Zunstable-options"}, env);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->shuffle);
  EXPECT_EQ(o->shuffle_seed, 9u);
  // Without -Z the shuffle settings are not read.
  EXPECT_FALSE(parse({}, env)->shuffle);
  auto t = parse({"-Z", "unstable-options", "--ensure-time"},
                 {{"MARROWVALE_TEST_UNSTABLE", ""}, {"MARROWVALE_TEST_TIME_INTEGRATION", "10,20"}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->integration_time.critical_ms, 20u);
  EXPECT_FALSE(
      parse({"-Z", "unstable-options", "--report-time"},
            {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_TIME_DOCTEST", "30,20"}}));
}
