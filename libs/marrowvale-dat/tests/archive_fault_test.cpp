// Fault injection and corruption sweeps over the archive reader: every run
// ends in correct data or an error value, never a crash or wrong bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

// FailOnce fails only the nth read, FailFromThenOn fails the nth and every later one, EndEarly
// reports an unexpected end at the nth, and FlipByte serves the nth read with one bit toggled.
enum class Fault { FailOnce, FailFromThenOn, EndEarly, FlipByte };

// What a faulty source did; shared with the test, since a reader that fails
// to open releases its source.
struct FaultState {
  // Counts every positional read made through the source, whether or not faults are active, so
  // `nth` always refers to the same place in the read sequence.
  int reads = 0;
  bool fired = false;
  // Cleared by the test to let all later reads pass through untouched.
  bool active = true;
};

// Fails or damages the Nth positional read (1-based), as `fault` says.
class FaultySource final : public FileExtPolyfill {
 public:
  FaultySource(const Bytes& bytes, Fault fault, int nth, std::shared_ptr<FaultState> state)
      : inner_(memory_source(bytes)), fault_(fault), nth_(nth), state_(std::move(state)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return inner_->len_compat(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t off) const override {
    // The count goes up before the check, so reads are numbered from 1. For example, with nth 3
    // and FailOnce, reads 1 and 2 pass, read 3 fails and read 4 onward pass.
    const int n = ++state_->reads;
    const bool hit = fault_ == Fault::FailFromThenOn ? n >= nth_ : n == nth_;
    if (hit && state_->active) {
      state_->fired = true;
      switch (fault_) {
        case Fault::FailOnce:
        case Fault::FailFromThenOn:
          return std::unexpected(IoError::from_errno(EIO));
        case Fault::EndEarly:
          return std::unexpected(IoError::unexpected_eof());
        case Fault::FlipByte: {
          auto r = inner_->read_exact_at_compat(buf, off);
          // The byte is changed only after a successful inner read, and an empty buffer is left
          // alone. A 12-byte read gets bit 0x20 of buf[6] toggled.
          if (r && !buf.empty()) buf[buf.size() / 2] ^= 0x20;
          return r;
        }
      }
    }
    return inner_->read_exact_at_compat(buf, off);
  }

 private:
  std::unique_ptr<FileExtPolyfill> inner_;
  Fault fault_;
  int nth_;
  std::shared_ptr<FaultState> state_;
};

using Model = std::map<std::pair<std::string, std::uint32_t>, Bytes>;

// The fixed seed gives the same model on every run. Ids come from below(1000), so two draws can
// collide and the later payload replaces the earlier, leaving at most 24 keys. Every third i,
// starting at 0, goes to eor/cell.
Model sample_model() {
  marrowvale::forge::Rng rng(11);
  Model m;
  for (int i = 0; i < 24; ++i) {
    Bytes payload(rng.range(0, 300));
    for (auto& b : payload)
      b = static_cast<std::uint8_t>(rng.chance(50) ? 'a' + rng.below(3) : rng.next());
    m[{i % 3 ? "eor/portal" : "eor/cell", rng.below(1000)}] = std::move(payload);
  }
  return m;
}

// The model is written to a file in a temporary directory and read back as bytes, so one archive
// can feed many in-memory and faulty sources.
Bytes archive_of(const Model& m) {
  TempDir dir;
  MvaWriter w;
  for (const auto& [k, v] : m) EXPECT_TRUE(w.add(k.first, k.second, 0, v));
  EXPECT_TRUE(std::move(w).write(dir / "a.mva"));
  return read_file(dir / "a.mva");
}

// Opens and reads everything; returns false if any read returned wrong bytes.
// Errors are fine. `io_only` demands that every error be an I/O error.
bool exercise(std::unique_ptr<FileExtPolyfill> source, FaultState& state, const Model& model,
              bool io_only, int* errors) {
  // A failed open counts as one error. With `io_only`, it passes only when the error is of the I/O
  // kind.
  auto reader = MvaReader::from_source(std::move(source));
  if (!reader) {
    ++*errors;
    return !io_only || reader.error().kind() == DatError::Kind::Io;
  }
  for (const auto& [key, want] : model) {
    auto got = reader->get_file_in_namespace(key.first, key.second);
    if (!got) {
      ++*errors;
      if (io_only && got.error().kind() != DatError::Kind::Io) return false;
      continue;
    }
    // Wrong bytes fail the run in either mode; errors alone never do unless `io_only` rejects
    // their kind.
    if (*got != want) return false;
  }
  {
    // Once faults stop the same reader serves correct data.
    state.active = false;
    for (const auto& [key, want] : model) {
      auto again = reader->get_file_in_namespace(key.first, key.second);
      if (!again || *again != want) return false;
    }
  }
  return true;
}

}  // namespace

