#include <gtest/gtest.h>

#include "report.hpp"

using harness::detail::junit_cdata;

// The steps in their order: "]]>" and "<?" split their sections, each line
// break closes a section and opens the next, sections left empty go, and the
// whole is wrapped last (so empty sections at either end stay).
TEST(JunitCdata, StepsInTheirOrder) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "<![CDATA[plain]]>"},
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"a<?b", "<![CDATA[a<]]><![CDATA[?b]]>"},
      {"a\nb", "<![CDATA[a]]>&#xA;<![CDATA[b]]>"},
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
      {"\na", "<![CDATA[]]>&#xA;<![CDATA[a]]>"},
      {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
      {"\n\n\n", "<![CDATA[]]>&#xA;&#xA;&#xA;<![CDATA[]]>"},
      {"x]]>\n<?y", "<![CDATA[x]]]]><![CDATA[>]]>&#xA;<![CDATA[<]]><![CDATA[?y]]>"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(junit_cdata(text), want) << text;
}
