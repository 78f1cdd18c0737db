// For contexts in a workspace of their own (ZSTD_initStaticCCtx).
#define ZSTD_STATIC_LINKING_ONLY
#include "payload_codec.hpp"

#include <spdlog/logger.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "marrowvale/dat/logging.hpp"
#include "zstd_frame.hpp"

namespace marrowvale::dat::detail {

namespace {

// One whole-payload decompression context per thread: contexts are costly
// to create and must not be shared between threads. A failed creation is
// tried again on the next read rather than remembered.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

void ZstdFree::operator()(ZSTD_CCtx* c) const {
  ZSTD_freeCCtx(c);
}
void ZstdFree::operator()(ZSTD_DCtx* d) const {
  ZSTD_freeDCtx(d);
}

PayloadEncoder::PayloadEncoder(bool compress, int level) : compress_(compress), level_(level) {}
PayloadEncoder::~PayloadEncoder() = default;

void PayloadEncoder::make_context() {
  // Made the first time a payload is compressed and kept, in a workspace
  // large enough for any payload at its level: a context left to grow frees
  // and remakes its tables as payload sizes vary, and perf put that at a
  // tenth of a writer's compression once the heap held many payloads. The
  // workspace is not filled: its pages cost memory only once zstd uses them.
  const std::size_t size = ZSTD_estimateCCtxSize(level_);
  try {
    workspace_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    fixed_ = ZSTD_initStaticCCtx(workspace_.get(), size);
  } catch (const std::bad_alloc&) {
    // A growing context asks for less at first.
  }
  if (fixed_) {
    // A context made in place starts with its parameters zeroed, the content
    // size flag too: the defaults first, so its frames are the growing one's.
    ZSTD_CCtx_reset(fixed_, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(fixed_, ZSTD_c_compressionLevel, level_);
  } else {
    workspace_.reset();
    grow_context();
  }
}

void PayloadEncoder::grow_context() {
  if (cctx_) return;
  cctx_.reset(ZSTD_createCCtx());
  if (cctx_) ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level_);
}

std::span<const std::uint8_t> PayloadEncoder::encode(std::string_view label, std::uint32_t file_id,
                                                     std::span<const std::uint8_t> data,
                                                     bool pruned, MvaEntry& entry) {
  std::uint8_t flags = pruned ? MVA_FLAG_PRUNED : 0;
  std::span<const std::uint8_t> stored = data;
  if (compress_) {
    const std::size_t bound = ZSTD_compressBound(data.size());
    if (scratch_.size() < bound) scratch_.resize(bound);
    std::size_t n = 0;
    bool done = false;
    if (!fixed_ && !cctx_) make_context();
    if (fixed_) {
      n = ZSTD_compress2(fixed_, scratch_.data(), bound, data.data(), data.size());
      done = !ZSTD_isError(n);
    }
    if (!done) {
      // The same frame from a context that may grow, should the fixed one fall short.
      grow_context();
      if (cctx_) n = ZSTD_compress2(cctx_.get(), scratch_.data(), bound, data.data(), data.size());
      done = cctx_ && !ZSTD_isError(n);
    }
    if (!done) {
      if (auto log = logging::logger(logging::ARCHIVE_TARGET)) {
        log->warn("Compression failed for {}:0x{:08X}: {}", label, file_id,
                  cctx_ ? ZSTD_getErrorName(n) : "could not create a compression context");
      }
    } else if (n < data.size()) {
      flags |= MVA_FLAG_COMPRESSED;
      stored = std::span(scratch_).first(n);
    }
  }
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.comp_size = static_cast<std::uint32_t>(stored.size());
  entry.flags = flags;
  entry.storage_id = 0;
  entry.reserved = {};
  if (checksum_) entry.set_checksum(entry_checksum(stored));
  return stored;
}

std::expected<Bytes, DecodeFailure> decode_frames(std::span<const std::uint8_t> frames,
                                                  std::size_t size) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return std::unexpected(DecodeFailure::no_context);
  const auto bound = frame_bound(frames);
  if (!bound) return std::unexpected(DecodeFailure::bad_frames);
  // The output buffer is never larger than what the blocks can yield, so a
  // frame that declares gigabytes over a few raw blocks costs nothing.
  std::uint64_t capacity = std::min<std::uint64_t>(size, bound->can_yield);
  if (bound->declared) {
    if (*bound->declared > size || *bound->declared > bound->can_yield)
      return std::unexpected(DecodeFailure::bad_frames);
    capacity = *bound->declared;
  }
  Bytes out(static_cast<std::size_t>(capacity));
  const std::size_t n =
      ZSTD_decompressDCtx(dctx, out.data(), out.size(), frames.data(), frames.size());
  if (ZSTD_isError(n)) return std::unexpected(DecodeFailure::bad_frames);
  out.resize(n);
  return out;
}

namespace {

// Streams of one thread reuse their decompression contexts: creating one per
// payload would cost more than decoding a small payload.
std::vector<std::unique_ptr<ZSTD_DCtx, ZstdFree>>& idle_contexts() {
  thread_local std::vector<std::unique_ptr<ZSTD_DCtx, ZstdFree>> idle;
  return idle;
}

}  // namespace

FrameStreamDecoder::FrameStreamDecoder(std::uint64_t max_payload_size) {
  auto& idle = idle_contexts();
  if (!idle.empty()) {
    dctx_ = std::move(idle.back());
    idle.pop_back();
  } else {
    dctx_.reset(ZSTD_createDCtx());
    if (!dctx_) throw std::bad_alloc();
  }
  // The decoder's window is memory the frame asks for: never more than the
  // payload limit allows.
  const auto bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const int wanted = static_cast<int>(std::bit_width(max_payload_size - 1));
  ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax,
                         std::clamp(wanted, bounds.lowerBound, bounds.upperBound));
}

FrameStreamDecoder::~FrameStreamDecoder() {
  if (!dctx_) return;
  ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
  auto& idle = idle_contexts();
  if (idle.size() < 4) idle.push_back(std::move(dctx_));
}

std::optional<FrameStreamDecoder::Step> FrameStreamDecoder::decode(std::span<const std::uint8_t> in,
                                                                   std::span<std::uint8_t> out) {
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  const std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &ib);
  if (ZSTD_isError(r)) return std::nullopt;
  return Step{ib.pos, ob.pos, r == 0};
}

}  // namespace marrowvale::dat::detail
