// Fault injection and corruption sweeps over the archive reader: every run
// ends in correct data or an error value, never a crash or wrong bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

enum class Fault { FailOnce, FailFromThenOn, EndEarly, FlipByte };

// What a faulty source did; shared with the test, since a reader that fails
// to open releases its source.
struct FaultState {
  int reads = 0;
  bool fired = false;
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
      if (!state->fired) break;
      ASSERT_GT(errors, 0) << "a fault fired but nothing reported it, read " << n;
    }
  }
  std::printf("fault sweep: %d faulted runs\n", runs);
  EXPECT_GT(runs, 3 * static_cast<int>(model.size()));
}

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
  Model model;
  marrowvale::forge::Rng rng(5);
  for (int i = 0; i < 8; ++i) {
    Bytes payload(rng.range(10, 400), static_cast<std::uint8_t>('a' + i));
    if (i % 2) {
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng.next());
    }
    model[{i < 5 ? "eor/portal" : "eor/cell", static_cast<std::uint32_t>(i * 7)}] =
        std::move(payload);
  }
  const Bytes archive = archive_of(model);
  ASSERT_LT(archive.size(), 4096u);
  int runs = 0, opened = 0;
  auto attempt = [&](Bytes damaged) {
    ++runs;
    auto reader = MvaReader::from_source(memory_source(std::move(damaged)));
    if (!reader) return;
    ++opened;
    for (const auto& span : reader->namespaces()) {
      for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
        if (auto e = reader->entry_at(i)) (void)reader->read_entry_data(*e);
      }
    }
    for (const auto& [key, want] : model)
      (void)reader->get_file_in_namespace(key.first, key.second);
  };
  for (std::size_t at = 0; at < archive.size(); ++at) {
    for (int mode = 0; mode < 3; ++mode) {
      Bytes damaged = archive;
      damaged[at] = mode == 0   ? static_cast<std::uint8_t>(damaged[at] ^ 0x80)
                    : mode == 1 ? 0x00
                                : 0xFF;
      attempt(std::move(damaged));
    }
  }
  for (std::size_t len = 0; len < archive.size(); ++len)
    attempt(Bytes(archive.begin(), archive.begin() + static_cast<long>(len)));
  std::printf("corruption sweep: %d runs over a %zu-byte archive, %d opened\n", runs,
              archive.size(), opened);

  // Header and namespace damage fails at open with the named errors.
  auto open_error = [&](std::size_t at, std::uint8_t value) {
    Bytes d = archive;
    d[at] = value;
    auto r = MvaReader::from_source(memory_source(std::move(d)));
    return r ? std::string("opened") : r.error().message();
  };
  EXPECT_EQ(open_error(0, 'X'), "Invalid magic for format: MVA");
  EXPECT_EQ(open_error(4, 3), "Unsupported version: 3");
  const auto reader = MvaReader::from_source(memory_source(archive));
  const std::size_t meta = reader->header().index_offset - reader->header().metadata_size;
  EXPECT_EQ(
      open_error(meta + 4, 0),
      "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data");
  EXPECT_EQ(open_error(meta + 4 + 36, 0xFF).rfind("Corruption detected: MVA namespace span", 0),
            0u);
}
