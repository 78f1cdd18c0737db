// Signed archives: every writer signs on request, a reader that requires a
// trusted signature refuses what is unsigned, signed by another key or
// damaged in its signed part, and checks each window and payload it serves;
// a flipped byte anywhere is caught by verification, and by the reads that
// use it.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/resource.hpp"
#include "marrowvale/dat/signing.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;
using marrowvale::common::load_le;
using marrowvale::common::store_le;

namespace {

using Key = std::pair<std::string, std::uint32_t>;
using Content = std::map<Key, Bytes>;

// Two namespaces, one of them over two windows of 64 records, and payloads
// that compress and payloads that do not.
Content content() {
  Content c;
  for (std::uint32_t i = 1; i <= 70; ++i) {
    c[{"eor/cell", i * 5}] = i % 2 == 0 ? noise_bytes(12 + i % 7, i) : Bytes(40, std::uint8_t(i));
  }
  c[{"eor/portal", 1}] = noise_bytes(30, 77);
  c[{"eor/portal", 2}] = Bytes();
  return c;
}

const SigningKey& publisher() {
  static const SigningKey key = *SigningKey::generate();
  return key;
}
const SigningKey& stranger() {
  static const SigningKey key = *SigningKey::generate();
  return key;
}

// Limits that trust `key` without requiring a signature.
ReadOptions trusting(const PublicKey& key) {
  ReadOptions l;
  l.trust.keys = {key};
  return l;
}

ReadOptions requiring(const PublicKey& key) {
  ReadOptions l = trusting(key);
  l.trust.require = true;
  return l;
}

enum class Writer { stream, copy, update, compact };

// The content written by `writer`, signed by `key` (null: unsigned).
Bytes write_signed(Writer writer, bool hints, const SigningKey* key) {
  TempDir dir;
  const auto path = dir / "a.mva";
  const Content c = content();
  if (writer == Writer::copy) {
    auto w = MvaCopyWriter::create_replacing(path);
    EXPECT_TRUE(w);
    w->set_lookup_hints(hints);
    w->set_signing_key(key);
    for (const auto& [k, v] : c) {
      MvaEntry e;
      e.file_id = k.second;
      e.size = static_cast<std::uint32_t>(v.size());
      EXPECT_TRUE(w->add_stored(*ResourceNamespace::create(k.first), e, v));
    }
    EXPECT_TRUE(std::move(*w).finish());
    return read_file(path);
  }
  MvaWriter w;
  w.set_lookup_hints(hints);
  if (writer == Writer::stream) w.set_signing_key(key);
  for (const auto& [k, v] : c) EXPECT_TRUE(w.add(k.first, k.second, 0, v));
  EXPECT_TRUE(std::move(w).write(path));
  if (writer == Writer::update) {
    UpdateOptions options;
    options.sign = key;
    auto u = MvaUpdater::open(path, options);
    EXPECT_TRUE(u);
    EXPECT_TRUE(std::move(*u).commit());
  }
  if (writer == Writer::compact) {
    EXPECT_TRUE(compact_archive(path, {}, system_file_ops(), false, key));
  }
  return read_file(path);
}

// Reads every key through `r`, failing the test on any payload that differs.
void expect_content(const MvaReader& r) {
  for (const auto& [k, v] : content()) {
    auto got = r.get_file_in_namespace(k.first, k.second);
    ASSERT_TRUE(got) << k.first << ":" << k.second << ": " << got.error().message();
    EXPECT_EQ(*got, v) << k.first << ":" << k.second;
  }
}

// The payload of `e` read through a stream in small pieces.
DatResult<Bytes> stream_all(const MvaReader& r, const MvaEntry& e) {
  MV_TRY(auto stream, r.open_payload(e));
  Bytes out;
  std::array<std::uint8_t, 7> piece;
  for (;;) {
    MV_TRY(const std::size_t n, stream.read(piece));
    if (n == 0) return out;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
  }
}

// The sections of the block after the index: kind, offset from the file's start, length.
struct Place {
  std::uint32_t kind;
  std::uint64_t at;
  std::uint32_t length;
};
std::vector<Place> sections(const Bytes& b) {
  const auto h = MvaHeader::parse(std::span(b).first<MVA_HEADER_SIZE>());
  const std::uint64_t end = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
  std::vector<Place> out;
  const auto count = load_le<std::uint16_t>(b.data() + end + 6);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* rec = b.data() + end + 16 + 16 * k;
    out.push_back({load_le<std::uint32_t>(rec), end + load_le<std::uint32_t>(rec + 4),
                   load_le<std::uint32_t>(rec + 8)});
  }
  return out;
}

