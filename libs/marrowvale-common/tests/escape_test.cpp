#include "marrowvale/common/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowvale::common {
namespace {

struct Case {
  std::string text, json, debug;
};

TEST(Escape, EachQuotingWritesItsOwnEscapes) {
  const std::vector<Case> cases{
      {"", "", ""},
      {"plain /text/", "plain /text/", "plain /text/"},
      {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
      // Both have short forms for these three.
      {"\n\r\t", "\\n\\r\\t", "\\n\\r\\t"},
      // JSON's own short forms; debug forms give the code point in braces.
      {"\b\f", "\\b\\f", "\\u{8}\\u{c}"},
      {std::string(1, '\0') + "\x01\x1F", "\\u0000\\u0001\\u001f", "\\u{0}\\u{1}\\u{1f}"},
      // DEL is plain text in JSON, a control in debug forms.
      {"\x7F", "\x7F", "\\u{7f}"},
      // UTF-8 and other high bytes pass through.
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text, Quoting::Json), c.json) << c.json;
    EXPECT_EQ(escaped(c.text, Quoting::Debug), c.debug) << c.debug;
    EXPECT_EQ(debug_quote(c.text), "\"" + c.debug + "\"");
  }
}

TEST(Escape, PlainRunsArriveWhole) {
  const std::string text = std::string(300, 'x') + "\n" + std::string(200, 'y');
  std::vector<std::string> pieces;
  escape_text(text, Quoting::Json, [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ(pieces,
            (std::vector<std::string>{std::string(300, 'x'), "\\n", std::string(200, 'y')}));
}

}  // namespace
}  // namespace marrowvale::common
