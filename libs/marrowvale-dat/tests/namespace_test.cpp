/*
 * Tests ResourceNamespace validation and ordering, and the UTF-8 helpers it reports through.
 * create() checks a label for emptiness, then the 32-byte limit, then NUL bytes, then UTF-8.
 * from_bytes() checks a fixed Stored buffer for zero padding, then emptiness, then UTF-8. Both
 * give identical messages for the same fault. Namespaces order by unsigned label bytes and hash
 * equally whichever way they were built, and the Utf8 test pins the exact error text of
 * validate_utf8 and the replacements made by utf8_lossy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "marrowvale/common/utf8.hpp"
#include "marrowvale/dat/resource_namespace.hpp"

using namespace marrowvale::dat;

namespace {
// Copies the label into a zero-filled Stored buffer; callers keep labels short enough to fit.
ResourceNamespace::Stored stored(std::string_view s) {
  ResourceNamespace::Stored b{};
  std::copy(s.begin(), s.end(), b.begin());
  return b;
}
// The helpers return only the message text, so tests compare whole strings.
std::string create_error(std::string_view label) {
  return ResourceNamespace::create(label).error().message();
}
std::string bytes_error(const ResourceNamespace::Stored& b) {
  return ResourceNamespace::from_bytes(b).error().message();
}
}  // namespace

TEST(ResourceNamespace, CreateChecksInOrder) {
  EXPECT_EQ(create_error(""), "Invalid namespace: namespace label cannot be empty");
  EXPECT_EQ(
      create_error("abcdefghijklmnopqrstuvwxyz0123456"),
      "Invalid namespace: namespace label 'abcdefghijklmnopqrstuvwxyz0123456' exceeds 32 bytes");
  std::string eleven_chars;
  // The limit counts bytes, not characters.
  for (int i = 0; i < 11; ++i) eleven_chars += "\xE2\x82\xAC";  // 33 bytes, 11 characters
  EXPECT_NE(create_error(eleven_chars).find("exceeds 32 bytes"), std::string::npos);
  using namespace std::string_literals;
  // The message embeds the label as given, NUL included, so both sides are std::string literals
  // that keep the NUL.
  EXPECT_EQ(create_error("eor\0x"s),
            "Invalid namespace: namespace label 'eor\0x' contains a NUL byte"s);
  // Length is checked before the NUL byte.
  EXPECT_NE(create_error(std::string(33, '\0')).find("exceeds"), std::string::npos);

  // Exactly 32 bytes is accepted and comes back unchanged from as_str().
  const std::string full(32, 'a');
  auto ns = ResourceNamespace::create(full);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), full);
}

// A label that create() accepts must be one that from_bytes() accepts back,
// or a writer produces archives its own reader refuses.
TEST(ResourceNamespace, CreateRefusesWhatFromBytesRefuses) {
  struct Row {
    std::string_view label;
    const char* reason;
  };
  // Each label passes the length and NUL checks but is invalid UTF-8, and create() and
  // from_bytes() must agree on the message word for word.
  const Row rows[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"eor/\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& row : rows) {
    const std::string want =
        std::string("Invalid namespace: namespace bytes are not valid UTF-8: ") + row.reason;
    EXPECT_EQ(create_error(row.label), want) << row.reason;
    EXPECT_EQ(bytes_error(stored(row.label)), want) << row.reason;
  }
  // Length and NUL are still checked first.
  EXPECT_NE(create_error(std::string(33, '\xff')).find("exceeds 32 bytes"), std::string::npos);
  // The NUL is reported ahead of the invalid 0xFF byte.
  EXPECT_NE(create_error(std::string("\xff\0", 2)).find("contains a NUL byte"), std::string::npos);
}

TEST(ResourceNamespace, FromBytesChecksInOrder) {
  auto embedded = stored("eor");
  // A non-zero byte after the first zero is refused even though the label before it is fine.
  embedded[20] = 'x';
  EXPECT_EQ(
      bytes_error(embedded),
      "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data");
  EXPECT_EQ(bytes_error(stored("")), "Invalid namespace: namespace label cannot be empty");
  // The first byte is zero, so the label would be empty, but the stray byte at index 1 is what
  // gets reported.
  auto leading_zero = stored("");
  leading_zero[1] = 'a';
  EXPECT_NE(bytes_error(leading_zero).find("zero-padded"),
            std::string::npos);  // padding before emptiness
  EXPECT_EQ(bytes_error(stored("\xFF")),
            "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 "
            "bytes from index 0");

  auto a = ResourceNamespace::from_bytes(stored("eor/portal"));
  auto b = ResourceNamespace::create("eor/portal");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal namespaces from either constructor must hash alike for use as unordered keys.
  EXPECT_EQ(std::hash<ResourceNamespace>{}(*a), std::hash<ResourceNamespace>{}(*b));
}

TEST(ResourceNamespace, OrderIsByteOrderOfLabels) {
  std::vector<ResourceNamespace> v;
  for (auto l : {"marrowvale/core", "eor/portal", "eor", "eor/cell", "\xC3\xA9"})
    v.push_back(*ResourceNamespace::create(l));
  std::ranges::sort(v);
  std::vector<std::string_view> labels;
  for (auto& n : v) labels.push_back(n.as_str());
  // A prefix sorts before its extensions, and the label starting with byte 0xC3 sorts after all
  // ASCII labels, so bytes compare as unsigned.
  EXPECT_EQ(labels, (std::vector<std::string_view>{"eor", "eor/cell", "eor/portal",
                                                   "marrowvale/core", "\xC3\xA9"}));
  // NamespacedId pairs a namespace with a number; keys differing in either part stay distinct.
  std::unordered_set<NamespacedId> keys{{v[0], 1}, {v[0], 2}, {v[1], 1}};
  EXPECT_TRUE(keys.contains({v[0], 2}));
  EXPECT_FALSE(keys.contains({v[2], 2}));
}

TEST(Utf8, ErrorPositionsAndLengths) {
  struct Row {
    std::string_view bytes;
    const char* text;  // nullptr when valid
  };
  // The count in a message is how many bytes of a sequence were taken before it broke, so a lead
  // and one continuation followed by x give 2 bytes from index 1. Overlong forms, surrogates and
  // values past U+10FFFF report 1. Incomplete is used only when the input ends inside a sequence.
  const Row rows[] = {
      {"plain ascii", nullptr},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong lead
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& row : rows) {
    auto err = marrowvale::common::detail::validate_utf8(row.bytes);
    if (row.text == nullptr) {
      EXPECT_FALSE(err) << row.bytes;
    } else {
      ASSERT_TRUE(err) << row.text;
      EXPECT_EQ(marrowvale::common::detail::utf8_error_text(*err), row.text);
    }
  }
  // One replacement character for each maximal invalid run: 0xFF, the two-byte stub cut off by b,
  // and the stub at the end. The literal is split so the hex escape does not swallow the b.
  EXPECT_EQ(marrowvale::common::detail::utf8_lossy("a\xFF\xE2\x82"
                                                   "b\xE2\x82"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}
