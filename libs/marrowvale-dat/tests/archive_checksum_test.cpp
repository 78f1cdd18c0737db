// Per-entry checksums: stored only in bytes the format leaves unread, so an
// archive with them differs from one without in those bytes alone, and any
// damaged stored byte of a checksummed entry is caught.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

// CRC-24 one bit at a time, straight from its definition.
std::uint32_t crc24_bitwise(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xB704CE;
  for (const std::uint8_t byte : data) {
    crc ^= std::uint32_t{byte} << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

struct Payload {
  const char* ns;
  std::uint32_t id;
  Bytes data;
  bool pruned;
};

// Raw, compressed, pruned and empty payloads in two namespaces.
std::vector<Payload> payloads() {
  std::vector<Payload> p;
  p.push_back({"eor/portal", 0x0E000002, noise_bytes(300, 1), false});
  p.push_back({"eor/portal", 0x0E000003, Bytes(2000, 'r'), false});
  p.push_back({"eor/portal", 0x0E000004, Bytes{}, false});
  p.push_back({"eor/cell", 0x00010001, noise_bytes(40, 2), true});
  Bytes text;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "emote " + std::to_string(i * 7) + " wave\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  p.push_back({"eor/cell", 0x00010002, text, true});
  return p;
}

Bytes write_payloads(bool checksum) {
  TempDir dir;
  MvaWriter w;
  w.set_checksum(checksum);
  for (const auto& p : payloads()) EXPECT_TRUE(w.insert(p.ns, p.id, 7, p.data, p.pruned));
  EXPECT_TRUE(std::move(w).write(dir / "a.mva"));
  return read_file(dir / "a.mva");
}

MvaReader reader_of(Bytes bytes, bool verify) {
  ReadOptions limits;
  limits.verify_checksums = verify;
  auto r = MvaReader::from_source(memory_source(std::move(bytes)), limits);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

}  // namespace

TEST(MvaChecksum, IsCrc24) {
  const std::string check = "123456789";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(entry_checksum(bytes), 0x21CF02u);  // the published check value of this CRC-24
  EXPECT_EQ(entry_checksum({}), 0xB704CEu);
  for (std::uint32_t seed = 0; seed < 50; ++seed) {
    const Bytes b = noise_bytes(seed * 37, seed);
    EXPECT_EQ(entry_checksum(b), crc24_bitwise(b)) << seed;
  }
}

TEST(MvaChecksum, OnlyTheUnreadIndexBytesDiffer) {
  const Bytes plain = write_payloads(false);
  const Bytes summed = write_payloads(true);
  ASSERT_EQ(plain.size(), summed.size());
  const auto r = reader_of(summed, false);
  const std::uint64_t index = r.header().index_offset;
  ASSERT_EQ(r.header().entry_count, payloads().size());
  for (std::size_t i = 0; i < summed.size(); ++i) {
    const bool unread_byte = i >= index && (i - index) % MVA_ENTRY_SIZE >= 56;
    if (!unread_byte) {
      EXPECT_EQ(plain[i], summed[i]) << "byte " << i;
    }
  }
  for (std::uint32_t i = 0; i < r.header().entry_count; ++i) {
    const std::uint8_t* before = plain.data() + index + i * MVA_ENTRY_SIZE;
    const std::uint8_t* after = summed.data() + index + i * MVA_ENTRY_SIZE;
    EXPECT_EQ(before[56] | MVA_FLAG_CHECKSUM, after[56]);
    EXPECT_EQ(before[57], 0);
    EXPECT_EQ(before[58], 0);
    EXPECT_EQ(before[59], 0);
    const auto e = *r.entry_at(i);
    const std::uint32_t crc =
        crc24_bitwise(std::span(summed).subspan(static_cast<std::size_t>(e.offset), e.comp_size));
    EXPECT_EQ(after[57], crc & 0xFF);
    EXPECT_EQ(after[58], (crc >> 8) & 0xFF);
    EXPECT_EQ(after[59], crc >> 16);
    EXPECT_TRUE(e.has_checksum());
    EXPECT_EQ(e.checksum(), crc);
  }
}

TEST(MvaChecksum, StreamWriterChecksumsWhatIsAddedAfterTheSwitch) {
  TempDir dir;
  auto w = MvaStreamWriter::create(dir / "s.mva");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add("eor/portal", 1, 0, noise_bytes(10, 1)));
  w->set_checksum(true);
  ASSERT_TRUE(w->add("eor/portal", 2, 0, noise_bytes(10, 2)));
  ASSERT_TRUE(std::move(*w).finish());
  auto r = MvaReader::open(dir / "s.mva");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->entry_at(0)->has_checksum());
  EXPECT_TRUE(r->entry_at(1)->has_checksum());
  EXPECT_EQ(r->entry_at(1)->checksum(), crc24_bitwise(noise_bytes(10, 2)));
}

// Every payload byte flipped in turn: the verifying reader refuses the entry
// that holds it, with an error its storage allows, and serves every other.
TEST(MvaChecksum, EverySingleDamagedPayloadByteIsCaught) {
  const Bytes good = write_payloads(true);
  const auto original = reader_of(good, false);
  std::vector<MvaEntry> entries;
  for (std::uint32_t i = 0; i < original.header().entry_count; ++i)
    entries.push_back(*original.entry_at(i));
  std::size_t flips = 0, silent_without_verify = 0;
  for (const auto& damaged : entries) {
    for (std::uint32_t k = 0; k < damaged.comp_size; ++k) {
      for (const int mask : {0x01, 0x80, 0xFF}) {
        Bytes bad = good;
        bad[damaged.offset + k] = static_cast<std::uint8_t>(bad[damaged.offset + k] ^ mask);
        ++flips;
        const auto r = reader_of(bad, true);
        for (const auto& e : entries) {
          auto data = r.read_entry_data(e);
          if (e.file_id != damaged.file_id) {
            EXPECT_TRUE(data) << "an undamaged entry failed";
            continue;
          }
          ASSERT_FALSE(data) << "flip at byte " << k << " of 0x" << std::hex << e.file_id;
          // Stored bytes are checked before the decoder runs, so the checksum speaks first.
          const std::string m = data.error().message();
          EXPECT_TRUE(m.starts_with("Corruption detected: Checksum mismatch for 0x")) << m;
          if (reader_of(bad, false).read_entry_data(e)) ++silent_without_verify;
        }
      }
    }
  }
  EXPECT_GT(flips, 1000u);
  // Without the option much of the same damage is served as it is.
  EXPECT_GT(silent_without_verify, 0u);
}

TEST(MvaChecksum, MismatchNamesBothValues) {
  Bytes b = write_payloads(true);
  const auto r0 = reader_of(b, false);
  const auto e = *r0.find_entry_in_namespace("eor/portal", 0x0E000002);
  b[e.offset] ^= 0x10;
  Bytes changed = noise_bytes(300, 1);
  changed[0] ^= 0x10;
  const auto r = reader_of(b, true);
  EXPECT_EQ(r.get_file_in_namespace("eor/portal", 0x0E000002).error().message(),
            fmt::format("Corruption detected: Checksum mismatch for 0x0E000002: stored {:06X}, "
                        "computed {:06X}",
                        crc24_bitwise(noise_bytes(300, 1)), crc24_bitwise(changed)));
  // Unchecksummed archives read the same with or without the option.
  const Bytes plain = write_payloads(false);
  const auto p = reader_of(plain, true);
  for (const auto& q : payloads()) EXPECT_EQ(*p.get_file_in_namespace(q.ns, q.id), q.data);
}
