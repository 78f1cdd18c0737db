#pragma once
// The keys a writer has taken, each as its namespace's rank and file id in
// one open-addressed table: a hash node per payload and a hash of the
// namespace's 32 bytes cost the writing thread more than writing the payload.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "marrowvale/dat/resource_namespace.hpp"

namespace marrowvale::dat::detail {

class KeySet {
 public:
  /// The namespace's rank: how many namespaces were seen before it. Throws bad_alloc.
  std::uint32_t rank(const ResourceNamespace& ns) {
    // Payloads mostly come a namespace at a time.
    if (last_ && last_->first == ns) return last_->second;
    const auto it = ranks_.try_emplace(ns, static_cast<std::uint32_t>(namespaces_.size())).first;
    if (it->second == namespaces_.size()) {
      try {
        namespaces_.push_back(ns);
      } catch (...) {
        ranks_.erase(it);
        throw;
      }
    }
    last_ = &*it;
    return it->second;
  }
  /// The namespaces by rank.
  const std::vector<ResourceNamespace>& namespaces() const { return namespaces_; }

  /// Whether the key is taken.
  bool contains(std::uint32_t rank, std::uint32_t file_id) const {
    const std::uint64_t key = key_of(rank, file_id);
    return !slots_.empty() && slots_[probe(key)] == key;
  }
  /// Makes room for one more key, so that the next insert() cannot throw.
  /// Throws bad_alloc.
  void reserve_one() {
    if (2 * (count_ + 1) > slots_.size()) grow();
  }
  /// Takes the key, or returns false when it is taken. Throws bad_alloc.
  bool insert(std::uint32_t rank, std::uint32_t file_id) {
    reserve_one();
    const std::uint64_t key = key_of(rank, file_id);
    const std::size_t i = probe(key);
    if (slots_[i] == key) return false;
    slots_[i] = key;
    ++count_;
    return true;
  }

 private:
  // No key is all ones: there are fewer namespaces than entries, and fewer
  // entries than 2^32.
  static constexpr std::uint64_t kEmpty = UINT64_MAX;

  static std::uint64_t key_of(std::uint32_t rank, std::uint32_t file_id) {
    return std::uint64_t{rank} << 32 | file_id;
  }
  // The key's slot, or the empty one where it would go; the table has room.
  std::size_t probe(std::uint64_t key) const {
    std::size_t i = slot(key);
    while (slots_[i] != key && slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    return i;
  }
  std::size_t slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void grow() {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * slots_.size()), kEmpty);
    old.swap(slots_);
    shift_ = 64 - std::countr_zero(slots_.size());
    for (const std::uint64_t key : old) {
      if (key != kEmpty) slots_[probe(key)] = key;
    }
  }

  std::unordered_map<ResourceNamespace, std::uint32_t> ranks_;
  std::vector<ResourceNamespace> namespaces_;
  const std::pair<const ResourceNamespace, std::uint32_t>* last_ = nullptr;
  std::vector<std::uint64_t> slots_;  // a power of two, at most half full
  std::size_t count_ = 0;
  int shift_ = 64;
};

}  // namespace marrowvale::dat::detail