// The published test vectors, hashed on several threads at once: each thread
// keeps a hashing context of its own between calls.
TEST(Sha256, MatchesTheStandardVectorsFromManyThreads) {
  const std::array<std::pair<std::string, std::string>, 3> vectors{{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  }};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const auto& [text, hex] : vectors) {
          const Sha256 h =
              sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          if (fmt::format("{:02x}", fmt::join(h, "")) != hex) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
TEST(SignedArchive, EveryWriterSignsWhatARequiringReaderAccepts) {
  for (const auto writer : {Writer::stream, Writer::copy, Writer::update, Writer::compact}) {
    for (const bool hints : {false, true}) {
      SCOPED_TRACE(fmt::format("writer {} hints {}", static_cast<int>(writer), hints));
      const Bytes b = write_signed(writer, hints, &publisher());
      auto r = MvaReader::from_source(memory_source(b), requiring(publisher().public_key()));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->is_signed());
      EXPECT_EQ(r->has_lookup_hints(), hints);
      expect_content(*r);
      EXPECT_EQ(r->get_file_in_namespace("eor/cell", 6).error().kind(), DatError::Kind::NotFound);
      EXPECT_EQ(r->get_file_in_namespace("eor/cell", 1000).error().kind(),
                DatError::Kind::NotFound);
      for (std::uint32_t i = 0; i < r->header().entry_count; ++i) {
        const auto e = r->entry_at(i);
        ASSERT_TRUE(e);
        const auto data = r->read_entry_data(*e);
        ASSERT_TRUE(data);
        EXPECT_TRUE(r->read_stored(*e));
        EXPECT_EQ(stream_all(*r, *e), *data);
      }
      // Sizes: 84 bytes and 32 per window (two for eor/cell, one for
      // eor/portal), 32 per entry.
      const auto s = sections(b);
      ASSERT_EQ(s.size(), hints ? 3u : 2u);
      EXPECT_EQ(s[s.size() - 2].kind, 2u);
      EXPECT_EQ(s[s.size() - 2].length, 84u + 32 * 3);
      EXPECT_EQ(s.back().kind, 3u);
      EXPECT_EQ(s.back().length, 32u * 72);
      // The hash of entry 0 is the SHA-256 of its stored bytes.
      const auto e0 = *r->entry_at(0);
      const Sha256 h0 = sha256(std::span(b).subspan(e0.offset, e0.comp_size));
      EXPECT_TRUE(std::equal(h0.begin(), h0.end(), b.begin() + static_cast<long>(s.back().at)));
      // A reader that requires nothing reads it as any archive.
      auto plain = MvaReader::from_source(memory_source(b));
      ASSERT_TRUE(plain);
      expect_content(*plain);
    }
  }
}

