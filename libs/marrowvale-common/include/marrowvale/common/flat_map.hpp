#pragma once
// A map kept as one vector of (key, value) pairs sorted by key. Decoded tables
// are built once and then only read: one allocation for all entries instead of
// a node per entry and a bucket array, and iteration in key order for free.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace marrowvale::common {

/// A sorted-vector map with unique keys. Keys must not be changed through an
/// iterator; values may. Inserting one entry moves those after it: build a
/// large map from a vector of entries instead.
template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  /// The given entries; a key that occurs again replaces the earlier entry.
  FlatMap(std::initializer_list<value_type> entries) : FlatMap(std::vector<value_type>(entries)) {}
  /// Takes entries in any order; a key that occurs again replaces the earlier
  /// entry, whose value is discarded. Allocates only indices, and only when
  /// the entries are not already strictly ascending.
  explicit FlatMap(std::vector<value_type> entries) : entries_(std::move(entries)) { normalize(); }

  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// The entries in ascending key order.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void clear() { entries_.clear(); }

  /// The entry of `key`, or end().
  iterator find(const K& key) {
    return begin() + (std::as_const(*this).find(key) - entries_.cbegin());
  }
  const_iterator find(const K& key) const {
    const auto at = lower(key);
    return holds(at, key) ? at : end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  /// 1 when `key` is present, else 0.
  size_type count(const K& key) const { return contains(key) ? 1 : 0; }
  /// The value of `key`; throws std::out_of_range when absent, as std::map does.
  V& at(const K& key) { return const_cast<V&>(std::as_const(*this).at(key)); }
  const V& at(const K& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  /// The value of `key`, inserted value-initialised when absent.
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  /// Inserts (key, V(args...)) unless the key is present; as std::map does.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    auto at = lower_mut(key);
    if (holds(at, key)) return {at, false};
    at = entries_.emplace(at, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {at, true};
  }
  /// Inserts the entry unless its key is present.
  template <class Key, class Value>
  std::pair<iterator, bool> emplace(Key&& key, Value&& value) {
    return insert(value_type(std::forward<Key>(key), std::forward<Value>(value)));
  }
  /// Inserts the entry unless its key is present.
  std::pair<iterator, bool> insert(value_type entry) {
    auto at = lower_mut(entry.first);
    if (holds(at, entry.first)) return {at, false};
    return {entries_.emplace(at, std::move(entry)), true};
  }
  /// Inserts the entry, or replaces the value of a present key.
  template <class Value>
  std::pair<iterator, bool> insert_or_assign(const K& key, Value&& value) {
    auto at = lower_mut(key);
    if (holds(at, key)) {
      at->second = std::forward<Value>(value);
      return {at, false};
    }
    return {entries_.emplace(at, key, std::forward<Value>(value)), true};
  }

  /// Equal when both hold the same (key, value) pairs, however they were built.
  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  const_iterator lower(const K& key) const {
    return std::ranges::lower_bound(entries_, key, {}, &value_type::first);
  }
  iterator lower_mut(const K& key) { return begin() + (lower(key) - entries_.cbegin()); }
  // Whether `at`, the first entry not below `key`, is the entry of `key`.
  bool holds(const_iterator at, const K& key) const { return at != end() && !(key < at->first); }

  // Sorts by key, the later of equal keys kept, moving each entry once.
  void normalize() {
    const auto key_less = [](const value_type& a, const value_type& b) {
      return a.first < b.first;
    };
    if (std::ranges::adjacent_find(entries_, std::not_fn(key_less)) == entries_.end()) {
      return;  // strictly ascending already, as written by an encoder
    }
    std::vector<std::size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // By key, then by position, so the last index of a run of equal keys is the later entry.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const K& ka = entries_[a].first;
      const K& kb = entries_[b].first;
      return ka < kb || (!(kb < ka) && a < b);
    });
    // Keep the last of each run at the front; the discarded ones follow.
    std::size_t kept = 0;
    std::vector<std::size_t> dropped;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool last_of_run =
          i + 1 == order.size() || entries_[order[i]].first < entries_[order[i + 1]].first;
      if (last_of_run) {
        order[kept++] = order[i];
      } else {
        dropped.push_back(order[i]);
      }
    }
    std::ranges::copy(dropped, order.begin() + static_cast<std::ptrdiff_t>(kept));
    permute(order);
    entries_.resize(kept);
  }

  // Puts entries_[order[i]] at position i, following each cycle once.
  void permute(std::vector<std::size_t>& order) {
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      value_type held = std::move(entries_[start]);
      std::size_t to = start;
      while (order[to] != start) {
        const std::size_t from = order[to];
        entries_[to] = std::move(entries_[from]);
        order[to] = to;
        to = from;
      }
      entries_[to] = std::move(held);
      order[to] = to;
    }
  }

  std::vector<value_type> entries_;
};

}  // namespace marrowvale::common
