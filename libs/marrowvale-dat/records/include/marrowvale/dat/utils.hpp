#pragma once
// Reading primitives for the encodings that recur across the DAT formats.
// None adds context entries or aligns; both are the caller's business.
// Announced lengths and counts never size an allocation beyond what the
// remaining bytes can hold.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marrowvale/common/flat_map.hpp"
#include "marrowvale/common/record.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

using common::encode;
using common::WriteResult;

/// Text behind a 1-, 2- or 4-byte little-endian length.
[[nodiscard]] ReadResult<std::string> read_pstring(ByteCursor& c, std::uint32_t length_size);
/// Text behind a 7-bit encoded length of one to five bytes.
[[nodiscard]] ReadResult<std::string> read_dotnet_string(ByteCursor& c);
/// Text behind a u16 length, each byte nibble-swapped.
[[nodiscard]] ReadResult<std::string> read_obfuscated_string(ByteCursor& c);
/// The 1-, 2- or 4-byte element count of smart vectors and maps.
[[nodiscard]] ReadResult<std::uint32_t> read_smart_count(ByteCursor& c);
/// `n` little-endian u32 values.
[[nodiscard]] ReadResult<std::vector<std::uint32_t>> read_u32_array(ByteCursor& c, std::uint64_t n);
/// Moves the position to the next multiple of four (not an error past the end).
void align4(ByteCursor& c);

/// Exactly N bytes verbatim.
template <std::size_t N>
[[nodiscard]] ReadResult<std::array<std::uint8_t, N>> read_fixed(ByteCursor& c) {
  MV_TRY(auto b, c.read_bytes(N));
  std::array<std::uint8_t, N> out;
  std::ranges::copy(b, out.begin());
  return out;
}

namespace detail {
// Room reserved up front for `count` elements of which each takes at least
// `min_size` bytes: never more than the remaining bytes can hold, nor more
// than about 1 MiB before the data has confirmed it, nor more than the
// cursor's memory budget.
template <class T>
std::size_t bounded_reserve(const ByteCursor& c, std::uint64_t count, std::size_t min_size) {
  const std::uint64_t fit = c.remaining() / std::max<std::size_t>(min_size, 1);
  const std::uint64_t cap = std::max<std::size_t>((1u << 20) / sizeof(T), 1);
  const std::uint64_t budget = c.memory_budget() / sizeof(T);
  return static_cast<std::size_t>(std::min({count, fit, cap, budget}));
}

// What one more element costs: a vector's capacity may double past what was
// reserved, and a hash map adds a node and a bucket per entry.
template <class T>
inline constexpr std::uint64_t VECTOR_ELEMENT_COST = 2 * sizeof(T);
template <class T>
inline constexpr std::uint64_t MAP_ENTRY_COST = sizeof(T) + 4 * sizeof(void*);
// A flat map's entry is a vector element, plus the two indices its sort may need.
template <class T>
inline constexpr std::uint64_t FLAT_MAP_ENTRY_COST = VECTOR_ELEMENT_COST<T> +
                                                     2 * sizeof(std::size_t);
}  // namespace detail

/// Claims the memory of a decoded map entry of type T from the cursor's budget.
template <class T>
[[nodiscard]] ReadResult<void> claim_map_entry(ByteCursor& c) {
  return c.claim_memory(detail::MAP_ENTRY_COST<T>);
}

/// Exactly `count` elements into `out` (emptied first), with no stored
/// count, each decoded in its place by `read(cursor, element)`.
template <class T, class F>
[[nodiscard]] ReadResult<void> read_exact_count_into(ByteCursor& c, std::uint64_t count,
                                                     std::vector<T>& out, F&& read,
                                                     std::size_t min_size = 1) {
  out.clear();
  out.reserve(detail::bounded_reserve<T>(c, count, min_size));
  for (std::uint64_t i = 0; i < count; ++i) {
    MV_TRY_VOID(c.claim_memory(detail::VECTOR_ELEMENT_COST<T>));
    MV_TRY_VOID(read(c, out.emplace_back()));
  }
  return {};
}

