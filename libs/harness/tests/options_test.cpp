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

// Each environment setting stands in for its option: read when the option is
// absent (the gated ones only under -Z unstable-options), never when it is
// given. A misspelt setting name in the options table fails its row.
TEST(Options, EachSettingStandsInForItsOption) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::string_view> z{"-Z", "unstable-options"};
  struct Row {
    const char* setting;
    const char* value;
    bool gated;
    // The option it stands in for, with a value other than the setting's;
    // none for a flag, which the option and the setting set alike.
    std::vector<std::string_view> option;
    bool (*applied)(const Options&);
  };
  const Row rows[] = {
      {"MARROWVALE_TEST_NOCAPTURE", "1", false, {}, [](const Options& o) { return o.nocapture; }},
      {"MARROWVALE_TEST_THREADS",
       "3",
       false,
       {"--test-threads", "2"},
       [](const Options& o) { return o.test_threads == 3u; }},
      {"MARROWVALE_TEST_SHUFFLE",
       "1",
       true,
       {},
       [](const Options& o) { return o.shuffle && !o.shuffle_seed; }},
      {"MARROWVALE_TEST_SHUFFLE_SEED",
       "9",
       true,
       {"--shuffle-seed", "4"},
       [](const Options& o) { return o.shuffle_seed == 9u; }},
  };
  for (const auto& row : rows) {
    Env env{{row.setting, row.value}}, none;
    std::vector<std::string_view> args;
    if (row.gated) {
      env["MARROWVALE_TEST_UNSTABLE"] = none["MARROWVALE_TEST_UNSTABLE"] = "1";
      args = z;
      // Without -Z the setting is not read, even where the build allows it.
      auto ungated = parse({}, env);
      ASSERT_TRUE(ungated) << row.setting;
      EXPECT_FALSE(row.applied(*ungated)) << row.setting << " was read without -Z";
    }
    auto read = parse(args, env);
    ASSERT_TRUE(read) << row.setting << ": " << read.error();
    EXPECT_TRUE(row.applied(*read)) << row.setting << " was not read";
    auto unset = parse(args, none);
    ASSERT_TRUE(unset) << row.setting;
    EXPECT_FALSE(row.applied(*unset)) << row.setting;
    if (!row.option.empty()) {
      args.insert(args.end(), row.option.begin(), row.option.end());
      auto given = parse(args, env);
      ASSERT_TRUE(given) << row.setting << ": " << given.error();
      EXPECT_FALSE(row.applied(*given)) << row.setting << " was read though its option was given";
    }
  }
  // "0" leaves a switch off.
  EXPECT_FALSE(
      parse(z, {{"MARROWVALE_TEST_UNSTABLE", "1"}, {"MARROWVALE_TEST_SHUFFLE", "0"}})->shuffle);
}