// FlipByte is left out here because damaged bytes may surface as errors other than I/O.
TEST(FaultSweep, EveryFaultPointEndsInDataOrAnIoError) {
  const Model model = sample_model();
  const Bytes archive = archive_of(model);
  int runs = 0;
  for (Fault fault : {Fault::FailOnce, Fault::FailFromThenOn, Fault::EndEarly}) {
    for (int n = 1;; ++n) {
      auto state = std::make_shared<FaultState>();
      int errors = 0;
      ++runs;
      const bool ok = exercise(std::make_unique<FaultySource>(archive, fault, n, state), *state,
                               model, /*io_only=*/true, &errors);
      ASSERT_TRUE(ok) << "fault " << static_cast<int>(fault) << " at read " << n;
      // When no fault fired, n has passed the last read this run makes, so this fault kind is
      // done.
      if (!state->fired) break;
      ASSERT_GT(errors, 0) << "a fault fired but nothing reported it, read " << n;
    }
  }
  std::printf("fault sweep: %d faulted runs\n", runs);
  // Each kind adds one run per read it faulted plus the final clean run, so this requires more
  // than one run per key per kind on average.
  EXPECT_GT(runs, 3 * static_cast<int>(model.size()));
}

// Only the absence of a crash is checked here. Results are ignored, since a flipped byte may give
// any error or wrong data. The bound of 200 caps the sweep.
TEST(FaultSweep, FlippedBytesNeverCrash) {
  const Model model = sample_model();
  const Bytes archive = archive_of(model);
  int runs = 0;
  for (int n = 1; n < 200; ++n) {
    auto state = std::make_shared<FaultState>();
    auto reader =
        MvaReader::from_source(std::make_unique<FaultySource>(archive, Fault::FlipByte, n, state));
    ++runs;
    if (reader) {
      for (const auto& [key, want] : model)
        (void)reader->get_file_in_namespace(key.first, key.second);
    }
    if (!state->fired) break;
  }
  std::printf("flip sweep: %d runs\n", runs);
}