/// Exactly `count` elements decoded by `read`, with no stored count.
template <class F>
[[nodiscard]] auto read_exact_count_vec(ByteCursor& c, std::uint64_t count, F&& read,
                                        std::size_t min_size = 1)
    -> ReadResult<std::vector<typename std::invoke_result_t<F&, ByteCursor&>::value_type>> {
  using T = typename std::invoke_result_t<F&, ByteCursor&>::value_type;
  std::vector<T> out;
  MV_TRY_VOID(read_exact_count_into(
      c, count, out,
      [&](ByteCursor& cc, T& e) -> ReadResult<void> {
        MV_TRY(e, read(cc));
        return {};
      },
      min_size));
  return out;
}

/// A smart count, then that many elements decoded by `read`.
template <class F>
[[nodiscard]] auto read_smart_vec(ByteCursor& c, F&& read, std::size_t min_size = 1) {
  using R = decltype(read_exact_count_vec(c, 0, read, min_size));
  auto n = read_smart_count(c);
  if (!n) return R(std::unexpected(std::move(n).error()));
  return read_exact_count_vec(c, *n, read, min_size);
}

/// Element decoder of a plain little-endian u32.
inline ReadResult<std::uint32_t> read_u32_element(ByteCursor& c) {
  return c.read_u32();
}

/// Zero bytes up to the next multiple of four of the write position.
void pad4(OutputBuffer& out);
/// Writers of the encodings above; each fails, writing nothing, on a text
/// or count too long for its stored length.
WriteResult write_pstring(OutputBuffer& out, std::string_view text, std::uint32_t length_size);
WriteResult write_dotnet_string(OutputBuffer& out, std::string_view text);
WriteResult write_obfuscated_string(OutputBuffer& out, std::string_view text);
/// The shortest form of a smart count.
WriteResult write_smart_count(OutputBuffer& out, std::uint64_t n);