// The windows a requiring reader keeps once checked are shared by every
// thread that reads through it.
TEST(SignedArchive, ThreadsShareOneRequiringReader) {
  for (const bool hints : {false, true}) {
    const Bytes b = write_signed(Writer::stream, hints, &publisher());
    auto r = MvaReader::from_source(memory_source(b), requiring(publisher().public_key()));
    ASSERT_TRUE(r);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 3; ++round) {
          for (const auto& [k, v] : content()) {
            auto got = r->get_file_in_namespace(k.first, k.second);
            if (!got || *got != v) ++wrong;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A writer of the file changes a byte of a 4 MiB frame over and over while a
// memory-mapped reader under a required signature reads it: each read gives
// the signed payload or an error, never bytes that were not the ones hashed.
TEST(SignedArchive, AMappedReadServesOnlyTheBytesItHashed) {
  TempDir dir;
  const auto path = dir / "big.mva";
  Bytes payload;
  for (std::uint32_t i = 0; payload.size() < (4u << 20); ++i) {
    const Bytes line = noise_bytes(16, i % 4096);
    payload.insert(payload.end(), line.begin(), line.end());
    payload.insert(payload.end(), 48, static_cast<std::uint8_t>('a' + i % 26));
  }
  {
    MvaWriter w;
    w.set_signing_key(&publisher());
    ASSERT_TRUE(w.add("eor/portal", 1, 0, payload));
    ASSERT_TRUE(std::move(w).write(path));
  }
  auto r = MvaReader::open_mapped(path, requiring(publisher().public_key()));
  ASSERT_TRUE(r);
  const auto e = r->find_entry_in_namespace("eor/portal", 1);
  ASSERT_TRUE(e && e->compressed());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::uint64_t at = e->offset + e->comp_size / 2;
  const std::uint8_t original = read_file(path)[at];
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint8_t b = original; !stop; b ^= 0x5A) {
      if (::pwrite(fd, &b, 1, static_cast<off_t>(at)) != 1) return;
    }
  });
  int wrong = 0, refused = 0;
  for (int i = 0; i < 150; ++i) {
    auto got = r->get_file_in_namespace("eor/portal", 1);
    if (!got) {
      ++refused;
    } else if (*got != payload) {
      ++wrong;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(::pwrite(fd, &original, 1, static_cast<off_t>(at)), 1);
  ::close(fd);
  EXPECT_EQ(wrong, 0) << refused << " refused";
}

TEST(SignedArchive, ARequiringReaderRefusesWhatItCannotTrust) {
  const Bytes signed_ = write_signed(Writer::stream, true, &publisher());
  const Bytes unsigned_ = write_signed(Writer::stream, true, nullptr);
  const Bytes foreign = write_signed(Writer::stream, true, &stranger());
  const std::string stranger_id = key_id_text(stranger().id());
  struct Case {
    const char* name;
    const Bytes* archive;
    std::vector<PublicKey> keys;
    SignatureCheck::State state;
    std::string message;  // what the refusal says
  };
  const std::vector<Case> cases{
      {"unsigned",
       &unsigned_,
       {publisher().public_key()},
       SignatureCheck::State::unsigned_,
       "not signed"},
      {"other key",
       &foreign,
       {publisher().public_key()},
       SignatureCheck::State::untrusted,
       "signed by an untrusted key (" + stranger_id + ")"},
      {"no key trusted", &signed_, {}, SignatureCheck::State::untrusted, "untrusted key"},
      {"one of two",
       &foreign,
       {publisher().public_key(), stranger().public_key()},
       SignatureCheck::State::trusted,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = MvaReader::from_source(memory_source(*c.archive));
    ASSERT_TRUE(plain);
    const auto check = plain->check_signature(c.keys);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->state, c.state);
    ReadOptions limits;
    limits.trust.keys = c.keys;
    limits.trust.require = true;
    auto r = MvaReader::from_source(memory_source(*c.archive), limits);
    EXPECT_EQ(r.has_value(), c.message.empty());
    if (!r) {
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
  }
}

TEST(SignedArchive, AnUpdateWithoutTheKeyLeavesItUnsignedAndWithTheKeyResigns) {
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "with key" : "without");
    TempDir dir;
    const auto path = dir / "a.mva";
    write_file(path, write_signed(Writer::stream, false, &publisher()));
    UpdateOptions options;
    if (sign) options.sign = &publisher();
    {
      auto u = MvaUpdater::open(path, options);
      ASSERT_TRUE(u);
      ASSERT_TRUE(u->add("eor/portal", 9, 0, noise_bytes(50, 9)));
      const auto stats = std::move(*u).commit();
      ASSERT_TRUE(stats);
      EXPECT_TRUE(stats->was_signed);
    }  // the lock goes with the updater
    auto plain = MvaReader::open(path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->is_signed(), sign);
    auto r = MvaReader::open(path, requiring(publisher().public_key()));
    EXPECT_EQ(r.has_value(), sign);
    if (r) {
      expect_content(*r);
      EXPECT_EQ(*r->get_file_in_namespace("eor/portal", 9), noise_bytes(50, 9));
    }
    // Compaction without the key drops the signature too.
    const auto compacted = compact_archive(path);
    ASSERT_TRUE(compacted) << compacted.error().message();
    EXPECT_EQ(compacted->was_signed, sign);
    EXPECT_FALSE(MvaReader::open(path)->is_signed());
  }
}

// Rewrites the table record of section `k` and the table's check, as a
// forger would, so that only the section's own claims are wrong.
void set_section(Bytes& b, std::size_t k, std::uint32_t length) {
  const auto h = MvaHeader::parse(std::span(b).first<MVA_HEADER_SIZE>());
  const std::uint64_t end = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
  store_le(b.data() + end + 16 + 16 * k + 8, length);
  const auto count = load_le<std::uint16_t>(b.data() + end + 6);
  Bytes covered(b.begin() + static_cast<long>(end), b.begin() + static_cast<long>(end) + 12);
  covered.insert(covered.end(), b.begin() + static_cast<long>(end) + 16,
                 b.begin() + static_cast<long>(end) + 16 + 16 * count);
  store_le(b.data() + end + 12, entry_checksum(covered));
}

// What an attacker changes in a signed archive before its publisher updates it.
enum class Tamper { payload_byte, pruned_flag, index_record };

Bytes tampered(Tamper how) {
  Bytes b = write_signed(Writer::stream, false, &publisher());
  auto r = MvaReader::from_source(memory_source(b));
  EXPECT_TRUE(r);
  const auto e = *r->find_entry_in_namespace("eor/portal", 1);
  if (how == Tamper::payload_byte) {
    b[e.offset + 3] ^= 0x10;
    return b;
  }
  // The record of eor/portal:1, rewritten in place.
  std::uint64_t at = r->header().index_offset;
  while (!std::equal(b.begin() + static_cast<long>(at),
                     b.begin() + static_cast<long>(at + MVA_ENTRY_SIZE), e.serialize().begin())) {
    at += MVA_ENTRY_SIZE;
  }
  MvaEntry changed = e;
  if (how == Tamper::pruned_flag) changed.flags |= MVA_FLAG_PRUNED;
  if (how == Tamper::index_record) changed.type_id = 0x0600'0001;
  const auto rec = changed.serialize();
  std::copy(rec.begin(), rec.end(), b.begin() + static_cast<long>(at));
  return b;
}

enum class Change { add, remove, sign_only, compact };

// Signs a change of the archive at `path` with the publisher's key, under `limits`.
DatResult<void> change_signed(const std::filesystem::path& path, Change change,
                              const ReadOptions& limits = {}) {
  if (change == Change::compact) {
    MV_TRY_VOID(compact_archive(path, limits, system_file_ops(), false, &publisher()));
    return {};
  }
  UpdateOptions options;
  options.limits = limits;
  options.sign = &publisher();
  MV_TRY(auto u, MvaUpdater::open(path, options));
  if (change == Change::add) {
    MV_TRY_VOID(u.add("eor/portal", 9, 0, noise_bytes(50, 9)));
  }
  if (change == Change::remove) {
    auto removed = u.remove("eor/cell", 5);
    if (!removed) return std::unexpected(removed.error());
  }
  MV_TRY_VOID(std::move(u).commit());
  return {};
}

TEST(SignedArchive, SigningAgainRefusesAnArchiveChangedSinceItWasSigned) {
  struct Case {
    Tamper how;
    const char* named;  // what the refusal names
  };
  const Case cases[] = {
      {Tamper::payload_byte, "payload eor/portal:0x00000001 does not match its signed hash"},
      {Tamper::pruned_flag, "index window 0 of namespace eor/portal (records 70 to 71)"},
      {Tamper::index_record, "index window 0 of namespace eor/portal (records 70 to 71)"},
  };
  for (const auto& c : cases) {
    for (const auto change : {Change::add, Change::remove, Change::sign_only, Change::compact}) {
      SCOPED_TRACE(
          fmt::format("tamper {}, change {}", static_cast<int>(c.how), static_cast<int>(change)));
      TempDir dir;
      const auto path = dir / "a.mva";
      const Bytes before = tampered(c.how);
      write_file(path, before);
      const auto r = change_signed(path, change);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), DatError::Kind::Corruption);
      EXPECT_NE(r.error().message().find(c.named), std::string::npos) << r.error().message();
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST(SignedArchive, SigningAgainNeedsTheOldSignatureToVerifyUnderTheKeyOrATrustedOne) {
  for (const auto change : {Change::add, Change::remove, Change::sign_only, Change::compact}) {
    SCOPED_TRACE(static_cast<int>(change));
    TempDir dir;
    const auto path = dir / "a.mva";
    const Bytes by_stranger = write_signed(Writer::stream, false, &stranger());
    write_file(path, by_stranger);
    // Another publisher's archive is not taken over unless its key is trusted.
    const auto refused = change_signed(path, change);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("signed by an untrusted key (" +
                                             key_id_text(stranger().id()) + ")"),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(read_file(path), by_stranger);
    const auto taken = change_signed(path, change, trusting(stranger().public_key()));
    ASSERT_TRUE(taken) << taken.error().message();
    auto r = MvaReader::open(path, requiring(publisher().public_key()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->signer(), publisher().id());
    EXPECT_EQ(r->verify_signed_entries([](std::uint32_t, const std::string&) {}), 0u);
    // A signature that names the key but does not verify is damage.
    Bytes forged = write_signed(Writer::stream, false, &publisher());
    const auto sig = sections(forged)[0];
    forged[sig.at + 20] ^= 0x01;  // the first byte of the signature
    // Its section's check made again as a forger would, so that only the signature is wrong.
    const auto h = MvaHeader::parse(std::span(forged).first<MVA_HEADER_SIZE>());
    const std::uint64_t block = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
    store_le(forged.data() + block + 16 + 12,
             entry_checksum(std::span(forged).subspan(sig.at, sig.length)));
    set_section(forged, 0, sig.length);
    write_file(path, forged);
    const auto broken = change_signed(path, change);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), DatError::Kind::Corruption);
    EXPECT_NE(broken.error().message().find("the signature does not verify"), std::string::npos)
        << broken.error().message();
    EXPECT_EQ(read_file(path), forged);
  }
}

TEST(SignedArchive, SigningAgainTakesTrustedKeysAsVouchersNotAsARequirement) {
  // Limits as a client sets them (a signature required, by another key than
  // the signing one) neither keep a publisher from changing its own archive
  // nor from signing an unsigned one: the archive is opened to be changed.
  for (const auto change : {Change::add, Change::remove, Change::sign_only, Change::compact}) {
    for (const SigningKey* signer : {&publisher(), static_cast<const SigningKey*>(nullptr)}) {
      SCOPED_TRACE(
          fmt::format("change {}, signed before: {}", static_cast<int>(change), signer != nullptr));
      TempDir dir;
      const auto path = dir / "a.mva";
      write_file(path, write_signed(Writer::stream, false, signer));
      const auto r = change_signed(path, change, requiring(stranger().public_key()));
      ASSERT_TRUE(r) << r.error().message();
      auto reader = MvaReader::open(path, requiring(publisher().public_key()));
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->signer(), publisher().id());
    }
  }
}