TEST(CorruptionSweep, EveryByteAndEveryTruncation) {
  // Compressed and raw entries in two namespaces, a few KiB in all.
  Model model;
  marrowvale::forge::Rng rng(5);
  for (int i = 0; i < 8; ++i) {
    // Even i keep a single repeated letter and odd i are overwritten with random bytes. The
    // asserts below require that some, but not all, entries end up compressed.
    Bytes payload(rng.range(10, 400), static_cast<std::uint8_t>('a' + i));
    if (i % 2) {
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng.next());
    }
    model[{i < 5 ? "eor/portal" : "eor/cell", static_cast<std::uint32_t>(i * 7)}] =
        std::move(payload);
  }
  const Bytes archive = archive_of(model);
  // Keeps the sweep of three values per byte small enough to run quickly.
  ASSERT_LT(archive.size(), 4096u);
  const auto intact = MvaReader::from_source(memory_source(archive));
  ASSERT_TRUE(intact);
  std::size_t compressed = 0;
  for (std::uint32_t i = 0; i < intact->header().entry_count; ++i)
    compressed += intact->entry_at(i)->compressed();
  ASSERT_GT(compressed, 0u);
  ASSERT_LT(compressed, model.size());

  using K = DatError::Kind;
  enum Region { Header, Data, Namespaces, Index };
  const std::uint64_t index_at = intact->header().index_offset;
  // The namespace records sit directly before the index. For example, with an index at 2000 and
  // metadata_size 120, bytes 1880 to 1999 are namespaces.
  const std::uint64_t meta_at = index_at - intact->header().metadata_size;
  auto region_of = [&](std::size_t at) {
    return at < MVA_HEADER_SIZE ? Header : at < meta_at ? Data : at < index_at ? Namespaces : Index;
  };
  // What each damaged region may give at open and on a lookup. Any damage to
  // the header fails the open; namespace records may still open (a label
  // byte changed to another valid one); the data and the index are not read
  // at open.
  struct Allowed {
    std::set<K> open, read;
    bool may_open;
    // Without checksums, one damaged data or index byte may change one entry's bytes without any
    // error.
    int wrong_keys;  // keys that may come back with other bytes (no checksums)
  };
  const std::map<Region, Allowed> allowed = {
      {Header,
       {{K::InvalidMagic, K::UnsupportedVersion, K::Corruption, K::Io, K::BinRead,
         K::InvalidNamespace, K::LimitExceeded},
        {},
        false,
        0}},
      {Data, {{}, {K::DecompressionFailed, K::Corruption}, true, 1}},
      {Namespaces, {{K::Corruption, K::InvalidNamespace}, {K::NotFound}, true, 0}},
      {Index,
       {{}, {K::NotFound, K::Corruption, K::DecompressionFailed, K::LimitExceeded}, true, 1}},
  };
  auto kind_name = [](const DatError& e) {
    const std::string d = e.debug();
    // Keeps the debug text up to the first '(' or space as a counter label, so "NotFound (x)"
    // counts as "NotFound".
    return d.substr(0, d.find_first_of("( "));
  };
  std::map<Region, std::map<std::string, int>> seen;
  int runs = 0;
  for (std::size_t at = 0; at < archive.size(); ++at) {
    const Region region = region_of(at);
    const Allowed& may = allowed.at(region);
    for (std::uint8_t value :
         {static_cast<std::uint8_t>(archive[at] ^ 0x80), std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      // Skips a value equal to the original, so every run really changes the byte; a byte already
      // 0x00 is tried only with its top bit flipped and with 0xFF.
      if (value == archive[at]) continue;
      ++runs;
      Bytes damaged = archive;
      damaged[at] = value;
      auto reader = MvaReader::from_source(memory_source(std::move(damaged)));
      if (!reader) {
        ++seen[region]["open: " + kind_name(reader.error())];
        // Data and Index have empty open sets, so any open failure caused by damage there fails
        // the test.
        EXPECT_TRUE(may.open.contains(reader.error().kind()))
            << "byte " << at << " = " << int{value} << ": " << reader.error().message();
        continue;
      }
      // Header damage must never open.
      EXPECT_TRUE(may.may_open);
      int wrong = 0;
      for (const auto& [key, want] : model) {
        auto got = reader->get_file_in_namespace(key.first, key.second);
        if (!got) {
          ++seen[region]["read: " + kind_name(got.error())];
          EXPECT_TRUE(may.read.contains(got.error().kind()))
              << "byte " << at << " = " << int{value} << ", key " << key.second << ": "
              << got.error().message();
        } else if (*got != want) {
          ++wrong;
        }
      }
      EXPECT_LE(wrong, may.wrong_keys) << "byte " << at << " = " << int{value};
    }
  }
  // Every cut of the file: short of the header an I/O error, else the index
  // no longer fits.
  for (std::size_t len = 0; len < archive.size(); ++len) {
    ++runs;
    auto r = MvaReader::from_source(
        memory_source(Bytes(archive.begin(), archive.begin() + static_cast<long>(len))));
    // Every length short of the full file must be refused at open.
    ASSERT_FALSE(r) << len;
    if (len < MVA_HEADER_SIZE) {
      // Below the header size the header read itself cannot be filled; at or past it, the header
      // parses but the full-size index no longer fits.
      EXPECT_EQ(r.error().message(), "IO error: failed to fill whole buffer") << len;
    } else {
      EXPECT_EQ(r.error().message(), fmt::format("Corruption detected: MVA index extends beyond "
                                                 "file size ({} > {})",
                                                 archive.size(), len));
    }
  }
  std::printf("corruption sweep: %d runs over a %zu-byte archive\n", runs, archive.size());
  for (const auto& [region, counts] : seen) {
    std::printf("  region %d:", static_cast<int>(region));
    for (const auto& [what, n] : counts) std::printf(" [%s] %d", what.c_str(), n);
    std::printf("\n");
  }

  // Header and namespace damage fails at open with the named errors.
  auto open_error = [&](std::size_t at, std::uint8_t value) {
    Bytes d = archive;
    d[at] = value;
    auto r = MvaReader::from_source(memory_source(std::move(d)));
    return r ? std::string("opened") : r.error().message();
  };
  EXPECT_EQ(open_error(0, 'X'), "Invalid magic for format: MVA");
  // Setting byte 4 to 3 yields "version 3", which ties the version field to offset 4.
  EXPECT_EQ(open_error(4, 3), "Unsupported version: 3");
  const auto reader = MvaReader::from_source(memory_source(archive));
  const std::size_t meta = reader->header().index_offset - reader->header().metadata_size;
  EXPECT_EQ(
      open_error(meta + 4, 0),
      "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data");
  // rfind from position 0 returning 0 is a starts-with test, since the rest of this message
  // varies.
  EXPECT_EQ(open_error(meta + 4 + 36, 0xFF).rfind("Corruption detected: MVA namespace span", 0),
            0u);
}