/// Codecs: how a field is stored, for record descriptions (record.hpp).
namespace codec {

using common::Plain;

/// Text behind a 1-, 2- or 4-byte length.
struct PString {
  std::uint32_t length_size;
  ReadResult<void> read(ByteCursor& c, std::string& s) const;
  WriteResult write(OutputBuffer& o, const std::string& s) const;
};
/// Text behind a 7-bit encoded length.
struct DotnetString {
  ReadResult<void> read(ByteCursor& c, std::string& s) const;
  WriteResult write(OutputBuffer& o, const std::string& s) const;
};
/// Nibble-swapped text behind a u16 length.
struct ObfuscatedString {
  ReadResult<void> read(ByteCursor& c, std::string& s) const;
  WriteResult write(OutputBuffer& o, const std::string& s) const;
};

/// A value followed by 4-byte alignment.
template <class Inner>
struct Aligned {
  Inner inner;
  template <class T>
  ReadResult<void> read(ByteCursor& c, T& v) const {
    MV_TRY_VOID(inner.read(c, v));
    align4(c);
    return {};
  }
  template <class T>
  WriteResult write(OutputBuffer& o, const T& v) const {
    MV_TRY_VOID(inner.write(o, v));
    pad4(o);
    return {};
  }
};

/// `n` little-endian u32 values, no stored count; the encoder writes exactly
/// `n`, zeros where the list is shorter, and fails on a longer list.
struct U32Array {
  std::uint64_t n;
  ReadResult<void> read(ByteCursor& c, std::vector<std::uint32_t>& v) const;
  WriteResult write(OutputBuffer& o, const std::vector<std::uint32_t>& v) const;
};

/// Exactly `count` elements with no stored count (the count is stored
/// elsewhere); `min_size` is the fewest bytes an element takes.
template <class Elem = Plain>
struct ExactVec {
  std::uint64_t count;
  Elem elem{};
  std::size_t min_size = 1;
  template <class T>
  ReadResult<void> read(ByteCursor& c, std::vector<T>& v) const {
    return read_exact_count_into(
        c, count, v, [&](ByteCursor& cc, T& e) { return elem.read(cc, e); }, min_size);
  }
  template <class T>
  WriteResult write(OutputBuffer& o, const std::vector<T>& v) const {
    for (const auto& e : v) {
      MV_TRY_VOID(elem.write(o, e));
    }
    return {};
  }
};

/// A smart count, then the elements.
template <class Elem = Plain>
struct SmartVec {
  std::size_t min_size = 1;
  Elem elem{};
  template <class T>
  ReadResult<void> read(ByteCursor& c, std::vector<T>& v) const {
    MV_TRY(const std::uint32_t n, read_smart_count(c));
    return ExactVec<Elem>{n, elem, min_size}.read(c, v);
  }
  template <class T>
  WriteResult write(OutputBuffer& o, const std::vector<T>& v) const {
    MV_TRY_VOID(write_smart_count(o, v.size()));
    return ExactVec<Elem>{v.size(), elem}.write(o, v);
  }
};

/// A decoder function as a (decode-only) codec.
template <class F>
struct Fn {
  F f;
  template <class T>
  ReadResult<void> read(ByteCursor& c, T& v) const {
    MV_TRY(v, f(c));
    return {};
  }
};

/// Each element of a fixed array by the same codec.
template <class Elem>
struct Each {
  Elem elem;
  template <class T, std::size_t N>
  ReadResult<void> read(ByteCursor& c, std::array<T, N>& a) const {
    for (auto& e : a) {
      MV_TRY_VOID(elem.read(c, e));
    }
    return {};
  }
  template <class T, std::size_t N>
  WriteResult write(OutputBuffer& o, const std::array<T, N>& a) const {
    for (const auto& e : a) {
      MV_TRY_VOID(elem.write(o, e));
    }
    return {};
  }
};

/// Map counts: a smart count; a u32; or a u16 followed by an uninterpreted
/// u16 written as `second` (the count itself when `second_is_count`).
struct SmartCount {
  ReadResult<std::uint32_t> read(ByteCursor& c) const { return read_smart_count(c); }
  WriteResult write(OutputBuffer& o, std::uint64_t n) const { return write_smart_count(o, n); }
};
struct U32Count {
  ReadResult<std::uint32_t> read(ByteCursor& c) const { return c.read_u32(); }
  WriteResult write(OutputBuffer& o, std::uint64_t n) const;
};
struct U16Count {
  bool second_is_count = false;
  ReadResult<std::uint32_t> read(ByteCursor& c) const;
  WriteResult write(OutputBuffer& o, std::uint64_t n) const;
};

/// The key is not stored apart: it is the value's `Member`.
template <auto Member>
struct KeyInValue {};
template <class T>
struct IsKeyInValue : std::false_type {};
template <auto Member>
struct IsKeyInValue<KeyInValue<Member>> : std::true_type {
  static constexpr auto member = Member;
};

/// A count, then entries of a key and a value; a repeated key keeps the later
/// value. The encoder writes keys in ascending order. `min_entry` is the
/// fewest bytes an entry takes.
template <class Count, class Key = Plain, class Value = Plain>
struct Map {
  Count count{};
  Key key{};
  Value value{};
  std::size_t min_entry = 1;

  template <class M>
  ReadResult<void> read(ByteCursor& c, M& m) const {
    MV_TRY(const std::uint32_t n, count.read(c));
    M out;
    MV_TRY_VOID(read_entries(c, n, out));
    m = std::move(out);
    return {};
  }
  template <class K, class V>
  ReadResult<void> read(ByteCursor& c, common::FlatMap<K, V>& m) const {
    using Entry = typename common::FlatMap<K, V>::value_type;
    MV_TRY(const std::uint32_t n, count.read(c));
    // Entries in stored order; the map sorts them once, the later of a repeated key winning.
    std::vector<Entry> entries;
    MV_TRY_VOID(read_entries(c, n, entries));
    m = common::FlatMap<K, V>(std::move(entries));
    return {};
  }

