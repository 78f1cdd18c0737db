// The validator's parsing, keeping and comparing, over tables of field
// values: only a well-formed, bounded value is kept or echoed back.

#include "validator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using marrowvale::http::detail::EntityTag;
using marrowvale::http::detail::is_http_date;
using marrowvale::http::detail::kMaxEntityTagSize;
using marrowvale::http::detail::parse_entity_tag;
using marrowvale::http::detail::Validator;

// parse_entity_tag keeps the W/ prefix as the `weak` flag and the quoted part, quotes included, as
// `opaque`; the size bound applies to the whole text, prefix included.
TEST(HttpValidator, EntityTagsAreKeptOnlyWhenWellFormedAndBounded) {
  struct Case {
    std::string value;
    std::optional<EntityTag> tag;
  };
  // Exactly kMaxEntityTagSize bytes: two quotes around size minus 2 letters. The cases below add
  // either the two-byte W/ or one more letter, and each of these goes one byte or more over the
  // bound, so both are refused.
  const std::string longest = "\"" + std::string(kMaxEntityTagSize - 2, 'a') + "\"";
  // The only accepted tags are a bare quoted string or W/ directly followed by one, and an empty
  // opaque part is allowed. Spaces, tabs, DEL, NUL, CR or LF, an inner quote, a list of tags or
  // any leading or trailing text all refuse the whole value.
  const std::vector<Case> cases{
      {"\"v1\"", EntityTag{false, "\"v1\""}},
      {"W/\"v1\"", EntityTag{true, "\"v1\""}},
      {"\"\"", EntityTag{false, "\"\""}},
      {"W/\"\"", EntityTag{true, "\"\""}},
      {"\"5f3a-1c9e0b!#~\"", EntityTag{false, "\"5f3a-1c9e0b!#~\""}},
      {"\"\x80\xff\"", EntityTag{false, "\"\x80\xff\""}},  // obs-text
      {longest, EntityTag{false, longest}},
      {"W/" + longest, std::nullopt},  // the W/ counts too
      {"\"" + std::string(kMaxEntityTagSize - 1, 'a') + "\"", std::nullopt},
      {"\"" + std::string(90 * 1024, 'a') + "\"", std::nullopt},
      {"", std::nullopt},
      {"\"", std::nullopt},
      {"v1", std::nullopt},
      {"\"v1", std::nullopt},
      {"v1\"", std::nullopt},
      {"W/v1", std::nullopt},
      {"w/\"v1\"", std::nullopt},  // W/ is case-sensitive
      {"W/ \"v1\"", std::nullopt},
      {"W/W/\"v1\"", std::nullopt},
      {"\"v\"1\"", std::nullopt},
      {"\"v1\", \"v2\"", std::nullopt},
      {"\"v 1\"", std::nullopt},
      {"\"v1\rX-Injected:1\"", std::nullopt},
      {"\"\r\"", std::nullopt},
      {"W/\"\r\"", std::nullopt},
      {"\"v1\nX-Injected:1\"", std::nullopt},
      {"\"v1\r\nX-Injected:1\"", std::nullopt},
      {std::string("\"v\0001\"", 5), std::nullopt},
      {"\"v\t1\"", std::nullopt},
      {"\"v\x7f\"", std::nullopt},
      {"\"v1\" ", std::nullopt},  // the caller trims
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes such as CR and NUL, so a failing case stays readable in the
    // trace.
    SCOPED_TRACE(testing::PrintToString(c.value));
    const auto got = parse_entity_tag(c.value);
    // ASSERT ends the test at the first case whose presence disagrees, so the field checks below
    // never read an empty optional.
    ASSERT_EQ(got.has_value(), c.tag.has_value());
    if (!got) continue;
    EXPECT_EQ(got->weak, c.tag->weak);
    EXPECT_EQ(got->opaque, c.tag->opaque);
    // text() must rebuild the input byte for byte, prefix and quotes included.
    EXPECT_EQ(got->text(), c.value);
  }
}

