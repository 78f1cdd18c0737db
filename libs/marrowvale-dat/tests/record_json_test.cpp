// The JSON form of the records: the bytes nlohmann's dump(2) gave for the same
// values when it wrote the form, whichever sink takes them.

#include "marrowvale/dat/record_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "marrowvale/forge/generate.hpp"

using namespace marrowvale;
using dat::to_json_string;
using Json = nlohmann::ordered_json;

namespace {

// The document as a tree built from the same walk, for nlohmann to dump: the
// form's bytes before it was streamed.
class TreeBuilder final : public common::RecordVisitor {
 public:
  Json take() && { return std::move(root_); }

  void begin_record(std::string_view) override { open(Json::object()); }
  void field(std::string_view name) override { key_ = name; }
  void empty_field(std::string_view) override {}
  void end_record() override { open_.pop_back(); }
  void begin_variant(std::string_view name) override {
    open(Json::object());
    key_ = name;
  }
  void end_variant() override { open_.pop_back(); }
  void unit_variant(std::string_view name) override { place(name); }
  void begin_some() override {}
  void end_some() override {}
  void none() override { place(nullptr); }
  void begin_list() override { open(Json::array()); }
  void element() override {}
  void end_list() override { open_.pop_back(); }
  void begin_map() override { open(Json::object()); }
  void key_unsigned(std::uint64_t k) override { key_ = std::to_string(k); }
  void key_signed(std::int64_t k) override { key_ = std::to_string(k); }
  void key_text(std::string_view k) override { key_ = k; }
  void end_map() override { open_.pop_back(); }
  void value_unsigned(std::uint64_t v) override { place(v); }
  void value_signed(std::int64_t v) override { place(v); }
  void value_bool(bool v) override { place(v); }
  void value_float(double v) override {
    if (std::isnan(v)) {
      place("NaN");
    } else if (std::isinf(v)) {
      place(v > 0 ? "inf" : "-inf");
    } else {
      place(v);
    }
  }
  void value_text(std::string_view v) override { place(v); }

 private:
  // Members and elements go into the innermost open container, which nothing
  // else grows while it is open, so the pointers to it stay valid.
  Json& place(Json v) {
    if (open_.empty()) return root_ = std::move(v);
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    return top[key_] = std::move(v);
  }
  void open(Json container) { open_.push_back(&place(std::move(container))); }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

template <class T>
std::string dumped(const T& value) {
  TreeBuilder b;
  common::visit_value(b, value);
  return std::move(b).take().dump(2);
}

}  // namespace

TEST(RecordJson, FloatsAsTheJsonLibraryWritesThem) {
  using D = std::numeric_limits<double>;
  using F = std::numeric_limits<float>;
  // Each against the library; where the layout is given, against that too.
  const std::vector<std::pair<double, const char*>> cases{
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1f, "0.10000000149011612"},
      {1e14, "100000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {1e21, "1e+21"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1e-7, "1e-07"},
      {-1.5e-300, "-1.5e-300"},
      {D::max(), "1.7976931348623157e+308"},
      {D::lowest(), "-1.7976931348623157e+308"},
      {D::min(), "2.2250738585072014e-308"},
      {D::denorm_min(), "5e-324"},
      {std::nextafter(D::min(), 0.0), nullptr},
      {D::epsilon(), nullptr},
      {F::max(), nullptr},
      {F::min(), nullptr},
      {F::denorm_min(), nullptr},
      {1.0f / 3.0f, nullptr},
      {0x1p53, nullptr},
      {0x1p63, nullptr},
      {0x1p-1022 * 3, nullptr},
      // Not the shortest text that reads back: Grisu2 writes more digits...
      {0.82127, "0.8212699999999999"},
      // ...or another last digit, here at a tie of two 17-digit texts.
      {147.27615356445312f, "147.27615356445313"},
      {125.99722290039062f, "125.99722290039063"},
      {0.28244060277938843f, "0.28244060277938843"},
  };
  for (const auto& [v, layout] : cases) {
    SCOPED_TRACE(layout ? layout : std::to_string(v));
    EXPECT_EQ(to_json_string(v), Json(v).dump());
    if (layout) {
      EXPECT_EQ(to_json_string(v), layout);
    }
  }

  // Doubles of every exponent, and floats as the records widen them.
  std::uint64_t state = 0x9E3779B97F4A7C15;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state;
  };
  for (int i = 0; i < 20'000; ++i) {
    const double d = std::bit_cast<double>(next());
    const double f = std::bit_cast<float>(static_cast<std::uint32_t>(next() >> 32));
    for (const double v : {d, f}) {
      if (!std::isfinite(v)) continue;
      ASSERT_EQ(to_json_string(v), Json(v).dump()) << std::bit_cast<std::uint64_t>(v);
    }
  }
}