TEST(SignedArchive, ASectionThatClaimsTooMuchOrDisagreesIsRefusedAtOpen) {
  const Bytes good = write_signed(Writer::stream, false, &publisher());
  const auto s = sections(good);
  ASSERT_EQ(s.size(), 2u);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  };
  const std::vector<Case> cases{
      {"signature longer than the index needs",
       [&](Bytes& b) { set_section(b, 0, s[0].length + 32); }, "signature section of"},
      {"signature claiming 4 GiB", [&](Bytes& b) { set_section(b, 0, 0xFFFFFFF0u); },
       "outside the block"},
      {"entry hashes one short", [&](Bytes& b) { set_section(b, 1, s[1].length - 32); },
       "entry hashes section of"},
      {"window count disagreeing with the index",
       [&](Bytes& b) {
         store_le(b.data() + s[0].at + 8, std::uint32_t{2});
         // Its own check made right: the count is refused for what it says.
         const auto h = MvaHeader::parse(std::span(b).first<MVA_HEADER_SIZE>());
         const std::uint64_t end = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
         store_le(b.data() + end + 16 + 12,
                  entry_checksum(std::span(b).subspan(s[0].at, s[0].length)));
         set_section(b, 0, s[0].length);  // and the table's check over it
       },
       "signature over 2 windows"},
      {"entry hashes missing",
       [&](Bytes& b) {
         const auto h = MvaHeader::parse(std::span(b).first<MVA_HEADER_SIZE>());
         const std::uint64_t end = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
         store_le(b.data() + end + 16 + 16, std::uint32_t{99});  // a kind of the future
         set_section(b, 1, s[1].length);
       },
       "needs both its sections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.damage(b);
    // Refused by every reader that knows the block, requiring or not.
    auto r = MvaReader::from_source(memory_source(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DatError::Kind::Corruption);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

Bytes marked(std::string_view marker, const Bytes& key) {
  Bytes out(marker.begin(), marker.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

Bytes identity() {
  Bytes b(32, 0);
  b[0] = 1;
  return b;
}

PublicKey key_of(const Bytes& b) {
  PublicKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The encodings of points of small order (y = 0, 1, p - 1, the two of order
// 8, and the aliases y = p, p + 1), with either sign bit, and y past p.
std::vector<Bytes> untrustworthy_keys() {
  std::vector<Bytes> keys;
  const auto hex = [](std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i < h.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
  };
  for (const char* h : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    keys.push_back(hex(h));
    keys.push_back(hex(h));
    keys.back()[31] ^= 0x80;
  }
  keys.push_back(hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  return keys;
}

// A key under which made-up signatures verify is never trusted, and neither
// is a signature whose R has small order or whose s is not reduced.
TEST(SigningKey, SmallOrderKeysAndMalleableSignaturesAreRefused) {
  const Bytes message{'m', 'v', 'a'};
  for (const Bytes& bad : untrustworthy_keys()) {
    SCOPED_TRACE(fmt::format("{:02x}", fmt::join(bad, "")));
    const PublicKey key = key_of(bad);
    EXPECT_TRUE(public_key_fault(key).has_value());
    // With R the identity and s zero, the verification equation holds for
    // every message under the identity key.
    std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> forged{};
    forged[0] = 1;
    EXPECT_FALSE(verify_signature(key, message, forged));
  }
  EXPECT_FALSE(public_key_fault(publisher().public_key()).has_value());
  auto sig = publisher().sign(message);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_signature(publisher().public_key(), message, *sig));
  // s + L: the same point equation, a second encoding of the signature.
  auto malleable = *sig;
  unsigned carry = 0;
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                  0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                  0,    0,    0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0x10};
  for (std::size_t i = 0; i < 32; ++i) {
    carry += unsigned{malleable[32 + i]} + order[i];
    malleable[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_EQ(carry, 0u);  // s < L < 2^253: s + L fits
  EXPECT_FALSE(verify_signature(publisher().public_key(), message, malleable));
  // R of small order.
  auto small_r = *sig;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  small_r[0] = 1;
  EXPECT_FALSE(verify_signature(publisher().public_key(), message, small_r));
}

// A secret key file of the old form (32 bytes, no marker) given as a trusted
// key: the archive its public key signed is refused naming the mistake.
TEST(SigningKey, AnUnmarkedSecretKeyGivenAsTrustedIsNamed) {
  TempDir dir;
  ASSERT_TRUE(publisher().save(dir / "k", false));
  const Bytes file = read_file(dir / "k");
  ASSERT_EQ(file.size(), 36u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "MVSK");
  const Bytes pub_file = read_file(dir / "k.pub");
  EXPECT_EQ(std::string(pub_file.begin(), pub_file.begin() + 4), "MVPK");
  write_file(dir / "old", Bytes(file.begin() + 4, file.end()));
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0600), 0);
  // Old files still read, as either kind.
  EXPECT_EQ(SigningKey::load(dir / "old")->public_key(), publisher().public_key());
  write_file(dir / "old.pub", Bytes(publisher().public_key().begin(), publisher().public_key().end()));
  EXPECT_EQ(*load_public_key(dir / "old.pub"), publisher().public_key());

  const Bytes archive = write_signed(Writer::stream, false, &publisher());
  ReadOptions limits;
  limits.trust.require = true;
  ASSERT_TRUE(trust_key_file(limits.trust, dir / "old"));
  ASSERT_EQ(limits.trust.unmarked_files.size(), 1u);
  auto r = MvaReader::from_source(memory_source(archive), limits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("but the secret key " + (dir / "old").string() +
                                     " was given as a trusted public key"),
            std::string::npos)
      << r.error().message();
  // The right file opens it; a marked public key is not noted as a mistake.
  ReadOptions right;
  right.trust.require = true;
  ASSERT_TRUE(trust_key_file(right.trust, dir / "k.pub"));
  EXPECT_TRUE(right.trust.unmarked_files.empty());
  EXPECT_TRUE(MvaReader::from_source(memory_source(archive), right));
}

TEST(SigningKey, KeyFilesOfTheWrongSizeOrModeAreRefusedNamingTheFile) {
  TempDir dir;
  const auto key = dir / "k";
  ASSERT_TRUE(publisher().save(key, false));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = SigningKey::load(key);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), publisher().public_key());
  EXPECT_EQ(*load_public_key(dir / "k.pub"), publisher().public_key());
  // Refused when it exists, replaced with force.
  const auto again = stranger().save(key, false);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists"), std::string::npos);
  ASSERT_TRUE(stranger().save(key, true));
  EXPECT_EQ(SigningKey::load(key)->public_key(), stranger().public_key());
  // A key file is replaced whole: a link in its place is replaced, and what
  // it points to is never written through.
  const Bytes kept{'k', 'e', 'p', 't'};
  write_file(dir / "elsewhere", kept);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
  ASSERT_TRUE(stranger().save(dir / "linked", true));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "linked"));
  EXPECT_EQ(SigningKey::load(dir / "linked")->public_key(), stranger().public_key());
  EXPECT_EQ(read_file(dir / "elsewhere"), kept);
  // A pair is written whole or not at all: another key's KEY.pub refuses
  // the new secret key too.
  const auto lone = dir / "lone";
  write_file(dir / "lone.pub",
             Bytes(publisher().public_key().begin(), publisher().public_key().end()));
  const auto refused = stranger().save(lone, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("lone.pub"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(lone));
  EXPECT_EQ(*load_public_key(dir / "lone.pub"), publisher().public_key());

  struct Case {
    const char* name;
    Bytes bytes;
    mode_t mode;
    bool secret;
    std::string message;
  };
  const std::vector<Case> cases{
      {"secret readable by others", Bytes(32, 1), 0644, true, "mode 0600"},
      {"secret too short", Bytes(31, 1), 0600, true,
       "a secret key file holds 36 bytes (32 in files written before they carried a marker), "
       "this one 31"},
      {"public too long", Bytes(33, 1), 0644, false, "a public key file holds 36 bytes"},
      {"public empty", Bytes(), 0644, false, "this one 0"},
      {"no marker", marked("MVXK", Bytes(32, 1)), 0644, false, "neither MVPK nor MVSK"},
      {"a secret key as a public one", marked("MVSK", Bytes(32, 1)), 0600, false,
       "this is a secret key, given where a public key goes"},
      {"a public key as a secret one", marked("MVPK", Bytes(32, 1)), 0600, true,
       "this is a public key, given where the secret key that signs goes"},
      {"the identity", marked("MVPK", identity()), 0644, false,
       "not a public key to trust: it is the identity or another point of small order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad";
    std::filesystem::remove(path);
    write_file(path, c.bytes);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto error = c.secret ? SigningKey::load(path).error() : load_public_key(path).error();
    EXPECT_EQ(error.kind(), DatError::Kind::PathError);
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
    EXPECT_NE(error.message().find("bad"), std::string::npos) << error.message();
  }
  // A FIFO is refused at once, not waited on for a writer.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool secret : {true, false}) {
    const auto error = secret ? SigningKey::load(fifo).error() : load_public_key(fifo).error();
    EXPECT_EQ(error.kind(), DatError::Kind::PathError);
    EXPECT_NE(error.message().find("regular file"), std::string::npos) << error.message();
  }
}

// The parts of an archive a byte can lie in.
enum class Region { header, payload, metadata, index, block, hints, signature, hashes };

struct Layout {
  std::vector<std::pair<std::uint64_t, Region>> starts;  // ascending
  std::map<std::uint64_t, Key> payload_at;               // first stored byte -> key
  std::uint64_t index_offset = 0;
};

Layout layout_of(const Bytes& b) {
  Layout l;
  auto r = MvaReader::from_source(memory_source(b));
  EXPECT_TRUE(r);
  const auto& h = r->header();
  l.index_offset = h.index_offset;
  l.starts.emplace_back(0, Region::header);
  l.starts.emplace_back(MVA_HEADER_SIZE, Region::payload);
  l.starts.emplace_back(h.index_offset - h.metadata_size, Region::metadata);
  l.starts.emplace_back(h.index_offset, Region::index);
  l.starts.emplace_back(h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE,
                        Region::block);
  for (const auto& s : sections(b)) {
    l.starts.emplace_back(s.at, s.kind == 1   ? Region::hints
                                : s.kind == 2 ? Region::signature
                                              : Region::hashes);
  }
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const auto e = *r->entry_at(i);
    if (e.comp_size > 0) l.payload_at[e.offset] = {e.namespace_label(), e.file_id};
  }
  return l;
}

Region region_of(const Layout& l, std::uint64_t at) {
  Region found = Region::header;
  for (const auto& [start, region] : l.starts) {
    if (start <= at) found = region;
  }
  return found;
}

// Verification as `mva verify --trust` does it: structure, signature, every
// window and entry.
bool verify_catches(const Bytes& b) {
  ReadOptions limits;
  limits.verify_checksums = true;
  auto r = MvaReader::from_source(memory_source(b), limits);
  if (!r) return true;
  const auto check = r->check_signature(std::vector{publisher().public_key()});
  if (!check || check->state != SignatureCheck::State::trusted) return true;
  const auto bad = r->verify_signed_entries([](std::uint32_t, const std::string&) {});
  if (!bad || *bad > 0) return true;
  return verify_entries(*r, [](const EntryFault&) {}).bad > 0;
}

TEST(SignedArchive, AFlippedByteAnywhereIsCaughtByVerifyAndByTheReadsThatUseIt) {
  for (const bool hints : {true, false}) {
    SCOPED_TRACE(hints ? "hinted" : "plain");
    const Bytes good = write_signed(Writer::stream, hints, &publisher());
    ASSERT_FALSE(verify_catches(good));
    const Layout l = layout_of(good);
    const Content expected = content();
    std::map<Region, int> flips;
    for (std::uint64_t at = 0; at < good.size(); ++at) {
      SCOPED_TRACE(fmt::format("byte {}", at));
      Bytes b = good;
      b[at] ^= 0xFF;
      const Region region = region_of(l, at);
      ++flips[region];
      EXPECT_TRUE(verify_catches(b));

      auto r = MvaReader::from_source(memory_source(b), requiring(publisher().public_key()));
      switch (region) {
        case Region::header:
        case Region::metadata:
        case Region::block:
        case Region::hints:
        case Region::signature:
          // What the signature or the block's checks cover: refused at open.
          EXPECT_FALSE(r);
          continue;
        default:
          break;
      }
      ASSERT_TRUE(r) << r.error().message();
      // The key whose bytes were hit, and the index window that was.
      std::optional<Key> hit_payload;
      if (region == Region::payload) {
        auto it = l.payload_at.upper_bound(at);
        ASSERT_NE(it, l.payload_at.begin());
        hit_payload = std::prev(it)->second;
      }
      std::optional<std::uint32_t> hit_record;
      if (region == Region::index)
        hit_record = static_cast<std::uint32_t>((at - l.index_offset) / MVA_ENTRY_SIZE);
      if (region == Region::hashes)
        hit_record = static_cast<std::uint32_t>((at - sections(good).back().at) / SHA256_SIZE);
      std::uint32_t position = 0;
      for (const auto& [k, v] : expected) {
        const std::uint32_t index = position++;
        auto got = r->get_file_in_namespace(k.first, k.second);
        // Whatever is served is the publisher's payload.
        if (got) {
          EXPECT_EQ(*got, v) << k.first << ":" << k.second;
          EXPECT_NE(hit_payload, k);
        }
        if (hit_payload == k) {
          ASSERT_FALSE(got);
          // Nor does a stream hand out a byte of it.
          auto plain = MvaReader::from_source(memory_source(b));
          const auto e = plain->find_entry_in_namespace(k.first, k.second);
          ASSERT_TRUE(e);
          const auto streamed = stream_all(*r, *e);
          ASSERT_FALSE(streamed);
          EXPECT_EQ(streamed.error().kind(), DatError::Kind::Corruption);
          EXPECT_EQ(got.error().kind(), DatError::Kind::Corruption);
          EXPECT_NE(got.error().message().find(fmt::format(
                        "payload {}:0x{:08X} does not match its signed hash", k.first, k.second)),
                    std::string::npos)
              << got.error().message();
        }
        // Index order is the content's order: the same window as the damaged record.
        if (hit_record && index / 64 == *hit_record / 64 && (index < 70) == (*hit_record < 70)) {
          ASSERT_FALSE(got) << k.first << ":" << k.second;
          EXPECT_EQ(got.error().kind(), DatError::Kind::Corruption);
          EXPECT_NE(got.error().message().find("does not match its signed hash"),
                    std::string::npos);
        }
        // With hints, reads outside the damaged window and payload are untouched.
        if (hints && !got && hit_payload != k) {
          ASSERT_TRUE(hit_record) << got.error().message();
          EXPECT_TRUE(index / 64 == *hit_record / 64 && (index < 70) == (*hit_record < 70))
              << k.first << ":" << k.second << ": " << got.error().message();
        }
      }
    }
    // Every region was swept.
    for (const auto region : {Region::header, Region::payload, Region::metadata, Region::index,
                              Region::block, Region::signature, Region::hashes})
      EXPECT_GT(flips[region], 0) << static_cast<int>(region);
    EXPECT_EQ(flips[Region::hints] > 0, hints);
  }
}

// Counts the reads that touch [from, to): there, the entry hashes section,
// which only the check of a window reads.
class RangeCountingSource final : public FileExtPolyfill {
 public:
  RangeCountingSource(Bytes b, std::uint64_t from, std::uint64_t to, std::atomic<int>& count)
      : inner_(memory_source(std::move(b))), from_(from), to_(to), count_(count) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return inner_->len_compat(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t off) const override {
    if (off < to_ && off + buf.size() > from_) ++count_;
    return inner_->read_exact_at_compat(buf, off);
  }

 private:
  std::unique_ptr<FileExtPolyfill> inner_;
  std::uint64_t from_, to_;
  std::atomic<int>& count_;
};

TEST(SignedArchive, TheCheckedWindowsKeptStayWithinTheLimitsMemory) {
  const Bytes b = write_signed(Writer::stream, false, &publisher());
  const auto hashes = sections(b)[1];
  ASSERT_EQ(hashes.kind, 3u);
  constexpr std::uint64_t kWindow = 64 * (MVA_ENTRY_SIZE + SHA256_SIZE);
  struct Case {
    std::uint64_t budget;
    int checked_again;  // warm lookups that check their window again
  };
  // The content's 72 keys lie in three windows: eor/cell's first (64 keys,
  // the first one read, so the one kept under a budget of one window), its
  // second (6) and eor/portal's (2).
  const Case cases[] = {{ReadOptions{}.max_checked_windows_memory, 0},
                        {3 * kWindow, 0},
                        {kWindow, 8},
                        {kWindow - 1, 72},
                        {0, 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    std::atomic<int> reads = 0;
    auto limits = requiring(publisher().public_key());
    limits.max_checked_windows_memory = c.budget;
    auto r = MvaReader::from_source(
        std::make_unique<RangeCountingSource>(b, hashes.at, hashes.at + hashes.length, reads),
        limits);
    ASSERT_TRUE(r) << r.error().message();
    expect_content(*r);
    int checked_again = 0;
    for (const auto& [k, v] : content()) {
      const int before = reads;
      EXPECT_EQ(*r->get_file_in_namespace(k.first, k.second), v);
      if (reads > before) ++checked_again;
    }
    EXPECT_EQ(checked_again, c.checked_again);
  }
}

// A source that answers some reads from other bytes than the rest, as a
// proxy answering each range request as it likes.
class TwoFacedSource final : public FileExtPolyfill {
 public:
  using Choice = std::function<bool(std::uint64_t offset, std::size_t length)>;
  TwoFacedSource(Bytes genuine, Bytes forged, Choice forge)
      : genuine_(std::move(genuine)), forged_(std::move(forged)), forge_(std::move(forge)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return genuine_.size(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                    std::uint64_t offset) const override {
    if (offset > genuine_.size() || buffer.size() > genuine_.size() - offset)
      return std::unexpected(IoError::unexpected_eof());
    const Bytes& from = forge_(offset, buffer.size()) ? forged_ : genuine_;
    std::copy_n(from.begin() + static_cast<long>(offset), buffer.size(), buffer.begin());
    return {};
  }

 private:
  Bytes genuine_, forged_;
  Choice forge_;
};

// Whatever a source answers, a requiring reader serves the publisher's
// payload or an error: a key the publisher signed never reads as missing,
// which in a stack of layers would hand it to a lower layer.
TEST(SignedArchive, AMissIsProvedFromCheckedBytesWhateverASecondReadAnswers) {
  struct Case {
    const char* name;
    bool hints;
    // Makes the forged copy of `b` and says which reads it answers.
    std::function<TwoFacedSource::Choice(Bytes& forged)> forge;
  };
  const std::vector<Case> cases{
      {"an index record read alone names another window", false,
       [](Bytes& forged) -> TwoFacedSource::Choice {
         // Record 64 begins the second window of eor/cell; claimed to hold id 1.
         const auto h = MvaHeader::parse(std::span(forged).first<MVA_HEADER_SIZE>());
         const std::uint64_t at = h.index_offset + 64 * MVA_ENTRY_SIZE;
         store_le(forged.data() + at + 32, std::uint32_t{1});
         return [](std::uint64_t, std::size_t length) { return length == MVA_ENTRY_SIZE; };
       }},
      {"the hints read at open differ from the hints hashed", true,
       [](Bytes& forged) -> TwoFacedSource::Choice {
         // The second hint of eor/cell (325) made 6, with the checks a
         // forger recomputes, answered only to the first read of the section.
         const auto s = sections(forged);
         EXPECT_EQ(s.front().kind, 1u);
         store_le(forged.data() + s.front().at + 12 + 4, std::uint32_t{6});
         const auto h = MvaHeader::parse(std::span(forged).first<MVA_HEADER_SIZE>());
         const std::uint64_t end = h.index_offset + std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE;
         store_le(forged.data() + end + 16 + 12,
                  entry_checksum(std::span(forged).subspan(s.front().at, s.front().length)));
         set_section(forged, 0, s.front().length);
         auto reads = std::make_shared<int>(0);
         const Place hints = s.front();
         return [reads, hints](std::uint64_t offset, std::size_t length) {
           if (offset != hints.at || length != hints.length) return true;
           return ++*reads == 1;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = write_signed(Writer::stream, c.hints, &publisher());
    Bytes forged = good;
    const auto choice = c.forge(forged);
    auto r = MvaReader::from_source(std::make_unique<TwoFacedSource>(good, forged, choice),
                                    requiring(publisher().public_key()));
    if (!r) continue;  // refused at open: nothing served
    for (const auto& [k, v] : content()) {
      auto got = r->get_file_in_namespace(k.first, k.second);
      if (got) {
        EXPECT_EQ(*got, v) << k.first << ":" << k.second;
      } else {
        EXPECT_EQ(got.error().kind(), DatError::Kind::Corruption)
            << k.first << ":" << k.second << ": " << got.error().message();
      }
    }
  }
}

// Steps `walk` (an index walk or a merged view) until it fails, which must be
// as corrupt, handing `each` every item listed before; ending first fails.
template <typename Walk, typename Each>
void expect_corrupt_after(Walk& walk, const char* what, Each each) {
  for (;;) {
    auto next = walk.next();
    if (!next) {
      EXPECT_EQ(next.error().kind(), DatError::Kind::Corruption);
      return;
    }
    ASSERT_TRUE(next->has_value()) << what << " ended without meeting the damaged record";
    each(**next);
  }
}

// Walks and reads by position under a required signature use only records
// of checked windows, so a record changed in the file (here marked pruned,
// which in a merged view hands its key to a lower layer) is an error there
// as in a lookup; the other windows still read.
TEST(SignedArchive, WalksAndReadsByPositionCheckTheWindowsTheyUse) {
  for (const bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "hinted" : "plain");
    const Bytes good = write_signed(Writer::stream, hints, &publisher());
    const auto h = MvaHeader::parse(std::span(good).first<MVA_HEADER_SIZE>());
    // Record 3 of eor/cell's first window, and 64, the first of its second.
    for (const std::uint32_t damaged : {3u, 64u}) {
      SCOPED_TRACE(fmt::format("record {}", damaged));
      Bytes b = good;
      b[h.index_offset + std::uint64_t{damaged} * MVA_ENTRY_SIZE + 56] ^= MVA_FLAG_PRUNED;
      auto r = MvaReader::from_source(memory_source(b), requiring(publisher().public_key()));
      ASSERT_TRUE(r) << r.error().message();
      const std::uint32_t window_first = damaged / 64 * 64;
      for (std::uint32_t i = 0; i < h.entry_count; ++i) {
        const auto e = r->entry_at(i);
        // eor/cell holds records 0 to 69: its windows are 0-63 and 64-69.
        const bool in_damaged = i >= window_first && i < std::min(window_first + 64, 70u);
        EXPECT_EQ(e.has_value(), !in_damaged) << i;
        if (!e) {
          EXPECT_EQ(e.error().kind(), DatError::Kind::Corruption) << i;
        }
      }
      // Over another layer holding the same keys, the merged view fails there
      // too, rather than hand the damaged record's key to the layer below.
      const LayeredResourceResolver stack(
          {std::make_shared<MvaReader>(std::move(*r)),
           std::make_shared<MvaReader>(
               *MvaReader::from_source(memory_source(good), requiring(publisher().public_key())))});
      auto view = stack.merged_view();
      ASSERT_TRUE(view);
      expect_corrupt_after(*view, "the view", [](const MergedEntry& m) {
        EXPECT_EQ(m.winner.index, 0u) << m.winner.entry.metadata.file_id;
      });
      r = MvaReader::from_source(memory_source(b), requiring(publisher().public_key()));
      ASSERT_TRUE(r);
      // A walk lists the records before the damaged window as stored, then fails.
      auto plain = MvaReader::from_source(memory_source(good));
      ASSERT_TRUE(plain);
      auto walk = r->enumerate();
      auto genuine = plain->enumerate();
      std::uint32_t listed = 0;
      expect_corrupt_after(*walk, "the walk", [&](const ResourceEntry& e) {
        const auto expected = genuine->next();
        ASSERT_TRUE(expected && *expected);
        EXPECT_EQ(e.metadata, (*expected)->metadata);
        ++listed;
      });
      EXPECT_EQ(listed, window_first);
      // So does a walk from a key of the damaged window.
      auto from = r->enumerate_from({*ResourceNamespace::create("eor/cell"), (damaged + 1) * 5});
      const auto first = from->next();
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind(), DatError::Kind::Corruption);
    }
  }
}

}  // namespace
