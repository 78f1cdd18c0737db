#include "compress_pipeline.hpp"

#include <algorithm>

namespace marrowvale::dat::detail {

namespace {
// Batches in flight per worker: enough that a worker finds the next one
// queued while the writer waits for a slow one.
constexpr std::size_t kBatchesPerWorker = 4;
// A batch goes to the workers at this much payload, or this many payloads:
// a few hundred microseconds of compression against one hand-over.
constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
constexpr std::size_t kBatchPayloads = 256;
// A buffer larger than this is freed once written rather than kept for the
// next batch, so one huge payload does not pin its size per slot.
constexpr std::size_t kKeptBuffer = std::size_t{4} << 20;

void clear_keeping(Batch& batch, Bytes& out) {
  out = std::move(batch.out);
  out.clear();
  if (out.capacity() > kKeptBuffer) Bytes().swap(out);
  batch.payloads.clear();
  batch.bytes = 0;
}
}  // namespace

std::span<const std::uint8_t> Batch::stored(std::size_t i) const {
  const QueuedPayload& p = payloads[i];
  if ((p.entry.flags & MVA_FLAG_COMPRESSED) == 0) return p.data;
  return std::span(out).subspan(out_offsets_[i], p.entry.comp_size);
}

CompressPipeline::CompressPipeline(unsigned workers, std::size_t byte_budget)
    : slots_(std::max(1U, workers) * kBatchesPerWorker), byte_budget_(byte_budget) {
  workers_.reserve(std::max(1U, workers));
  for (unsigned i = 0; i < std::max(1U, workers); ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

CompressPipeline::~CompressPipeline() {
  for (auto& w : workers_) w.request_stop();
  workers_.clear();
}

bool CompressPipeline::full() const {
  if (head_ == tail_) return false;
  return tail_ - head_ == slots_.size() || bytes_in_flight_ + filling_.bytes > byte_budget_;
}

void CompressPipeline::add(QueuedPayload payload) {
  filling_.bytes += payload.data.size();
  filling_.payloads.push_back(std::move(payload));
  if (filling_.bytes >= kBatchBytes || filling_.payloads.size() >= kBatchPayloads) submit();
}

void CompressPipeline::submit() {
  if (filling_.payloads.empty()) return;
  // The slot is free: its last batch was popped, and no worker looks at a
  // batch before tail_ passes it.
  Slot& slot = slots_[tail_ % slots_.size()];
  Bytes out;
  clear_keeping(slot.batch, out);
  std::swap(slot.batch, filling_);
  slot.batch.out = std::move(out);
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
  ++head_;
}

void CompressPipeline::encode(PayloadEncoder& encoder, Batch& batch) const {
  batch.out_offsets_.assign(batch.payloads.size(), 0);
  for (std::size_t i = 0; i < batch.payloads.size(); ++i) {
    QueuedPayload& p = batch.payloads[i];
    encoder.set_compress(p.compress);
    encoder.set_checksum(p.checksum);
    const auto stored = encoder.encode(p.ns->as_str(), p.entry.file_id, p.data, p.pruned, p.entry);
    if ((p.entry.flags & MVA_FLAG_COMPRESSED) != 0) {
      batch.out_offsets_[i] = batch.out.size();
      batch.out.insert(batch.out.end(), stored.begin(), stored.end());
    }
  }
}

void CompressPipeline::work(std::stop_token stop) {
  PayloadEncoder encoder(false);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!work_ready_.wait(lock, stop, [&] { return taken_ < tail_; })) return;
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