// Only one form is accepted: a three-letter day, comma, two-digit day, case-sensitive month,
// four-digit year, a time with hour 0 to 23, minute 0 to 59 and second 0 to 60, and the literal
// GMT, with single spaces between fields and nothing after them.
TEST(HttpValidator, DatesAreKeptOnlyInTheImfFixdateForm) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Wed, 21 Oct 2026 07:28:00 GMT", true},
      {"Mon, 31 Dec 9999 23:59:60 GMT", true},  // a leap second
      {"Thu, 01 Jan 1970 00:00:00 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false},  // RFC 850: obsolete
      {"Sun Nov  6 08:49:37 1994", false},        // asctime: obsolete
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 94 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 06 Nov 1994 08:49:37 +0000", false},
      {"sun, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 00 Nov 1994 08:49:37 GMT", false},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false},
      {"Sun, 06 Nov 1994 08:60:00 GMT", false},
      {"Sun, 06 Nov 1994 08:49:61 GMT", false},
      {"Sun, 06 Nov 199x 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08-49-37 GMT", false},
      {"Sun,06 Nov 1994 08:49:37 GMT ", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT\rX-Injected:1", false},
      {"Sun, 06 Nov 1994\r08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
      {"yesterday", false},
      {"", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(testing::PrintToString(value));
    EXPECT_EQ(is_http_date(value), ok);
  }
}

TEST(HttpValidator, ConditionsCarryAStrongTagElseTheDate) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string etag, last_modified;
    std::vector<std::string> conditions;
    bool empty;
  };
  // A strong tag yields If-Match and If-Range and ignores the date. A weak tag sends only
  // If-Unmodified-Since with a valid date, because If-Range needs a strong tag. Without a usable
  // tag, the date fills both. A malformed value counts as absent, and the validator is empty only
  // when neither value is kept.
  const std::vector<Case> cases{
      {"\"v1\"", date, {"If-Match: \"v1\"", "If-Range: \"v1\""}, false},
      {"\"v1\"", "", {"If-Match: \"v1\"", "If-Range: \"v1\""}, false},
      {"W/\"v1\"", date, {"If-Unmodified-Since: " + date}, false},
      {"W/\"v1\"", "", {}, false},  // compared, never sent
      {"", date, {"If-Unmodified-Since: " + date, "If-Range: " + date}, false},
      {"\"v1\rX:y\"", date, {"If-Unmodified-Since: " + date, "If-Range: " + date}, false},
      {"\"v1\rX:y\"", "", {}, true},
      {"\"v1\"", "yesterday", {"If-Match: \"v1\"", "If-Range: \"v1\""}, false},
      {"", date + "\rX:y", {}, true},
      {"", "", {}, true},
  };
  // EXPECT rather than ASSERT, so every row is checked even after a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.etag) + " " + testing::PrintToString(c.last_modified));
    const auto v = Validator::from_answer(c.etag, c.last_modified);
    EXPECT_EQ(v.condition_headers(), c.conditions);
    EXPECT_EQ(v.empty(), c.empty);
  }
}

TEST(HttpValidator, ChangesAreToldWithoutQuotingMalformedValues) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
  // The trailing space lets the parenthesised detail follow directly.
  const std::string changed = "archive changed on the server since it was opened ";
  struct Case {
    std::string kept_etag, kept_date;  // of the opening answer
    std::string etag, last_modified;   // of a later one
    std::string expected;              // empty: the same version
  };
  // changed returns empty for the same version. Tags compare weakly on the opaque part only, while
  // the message still shows W/ as received. When the tags match, a kept date is still compared. A
  // later value that is missing reads "absent", and one that fails parsing reads "malformed", so
  // it is never echoed. If nothing was kept, any later answer counts as the same.
  const std::vector<Case> cases{
      {"\"v1\"", date, "\"v1\"", date, ""},
      {"\"v1\"", "", "\"v1\"", date, ""},  // a date not kept is not compared
      {"\"v1\"", "", "W/\"v1\"", "", ""},  // weak comparison: the same opaque tag
      {"W/\"v1\"", "", "\"v1\"", "", ""},
      {"W/\"v1\"", "", "W/\"v1\"", "", ""},
      {"\"v1\"", "", "\"v2\"", "", changed + "(ETag \"v1\" is now \"v2\")"},
      {"W/\"v1\"", "", "W/\"v2\"", "", changed + "(ETag W/\"v1\" is now W/\"v2\")"},
      {"W/\"v1\"", date, "W/\"v2\"", date, changed + "(ETag W/\"v1\" is now W/\"v2\")"},
      {"\"v1\"", "", "", "", changed + "(ETag \"v1\" is now absent)"},
      {"\"v1\"", "", "\"v1\rX:y\"", "", changed + "(ETag \"v1\" is now malformed)"},
      {"\"v1\"", "", "\"" + std::string(1000, 'a') + "\"", "",
       changed + "(ETag \"v1\" is now malformed)"},
      {"\"v1\"", date, "\"v1\"", later,
       changed + "(Last-Modified " + date + " is now " + later + ")"},
      {"", date, "", later, changed + "(Last-Modified " + date + " is now " + later + ")"},
      {"", date, "", "", changed + "(Last-Modified " + date + " is now absent)"},
      {"", date, "", date + "\rX:y", changed + "(Last-Modified " + date + " is now malformed)"},
      {"\"v1\rX:y\"", "", "\"v2\"", "", ""},  // nothing kept: nothing to compare
      {"", "", "\"v2\"", later, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.kept_etag) + " " + testing::PrintToString(c.etag) + " " +
                 testing::PrintToString(c.last_modified));
    const auto v = Validator::from_answer(c.kept_etag, c.kept_date);
    // The kept side goes through from_answer, so a malformed kept tag is dropped before any
    // comparison.
    EXPECT_EQ(v.changed(c.etag, c.last_modified), c.expected);
  }
}

}  // namespace
