#pragma once
// How an archive is written: what every writer, the in-place updater and
// compaction take, so that each setting is stated once.

#include <optional>

namespace marrowvale::dat {

class SigningKey;

/// The settings of a write. Defaults keep archives as they were before
/// checksums, hints and signatures existed.
struct WriteOptions {
  static constexpr int DEFAULT_LEVEL = 3;
  /// The highest level taken: zstd's higher ones need far more memory to write.
  static constexpr int MAX_LEVEL = 19;
  /// The most compressing threads a write starts.
  static constexpr unsigned MAX_JOBS = 1024;

  /// Try zstd on each payload, kept when strictly smaller.
  bool compress = true;
  /// The zstd level a compressed payload is made with: 1 (fastest) to
  /// MAX_LEVEL (smallest). Anything else, or more jobs than MAX_JOBS, fails
  /// the write before it starts, whichever writer takes the options.
  int level = DEFAULT_LEVEL;
  /// Store a checksum of each payload's stored bytes (flag 0x02). Unset: off
  /// for a new archive; an update checksums only when every entry has one.
  std::optional<bool> checksum = std::nullopt;
  /// Write lookup hints after the index (docs/format.md, "Lookup hints"). An
  /// update or a compaction keeps the hints of an archive that has them.
  bool hints = false;
  /// Sign the index with this key (docs/format.md, "Signature"); null: no
  /// signature. The key must outlive the writer.
  const SigningKey* sign = nullptr;
  /// Threads that compress payloads: 1 compresses in the calling thread, 0
  /// means one per available processor; the archive is the same whatever the
  /// number, at most MAX_JOBS. The updater compresses in add(), and compaction copies.
  unsigned jobs = 1;
};

}  // namespace marrowvale::dat
