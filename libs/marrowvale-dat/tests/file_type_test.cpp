/*
 * Checks DatFileType::from_id against chosen ids and rows. It also checks that
 * classify_portal_prefix knows exactly 42 prefix bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "marrowvale/dat/file_type.hpp"

using marrowvale::dat::DatFileType;

TEST(DatFileType, FromIdRules) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0x0E000002, 0x0E}, {0x0E000007, 0x0E}, {0x0E00000E, 0x0E}, {0x07000123, 0x06},
      {0x01000000, 0x01}, {0x0100FFFF, 0xFE}, {0x0100FFFE, 0xFF}, {0xFFFF0001, 0xFE01},
      {0xFFFE0001, 0xFD}, {0x4D4F544B, 0xFD}, {0x0B000001, 0xFD}, {0x12340000, 0x12},
      {0x7A340000, 0},    {0x00000000, 0},
  };
  for (auto [id, code] : rows) EXPECT_EQ(DatFileType::from_id(id), code) << std::hex << id;
}

TEST(DatFileType, PortalPrefixTable) {
  int known = 0;
  std::set<std::uint32_t> codes;
  for (int p = 0; p < 256; ++p) {
    const auto code = DatFileType::classify_portal_prefix(static_cast<std::uint8_t>(p));
    if (code == 0) continue;
    ++known;
    codes.insert(code);
    // Every known prefix maps to itself except 0x07, which takes 0x06's code. That one shared code
    // is why 42 known prefixes yield 41 distinct codes.
    EXPECT_EQ(code, p == 0x07 ? 0x06u : static_cast<std::uint32_t>(p));
  }
  EXPECT_EQ(known, 42);
  EXPECT_EQ(codes.size(), 41u);
  for (int p :
       {0x00, 0x0B, 0x0C, 0x1A, 0x1F, 0x28, 0x2F, 0x35, 0x37, 0x3A, 0x3F, 0x43, 0x77, 0x79, 0xFF}) {
    EXPECT_EQ(DatFileType::classify_portal_prefix(static_cast<std::uint8_t>(p)), 0u) << p;
  }
}
