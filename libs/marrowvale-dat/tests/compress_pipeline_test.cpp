// The ring of batches that compressing threads share with a writer: however
// many threads, it takes a bounded window of payloads before the writer has
// to write some, and hands them back in the order they came.

#include "compress_pipeline.hpp"
#include "marrowvale/dat/write_options.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace marrowvale::dat;
using namespace marrowvale::dat::detail;

TEST(CompressPipeline, TheWindowDoesNotGrowWithTheWorkers) {
  // Every entry borrows the same MiB: the ring counts its bytes, no copies.
  constexpr std::size_t kPayload = 1 << 20;
  const Bytes payload(kPayload, 0x5A);
  // At most 16 MiB a worker and 64 MiB in all, and the payload that crosses it.
  const std::array<std::pair<unsigned, std::size_t>, 4> cases{
      {{1, 17}, {4, 65}, {64, 65}, {1024, 65}}};
  for (const auto& [workers, most] : cases) {
    CompressPipeline ring(workers, WriteOptions::DEFAULT_LEVEL);
    std::uint32_t accepted = 0;
    while (!ring.full() && accepted < 1000) {
      QueuedPayload q{*ResourceNamespace::create("a"), {}, {}, payload, false, false, false};
      q.entry.file_id = accepted++;
      ring.add(std::move(q));
    }
    EXPECT_LE(accepted, most) << workers << " workers";
    // Back in order, each stored as it is.
    std::uint32_t next = 0;
    while (const Batch* batch = ring.oldest(true)) {
      std::size_t stored = 0;
      for (const auto piece : batch->pieces()) stored += piece.size();
      EXPECT_EQ(stored, batch->payloads.size() * kPayload);
      for (const auto& p : batch->payloads) EXPECT_EQ(p.entry.file_id, next++);
      ring.pop();
    }
    ring.submit();
    while (const Batch* batch = ring.oldest(true)) {
      for (const auto& p : batch->payloads) EXPECT_EQ(p.entry.file_id, next++);
      ring.pop();
    }
    EXPECT_EQ(next, accepted) << workers << " workers";
  }
}