  template <class M>
  WriteResult write(OutputBuffer& o, const M& m) const {
    MV_TRY_VOID(count.write(o, m.size()));
    for (const auto* e : common::sorted_entries(m)) {
      if constexpr (!IsKeyInValue<Key>::value) {
        MV_TRY_VOID(key.write(o, e->first));
      }
      MV_TRY_VOID(value.write(o, e->second));
    }
    return {};
  }

 private:
  template <class K>
  ReadResult<void> read_key(ByteCursor& c, K& k) const {
    if constexpr (std::is_same_v<Key, Plain> && std::is_integral_v<K>) {
      std::uint32_t raw = 0;  // signed keys are the same four bytes
      if (!c.try_read(raw)) return std::unexpected(ReadError::end_of_data());
      k = static_cast<K>(raw);
      return {};
    } else {
      return key.read(c, k);
    }
  }

  // `n` entries into `out`: a hash map, or a vector of (key, value) pairs
  // that keeps every entry in stored order.
  template <class Out>
  ReadResult<void> read_entries(ByteCursor& c, std::uint32_t n, Out& out) const {
    using Entry = typename Out::value_type;
    using K = std::remove_const_t<typename Entry::first_type>;
    using V = typename Entry::second_type;
    constexpr bool keep_all = std::is_same_v<Out, std::vector<Entry>>;
    out.reserve(detail::bounded_reserve<Entry>(c, n, min_entry));
    for (std::uint32_t i = 0; i < n; ++i) {
      if constexpr (keep_all) {
        MV_TRY_VOID(c.claim_memory(detail::FLAT_MAP_ENTRY_COST<Entry>));
        // Key and value decoded in their place at the end of the list.
        Entry& e = out.emplace_back();
        if constexpr (IsKeyInValue<Key>::value) {
          MV_TRY_VOID(value.read(c, e.second));
          e.first = e.second.*IsKeyInValue<Key>::member;
        } else {
          MV_TRY_VOID(read_key(c, e.first));
          MV_TRY_VOID(value.read(c, e.second));
        }
      } else if constexpr (IsKeyInValue<Key>::value) {
        MV_TRY_VOID(claim_map_entry<Entry>(c));
        V v{};
        MV_TRY_VOID(value.read(c, v));
        K k = v.*IsKeyInValue<Key>::member;
        out.insert_or_assign(std::move(k), std::move(v));
      } else {
        MV_TRY_VOID(claim_map_entry<Entry>(c));
        K k{};
        MV_TRY_VOID(read_key(c, k));
        // The value is decoded in its place; a repeated key starts again
        // from an empty value, so the later one wins whole.
        auto [at, fresh] = out.try_emplace(std::move(k));
        if (!fresh) at->second = V{};
        MV_TRY_VOID(value.read(c, at->second));
      }
    }
    return {};
  }
};

}  // namespace codec

/// A smart count, then that many (key, value) entries; a repeated key keeps
/// the later value. K is std::uint32_t or std::int32_t.
template <class K, class F>
[[nodiscard]] auto read_smart_map(ByteCursor& c, F&& read, std::size_t min_value_size = 1)
    -> ReadResult<
        std::unordered_map<K, typename std::invoke_result_t<F&, ByteCursor&>::value_type>> {
  static_assert(sizeof(K) == 4);
  std::unordered_map<K, typename std::invoke_result_t<F&, ByteCursor&>::value_type> out;
  using Value = codec::Fn<std::decay_t<F>>;
  const codec::Map<codec::SmartCount, codec::Plain, Value> form{
      {}, {}, Value{read}, 4 + min_value_size};
  MV_TRY_VOID(form.read(c, out));
  return out;
}

}  // namespace marrowvale::dat
