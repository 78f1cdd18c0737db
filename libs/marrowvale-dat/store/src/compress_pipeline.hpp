#pragma once
// The threads behind a writer's parallel compression: payloads are encoded on
// workers in batches, in any order, and handed back in the order they came,
// so the file the writer makes of them is the same whatever the threads.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "payload_codec.hpp"

namespace marrowvale::dat::detail {

/// One payload on its way: what add() knew, then what encoding made of it.
struct QueuedPayload {
  std::optional<ResourceNamespace> ns;
  MvaEntry entry;  ///< namespace, file id and type id set when queued
  Bytes owned;     ///< the payload, when the writer was given it
  std::span<const std::uint8_t> data;
  bool pruned = false;
  bool compress = true;
  bool checksum = false;
  std::size_t copied_at = SIZE_MAX;  ///< where a copy made by add() starts in its batch
};

/// Payloads encoded together, so the threads meet once per batch, not per
/// payload, and the writer makes one write per run of small payloads.
struct Batch {
  std::vector<QueuedPayload> payloads;
  std::size_t bytes = 0;  ///< of the payloads
  /// Once encoded: the stored bytes of the payloads, in order, in as few
  /// pieces as there are large raw payloads to write from where they are.
  const std::vector<std::span<const std::uint8_t>>& pieces() const { return pieces_; }
  /// Once encoded: the payload that memory ran out on, which leaves the
  /// batch unusable, or null.
  const QueuedPayload* out_of_memory() const {
    return out_of_memory_ < payloads.size() ? &payloads[out_of_memory_] : nullptr;
  }

 private:
  friend class CompressPipeline;
  std::size_t out_of_memory_ = SIZE_MAX;
  // Copies of the payloads the caller keeps, one after the other: one buffer
  // reused batch after batch, not an allocation per payload.
  Bytes in_;
  Bytes out_;  // the stored bytes of the other payloads, one after the other
  std::vector<std::span<const std::uint8_t>> pieces_;
};

/// A ring of batches that worker threads encode, each with its own zstd
/// context. Only the owning thread calls the members. A few batches and some
/// MiB of payload per worker are in flight, up to a limit that does not grow
/// with the workers: past a few, more in flight would only cost memory.
class CompressPipeline {
 public:
  /// Starts the workers; throws what std::thread throws when it cannot.
  /// `level`: zstd's, for every payload the workers compress.
  CompressPipeline(unsigned workers, int level);
  CompressPipeline(const CompressPipeline&) = delete;
  CompressPipeline& operator=(const CompressPipeline&) = delete;
  /// Stops and joins the workers; batches not yet taken are dropped.
  ~CompressPipeline();

  /// Whether the oldest batch must be written and popped before add().
  bool full() const;
  /// Queues a payload in the batch being filled, which goes to the workers
  /// once big enough; requires !full(). With `copy`, the payload is a copy
  /// of it kept in the batch; else `payload.data`, which must live as long.
  void add(QueuedPayload payload, std::optional<std::span<const std::uint8_t>> copy = {});
  /// Sends the batch being filled to the workers; requires !full().
  void submit();
  /// The oldest batch sent once it is encoded, waiting for it when `wait`,
  /// else null while it is not; null when no batch was sent.
  const Batch* oldest(bool wait);
  /// Drops the oldest batch, keeping its buffers for a later one.
  void pop();

 private:
  struct Slot {
    Batch batch;
    bool done = false;
  };
  void work(int level);
  // Encodes `batch`; an allocation that fails marks it rather than ending the thread.
  static void encode(PayloadEncoder& encoder, Batch& batch);
  static void encode_runs(PayloadEncoder& encoder, Batch& batch, std::size_t& at);

  std::vector<Slot> slots_;
  Batch filling_;
  std::size_t byte_budget_;
  std::size_t bytes_in_flight_ = 0;  // sent, not popped; owning thread only
  std::uint64_t head_ = 0;           // oldest batch not popped; owning thread only
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::uint64_t tail_ = 0;      // next batch to send; written under mutex_
  std::uint64_t taken_ = 0;     // next batch for a worker; under mutex_
  bool owner_waiting_ = false;  // under mutex_
  bool stopping_ = false;       // under mutex_
  // Last, so the workers are joined before what they use goes. A flag under
  // the mutex rather than a stop token: the stop-token wait of
  // condition_variable_any loses wake-ups on MinGW's threads, under Wine.
  std::vector<std::jthread> workers_;
};

}  // namespace marrowvale::dat::detail