TEST(RecordJson, NonFiniteFloatsAreStrings) {
  using D = std::numeric_limits<double>;
  const std::vector<std::pair<double, std::string>> cases{
      {D::quiet_NaN(), "\"NaN\""},  {-D::quiet_NaN(), "\"NaN\""},    {D::infinity(), "\"inf\""},
      {-D::infinity(), "\"-inf\""}, {D::signaling_NaN(), "\"NaN\""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(to_json_string(v), want) << want;
}

TEST(RecordJson, TextEscapedAsTheJsonLibraryEscapesIt) {
  std::vector<std::string> cases{"", "plain", "/slash/", "caf\xC3\xA9", "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x98\x80", "tab\there", "\x7F",
                                 // Longer than a piece of the sink, with escapes on both sides.
                                 std::string(5000, 'x') + "\n\"" + std::string(5000, 'y')};
  for (int c = 0; c < 0x80; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "|");
  for (const auto& s : cases) {
    EXPECT_EQ(to_json_string(s), Json(s).dump()) << Json(s).dump();
    const std::map<std::string, int> keyed{{s, 1}};
    EXPECT_EQ(to_json_string(keyed), Json(keyed).dump(2));
  }
}

TEST(RecordJson, TextThatIsNotUtf8GetsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // One replacement for each maximal invalid subpart.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // cut short at the end
      {"\xE2\x82", r},                      // a three-byte sequence cut short
      {"x\xE2\x82y", "x" + r + "y"},        // ... in the middle
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\n\xFF", "\\n" + r},                // escapes still apply
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(Json(text).dump());
    EXPECT_EQ(to_json_string(in), "\"" + text + "\"");
    EXPECT_EQ(to_json_string(std::map<std::string, bool>{{in, true}}),
              "{\n  \"" + text + "\": true\n}");
  }
}

TEST(RecordJson, StructureAsTheTreeDumped) {
  using Lists = std::map<std::int32_t, std::vector<std::optional<float>>>;
  EXPECT_EQ(to_json_string(Lists{{-3, {1.5f, std::nullopt}}, {7, {}}}), R"({
  "-3": [
    1.5,
    null
  ],
  "7": []
})");
  EXPECT_EQ(to_json_string(Lists{}), "{}");
  EXPECT_EQ(to_json_string(std::vector<std::vector<bool>>{{}, {true}}),
            "[\n  [],\n  [\n    true\n  ]\n]");
  EXPECT_EQ(to_json_string(std::optional<std::uint64_t>{}), "null");
  EXPECT_EQ(to_json_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");

  // Every record, variants and absent fields included.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    forge::Rng rng(seed);
    const auto char_gen = forge::generate_char_gen(rng, 1);
    const auto spells = forge::generate_spell_table(rng, 40, 5);
    const auto poses = forge::generate_chat_pose_table(rng, 30);
    const auto kinematics = forge::generate_motion_kinematics(rng, 6);
    EXPECT_EQ(to_json_string(char_gen), dumped(char_gen));
    EXPECT_EQ(to_json_string(spells), dumped(spells));
    EXPECT_EQ(to_json_string(poses), dumped(poses));
    EXPECT_EQ(to_json_string(kinematics), dumped(kinematics));
  }
}

TEST(RecordJson, EverySinkGetsTheSameBytes) {
  forge::Rng rng(7);
  const auto record = forge::generate_char_gen(rng, 8);
  const std::string whole = to_json_string(record);
  ASSERT_GT(whole.size(), 100'000u);

  std::vector<std::string> pieces;
  dat::write_json([&](std::string_view s) { pieces.emplace_back(s); }, record);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, whole);
  // Pieces of a few KiB, not one call per token.
  EXPECT_LE(pieces.size(), whole.size() / 2048 + 1);

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  dat::write_json(f, record);
  std::string written(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(written.data(), 1, written.size(), f), written.size());
  std::fclose(f);
  EXPECT_EQ(written, whole);
}
