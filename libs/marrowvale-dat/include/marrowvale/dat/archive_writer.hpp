#pragma once
// Writers of MVA v2 archives: a streaming one that writes payloads as they
// come, and an in-memory one that writes everything in index order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat {

/// Writes each payload when it is added and keeps only the 60-byte index
/// records in memory. The file is not a valid archive until finish().
class MvaStreamWriter {
 public:
  /// Creates (or truncates) `path` and writes the placeholder header.
  [[nodiscard]] static DatResult<MvaStreamWriter> create(const std::filesystem::path& path,
                                                         bool compress = true);
  MvaStreamWriter(MvaStreamWriter&&) noexcept;
  MvaStreamWriter& operator=(MvaStreamWriter&&) noexcept;
  ~MvaStreamWriter();

  /// Writes one payload, zstd level 3 when that is strictly smaller.
  [[nodiscard]] DatResult<void> add(std::string_view label, std::uint32_t file_id,
                                    std::uint32_t type_id, std::span<const std::uint8_t> data);
  /// As add(), with the pruned flag set.
  [[nodiscard]] DatResult<void> add_pruned(std::string_view label, std::uint32_t file_id,
                                           std::uint32_t type_id,
                                           std::span<const std::uint8_t> data);
  /// Writes the namespace metadata, the index and the final header, then closes the file.
  [[nodiscard]] DatResult<void> finish() &&;

  std::size_t entry_count() const;
  /// Bytes written to the file so far, header included.
  std::uint64_t position() const;

 private:
  struct State;
  explicit MvaStreamWriter(std::unique_ptr<State> state);
  DatResult<void> write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                              std::span<const std::uint8_t> data, bool pruned);
  // Writes a payload whose namespace is validated and whose key is known to be new.
  DatResult<void> write_unique(const ResourceNamespace& ns, std::uint32_t file_id,
                               std::uint32_t type_id, std::span<const std::uint8_t> data,
                               bool pruned);
  friend class MvaWriter;
  std::unique_ptr<State> state_;
};

/// Collects payloads in memory and writes the whole archive in one call.
class MvaWriter {
 public:
  MvaWriter() = default;
  /// Whether to try zstd on each payload (on by default).
  void set_compress(bool compress) { compress_ = compress; }

  /// Adds an unpruned payload; fails on an invalid label or a repeated key.
  [[nodiscard]] DatResult<void> add(std::string_view label, std::uint32_t file_id,
                                    std::uint32_t type_id, Bytes data);
  [[nodiscard]] DatResult<void> insert(std::string_view label, std::uint32_t file_id,
                                       std::uint32_t type_id, Bytes data, bool pruned);
  /// Writes every pending payload to a new archive at `path`, in index order.
  [[nodiscard]] DatResult<void> write(const std::filesystem::path& path) &&;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Pending {
    std::uint32_t type_id;
    Bytes data;
    bool pruned;
  };
  std::unordered_map<NamespacedId, Pending> entries_;
  bool compress_ = true;
};

}  // namespace marrowvale::dat
