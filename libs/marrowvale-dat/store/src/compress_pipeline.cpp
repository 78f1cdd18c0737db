#include "compress_pipeline.hpp"

#include <algorithm>
#include <new>

namespace marrowvale::dat::detail {

namespace {
// Batches in flight per worker: enough that a worker finds the next one
// queued while the writer waits for a slow one.
constexpr std::size_t kBatchesPerWorker = 4;
// Each slot keeps its buffers for the next batch: past this many, threads
// beyond the processors would only pin memory, slot after slot.
constexpr std::size_t kMostBatches = 256;
// Payload bytes in flight per worker: bounds memory when a few payloads are
// huge, and is far above a batch. Past a few workers, more bytes queued only
// cost memory.
constexpr std::size_t kBytesPerWorker = std::size_t{16} << 20;
constexpr std::size_t kMostBytes = std::size_t{64} << 20;
// A batch goes to the workers at this much payload, or this many payloads:
// a few hundred microseconds of compression against one hand-over.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
constexpr std::size_t kBatchPayloads = 256;
// A raw payload up to this size is copied next to its neighbours' stored
// bytes, so they go out in one write; a larger one is written from where it is.
constexpr std::size_t kCopiedRaw = std::size_t{64} << 10;
// A buffer larger than this is freed once used rather than kept for the next
// batch: a slot's stored bytes or a thread's compression buffer, of one huge
// payload, would otherwise stay pinned in every slot and thread that met one.
// Most batches are of small payloads and need less.
constexpr std::size_t kKeptBuffer = 4 * kBatchBytes;
}  // namespace

CompressPipeline::CompressPipeline(unsigned workers, int level)
    : slots_(std::min(std::max(1U, workers) * kBatchesPerWorker, kMostBatches)),
      byte_budget_(std::min(std::max(1U, workers) * kBytesPerWorker, kMostBytes)) {
  workers_.reserve(std::max(1U, workers));
  for (unsigned i = 0; i < std::max(1U, workers); ++i)
    workers_.emplace_back([this, level] { work(level); });
}

CompressPipeline::~CompressPipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  workers_.clear();
}

bool CompressPipeline::full() const {
  if (head_ == tail_) return false;
  return tail_ - head_ == slots_.size() || bytes_in_flight_ + filling_.bytes > byte_budget_;
}

void CompressPipeline::add(QueuedPayload payload,
                           std::optional<std::span<const std::uint8_t>> copy) {
  Bytes& in = filling_.in_;
  const std::size_t copied_at = in.size();
  if (copy) {
    in.insert(in.end(), copy->begin(), copy->end());
    payload.copied_at = copied_at;
    payload.data = *copy;  // for its size; pointed at the copy on submit()
  }
  const std::size_t size = payload.data.size();
  try {
    filling_.payloads.push_back(std::move(payload));
  } catch (...) {
    in.resize(copied_at);  // nothing queued, nothing kept
    throw;
  }
  filling_.bytes += size;
  if (filling_.bytes >= kBatchBytes || filling_.payloads.size() >= kBatchPayloads) submit();
}

void CompressPipeline::submit() {
  if (filling_.payloads.empty()) return;
  // The copies have stopped moving: point the payloads at them.
  for (auto& p : filling_.payloads) {
    if (p.copied_at != SIZE_MAX)
      p.data = std::span(filling_.in_).subspan(p.copied_at, p.data.size());
  }
  // The slot is free: its last batch was popped, and no worker looks at a
  // batch before tail_ passes it.
  Slot& slot = slots_[tail_ % slots_.size()];
  std::swap(slot.batch, filling_);
  // filling_ now holds the slot's old batch: emptied, with its room kept.
  std::swap(slot.batch.out_, filling_.out_);
  filling_.bytes = 0;
  bytes_in_flight_ += slot.batch.bytes;
  {
    std::lock_guard lock(mutex_);
    slot.done = false;
    ++tail_;
  }
  work_ready_.notify_one();
}

const Batch* CompressPipeline::oldest(bool wait) {
  if (head_ == tail_) return nullptr;
  Slot& slot = slots_[head_ % slots_.size()];
  std::unique_lock lock(mutex_);
  if (wait && !slot.done) {
    owner_waiting_ = true;
    batch_done_.wait(lock, [&] { return slot.done; });
    owner_waiting_ = false;
  }
  return slot.done ? &slot.batch : nullptr;
}

void CompressPipeline::pop() {
  Slot& slot = slots_[head_ % slots_.size()];
  bytes_in_flight_ -= slot.batch.bytes;
  // The payloads go now; the vectors' room stays for the next batch.
  slot.batch.payloads.clear();
  slot.batch.pieces_.clear();
  slot.batch.out_.clear();
  slot.batch.in_.clear();
  slot.batch.out_of_memory_ = SIZE_MAX;
  if (slot.batch.out_.capacity() > kKeptBuffer) Bytes().swap(slot.batch.out_);
  if (slot.batch.in_.capacity() > kKeptBuffer) Bytes().swap(slot.batch.in_);
  ++head_;
}

void CompressPipeline::encode(PayloadEncoder& encoder, Batch& batch) {
  std::size_t at = 0;
  try {
    encode_runs(encoder, batch, at);
    // The stored bytes are copied out of the buffer, which may go.
    if (encoder.buffer_capacity() > kKeptBuffer) {
      Bytes none;
      encoder.swap_buffer(none);
    }
  } catch (const std::bad_alloc&) {
    // An exception leaving a thread would end the process: the writer reports it.
    batch.pieces_.clear();
    batch.out_of_memory_ = std::min(at, batch.payloads.size() - 1);
  }
}

void CompressPipeline::encode_runs(PayloadEncoder& encoder, Batch& batch, std::size_t& at) {
  // Where each run of payloads copied to out_ ends, and the large raw payload
  // after it; spans into out_ are taken once it has stopped growing.
  std::vector<std::pair<std::size_t, std::span<const std::uint8_t>>> breaks;
  for (; at < batch.payloads.size(); ++at) {
    QueuedPayload& p = batch.payloads[at];
    encoder.set_compress(p.compress);
    encoder.set_checksum(p.checksum);
    const auto stored = encoder.encode(p.ns->as_str(), p.entry.file_id, p.data, p.pruned, p.entry);
    if (stored.data() == p.data.data() && stored.size() > kCopiedRaw) {
      breaks.emplace_back(batch.out_.size(), stored);
    } else {
      batch.out_.insert(batch.out_.end(), stored.begin(), stored.end());
      // Freed here, in parallel, rather than by the writing thread.
      Bytes().swap(p.owned);
    }
  }
  breaks.emplace_back(batch.out_.size(), std::span<const std::uint8_t>());
  std::size_t run_start = 0;
  for (const auto& [run_end, raw] : breaks) {
    if (run_end > run_start)
      batch.pieces_.push_back(std::span(batch.out_).subspan(run_start, run_end - run_start));
    if (!raw.empty()) batch.pieces_.push_back(raw);
    run_start = run_end;
  }
}

void CompressPipeline::work(int level) {
  PayloadEncoder encoder(false, level);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || taken_ < tail_; });
    // Stopped, the batches not taken are dropped, not encoded for nothing.
    if (stopping_) return;
    Slot& slot = slots_[taken_++ % slots_.size()];
    lock.unlock();
    encode(encoder, slot.batch);
    lock.lock();
    slot.done = true;
    // The owner waits only for the oldest batch; a wake-up per batch is cheap.
    if (owner_waiting_) batch_done_.notify_one();
  }
}

}  // namespace marrowvale::dat::detail
